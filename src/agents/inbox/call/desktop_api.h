#pragma once

// The platform's desktop API as steering and the private-lane cancel call
// it, on the inbox's call helpers (agents/inbox/call/call.h): the reply's
// envelope read by their rules, one refresh after HTTP 401 under the same
// person; failures as their text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/inbox/call/call.h"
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
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_desktop(
    framework::App& app, auth::AuthContext context, std::string path,
    std::chrono::milliseconds limit = desktop_call_limit);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> post_desktop(
    framework::App& app, auth::AuthContext context, std::string path, nlohmann::ordered_json body,
    std::chrono::milliseconds limit = desktop_call_limit);
// The same POST with its failure kept classified, for callers that tell a
// refusal from a passing failure; a changed sign-in is `other`.
[[nodiscard]] boost::asio::awaitable<CallOutcome> post_desktop_call(framework::App& app, auth::AuthContext context,
                                                                    std::string path, nlohmann::ordered_json body,
                                                                    std::chrono::milliseconds limit = desktop_call_limit);

}  // namespace corvane::agents::inbox
