#pragma once

// One POST of a JSON body to the platform's desktop API under a sign-in:
// "{api base}/api/corvane/{path}" with the access token as a bearer
// credential that is never logged.
// TODO(machine presence, server inbox): machine presence's shared client and
// the inbox's common call helpers replace this; until then calls go through
// the sign-in's client with the general 15 s limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "net/http_client.h"

namespace corvane::auth {
struct AuthContext;
}

namespace corvane::agents::desktop_post {

inline constexpr bool stand_in = true;
inline constexpr std::chrono::milliseconds call_limit{15'000};

[[nodiscard]] boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> post(
    const net::HttpClient& client, const auth::AuthContext& context, std::string_view path, std::string body);

// A reply member that is a JSON number holding a non-negative integer.
[[nodiscard]] std::optional<std::uint64_t> whole(const nlohmann::ordered_json& object, std::string_view key);

}  // namespace corvane::agents::desktop_post
