#pragma once

// An engine step's one way to the platform: the claim of its order, the
// numbered parts of its answer, and the tool calls the platform answers.
// The door carries this computer's id and the step id into every request,
// follows the sign-in it was made under (and sends nothing once the person
// signed out or in elsewhere), refreshes the access token once per request
// after HTTP 401, and retries within each request's own rules.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/records.h"
#include "net/http_client.h"

namespace corvane::auth {
class AuthState;
struct AuthContext;
}  // namespace corvane::auth
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents::engine_step {

class Door {
public:
    virtual ~Door() = default;
    // True when the platform took the part and wants the step to go on.
    [[nodiscard]] virtual boost::asio::awaitable<bool> part(Json body) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<CallAnswer> call(const Call& call,
                                                                  std::chrono::steady_clock::time_point deadline) = 0;
};

// Waits of a tool call; tests drive them with a manual clock.
inline constexpr std::chrono::seconds call_poll{1};
inline constexpr std::chrono::seconds transient_wait{1};
inline constexpr int transient_tries = 3;
inline constexpr std::chrono::seconds retry_after_default{5};
inline constexpr std::chrono::seconds retry_after_max{5};
inline constexpr std::chrono::milliseconds request_limit{30'000};

struct DoorAuth {
    std::optional<std::uint64_t> user{};
    std::string api_base{};
};

struct DoorDeps {
    auth::AuthState& auth;
    DoorAuth made_under{};
    std::string machine_uid{};
    std::string step{};
    const net::HttpClient* client = nullptr;
    rt::Clock* clock = nullptr;
    // Each tool-call answer's status, for the process-wide back-off after 429.
    std::function<void(int status, const net::ResponseHeaders& headers)> note_status{};
};

// One tool-call attempt, classified.
struct Asked {
    enum class Kind { data, retry_after, transient, refused };
    Kind kind = Kind::refused;
    Json data{};
    std::chrono::seconds wait{0};
};

class HttpDoor final : public Door {
public:
    explicit HttpDoor(DoorDeps deps) : deps_{std::move(deps)} {}
    // Under the sign-in `context`, with machine presence's id and client.
    [[nodiscard]] static HttpDoor for_app(framework::App& app, const auth::AuthContext& context, std::string step);

    // The current access token while the sign-in is the door's own.
    [[nodiscard]] std::optional<std::string> token() const;
    // "step" (the claim) or "step/part": the reply's data, none on failure.
    [[nodiscard]] boost::asio::awaitable<std::optional<Json>> post(std::string_view path, Json body);
    [[nodiscard]] boost::asio::awaitable<Asked> ask(const Json& body, bool& refreshed);

    [[nodiscard]] boost::asio::awaitable<bool> part(Json body) override;
    [[nodiscard]] boost::asio::awaitable<CallAnswer> call(const Call& call,
                                                          std::chrono::steady_clock::time_point deadline) override;

private:
    [[nodiscard]] boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> send(std::string url,
                                                                                              std::string token,
                                                                                              std::string body);
    [[nodiscard]] boost::asio::awaitable<bool> refresh();

    DoorDeps deps_;
};

// The wait a 429's retry-after asks for: its whole seconds, 1 to 120; 5 s
// for anything else.
[[nodiscard]] std::chrono::seconds retry_after_of(std::optional<std::string_view> value);

}  // namespace corvane::agents::engine_step
