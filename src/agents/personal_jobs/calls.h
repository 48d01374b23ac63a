#pragma once

// The private lanes' calls to the platform's desktop API, each bound to the
// private scope it is made for: nothing goes out under another person's
// sign-in, on another origin or from another computer identity. Each
// attempt waits at most 15 s; one token refresh after HTTP 401, and a
// retry only while the refreshed sign-in keeps the origin and user.
//
// `fence` runs a step under the sign-in's commit fence, waiting at most
// 10 s for the commit lock; it blocks, so tasks use `fence_async`, which
// waits holding no thread and runs the step on the blocking pool.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/inbox/call/call.h"
#include "agents/personal_jobs/records/records.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view original_sign_in_gone = "The original private sign-in is not active.";
inline constexpr std::string_view service_unavailable = "The private agent service is unavailable.";
// The longest wait for the commit lock of every fenced lane step.
inline constexpr std::chrono::seconds commit_wait{10};
// The longest wait for one attempt's answer.
inline constexpr std::chrono::milliseconds call_limit{15'000};

// The sign-in the caller acts under and whose private lanes it stands for.
struct Current {
    auth::AuthContext context;
    Scope scope;
};
// The signed-out text, or the scope's own refusal.
[[nodiscard]] std::expected<Current, std::string> current(framework::App& app);

// The reply's data, or why there is none: the current scope's own refusal,
// a changed sign-in, "The private agent service is unavailable." for any
// failure of the request itself, or the fence's refusal of the value.
// A refreshed token is another sign-in to the fence: the next call, under
// the refreshed sign-in, gets the value.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get(
    framework::App& app, Scope scope, std::string path, std::chrono::milliseconds limit = call_limit);
// The reply's data, or the failure as the callers tell its kinds apart
// (a refused result is final on 403, 409 and 410).
[[nodiscard]] boost::asio::awaitable<inbox::CallOutcome> post(framework::App& app, Scope scope, std::string path,
                                                             nlohmann::ordered_json body,
                                                             std::chrono::milliseconds limit = call_limit);

[[nodiscard]] auth::AuthState& sign_in_of(framework::App& app);
[[nodiscard]] rt::Runtime& runtime_of(framework::App& app);

// The step's result while `context` is still the sign-in, or the fence's
// refusal text.
template <typename F>
auto fence(framework::App& app, const auth::AuthContext& context, F&& step) {
    return sign_in_of(app).fenced(context, commit_wait, std::forward<F>(step));
}
template <typename F>
auto fence_async(framework::App& app, auth::AuthContext context, F step) {
    return sign_in_of(app).fenced_async(runtime_of(app), std::move(context), commit_wait, std::move(step));
}

}  // namespace corvane::agents::personal_jobs
