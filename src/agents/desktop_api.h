#pragma once

// The platform's desktop API as steering and the private-lane cancel call
// it, and the two inbox calls that follow a steering receipt and a lane
// cancel.
// TODO(server inbox): the inbox's own call helpers (wire, read, classify,
// note), the outbox entry's post and the poll gate replace these stand-ins.
// The calls here take the caller's sign-in, read the reply's envelope and
// refresh once after HTTP 401; `post_entry` posts nothing (the entry waits
// in the outbox for the inbox's flush) and `request_poll` only counts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::inbox {

// The time limit of one desktop call.
inline constexpr std::chrono::seconds desktop_call_limit{15};

// One call to "{origin}/api/corvane/{path}" with `context`'s origin and
// token: the reply envelope's "data" (null when absent), or a failure text.
// After HTTP 401 the token is refreshed once and the call made once more,
// but only while the sign-in keeps the first one's API origin and user
// ("sign-in changed during request" otherwise). `path` may carry a query.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> desktop_get(
    framework::App& app, auth::AuthContext context, std::string path,
    std::chrono::milliseconds limit = desktop_call_limit);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> desktop_post(
    framework::App& app, auth::AuthContext context, std::string path, nlohmann::ordered_json body,
    std::chrono::milliseconds limit = desktop_call_limit);

// Posts the outbox entry `entry` holding `item` and settles it.
[[nodiscard]] boost::asio::awaitable<void> post_entry(framework::App& app, nlohmann::ordered_json item,
                                                      std::uint64_t entry);

// Asks for an inbox poll soon; returns at once.
void request_poll(framework::App& app);

inline constexpr bool desktop_calls_are_stand_ins = true;

}  // namespace corvane::agents::inbox
