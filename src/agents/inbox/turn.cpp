/*
 * Asks the platform for permission to run one turn and turns its reply into a TurnAck or a
 * TurnAckFailure. The call first drops out for owner turns and during a back-off, then looks up
 * the session's source, builds the body, adds the ownership epoch and posts through with_refresh.
 * Post errors pass through failure_of, which decides between a refusal and an uncounted failure,
 * while a delivered reply is checked field by field in parse_turn_ack.
 */
#include "agents/inbox/turn.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/inbox/inbox.h"
#include "agents/inbox/call/call.h"
#include "agents/runtime/fields/json_fields.h"
#include "framework/app.h"
#include "machine/presence.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::inbox {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using session::TurnAck;
using session::TurnAckFailure;

constexpr std::chrono::milliseconds turn_limit{15'000};

// Empty text is blank too, because all_of over no characters is true.
bool blank(const std::string& text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

TurnAckFailure unreachable(std::string message) {
    return TurnAckFailure{.message = std::move(message), .uncounted = true};
}

// The kind decides what the session may do next: not_here and conflict are refusals, gone carries
// a message without the uncounted mark, and the rest become uncounted failures.
TurnAckFailure failure_of(const PostError& error) {
    switch (error.kind) {
        case PostErrorKind::not_here:
        case PostErrorKind::conflict: return TurnAckFailure::refusal(error.message);
        case PostErrorKind::gone: return TurnAckFailure{.message = error.message};
        case PostErrorKind::unauthorized: return unreachable(to_message(error));
        case PostErrorKind::unreachable:
        case PostErrorKind::other: break;
    }
    return unreachable(error.message);
}

}  // namespace

Json turn_body(std::string_view machine_uid, std::string_view sid, const session::TurnOrigin& origin,
               std::optional<std::uint64_t> turn) {
    Json body = Json::object();
    body["machine_uid"] = machine_uid;
    body["sid"] = sid;
    const auto* request = origin.request();
    // The key is there even for an origin without a request, with null as its value; the optional
    // keys below are left out instead.
    body["request"] = request != nullptr ? Json(request->request) : Json(nullptr);
    if (request != nullptr) {
        if (request->attempt) body["attempt"] = *request->attempt;
        if (request->action) body["action"] = *request->action;
        if (request->recovery) {
            body["recovery_token"] = request->recovery->token;
            body["recovery_stamp"] = request->recovery->stamp;
        }
    }
    // The body holds either turn or fresh_prompt, never both: a held number 7 gives "turn": 7, no
    // number gives "fresh_prompt": true.
    if (turn)
        body["turn"] = *turn;
    else
        body["fresh_prompt"] = true;
    return body;
}

std::expected<TurnAck, TurnAckFailure> parse_turn_ack(const Json& data, std::uint64_t request) {
    std::optional<std::string> prompt;
    // A null prompt is present and no text: the platform sent something it
    // should not have, so the turn does not run on the input's own blocks.
    if (const Json* sent = fields::member(data, "prompt")) {
        if (!sent->is_string() || blank(sent->get_ref<const std::string&>()))
            return std::unexpected(TurnAckFailure::refusal(std::string{invalid_prompt}));
        prompt = sent->get<std::string>();
    }
    const auto named = fields::whole(fields::member(data, "request"));
    const auto number = fields::whole(fields::member(data, "turn"));
    const Json* approve = fields::member(data, "approve_requests");
    const std::string* state = fields::text_member(data, "state");
    // An absent or unusable request number leaves `named` empty, which differs from any number, so
    // the reply must echo exactly the request asked about. For request 12, a reply naming 11 or
    // none is refused.
    if (named != request || !number || approve == nullptr || !approve->is_boolean() || state == nullptr ||
        *state != "running")
        return std::unexpected(TurnAckFailure::refusal(std::string{incomplete_ack}));
    return TurnAck{.prompt = std::move(prompt), .request = request, .turn = *number, .approve_requests = approve->get<bool>()};
}

asio::awaitable<std::expected<TurnAck, TurnAckFailure>> turn(framework::App& app, std::string sid,
                                                             session::TurnOrigin origin,
                                                             std::optional<std::uint64_t> turn) {
    const auto* request = origin.request();
    if (request == nullptr) co_return std::unexpected(TurnAckFailure::refusal(std::string{owner_turn}));
    const auto expected = request->request;
    // Checked before the source lookup and the post, so a back-off costs no work and the failure
    // stays uncounted.
    if (machine::throttled_for(app)) co_return std::unexpected(unreachable(std::string{slow_down}));

    // The lambda may hold `sid` by reference because this coroutine's frame keeps it alive while
    // the lookup is awaited.
    auto source = co_await rt::blocking(app.state<rt::Runtime>(), [&app, &sid] { return source_for_sid(app, sid); });
    auto got = wire(app);
    if (!got) co_return std::unexpected(TurnAckFailure{.message = to_message(got.error())});

    auto body = turn_body(got->machine_uid, sid, origin, turn);
    // Without a source the epoch goes out as 0, so the key is present in either case.
    body["ownership_epoch"] = source ? source->ownership_epoch : 0;
    // Named first: GCC 12 mangles a temporary built inside a co_await.
    Attempt call = [&app, body = std::move(body), source] {
        // `body` and `source` are captured by value and not moved out here, so a second call of
        // the attempt sends the same content.
        return post_once(turn_limit, app, "desktop/agent/turn", body, source);
    };
    auto outcome = co_await with_refresh(app, std::move(call));
    note(app, "turn ack", outcome);
    if (!outcome) co_return std::unexpected(failure_of(outcome.error()));
    co_return parse_turn_ack(*outcome, expected);
}

}  // namespace corvane::agents::inbox
