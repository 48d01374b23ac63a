// The engine pass: one operation taken one step further, from preparation
// through the watch loop and the switch to the promotion, or resumed after a
// restart from where the platform says it stands.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/context_refresh/api.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/inventory/inventory.h"
#include "rt/mutex.h"
#include <boost/asio/awaitable.hpp>
#include "agents/recovery/checkpoint/checkpoint.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "agents/session/records/session.h"
#include "agents/session/selections.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::context_refresh {

namespace {

namespace asio = boost::asio;

constexpr std::string_view run_log = "corvane::agents::context_refresh";
using namespace std::chrono_literals;

using refresh_store::Operation;
using refresh_store::Phase;
using refresh_store::Store;

// One round of the watch loop. A changed agent, an expired lease or an ended source is noticed at
// the next round, so about a second late at worst, plus the time the round takes.
constexpr auto watch_period = 1s;
// Much shorter than the watch period, because the switch lock is held during this wait.
constexpr auto poll_wait = 25ms;

constexpr std::string_view setup_changed = "Refresh was cancelled because the agent's setup changed.";
constexpr std::string_view unreachable =
    "Preparation could not reach Corvane; the current session remains available.";
constexpr std::string_view invalid_lease = "Corvane returned an invalid preparation lease.";
constexpr std::string_view restart_failed = "The promoted replacement could not restart. Queued input remains saved.";
constexpr std::string_view prepare_failed =
    "The replacement could not prepare; the current conversation remains available.";
constexpr std::string_view agent_changed = "The agent changed while preparing its replacement.";
constexpr std::string_view expired = "The prepared replacement expired; preparation will retry.";
constexpr std::string_view source_ended = "The source session ended before handoff.";
constexpr std::string_view finishing = "Finishing the current turn and its replies before switching.";
constexpr std::string_view settings_changed = "The prepared account or settings changed; preparation will retry.";
constexpr std::string_view gate_changed = "The final handoff gate changed.";
constexpr std::string_view checkpoint_failed =
    "The final conversation checkpoint could not be saved. Input remains held for recovery.";
constexpr std::string_view switching_detail = "Switching to the prepared conversation.";
constexpr std::string_view promotion_refused = "Promotion was refused; the current conversation remains available.";
constexpr std::string_view undecided_detail = "Confirming which conversation owns the handoff. Input remains saved.";
constexpr std::string_view checking_committed = "Checking the committed handoff before accepting more work.";
constexpr std::string_view confirming_interrupted =
    "Confirming the interrupted handoff before recovering saved input.";
constexpr std::string_view no_receipt =
    "A dispatched input has no completion receipt. Review its outcome before continuing; it will not be repeated.";

// The pass's writes go to the blocking pool: each rewrites the queue file
// under the store lock.
struct Writes {
    framework::App& app;
    // A reference to the caller's operation, not a copy: when run changes the lease or the phase
    // of its own operation, later writes see it. The caller's operation must outlive this object.
    const Operation& operation;

    asio::awaitable<void> phase(Phase to, std::optional<std::string_view> detail = std::nullopt) {
        // The view is turned into a string owned by this frame, which stays in place until the
        // blocking job has moved it out.
        std::optional<std::string> text;
        if (detail) text = std::string{*detail};
        co_await rt::blocking(app.state<rt::Runtime>(), [this, to, &text] {
            // Qualified by namespace because the member of the same name hides the free function.
            // The result is dropped, so a failed phase write does not stop the pass.
            static_cast<void>(context_refresh::phase(app, operation, to, std::move(text)));
        });
    }
    asio::awaitable<void> retry_later() {
        co_await rt::blocking(app.state<rt::Runtime>(), [this] { context_refresh::retry_later(app, operation); });
    }
    asio::awaitable<void> recovery_tick() {
        const auto& pass = app.state<RefreshState>().recovery_pass();
        if (!pass) log::fatal(run_log, "agents: start-up set no recovery pass for the refresh queue");
        co_await rt::blocking(app.state<rt::Runtime>(), [this, &pass] { pass(app); });
    }
};

// Null both for an unknown id and for a session that has ended. The pointer is copied under the
// lock and its state tested afterwards, so the list is not locked during the test.
SessionPtr live_in(SessionsState& state, const std::string& sid) {
    auto found = state.sessions.with([&](const auto& live) -> SessionPtr {
        const auto at = live.find(sid);
        return at == live.end() ? nullptr : at->second;
    });
    return found && session::is_live(found->state()) ? found : nullptr;
}

// Ends refresh management before the release, for outcomes after which the source simply carries
// on. A null source is allowed, as after a restart.
void release_source(const SessionPtr& source) {
    if (!source) return;
    source->manage_refresh(false);
    session::Session::release_refresh(source);
}

// What resume found out. The flag tells run to skip the preparation; the summary is what a
// successor can be started from when no source session is left to ask.
struct Resumed {
    bool promoted = false;
    std::optional<session::SessionSummary> summary;  // rebuilt from the index for an absent source
};

// After a restart, or with the source gone: where the platform says the
// operation stands. None when the pass ends here.
asio::awaitable<std::optional<Resumed>> resume(framework::App& app, const Operation& operation, SessionPtr source) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<RefreshState>();
    auto& runtime = app.state<rt::Runtime>();
    Writes writes{app, operation};
    auto status = co_await api(app, operation, "status");
    // Without an answer nothing can be decided: the promotion may have gone through. The operation
    // is marked as recovering and tried again later, with no session touched.
    if (!status) {
        co_await writes.phase(Phase::recovering, checking_committed);
        co_await writes.retry_later();
        co_return std::nullopt;
    }
    const auto word = reply_phase(*status);
    bool promoted = word == "promoted";
    if (word == "cancelled") {
        co_await writes.phase(Phase::cancelled);
        release_source(source);
        co_return std::nullopt;
    }
    // A live source can supply its own summary and still owns its input, so none of the repair
    // below is needed.
    if (source) co_return Resumed{.promoted = promoted, .summary = std::nullopt};

    // The source is gone and the platform reports no promotion, so the operation is cancelled if
    // that is still possible. The stored outcome has three forms: an error means unsettled, so try
    // later; false hands over to the recovery pass; true means the promotion stands and the pass
    // goes on.
    if (!promoted) {
        auto cancelled = co_await api(app, operation, "cancel");
        // Left empty when the cancel call fails, so record_restart_cancellation is told that there
        // was no answer.
        std::optional<nlohmann::ordered_json> reply;
        if (cancelled) reply = std::move(*cancelled);
        const auto recorded = co_await rt::blocking(runtime, [&] {
            return refresh.with_store(
                [&](Store& store) { return record_restart_cancellation(store, operation, reply); });
        });
        if (!recorded) {
            co_await writes.phase(Phase::recovering, confirming_interrupted);
            co_await writes.retry_later();
            co_return std::nullopt;
        }
        if (!*recorded) {
            co_await writes.recovery_tick();
            co_return std::nullopt;
        }
        promoted = true;
    }

    // Copied out of the index so that its lock is free before the store's is taken.
    const auto rows = sessions.index.with([](const journal::Index& index) { return index.sessions; });
    // From here on the operation counts as promoted. An error is tried again later, and true
    // passes the work to the recovery pass and ends this one.
    const auto bridged = co_await rt::blocking(runtime, [&] {
        return refresh.with_store(
            [&](Store& store) { return recovery::bridge_committed_context(store, rows, operation); });
    });
    if (!bridged) {
        co_await writes.retry_later();
        co_return std::nullopt;
    }
    if (*bridged) {
        co_await writes.recovery_tick();
        co_return std::nullopt;
    }
    // An input that was sent but has no known result blocks the restart, since going on could run
    // it twice.
    if (refresh.with_store([&](const Store& store) { return store.uncertain(operation); })) {
        co_await writes.phase(Phase::recovering, no_receipt);
        co_await writes.retry_later();
        co_return std::nullopt;
    }
    const auto entry = sessions.index.with([&](const journal::Index& index) -> std::optional<journal::IndexEntry> {
        const auto* found = index.get(operation.source_sid);
        if (found == nullptr) return std::nullopt;
        return *found;
    });
    // Without an index entry for the source there is no summary to start a successor from, so the
    // pass ends.
    if (!entry) co_return std::nullopt;
    co_return Resumed{.promoted = true, .summary = summary_from_entry(*entry)};
}

// Both hooks are needed in a pass, so they are checked together, and a missing one shows up at the
// first use of either.
const RefreshState::SuccessorHooks& launch_side(const RefreshState& refresh) {
    const auto& hooks = refresh.successor_hooks();
    if (!hooks.start || !hooks.ready)
        log::fatal(run_log, "agents: start-up set no successor hooks for the refresh queue");
    return hooks;
}

// One of the two startup seats is held while the successor starts.
asio::awaitable<std::expected<SessionPtr, std::string>> start_successor(RefreshState& refresh, Launch launch,
                                                                         framework::App& app,
                                                                         session::SessionSummary summary,
                                                                         agents::launch::Permit& permit) {
    auto seat = co_await refresh.startup().acquire();
    const auto& start = launch_side(refresh).start;
    co_return co_await start(std::move(launch), app, std::move(summary), permit);
}

// Undecided is kept apart from refused because the two need opposite handling: a refusal allows a
// new preparation, while an unknown outcome must not start one beside a successor that may already
// own the hand-off.
enum class Promotion : std::uint8_t { promoted, refused, undecided };

// A failed promote call does not prove that the promotion failed, as the reply may have been lost
// after the platform committed it. The status is then asked: "promoted" counts as success,
// "standby" proves a refusal, and any other word or no answer stays undecided.
asio::awaitable<Promotion> resolve_promotion(framework::App& app, const Operation& operation) {
    if (auto promoted = co_await api(app, operation, "promote"); promoted && reply_phase(*promoted) == "promoted")
        co_return Promotion::promoted;
    auto status = co_await api(app, operation, "status");
    if (!status) co_return Promotion::undecided;
    const auto word = reply_phase(*status);
    if (word == "promoted") co_return Promotion::promoted;
    if (word == "standby") co_return Promotion::refused;
    co_return Promotion::undecided;
}

// Ends the switch: the flag drops before the lock, so an inbox poll never
// sees the lock free with the flag still set.
void end_switch(RefreshState& refresh, rt::AsyncMutex::Guard& guard) {
    refresh.set_switching(false);
    guard.unlock();
}

}  // namespace

// Carries one operation as far as it can go now. It validates, resumes from the platform's view if
// needed, reserves a launch, prepares and starts the successor, watches the source until it is
// ready, then switches under the lock. Each exit leaves the operation finished, cancelled, handed
// to a retry or to recovery, or simply ends where there is nothing to continue from.
asio::awaitable<void> run(framework::App& app, Operation operation) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<RefreshState>();
    auto& runtime = app.state<rt::Runtime>();
    auto& clock = sessions.clock();
    Writes writes{app, operation};

    auto source = live_in(sessions, operation.source_sid);
    // The flag is looked up by target id and shared with the launch; finish_promoted sets it when
    // the successor goes public.
    Launch launch{.operation = operation, .activated = refresh.promotion_flag(operation.target_sid)};
    // Every awaited call below takes named values: GCC 12 destroys a braced
    // temporary argument of an awaited call twice.
    if (!validate_launch(app, launch)) {
        std::string reason{setup_changed};
        co_await cancel_operation(app, operation, source, std::move(reason));
        co_return;
    }

    bool promoted = false;
    std::optional<session::SessionSummary> summary;
    // The promotion is known and the successor still runs, so just the finishing steps are left.
    // No permit is needed, as nothing is started.
    if (operation.phase == Phase::promoted)
        if (auto successor = live_in(sessions, operation.target_sid)) {
            co_await finish_promoted(source, app, operation, launch, std::move(successor));
            co_return;
        }
    // In these phases an earlier pass may have stopped in the middle of a hand-off, so the
    // platform is asked before anything is prepared. A missing source leads here as well, whatever
    // the phase.
    if (operation.phase == Phase::promoted || operation.phase == Phase::switching ||
        operation.phase == Phase::recovering || !source) {
        auto resumed = co_await resume(app, operation, source);
        if (!resumed) co_return;
        promoted = resumed->promoted;
        summary = std::move(resumed->summary);
    }
    // A live source's own summary is used even after a resume; the one rebuilt from the index
    // serves when there is no source.
    if (source) summary = source->summary();
    if (!summary) co_return;

    // With a source, the reservation is made on its behalf through acquire_refresh; without one it
    // is an ordinary reservation for the same anchor. If neither can be had now, the operation
    // waits for a later pass.
    auto acquired = source ? sessions.reservations->acquire_refresh(*source, sessions.sessions)
                           : sessions.reservations->acquire(summary->anchor, std::nullopt, sessions.sessions);
    if (!acquired) {
        co_await writes.retry_later();
        co_return;
    }
    // Optional so that it can be given up before finish_promoted, while the other exits release it
    // with the frame.
    std::optional<agents::launch::Permit> permit{std::move(*acquired)};
    // Marks the target as not yet published while it starts. The mark is dropped once a successor
    // exists, and goes with the frame if the start fails.
    std::optional<inventory::Publishing> unpublished =
        sessions.unpublished.begin(operation.target_sid, operation.agent, true, operation.source);

    if (!promoted) {
        auto prepared = co_await api(app, operation, "prepare");
        // The platform does not know this operation's endpoint or record, so the refresh is marked
        // unsupported and the source released, with no retry.
        if (!prepared && prepared.error() == RefreshFailure::not_found) {
            co_await writes.phase(Phase::unsupported);
            release_source(source);
            co_return;
        }
        if (!prepared) {
            co_await writes.phase(Phase::failed, unreachable);
            co_await writes.retry_later();
            co_return;
        }
        // Without a readable expiry the watch loop could not tell when the preparation lapses, so
        // the operation is cancelled.
        const auto lease = lease_expiry(*prepared);
        if (!lease) {
            std::string reason{invalid_lease};
            co_await cancel_operation(app, operation, source, std::move(reason));
            co_return;
        }
        // Kept in both places: the local value drives the expiry test in the watch loop, the
        // stored one survives this pass.
        operation.expires = *lease;
        co_await rt::blocking(runtime, [&] {
            static_cast<void>(
                refresh.with_store([&](Store& store) { return store.set_lease(operation.operation, *lease); }));
        });
        // The platform may answer that the operation is already promoted, in which case the watch
        // and the switch are skipped below.
        promoted = reply_phase(*prepared) == "promoted";
    }

    // An earlier pass may have left a successor running, either in the live list or still staged.
    // It is reused, so the same target id is not started twice.
    auto successor = sessions.sessions.with([&](const auto& live) -> SessionPtr {
        if (const auto at = live.find(operation.target_sid); at != live.end() && session::is_live(at->second->state()))
            return at->second;
        auto held = session::staged_session(refresh.staged(), operation.target_sid);
        return held && session::is_live(held->state()) ? held : nullptr;
    });
    if (!successor) {
        auto started = co_await start_successor(refresh, launch, app, *summary, *permit);
        if (!started) {
            // A promoted operation cannot go back to the source, so its restart is tried again
            // under the same ids. An unpromoted one is cancelled and prepared anew by
            // retry_preparation.
            if (promoted) {
                co_await writes.phase(Phase::recovering, restart_failed);
                co_await writes.retry_later();
            } else {
                std::string reason{prepare_failed};
                co_await retry_preparation(app, operation, std::move(reason), source, started.error());
            }
            co_return;
        }
        successor = std::move(*started);
    }

    unpublished.reset();
    if (promoted) {
        permit.reset();
        co_await finish_promoted(source, app, operation, launch, successor);
        co_return;
    }
    co_await writes.phase(Phase::preparing);

    // Each round tests first what ends the preparation, then whether the source has used enough
    // context. It leaves by break only when the source reports itself ready, so the code after the
    // loop can count on a source being there.
    for (;;) {
        if (!validate_launch(app, launch)) {
            std::string reason{agent_changed};
            co_await cancel_operation(app, operation, source, std::move(reason));
            co_return;
        }
        const auto now = static_cast<std::uint64_t>(unix_now(clock));
        // The lease ends at its expiry second, not after it: with expires at 1000, the round at
        // 999 goes on and the one at 1000 retries. A successor that has died is treated the same
        // way.
        if (!session::is_live(successor->state()) || operation.expires <= now) {
            std::string reason{expired};
            co_await retry_preparation(app, operation, std::move(reason), source, std::nullopt);
            co_return;
        }
        if (!source || !session::is_live(source->state())) {
            std::string reason{source_ended};
            co_await cancel_operation(app, operation, source, std::move(reason));
            co_return;
        }
        if (used_at_least(source->summary().usage, handoff_threshold)) {
            source->request_refresh();
            // The local phase is set along with the stored one, so further rounds do not rewrite
            // the queue file every second.
            if (operation.phase != Phase::waiting) {
                co_await writes.phase(Phase::waiting, finishing);
                operation.phase = Phase::waiting;
            }
            if (source->refresh_ready()) break;
        }
        co_await clock.sleep(watch_period);
    }

    const auto& check_ready = launch_side(refresh).ready;
    bool ready = (co_await check_ready(app, successor)).has_value();
    // The report is posted only after the readiness check has passed, and it must be delivered;
    // any other outcome sends the operation back to preparation. Both steps come before the switch
    // lock, so slow calls do not hold up the inbox.
    if (ready) ready = co_await report::post(app, successor->summary()) == report::ReportOutcome::delivered;
    if (!ready) {
        std::string reason{settings_changed};
        co_await retry_preparation(app, operation, std::move(reason), source, std::nullopt);
        co_return;
    }

    auto guard = co_await refresh.switch_lock().lock();
    // Set before the wait below, which lets a poll already running finish before the hand-off goes
    // on.
    refresh.set_switching(true);
    const auto& gate = app.state<inbox::InboxState>().poll_gate;
    while (gate.running()) co_await clock.sleep(poll_wait);
    // Checked again because the report, the lock and the poll were all awaited, and the source may
    // have taken up work or the agent may have changed in that time.
    if (!source->refresh_ready() || !validate_launch(app, launch)) {
        refresh.set_switching(false);
        std::string reason{gate_changed};
        co_await cancel_operation(app, operation, source, std::move(reason));
        guard.unlock();
        co_return;
    }
    // The final state of the conversation is saved before the platform is asked to promote; a
    // failure stops here, with the promotion not yet requested.
    const auto saved = co_await rt::blocking(runtime, [&] { return checkpoint(app, operation, source); });
    if (!saved) {
        refresh.set_switching(false);
        co_await writes.phase(Phase::failed, checkpoint_failed);
        co_await writes.retry_later();
        guard.unlock();
        co_return;
    }
    // Stored before the promote call. If the app stops between the two, the next pass finds the
    // switching phase and asks the platform for the outcome instead of preparing again.
    co_await writes.phase(Phase::switching, switching_detail);
    switch (co_await resolve_promotion(app, operation)) {
    case Promotion::promoted:
        // The switch is over once the promotion is certain. The lock and the permit are freed
        // first, so the longer finishing steps do not keep other switches or launches waiting.
        end_switch(refresh, guard);
        permit.reset();
        co_await finish_promoted(source, app, operation, launch, successor);
        co_return;
    case Promotion::refused: {
        // The flag drops at once because the source stays in charge, but the lock is held until
        // the retry has been arranged.
        refresh.set_switching(false);
        std::string reason{promotion_refused};
        co_await retry_preparation(app, operation, std::move(reason), source, std::nullopt);
        guard.unlock();
        co_return;
    }
    case Promotion::undecided:
        // The recovering phase is saved before the flag and the lock are released. The next pass
        // then goes through resume, which settles who owns the hand-off.
        co_await writes.phase(Phase::recovering, undecided_detail);
        co_await writes.retry_later();
        end_switch(refresh, guard);
        co_return;
    }
}

}  // namespace corvane::agents::context_refresh
