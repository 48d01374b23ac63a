#pragma once

// The person's answer to an invocation request the platform holds: accept
// or decline, passed to the desktop API. Whether the person may decide is
// the platform's call; nothing on this computer changes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::invocations {

inline constexpr std::chrono::seconds request_limit{15};
inline constexpr std::string_view accept_path = "agent/invocation/accept";
inline constexpr std::string_view decline_path = "agent/invocation/decline";

// {"id", "machine_uid"} and {"id"}.
[[nodiscard]] nlohmann::ordered_json accept_body(std::string_view machine_uid, std::uint64_t id);
[[nodiscard]] nlohmann::ordered_json decline_body(std::uint64_t id);
// The error text of a refused update with its status and reply body
// (null when the body was not JSON).
[[nodiscard]] std::string describe(int status, const nlohmann::ordered_json& body);

// What the page gets of a reply other than 401: its `data` (null when
// absent or the body is not JSON), or the refusal's text.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> reply_of(int status, std::string_view text);

struct Unauthorized {
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
// The reply's `data` (null when absent), or unauthorized, or an error text.
using Once = std::expected<nlohmann::ordered_json, std::variant<Unauthorized, std::string>>;
[[nodiscard]] boost::asio::awaitable<Once> post_once(framework::App& app, std::string_view path,
                                                    nlohmann::ordered_json body);
// `post_once`, with one sign-in refresh after 401.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> post(
    framework::App& app, std::string_view path, nlohmann::ordered_json body);

}  // namespace corvane::agents::invocations

namespace corvane::agents::commands {

[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_invocation_accept(
    framework::App& app, std::uint64_t id);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_invocation_decline(
    framework::App& app, std::uint64_t id);

}  // namespace corvane::agents::commands
