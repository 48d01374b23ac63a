/*
 * Asks the platform about one request and turns the reply into a Receipt or an Error.
 * reconcile_stopped has body check the question and build the JSON, sends it, and lets outcome_of
 * sort the HTTP result. A 2xx reply goes through parse, which first tests whether the interruption
 * agrees with the receipt and the identity, then whether the receipt settles the action asked. The
 * sign-in is compared before each send and fenced after it, so a receipt is returned only if both
 * checks pass.
 */
#include "agents/recovery/recovery_wire/wire.h"

#include <algorithm>
#include <variant>

#include "agents/inbox/send.h"
#include "agents/recovery/journal/journal.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/overloaded.h"

namespace corvane::agents::recovery_wire {

namespace {

using json::whole;
constexpr std::string_view reconcile_path = "/api/corvane/desktop/agent/reconcile";
using State = Receipt::State;

std::unexpected<Error> fail(std::uint16_t kind, std::uint16_t status = 0) {
    return std::unexpected(Error{.kind = kind, .status = status});
}

// Compares characters directly, since std::isspace is undefined for the negative values that UTF-8
// bytes have where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Ids that reach a transcript path or another session's queue must also be
// plain names.
bool plain(std::string_view text) { return sid(text) && journal::is_plain_sid(text); }

std::string_view word_of(const ReconcileAction& action) {
    // There is no catch-all, so a new alternative of ReconcileAction does not compile until it
    // gets a word here.
    return std::visit(text::overloaded{
                          [](const Status&) { return "status"; },
                          [](const Unsent&) { return "unsent"; },
                          [](const Uncertain&) { return "uncertain"; },
                          [](const Cancel&) { return "cancel"; },
                      },
                      action);
}

std::optional<std::uint64_t> turn_of(const ReconcileAction& action) {
    using Turn = std::optional<std::uint64_t>;
    return std::visit(text::overloaded{
                          [](const Status&) -> Turn { return std::nullopt; },
                          [](const Unsent& unsent) -> Turn { return unsent.turn; },
                          [](const Uncertain& uncertain) -> Turn { return uncertain.turn; },
                          [](const Cancel& cancel) -> Turn { return cancel.turn; },
                      },
                      action);
}

// A missing key and a value that is no string both give nullopt, so the comparisons below simply
// turn out false for them.
std::optional<std::string> text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The interruption echoes the question, and its phase fits its dispatch.
bool interruption_fits(const Receipt& receipt, const Identity& identity) {
    const auto& in = receipt.interruption;
    const auto source = text(in, "source_sid");
    const auto machine = whole(in, "machine");
    const auto turn = whole(in, "turn");
    const auto phase = text(in, "phase");
    const auto dispatch = text(in, "dispatch");
    // These fields must hold in every phase. The turn only has to be present here, because what it
    // must equal depends on the phase.
    const bool echoes = whole(in, "version") == 1U && whole(in, "request") == receipt.request &&
                        text(in, "attempt") == identity.attempt && whole(in, "agent") == identity.agent &&
                        whole(in, "ownership_epoch") == identity.ownership_epoch && source && sid(*source) &&
                        machine && *machine != 0 && turn && phase && dispatch;
    if (!echoes) return false;
    if (*phase == "reconnecting") return *dispatch == "unknown" && *turn == receipt.turn;
    if (*phase == "uncertain")
        return (*dispatch == "dispatched" || *dispatch == "unknown") && *turn == receipt.turn;
    // A cancelled input stays with its source session and its request must be over: state
    // "withdrawn" passes, "running" does not.
    if (*phase == "cancelled")
        return *dispatch == "unsent" && *turn == receipt.turn && *source == receipt.bound_sid && terminal(receipt);
    if (*phase == "rebound") {
        const auto target = text(in, "target_sid");
        // A rebound input has moved to a different session. Its turn may change in one case only:
        // interruption turn 0 with receipt turn 1 passes, 0 with 2 does not.
        return *dispatch == "unsent" && target && *target == receipt.bound_sid && *source != *target &&
               (*turn == receipt.turn || (*turn == 0 && receipt.turn == 1));
    }
    return false;
}

// A receipt can be consistent in itself and still not settle what was asked, so each action has
// its own test here.
bool answers(const Receipt& receipt, const Identity& identity, const ReconcileAction& action) {
    const auto& in = receipt.interruption;
    const bool empty = in.empty();
    return std::visit(
        text::overloaded{
            [&](const Status&) {
                if (receipt.bound_sid != identity.sid) return false;
                if (empty) return true;
                // The session that asks may be the one the input left or, after a rebind, the one
                // it now belongs to.
                return text(in, "source_sid") == receipt.bound_sid ||
                       (text(in, "phase") == "rebound" && text(in, "target_sid") == receipt.bound_sid);
            },
            [&](const Unsent& unsent) {
                // After the rebind the receipt is bound to the target, so the asking session is
                // found in source_sid. A question for turn 0 may come back as receipt turn 1,
                // matching the rebound rule in interruption_fits.
                return can_dispatch_to(receipt, unsent.target_sid) && text(in, "source_sid") == identity.sid &&
                       whole(in, "turn") == unsent.turn &&
                       (receipt.turn == unsent.turn || (unsent.turn == 0 && receipt.turn == 1));
            },
            [&](const Uncertain& uncertain) {
                // Stricter than interruption_fits, which also lets an uncertain phase carry
                // dispatch "unknown"; this action needs "dispatched". An empty interruption fails
                // too.
                return receipt.bound_sid == identity.sid && receipt.turn == uncertain.turn &&
                       text(in, "source_sid") == identity.sid && whole(in, "turn") == receipt.turn &&
                       text(in, "phase") == "uncertain" && text(in, "dispatch") == "dispatched";
            },
            [&](const Cancel& cancel) {
                // No interruption is needed: a request that ended in another way, say "answered",
                // settles a cancel as well.
                return receipt.bound_sid == identity.sid && receipt.turn == cancel.turn && terminal(receipt);
            },
        },
        action);
}

// One attempt's answer before the fence: the receipt, or an error.
std::expected<Receipt, Error> outcome_of(const std::expected<net::HttpResponse, net::HttpError>& response,
                                         const Identity& identity, const ReconcileAction& action) {
    if (!response) return fail(unreachable);
    const int status = response->status;
    if (status >= 200 && status <= 299) {
        auto reply = json::parse(response->body);
        if (!reply) return fail(unreadable);
        return parse(*reply, identity, action);
    }
    // Temporary statuses share the kind of a failed connection, so callers see one error for "ask
    // again later".
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return fail(unreachable);
    // The clamp keeps the cast from wrapping: 70000 becomes 65535, not 4464. A 401 also leaves
    // here, and reconcile_stopped looks for it.
    return fail(refused_status, static_cast<std::uint16_t>(std::clamp(status, 0, 0xFFFF)));
}

}  // namespace

bool sid(std::string_view value) {
    // The empty test must come first, as front() and back() are undefined on an empty view.
    if (value.empty() || is_space(value.front()) || is_space(value.back())) return false;
    std::size_t characters = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte
    // "é" counts once.
    for (const char c : value)
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++characters;
    return characters <= journal::sid_limit;
}

std::expected<Json, Error> body(std::string_view machine_uid, const Identity& identity, const ReconcileAction& action) {
    if (machine_uid.empty() || is_space(machine_uid.front()) || is_space(machine_uid.back()))
        return fail(invalid_question);
    // Zero ids and an empty attempt mark an identity that was never filled in; they are refused
    // before anything is sent.
    if (!sid(identity.sid) || identity.request == 0 || identity.group == 0 || identity.agent == 0 ||
        identity.attempt.empty())
        return fail(invalid_question);
    const auto* unsent = std::get_if<Unsent>(&action);
    // A target equal to the source could never succeed, because interruption_fits demands two
    // different sessions for a rebind.
    if (unsent != nullptr && (!plain(unsent->target_sid) || unsent->target_sid == identity.sid))
        return fail(invalid_question);
    Json out = Json::object();
    out["machine_uid"] = machine_uid;
    out["source_sid"] = identity.sid;
    out["request"] = identity.request;
    out["attempt"] = identity.attempt;
    out["group"] = identity.group;
    out["agent"] = identity.agent;
    out["ownership_epoch"] = identity.ownership_epoch;
    out["action"] = word_of(action);
    // Tests whether the action has a turn, not its value: turn 0 is written, and "status" gets no
    // key.
    if (const auto turn = turn_of(action)) out["turn"] = *turn;
    if (unsent != nullptr) out["target_sid"] = unsent->target_sid;
    return out;
}

void stamp_stop(Json& out, const ReconcileAction& action, const std::optional<std::string>& stop) {
    if (!std::holds_alternative<Cancel>(action) || !stop) return;
    // Any other word is dropped without an error, and the cancel goes out without it.
    if (*stop == "owner" || *stop == "quit") out["stop"] = *stop;
}

std::expected<Receipt, Error> parse(const Json& reply, const Identity& identity, const ReconcileAction& action) {
    if (!reply.is_object()) return fail(unreadable);
    const auto flag = reply.find("status");
    const auto data = reply.find("data");
    // The order matters: each iterator is compared with end() before it is read.
    if (flag == reply.end() || !flag->is_boolean() || !flag->get<bool>() || data == reply.end() || !data->is_object())
        return fail(unreadable);
    const auto recovery = data->find("recovery");
    if (recovery == data->end()) return fail(unreadable);
    auto fields = json::ObjectReader::of(*recovery);
    if (!fields) return fail(unreadable);
    auto turn = fields->required<std::uint64_t>("turn");
    auto request = fields->required<std::uint64_t>("request");
    auto attempt = fields->required<std::string>("attempt");
    auto word = fields->required<std::string>("state");
    auto bound = fields->required<std::string>("bound_sid");
    auto interruption = fields->required<Json>("interruption");
    if (!turn || !request || !attempt || !word || !bound || !interruption) return fail(unreadable);
    const auto state = receipt_words.from_word(*word);
    // An unknown state word makes the whole reply unreadable; it must not fall back to Receipt's
    // default, queued.
    if (!state) return fail(unreadable);
    Receipt receipt{.turn = *turn,
                    .request = *request,
                    .attempt = std::move(*attempt),
                    .state = *state,
                    .bound_sid = std::move(*bound),
                    .interruption = std::move(*interruption)};
    // The object test has to precede the empty() call below, which is also true for a JSON null
    // and would let it pass as no interruption.
    if (receipt.request != identity.request || receipt.attempt != identity.attempt || !plain(receipt.bound_sid) ||
        !receipt.interruption.is_object())
        return fail(unreadable);
    if (!receipt.interruption.empty() && !interruption_fits(receipt, identity)) return fail(unreadable);
    if (!answers(receipt, identity, action)) return fail(unreadable);
    return receipt;
}

bool terminal(const Receipt& receipt) {
    // Without a default label the compiler can warn when a new state is missing here. The final
    // return counts a value outside the enum as not over.
    switch (receipt.state) {
        case State::queued:
        case State::running:
        case State::delivered:
        case State::pending_approval: return false;
        case State::joined:
        case State::failed:
        case State::steered:
        case State::refused:
        case State::expired:
        case State::answered:
        case State::withdrawn:
        case State::over_quota: return true;
    }
    return false;
}

// With no interruption the state alone decides. "joined", "steered" and "answered" are terminal
// yet give false here unless dispatch says "dispatched".
bool dispatched_or_stopped(const Receipt& receipt) {
    if (text(receipt.interruption, "dispatch") == "dispatched") return true;
    const auto& state = receipt.state;
    return state == State::failed || state == State::refused || state == State::expired ||
           state == State::withdrawn || state == State::over_quota;
}

bool can_dispatch_to(const Receipt& receipt, std::string_view session) {
    const auto& in = receipt.interruption;
    // Both the receipt and its interruption must name the session, and the state must be running
    // or delivered; a queued request is not enough.
    return receipt.bound_sid == session && text(in, "target_sid") == session && text(in, "phase") == "rebound" &&
           text(in, "dispatch") == "unsent" && (receipt.state == State::running || receipt.state == State::delivered);
}

boost::asio::awaitable<std::expected<Receipt, Error>> reconcile_stopped(Platform platform,
                                                                       session::AgentProvenance provenance,
                                                                       Identity identity, ReconcileAction action,
                                                                       std::optional<std::string> stop) {
    // The identity and the provenance must come from the same ownership epoch, or the question
    // would mix two owners' records.
    if (identity.ownership_epoch != provenance.ownership_epoch) co_return fail(invalid_question);
    auto built = body(platform.machine.machine_uid(), identity, action);
    if (!built) co_return std::unexpected(built.error());
    stamp_stop(*built, action, stop);
    // Built once, so a second attempt sends the same question and differs only in its token.
    const std::string payload = built->dump();

    for (int attempt = 1;; ++attempt) {
        // Read anew on each pass: the second attempt picks up the refreshed token and proves
        // origin and owner again.
        auto context = platform.auth.context();
        if (!context || context->api_base != provenance.origin || !context->user_id ||
            *context->user_id != provenance.owner)
            co_return fail(not_owner);
        // Recovery asks on its own, so a back-off holds the question back;
        // unsent, it counts as the platform out of reach and is asked later.
        if (platform.machine.throttled_for()) co_return fail(unreachable);
        inbox::PlatformRequest request{
            .url = context->api_base + std::string{reconcile_path}, .token = context->token, .json = payload};
        auto response = co_await inbox::send(platform.machine, std::move(request));
        auto outcome = outcome_of(response, identity, action);
        // An answer got under a sign-in that changed meanwhile is worthless.
        const auto fenced = co_await platform.auth.with_context_async(
            platform.runtime, *context, [] { return std::expected<void, std::string>{}; });
        // The fence comes before the outcome is looked at, so a changed sign-in hides errors as
        // well as receipts.
        if (!fenced) co_return fail(not_owner);
        // Only a first 401 goes on to the refresh. A 403 returns at once, and a second 401 is
        // returned as refused_status with status 401.
        if (outcome || outcome.error().kind != refused_status || outcome.error().status != 401 || attempt == 2)
            co_return outcome;
        auto refreshed = co_await auth::refresh(platform.auth);
        if (!refreshed) co_return fail(unreachable);
    }
}

boost::asio::awaitable<std::expected<Receipt, Error>> reconcile_stopped(framework::App& app,
                                                                       session::AgentProvenance provenance,
                                                                       Identity identity, ReconcileAction action,
                                                                       std::optional<std::string> stop) {
    // Platform holds references into the app's state, so the app must outlive the awaited
    // exchange.
    Platform platform{.auth = app.state<auth::AuthState>(),
                      .machine = app.state<machine::MachineState>(),
                      .runtime = app.state<rt::Runtime>()};
    auto answer = co_await reconcile_stopped(platform, std::move(provenance), std::move(identity), std::move(action),
                                             std::move(stop));
    co_return answer;
}

boost::asio::awaitable<std::expected<Receipt, Error>> reconcile(framework::App& app,
                                                                session::AgentProvenance provenance,
                                                                Identity identity, ReconcileAction action) {
    // Without a stop word, a cancel sent this way carries no "stop" key.
    auto answer = co_await reconcile_stopped(app, std::move(provenance), std::move(identity), std::move(action),
                                             std::nullopt);
    co_return answer;
}

}  // namespace corvane::agents::recovery_wire
