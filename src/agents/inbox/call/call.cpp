/*
 * Sends the inbox's desktop-API calls and turns each reply into data or a typed failure. The three
 * single-call functions obtain an address and a token, then share one path: exchange sends, read
 * parses the envelope, and response_error decides whether it is a refusal. with_refresh wraps such
 * a call and runs it again only after an unauthorized result, a successful refresh and a check
 * that the same person is signed in. classify and note take the finished result: one maps a
 * failure to drop or retry, the other logs changes.
 */
#include "agents/inbox/call/call.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/inbox_state.h"
#include "agents/inbox/send.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/state.h"
#include "net/http_client.h"

namespace corvane::agents::inbox {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents::inbox";
constexpr std::string_view unreachable = "could not reach Corvane";

PostError other(std::string message) { return PostError{.kind = PostErrorKind::other, .message = std::move(message)}; }

PostError signed_out_refusal() { return other(std::string{auth::to_message(auth::ContextError::signed_out)}); }

bool is_false(const Json& body, std::string_view key) {
    // Only a literal boolean false counts: a missing key, null, 0 or the string "false" does not
    // mark a refusal.
    if (!body.is_object()) return false;
    const auto found = body.find(key);
    return found != body.end() && found->is_boolean() && !found->get<bool>();
}

// Sends one request and reads its answer; the shared send has noted the
// status for the machine's back-off.
asio::awaitable<CallOutcome> exchange(framework::App& app, net::Method method, std::string url, std::string token,
                                      std::optional<Json> body, std::chrono::milliseconds limit) {
    PlatformRequest request{.method = method, .url = std::move(url), .token = std::move(token), .limit = limit};
    // Strict dumping, the default, throws on invalid UTF-8; replace puts U+FFFD in its place, so
    // the post still goes out. A GET passes no body and leaves json unset.
    if (body) request.json = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    auto response = co_await send(app.state<machine::MachineState>(), std::move(request));
    if (!response)
        co_return std::unexpected(PostError{.kind = PostErrorKind::unreachable, .message = std::string{unreachable}});
    co_return read(*response);
}

bool same_person(const auth::AuthContext& first, const auth::AuthContext& now) {
    // Both user ids must be present: two sign-ins without one do not count as the same person,
    // even on one origin.
    return now.api_base == first.api_base && first.user_id && now.user_id && *first.user_id == *now.user_id;
}

}  // namespace

std::string to_message(const PostError& error) {
    if (error.kind == PostErrorKind::unauthorized) return "still unauthorized after refresh";
    return error.message;
}

std::expected<Wire, PostError> wire(framework::App& app) {
    auto& auth = app.state<auth::AuthState>();
    auto token = auth.current_token();
    if (!token) return std::unexpected(other("signed out"));
    auto& machine = app.state<machine::MachineState>();
    return Wire{.token = std::move(*token), .api_origin = auth.api_base(), .machine_uid = machine.machine_uid()};
}

asio::awaitable<CallOutcome> post_once(std::chrono::milliseconds limit, framework::App& app, std::string path,
                                       Json body, std::optional<session::AgentProvenance> source) {
    // One snapshot supplies origin, user and token, so the sign-in checked against the source is
    // the one whose token is sent.
    auto context = app.state<auth::AuthState>().context();
    if (!context) co_return std::unexpected(signed_out_refusal());
    // The kind matters to classify: not_here drops the entry, while the owner mismatch below is
    // other and is retried, so the work can still go once its owner is signed in again.
    if (!source)
        co_return std::unexpected(PostError{.kind = PostErrorKind::not_here, .message = "original sign-in is unknown"});
    if (source->origin != context->api_base || !context->user_id || *context->user_id != source->owner)
        co_return std::unexpected(other("original sign-in is not active"));
    auto url = fmt::format("{}/api/corvane/{}", context->api_base, path);
    co_return co_await exchange(app, net::Method::post, std::move(url), std::move(context->token), std::move(body),
                                limit);
}

asio::awaitable<CallOutcome> get_once(framework::App& app, std::string url, std::chrono::milliseconds limit) {
    auto got = wire(app);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return co_await exchange(app, net::Method::get, std::move(url), std::move(got->token), std::nullopt, limit);
}

asio::awaitable<CallOutcome> post_wire(framework::App& app, std::string path, Json body,
                                       std::chrono::milliseconds limit) {
    auto got = wire(app);
    if (!got) co_return std::unexpected(std::move(got.error()));
    auto url = fmt::format("{}/api/corvane/{}", got->api_origin, path);
    co_return co_await exchange(app, net::Method::post, std::move(url), std::move(got->token), std::move(body),
                                limit);
}

std::optional<PostError> response_error(int status, const Json& body) {
    // The stored status is the reply's own even when error_status picks the kind: HTTP 200 with
    // "status" false and "error_status" 410 gives gone, status 200 and a text ending in "(HTTP
    // 410)".
    const auto refusal = [status](PostErrorKind kind, std::string message) {
        return PostError{.kind = kind, .message = std::move(message), .status = status};
    };
    // Settled before the body is looked at; with_refresh acts on this kind, and to_message
    // supplies the text.
    if (status == 401) return refusal(PostErrorKind::unauthorized, {});
    std::string message = "refused";
    if (body.is_object())
        if (const auto found = body.find("error"); found != body.end() && found->is_string())
            message = found->get<std::string>();
    if (status == 410) return refusal(PostErrorKind::gone, fmt::format("{} (HTTP 410)", message));
    if (status == 403) return refusal(PostErrorKind::not_here, fmt::format("{} (HTTP 403)", message));
    const bool refused = is_false(body, "status");
    // error_status counts only beside a false "status". Just 410 and 409 choose a kind here; 403
    // inside an HTTP 200 reply ends as other.
    const auto inner = refused ? json::whole(body, "error_status") : std::nullopt;
    if (inner == 410) return refusal(PostErrorKind::gone, fmt::format("{} (HTTP 410)", message));
    if (status == 409 || inner == 409) return refusal(PostErrorKind::conflict, fmt::format("{} (HTTP 409)", message));
    if (status >= 200 && status <= 299 && !refused) return std::nullopt;
    auto shown = net::status_text(status);
    if (shown == fmt::format("{}", status)) shown += " <unknown status code>";
    return refusal(PostErrorKind::other, fmt::format("{} (HTTP {})", message, shown));
}

CallOutcome read(const net::HttpResponse& response) {
    auto parsed = json::parse(response.body);
    const Json body = parsed ? std::move(*parsed) : Json(nullptr);
    if (auto error = response_error(response.status, body)) return std::unexpected(std::move(*error));
    if (!body.is_object()) return Json(nullptr);
    const auto data = body.find("data");
    // {"status":true,"data":{"id":7}} yields {"id":7}; a success without "data", or whose body is
    // no object, yields null and not an error.
    return data != body.end() ? *data : Json(nullptr);
}

outbox::AttemptOutcome classify(const PostError& error) {
    switch (error.kind) {
        case PostErrorKind::not_here: return outbox::AttemptOutcome::dropped("no longer on this computer (HTTP 403)");
        case PostErrorKind::gone: return outbox::AttemptOutcome::dropped("the server no longer accepts it (HTTP 410)");
        case PostErrorKind::unauthorized:
        case PostErrorKind::conflict:
        case PostErrorKind::other:
        case PostErrorKind::unreachable: return outbox::AttemptOutcome::retry();
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new kind lacks a case.
    return outbox::AttemptOutcome::retry();
}

void note(framework::App& app, std::string_view label, const CallOutcome& outcome) {
    auto& failing = app.state<InboxState>().failing_calls;
    if (!outcome) {
        // fail is true only when the label was not yet in the set, so ten failures in a row log
        // one warning. The success must be noted under the same label to end the run.
        if (failing.fail(label)) log::warn(log_target, "agents: {} failed: {}", label, to_message(outcome.error()));
        return;
    }
    if (failing.recover(label)) log::info(log_target, "agents: {} recovered", label);
}

asio::awaitable<CallOutcome> with_refresh(auth::AuthState& auth, Attempt attempt) {
    const auto first = auth.context();
    if (!first) co_return std::unexpected(signed_out_refusal());
    auto outcome = co_await attempt();
    if (outcome || outcome.error().kind != PostErrorKind::unauthorized) co_return outcome;

    auto refreshed = co_await auth::refresh(auth);
    if (!refreshed) co_return std::unexpected(other(fmt::format("token refresh failed: {}", auth::to_message(refreshed.error()))));
    // Read again because the sign-in may have changed while the call and the refresh were awaited;
    // a repeat would then act as another person.
    const auto now = auth.context();
    if (!now) co_return std::unexpected(signed_out_refusal());
    if (!same_person(*first, *now)) co_return std::unexpected(other("sign-in changed during request"));
    // This outcome is final: a second 401 comes back as unauthorized, with no further refresh.
    co_return co_await attempt();
}

asio::awaitable<CallOutcome> with_refresh(framework::App& app, Attempt attempt) {
    return with_refresh(app.state<auth::AuthState>(), std::move(attempt));
}

}  // namespace corvane::agents::inbox
