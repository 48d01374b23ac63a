/*
 * Runs desktop-API calls on behalf of a person the caller names by an earlier auth context. Each
 * call first compares that context with the current sign-in, then hands a repeatable attempt to
 * with_refresh, which guards the person across a token refresh. The context's own token is not
 * sent: the attempts take the current one through the wire. GET and plain POST flatten a failure
 * to text, while post_desktop_call keeps its kind.
 */
#include "agents/inbox/call/desktop_api.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/call/call.h"
#include <boost/asio/awaitable.hpp>
#include "framework/app.h"

namespace corvane::agents::inbox {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view sign_in_changed = "sign-in changed during request";

// The call is made only for the person the caller acted for.
bool still_theirs(framework::App& app, const auth::AuthContext& context) {
    const auto now = app.state<auth::AuthState>().context();
    // A context without a user id never matches, so such a caller is refused before anything is
    // sent.
    return now && now->api_base == context.api_base && now->user_id && context.user_id &&
           *now->user_id == *context.user_id;
}

std::expected<Json, std::string> text_of(CallOutcome outcome) {
    if (!outcome) return std::unexpected(to_message(outcome.error()));
    return std::move(*outcome);
}

}  // namespace

// The helpers take the current sign-in; it must still be the caller's
// person, and the refresh rule refuses a change between attempts.
asio::awaitable<std::expected<Json, std::string>> get_desktop(framework::App& app, auth::AuthContext context,
                                                              std::string path, std::chrono::milliseconds limit) {
    if (!still_theirs(app, context)) co_return std::unexpected(std::string{sign_in_changed});
    // Stays valid for both attempts: the origin was just found equal to the current one, and
    // with_refresh refuses a second run if it changed.
    const auto url = fmt::format("{}/api/corvane/{}", context.api_base, path);
    // Named first: GCC 12 mangles a temporary built inside a co_await.
    Attempt call = [&app, url, limit] { return get_once(app, url, limit); };
    auto outcome = co_await with_refresh(app, std::move(call));
    co_return text_of(std::move(outcome));
}

asio::awaitable<std::expected<Json, std::string>> post_desktop(framework::App& app, auth::AuthContext context,
                                                               std::string path, Json body,
                                                               std::chrono::milliseconds limit) {
    auto outcome = co_await post_desktop_call(app, std::move(context), std::move(path), std::move(body), limit);
    co_return text_of(std::move(outcome));
}

asio::awaitable<CallOutcome> post_desktop_call(framework::App& app, auth::AuthContext context, std::string path,
                                               Json body, std::chrono::milliseconds limit) {
    if (!still_theirs(app, context))
        co_return std::unexpected(PostError{.kind = PostErrorKind::other, .message = std::string{sign_in_changed}});
    // path and body are held by copy and copied again into each call, because the attempt may run
    // twice; moving them out would leave the second POST empty. app is held by reference and must
    // outlive the call.
    Attempt call = [&app, path, body, limit] { return post_wire(app, path, body, limit); };
    co_return co_await with_refresh(app, std::move(call));
}

}  // namespace corvane::agents::inbox
