#pragma once

// The helpers every desktop-API call of the agent side goes through: the
// wire of one call, one GET or POST, the reading of the reply envelope into
// data or a classified failure, the one refresh after HTTP 401, and the
// once-only log of a failing call.
//
// The calls make one exchange each: they never retry, never wait out the
// platform's 429 back-off (callers ask `machine::throttled_for` first) and
// never log; `note` does the logging. Every answer's status goes to
// `machine::note_status`. Needs `auth::AuthState`, `machine::MachineState`
// and, for `note`, `agents::AgentsState` registered in the app.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/inbox/outbox/outbox.h"
#include "agents/session/records/session.h"

namespace corvane::auth {
class AuthState;
}
namespace corvane::framework {
class App;
}
namespace corvane::net {
struct HttpResponse;
}  // namespace corvane::net

namespace corvane::agents::inbox {

inline constexpr std::chrono::milliseconds post_limit{15'000};

// `unreachable`: the request got no reply at all.
enum class PostErrorKind : std::uint8_t { unauthorized, not_here, gone, conflict, other, unreachable };

struct PostError {
    PostErrorKind kind = PostErrorKind::other;
    std::string message;  // empty for `unauthorized`
    int status = 0;       // the reply's HTTP status; 0 where none came
    friend bool operator==(const PostError&, const PostError&) = default;
};
// The message, or "still unauthorized after refresh" for `unauthorized`.
[[nodiscard]] std::string to_message(const PostError& error);

// The reply envelope's "data" (null when absent), or the failure.
using CallOutcome = std::expected<nlohmann::ordered_json, PostError>;

// What one call needs, built fresh for each call.
struct Wire {
    std::string token;
    std::string api_origin;
    std::string machine_uid;
};

// `Other` "signed out" without a session.
[[nodiscard]] std::expected<Wire, PostError> wire(framework::App& app);

// One POST of `body` to "{origin}/api/corvane/{path}" for work queued under
// `source`, sent only while the person signed in now is its owner on its
// origin; without a source, nothing is sent (`NotHere`).
[[nodiscard]] boost::asio::awaitable<CallOutcome> post_once(std::chrono::milliseconds limit, framework::App& app,
                                                           std::string path, nlohmann::ordered_json body,
                                                           std::optional<session::AgentProvenance> source);
// One GET of the complete address `url`, built by the caller from the
// wire's origin.
[[nodiscard]] boost::asio::awaitable<CallOutcome> get_once(framework::App& app, std::string url,
                                                          std::chrono::milliseconds limit);
// One POST under the wire, without an owner check.
[[nodiscard]] boost::asio::awaitable<CallOutcome> post_wire(framework::App& app, std::string path,
                                                           nlohmann::ordered_json body, std::chrono::milliseconds limit);

// The failure that a status and a parsed body (null when unparsable) mean,
// or none for success.
[[nodiscard]] std::optional<PostError> response_error(int status, const nlohmann::ordered_json& body);
// A reply as data or failure; an unparsable body counts as null.
[[nodiscard]] CallOutcome read(const net::HttpResponse& response);

// Dropped for `NotHere` and `Gone`, which the platform will never take;
// retry for every other failure.
[[nodiscard]] outbox::AttemptOutcome classify(const PostError& error);

// Logs the first failure of a run of `label` and the success that ends it.
void note(framework::App& app, std::string_view label, const CallOutcome& outcome);

// One call, made again once after HTTP 401 with a refreshed token while the
// sign-in keeps its origin and user. `attempt` starts one call and may be
// run twice; it reads the token afresh each time.
using Attempt = std::function<boost::asio::awaitable<CallOutcome>()>;
[[nodiscard]] boost::asio::awaitable<CallOutcome> with_refresh(auth::AuthState& auth, Attempt attempt);
[[nodiscard]] boost::asio::awaitable<CallOutcome> with_refresh(framework::App& app, Attempt attempt);

}  // namespace corvane::agents::inbox
