// The check before a recovered turn is acknowledged, and the start and
// transfer of an interrupted input to the acknowledging session. Runs in the
// session's turn task; every store call goes to the blocking pool and no
// lock is held while the platform is asked.

#include <algorithm>
#include <limits>

#include "agents/inbox/answer_holder.h"
#include "agents/inbox/inbox_state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/recovery/restart/calls/calls.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::recovery {

namespace {

namespace asio = boost::asio;
using recovery_wire::Error;
using recovery_wire::Receipt;

constexpr std::string_view settled_text = "This saved input was settled; it is never sent again.";
constexpr std::string_view held_live_text =
    "Corvane still holds the saved request live; its transfer is retried later. No prompt was sent.";
constexpr std::string_view noticed_text =
    "This computer already answered the saved request with a notice; it is never sent here.";
constexpr std::uint32_t max_rounds = 4;

bool carries_recovery(const session::TurnOrigin& origin) {
    const auto* request = origin.request();
    return request != nullptr && request->recovery.has_value();
}

// Errors that mean "ask again later" rather than an answer about the request.
bool waiting(const Error& error) {
    const auto refusal = refusal_of(error, 0);
    return refusal == Refusal::waits || refusal == Refusal::unowned;
}

std::unexpected<Error> refused(std::uint16_t kind) { return std::unexpected(Error{.kind = kind}); }

using calls::ask;
using calls::on_pool;
using calls::on_store;

asio::awaitable<std::expected<Receipt, Error>> walk_lineage(framework::App& app, const TransferInputs& in,
                                                            const Error& first) {
    bool unavailable = first.kind == recovery_wire::unreachable;
    const auto& rebind = *in.input.rebind;
    for (const auto& sid : successor_lineage(in.operations, in.input, in.identity, rebind.target_sid)) {
        const recovery_wire::ReconcileAction status = recovery_wire::Status{};
        auto asked = co_await ask(app, in.provenance, in.identity, sid, status);
        if (asked) {
            if (asked->bound_sid == sid && (asked->turn == rebind.turn || recovery_wire::terminal(*asked)))
                co_return asked;
            co_return refused(recovery_wire::unreadable);
        }
        if (asked.error().kind == recovery_wire::unreachable) continue;
        if (asked.error().kind == recovery_wire::not_owner) co_return refused(recovery_wire::unreadable);
        unavailable = false;
    }
    co_return refused(unavailable ? recovery_wire::unreachable : recovery_wire::unreadable);
}

asio::awaitable<TurnAckFailure> settle(framework::App& app, refresh_store::Input copy, std::uint64_t request,
                                       Standing answer) {
    std::optional<std::string> sentence;
    if (const auto* ended = std::get_if<Ended>(&answer)) sentence = ended->sentence;
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto failure = co_await on_pool(app, [&] { return settle_over(refresh, copy, request, sentence); });
    co_return failure;
}

asio::awaitable<TurnAckFailure> refused(framework::App& app, refresh_store::Input copy, std::uint64_t request,
                                        Error error) {
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto failure = co_await on_pool(app, [&] { return status_refused(refresh, copy, request, error); });
    co_return failure;
}

// A failed edit is dropped: the count only paces later transfers.
asio::awaitable<void> record(framework::App& app, refresh_store::Input copy, std::uint32_t count, bool held_live) {
    const bool saved = co_await on_store(app, [&](refresh_store::Store& store) {
        return store.set_restart_counts(copy.source, copy.origin, count, held_live).has_value();
    });
    static_cast<void>(saved);
}

}  // namespace

Lineage successor_lineage(const std::vector<refresh_store::Operation>& operations, const refresh_store::Input& input,
                          const recovery_wire::Identity& identity, const std::string& from) {
    Lineage lineage{from};
    for (;;) {
        const auto next = std::find_if(operations.begin(), operations.end(), [&](const refresh_store::Operation& op) {
            return !op.recovery && op.source_sid == lineage.back() && op.source == input.source &&
                   op.group == identity.group && op.agent == identity.agent &&
                   op.source.ownership_epoch == identity.ownership_epoch &&
                   (op.phase == refresh_store::Phase::promoted || op.phase == refresh_store::Phase::complete);
        });
        if (next == operations.end()) return lineage;
        if (std::find(lineage.begin(), lineage.end(), next->target_sid) != lineage.end()) return lineage;
        lineage.push_back(next->target_sid);
    }
}

std::chrono::seconds transfer_delay(std::uint32_t count) {
    static constexpr std::chrono::seconds delays[] = {std::chrono::seconds{5}, std::chrono::seconds{15},
                                                      std::chrono::seconds{30}, std::chrono::seconds{60}};
    const auto past = count > 3 ? count - 3 : 0;
    return delays[std::min<std::uint32_t>(past, 3)];
}

asio::awaitable<std::expected<Receipt, Error>> transfer_queued_with_lineage(framework::App& app, TransferInputs in) {
    const auto& copy = in.input;
    if (copy.state != refresh_store::InputState::queued || carries_recovery(copy.origin))
        co_return refused(recovery_wire::invalid_question);
    if (copy.rebind) {
        const recovery_wire::ReconcileAction unsent =
            recovery_wire::Unsent{.target_sid = copy.rebind->target_sid, .turn = copy.rebind->turn};
        auto moved = co_await ask(app, in.provenance, in.identity, copy.rebind->source_sid, unsent);
        if (moved) co_return moved;
        const auto error = moved.error();
        auto walked = co_await walk_lineage(app, in, error);
        co_return walked;
    }
    const recovery_wire::ReconcileAction status = recovery_wire::Status{};
    auto asked = co_await ask(app, in.provenance, in.identity, copy.sid, status);
    if (!asked) co_return asked;
    const auto& state = asked->state;
    using State = Receipt::State;
    if (state == State::joined || state == State::steered || state == State::answered ||
        recovery_wire::dispatched_or_stopped(*asked))
        co_return asked;
    // The move is saved before the platform hears of it, so a crash between
    // the two resumes with the same target and turn.
    const auto turn = asked->turn;
    auto recorded = co_await on_store(app, [&](refresh_store::Store& store) {
        return store.rebind_input(copy.source, copy.origin, turn, copy.sid, in.sid);
    });
    if (!recorded) co_return refused(recovery_wire::unreadable);
    const recovery_wire::ReconcileAction unsent = recovery_wire::Unsent{.target_sid = in.sid, .turn = turn};
    auto moved = co_await ask(app, in.provenance, in.identity, copy.sid, unsent);
    co_return moved;
}

asio::awaitable<std::expected<Receipt, TurnAckFailure>> start_recovered(framework::App& app, TransferInputs in) {
    using Failed = std::unexpected<TurnAckFailure>;
    const auto copy = in.input;
    const auto request = in.identity.request;
    if (refresh_store::is_ended(copy)) co_return Failed{TurnAckFailure::refusal(std::string{settled_text})};
    if (auto health = co_await on_store(app, [](refresh_store::Store& store) { return health_sentence(store); }))
        co_return Failed{TurnAckFailure::refusal(std::move(*health))};
    const bool rebound = copy.rebind.has_value();

    auto moved = co_await transfer_queued_with_lineage(app, in);
    if (moved) {
        const auto answer = standing(*moved);
        if (std::holds_alternative<Open>(answer)) co_return *moved;
        co_return Failed{co_await settle(app, copy, request, answer)};
    }
    const auto error = moved.error();
    if (waiting(error)) co_return Failed{reconcile_failure(error)};
    bool in_transfer = rebound;
    if (!in_transfer) {
        auto fresh = co_await on_store(
            app, [&](refresh_store::Store& store) { return store.input(copy.source, copy.origin); });
        in_transfer = fresh && fresh->rebind;
    }
    if (!in_transfer) co_return Failed{co_await refused(app, copy, request, error)};

    const auto count = copy.unsent_refusals == std::numeric_limits<std::uint32_t>::max() ? copy.unsent_refusals
                                                                                         : copy.unsent_refusals + 1;
    const TurnAckFailure held{.message = std::string{held_live_text}, .retry_after = transfer_delay(count), .held = true};
    if (count % 3 != 0) {
        co_await record(app, copy, count, copy.held_live);
        if (copy.held_live) co_return Failed{held};
        co_return Failed{reconcile_failure(error)};
    }
    const recovery_wire::ReconcileAction status = recovery_wire::Status{};
    auto recheck = co_await ask(app, in.provenance, in.identity, in.identity.sid, status);
    if (recheck) {
        const auto answer = standing(*recheck);
        if (!std::holds_alternative<Open>(answer)) co_return Failed{co_await settle(app, copy, request, answer)};
        co_await record(app, copy, count, true);
        co_return Failed{held};
    }
    if (waiting(recheck.error())) {
        co_await record(app, copy, count, copy.held_live);
        co_return Failed{reconcile_failure(recheck.error())};
    }
    co_await record(app, copy, count, false);
    co_return Failed{co_await refused(app, copy, request, recheck.error())};
}

asio::awaitable<std::optional<TurnAckFailure>> before_ack(framework::App& app, session::AgentProvenance provenance,
                                                          session::TurnOrigin origin, std::string sid) {
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto refusal = [](std::string_view text) { return TurnAckFailure::refusal(std::string{text}); };
    for (std::uint32_t round = 0;; ++round) {
        if (round == max_rounds)
            co_return TurnAckFailure{.message = "The saved request crossed several interrupted starts; recovery will "
                                                "retry without dispatch."};
        auto found = co_await on_store(app, [&](refresh_store::Store& store) { return store.input(provenance, origin); });
        if (!found) co_return refusal("This input has no saved acceptance receipt.");
        const auto& input = *found;
        if (refresh_store::cancel_unreported(input) || input.state == refresh_store::InputState::cancelled)
            co_return refusal("This saved input was cancelled before dispatch.");
        if (refresh_store::is_ended(input)) co_return refusal(settled_text);
        if (!input.interrupted || (input.sid == sid && !input.rebind)) co_return std::nullopt;
        if (input.state != refresh_store::InputState::queued || carries_recovery(origin))
            co_return refusal(may_have_acted_text);

        // Each table is asked only when the one before has no such session.
        auto summary = co_await on_pool(app, [&]() -> std::optional<session::SessionSummary> {
            auto& sessions = app.state<SessionsState>();
            auto indexed = sessions.index.with([&](const journal::Index& index) -> std::optional<session::SessionSummary> {
                if (const auto* entry = index.get(sid)) return summary_from_entry(*entry);
                return std::nullopt;
            });
            if (indexed) return indexed;
            auto live = sessions.sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
                auto at = map.find(sid);
                return at != map.end() ? at->second : nullptr;
            });
            if (live) return live->summary();
            for (const auto& held : refresh.successors())
                if (held && held->sid == sid) return held->summary();
            return std::nullopt;
        });
        if (!summary) co_return TurnAckFailure{.message = "Recovery target is not recorded."};
        const auto* request = origin.request();
        if (request == nullptr) co_return refusal("Not a request input.");
        if (!request->attempt) co_return refusal("This saved input has no exact delivery attempt.");
        // The queue's refusal may be lost while the outbox keeps its notice
        // (a refusal held in memory when the program stopped): that notice
        // is the request's answer, as it is to an offer, and the request is
        // not run.
        const bool noticed = co_await on_pool(app, [&] {
            auto* inbox = app.try_state<inbox::InboxState>();
            if (inbox == nullptr) return false;
            const auto held = inbox->outbox.with([&](const outbox::Outbox& box) {
                return box.answer_held(session::to_json(provenance), request->request, request->attempt);
            });
            return inbox::answer_holder(inbox::RequestFacts{.standing = refresh_store::standing_of(input),
                                                            .refused = input.refusal.has_value(),
                                                            .outbox = held,
                                                            .parked = false}) ==
                   inbox::AnswerHolder::outbox_notice;
        });
        if (noticed) {
            // Built first: GCC 12 mangles a temporary built inside a co_await.
            Standing answered = Ended{std::string{noticed_text}};
            auto settled = co_await settle(app, input, request->request, std::move(answered));
            co_return settled;
        }

        recovery_wire::Identity identity{
            .sid = input.rebind ? input.rebind->source_sid : input.sid,
            .attempt = *request->attempt,
            .request = request->request,
            .group = std::visit([](const auto& anchor) { return anchor.group; }, summary->anchor.kind),
            .agent = 0,
            .ownership_epoch = provenance.ownership_epoch,
        };
        if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary->anchor.kind))
            identity.agent = agent->agent;
        auto operations = co_await on_store(app, [](refresh_store::Store& store) { return store.data().operations; });

        TransferInputs transfer{.provenance = provenance,
                                .input = input,
                                .sid = sid,
                                .identity = std::move(identity),
                                .operations = std::move(operations)};
        auto accepted = co_await start_recovered(app, std::move(transfer));
        if (!accepted) co_return std::move(accepted.error());
        // A session id from the platform becomes the input's sid only when it
        // could name a session here.
        if (!recovery_wire::sid(accepted->bound_sid)) co_return refusal("Recovery target is not recorded.");
        auto bound = co_await on_store(app, [&](refresh_store::Store& store) {
            return store.acknowledge_restarted(provenance, origin, accepted->bound_sid, accepted->turn);
        });
        if (!bound) co_return TurnAckFailure{.message = std::move(bound.error())};
    }
}

}  // namespace corvane::agents::recovery
