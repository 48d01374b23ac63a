// One recovery pass over one interrupted operation: the launch check, the
// reconciliation of inputs that were in flight, or the hand-over of its
// queued inputs to a live, adopted or new session. Never sends a saved
// input itself; queued inputs reach a session only through its own queue.

#include <algorithm>

#include <fmt/format.h>

#include "agents/commands/launch/handoff/refresh_start.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/recovery/restart/calls/calls.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "rt/spawn.h"

namespace corvane::agents::recovery {

namespace {

// Awaited calls take named values: GCC 12 destroys a braced temporary
// argument of an awaited call twice.
constexpr supervisor::StopReason owner_stop{.kind = supervisor::StopKind::owner};

namespace asio = boost::asio;
using refresh_store::Input;
using refresh_store::InputState;
using refresh_store::Operation;
using refresh_store::Phase;
using SessionPtr = std::shared_ptr<session::Session>;

constexpr std::string_view run_log = "corvane::agents::recovery";

// A null pointer and a session past its live states both count as no session, so the result of a
// lookup can be passed in unchecked.
bool usable(const SessionPtr& session) { return session && session::is_live(session->state()); }

using calls::on_pool;

// Takes the launch by value, so the coroutine's own frame holds the copy that the pool lambda
// reads by reference while this is suspended. The reason for a misfit is dropped here; run() calls
// validate_launch itself because it needs that text.
asio::awaitable<bool> launch_fits(framework::App& app, context_refresh::Launch launch) {
    const bool fits = co_await on_pool(app, [&] { return context_refresh::validate_launch(app, launch).has_value(); });
    co_return fits;
}

// Passing the pointer by value keeps the session alive until the close returns, even if the
// session list drops its entry meanwhile.
asio::awaitable<void> close_owner(SessionPtr session) {
    co_await session->close_for(owner_stop);
}

// The operation and sentence are parameters by value, so the references the lambda captures stay
// valid until the pool work is done. The lambda's true only gives the call a result; it does not
// tell whether park saved anything.
asio::awaitable<void> park_on_pool(framework::App& app, Operation operation, std::string sentence) {
    const bool done = co_await on_pool(app, [&] {
        park(app, operation, sentence);
        return true;
    });
    static_cast<void>(done);
}

// Each kept input gets at most one status question per pass, and one further report if the answer
// is not terminal. An input then has a receipt saved, is settled, has an attempt counted, or is
// left as it was. No queued input is handed to a session on this path.
asio::awaitable<void> reconcile_branch(framework::App& app, Operation operation, std::vector<Input> kept) {
    auto& refresh = app.state<context_refresh::RefreshState>();
    // Set by the first input whose refusal was saved as settled, and handed to conclude at the
    // end. It stays empty when no input was settled that way.
    std::optional<std::string> conclusion;
    for (const auto& in : kept) {
        const auto* request = in.origin.request();
        // Queued inputs can stand in this list beside an interrupted one, and they are passed
        // over. Without a request and its attempt there is nothing to name to the platform, as the
        // identity below needs both.
        if ((in.state != InputState::uncertain && in.state != InputState::dispatched) || request == nullptr ||
            !request->attempt)
            continue;
        // An input whose count has reached the ceiling is not asked about again; conclude still
        // sees it in the store after the loop.
        if (in.reconcile_attempts >= refresh_store::reconcile_ceiling) continue;
        // The sid, request and attempt come from the input, while group, agent and ownership epoch
        // come from the operation.
        const recovery_wire::Identity identity{.sid = in.sid,
                                               .attempt = *request->attempt,
                                               .request = request->request,
                                               .group = operation.group,
                                               .agent = operation.agent,
                                               .ownership_epoch = operation.source.ownership_epoch};
        const recovery_wire::ReconcileAction status = recovery_wire::Status{};
        auto asked = co_await calls::ask(app, operation.source, identity, in.sid, status);
        // A terminal receipt means the request is already over on the platform, so the store
        // records it as completed. The continue skips the attempt count at the bottom of the loop.
        if (asked && recovery_wire::terminal(*asked)) {
            co_await on_pool(app, [&] {
                return refresh.with_store([&](refresh_store::Store& store) {
                    return store.receipt(in.source, in.origin, "completed", in.sid).has_value();
                });
            });
            continue;
        }
        if (!asked) {
            const auto error = asked.error();
            const auto refusal = refusal_of(error, in.reconcile_attempts);
            // Leaving here skips the attempt count, so a platform that keeps asking for patience,
            // or a source owned elsewhere, cannot use up the input's attempts.
            if (refusal == Refusal::waits || refusal == Refusal::unowned) continue;
            if (refusal == Refusal::ended) {
                const auto sentence = fmt::format(
                    "Corvane refused the interrupted input's recovery ({}); it is never replayed.", error.status);
                // No notice is owed here because the platform itself refused the request and so
                // knows that it has ended.
                const bool saved = co_await on_pool(app, [&] {
                    return refresh.with_store([&](refresh_store::Store& store) {
                        return store.settle_refused(in.source, in.origin, sentence, refresh_store::Owed::no).has_value();
                    });
                });
                if (saved) {
                    log::warn(run_log, "agents: interrupted input for request {} settled: Corvane refused its recovery ({})",
                              request->request, error.status);
                    // With two refused inputs, the first one's sentence is kept and the second
                    // only reaches the log. A settlement that could not be saved contributes no
                    // sentence.
                    if (!conclusion) conclusion = sentence;
                }
                continue;
            }
            if (refusal == Refusal::exhausted) {
                // As the next start settles an exhausted input: the platform
                // may still offer the request, and its next offer gets the
                // notice of an unconfirmed request.
                const bool saved = co_await on_pool(app, [&] {
                    return refresh.with_store([&](refresh_store::Store& store) {
                        return store.settle_unconfirmed(in.source, in.origin).has_value();
                    });
                });
                if (saved)
                    log::warn(run_log, "agents: interrupted input for request {} settled: Corvane did not confirm it after {} answers",
                              request->request, refresh_store::reconcile_ceiling);
                continue;
            }
        } else {
            // Its answer is not looked at: the report only tells the
            // platform this turn's outcome is unknown here.
            const recovery_wire::ReconcileAction uncertain = recovery_wire::Uncertain{.turn = asked->turn};
            // The turn in the report is the one the status answer named, so the status question
            // has to come first.
            auto reported = co_await calls::ask(app, operation.source, identity, in.sid, uncertain);
            static_cast<void>(reported);
        }
        // Reached after a counted error and after a receipt that was not terminal. The count saved
        // here is what the ceiling check and refusal_of read on a later pass; the copy in kept is
        // not updated.
        co_await on_pool(app, [&] {
            return refresh.with_store([&](refresh_store::Store& store) {
                return store.note_reconcile_attempt(in.source, in.origin).has_value();
            });
        });
    }
    // Conclude reads the store rather than kept, since kept was copied before the loop and knows
    // nothing of the receipts and settlements just saved.
    const auto concluded = co_await on_pool(app, [&] {
        return refresh.with_store(
            [&](refresh_store::Store& store) { return conclude(store, operation, conclusion); });
    });
    // An operation still open is parked with the text that the input may have acted. Listeners are
    // told only when the operation was concluded in this pass.
    if (concluded == Concluded::open) {
        std::string sentence{may_have_acted_text};
        co_await park_on_pool(app, operation, std::move(sentence));
    }
    if (concluded == Concluded::concluded) emit_sessions(app);
}

// Each stored turn becomes one queued input and its blocks become that input's content array, both
// in stored order. Two turns of three and one blocks give two inputs with arrays of three and one,
// not one array of four.
std::vector<session::QueuedInput> queued_inputs(const refresh_store::Store& store, const Operation& operation) {
    std::vector<session::QueuedInput> out;
    for (auto& turn : store.queued(operation)) {
        session::QueuedInput queued;
        queued.content = nlohmann::ordered_json::array();
        for (auto& block : turn.blocks) queued.content.push_back(std::move(block));
        queued.origin = std::move(turn.origin);
        out.push_back(std::move(queued));
    }
    return out;
}

// The steps run from what can still be dropped to what is saved: confirm the source, find or start
// a target, save the promoted phase, save the index, list the session, pass on the queue, save the
// complete phase. A return between two saves leaves the last saved phase in place.
asio::awaitable<void> hand_over(framework::App& app, Operation operation, context_refresh::Launch launch) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    // The entry is copied out because the pointer from the index is only good while the index is
    // held, and the code below suspends several times.
    auto source = co_await on_pool(app, [&] {
        return sessions.index.with([&](const journal::Index& index) -> std::optional<journal::IndexEntry> {
            if (const auto* entry = index.get(operation.source_sid)) return *entry;
            return std::nullopt;
        });
    });
    if (!source) {
        co_await park_on_pool(app, operation, "The interrupted source history is missing; saved input remains held.");
        co_return;
    }
    // A suppressed source cancels the agent's refresh instead of parking it, so the operation does
    // not wait for a later pass.
    if (suppressed(*source)) {
        co_await on_pool(app, [&] {
            context_refresh::cancel(app, operation.agent);
            return true;
        });
        co_return;
    }
    auto summary = summary_from_entry(*source);
    // The platform has to have received the source's summary before another session takes over.
    // Any outcome but delivered parks the operation before a target is looked up or started.
    const auto reported = co_await report::post(app, summary);
    if (reported != report::ReportOutcome::delivered) {
        co_await park_on_pool(app, operation, "Waiting for Corvane to confirm the interrupted source.");
        co_return;
    }

    // A target is sought in order: the session list, the sessions held for refresh, a live session
    // that can be adopted, and last a newly started one. The usable check after the first two
    // turns a dead session into none, so the later choices get their turn.
    SessionPtr target_session = sessions.sessions.with([&](const auto& sessions) -> SessionPtr {
        const auto found = sessions.find(operation.target_sid);
        return found != sessions.end() ? found->second : nullptr;
    });
    if (!target_session) target_session = refresh.held(operation.target_sid);
    if (!usable(target_session)) target_session = nullptr;

    bool adopted = false;
    if (!target_session) {
        auto adopter = session::adopting_session(sessions.sessions, [&](const session::SessionSummary& live, bool draining) {
            return adoptable(live, draining, summary, operation.source);
        });
        if (adopter) {
            // The new target is saved before the copies in memory change. If the save fails, the
            // pass ends with the stored operation still naming its old target.
            const bool moved = co_await on_pool(app, [&] {
                return refresh.with_store([&](refresh_store::Store& store) {
                    return store.set_target(operation.operation, adopter->sid).has_value();
                });
            });
            if (!moved) co_return;
            log::info(run_log, "agents: recovery for {} adopts live session {}", operation.source_sid, adopter->sid);
            // The launch holds its own copy of the operation, so both must change. If A was
            // planned and B adopted, validation reads B from the launch, while the index and list
            // edits below read B from the operation.
            operation.target_sid = adopter->sid;
            launch.operation.target_sid = adopter->sid;
            target_session = std::move(adopter);
            adopted = true;
        }
    }
    if (!target_session) {
        // Declared outside the block so that the prepared session outlives the permits, which end
        // with the block.
        std::expected<SessionPtr, std::string> prepared;
        {
            // Both permits go back as soon as the start returns.
            auto permit = sessions.reservations->acquire(summary.anchor, std::nullopt, sessions.sessions);
            // The agent's reservation comes before the startup permit, so an agent that is already
            // starting parks here without first queueing for a startup slot.
            if (!permit) {
                co_await park_on_pool(app, operation, "Waiting for the agent's current start to settle.");
                co_return;
            }
            auto startup = co_await refresh.startup().acquire();
            auto started = co_await commands::prepare_refresh(launch, app, summary, *permit);
            prepared = std::move(started);
        }
        if (!prepared) {
            // The error from the start becomes the sentence the operation is parked with.
            co_await park_on_pool(app, operation, prepared.error());
            co_return;
        }
        target_session = std::move(*prepared);
    }
    // The report, the permits and the start all suspend, so the check made in run() may be out of
    // date by now. A target that no longer fits is closed while the operation is not yet promoted.
    if (!co_await launch_fits(app, launch)) {
        co_await close_owner(target_session);
        co_return;
    }
    // The hold and the checkpoint must be in place before the session is listed and activated
    // below. An adopted session is already at work and gets neither.
    if (!adopted) {
        target_session->hold_refresh_activation();
        target_session->supply_refresh_context(operation.checkpoint);
    }
    // Saved ahead of the index and the session list, so neither shows the target as successor of a
    // source whose operation was not promoted.
    const bool promoted = co_await on_pool(app, [&] {
        return refresh.with_store([&](refresh_store::Store& store) {
            return store.set_phase(operation.operation, Phase::promoted).has_value();
        });
    });
    if (!promoted) co_return;
    const bool indexed = co_await on_pool(app, [&] {
        return sessions.index.with([&](journal::Index& index) {
            // One walk makes both edits and one save writes them. With source S and target T, S is
            // marked as continued in T and T stops being a standby.
            for (auto& entry : index.sessions) {
                if (entry.sid == operation.source_sid) entry.continued_in = operation.target_sid;
                if (entry.sid == operation.target_sid) entry.set_extra("refresh_standby", false);
            }
            return index.save(sessions.index_path()).has_value();
        });
    });
    if (!indexed) co_return;
    // The target is listed only once the index has been saved. The held entry is given up after
    // that, so the session does not pass through a moment when neither place has it.
    sessions.sessions.with([&](auto& sessions) { sessions.insert_or_assign(operation.target_sid, target_session); });
    refresh.wake_parked();
    static_cast<void>(refresh.take_held(operation.target_sid));
    launch.activated->store(true);
    // Checked a last time before any queued input is passed on, now with the activated flag set.
    // On a misfit the target is closed and the phase stays promoted.
    if (!co_await launch_fits(app, launch)) {
        co_await close_owner(target_session);
        co_return;
    }
    target_session->publish_change();
    // An adopted session receives the turns read here. A target that was held back gets a selector
    // instead, with which activate_refresh picks the inputs from the store.
    if (adopted) {
        auto turns = co_await on_pool(app, [&] {
            return refresh.with_store([&](const refresh_store::Store& store) { return queued_inputs(store, operation); });
        });
        target_session->adopt_recovered(std::move(turns));
    } else {
        // Captures the operation by copy, so the selector does not depend on this coroutine's
        // frame.
        const session::Session::RefreshSelector select = [operation](const refresh_store::Store& store) {
            return queued_inputs(store, operation);
        };
        co_await on_pool(app, [&] {
            session::Session::activate_refresh(target_session, refresh, select);
            return true;
        });
    }
    // Comes after the queue was passed on, so a stop before this point leaves the phase at
    // promoted rather than claiming a finished hand-over.
    co_await on_pool(app, [&] {
        return refresh.with_store([&](refresh_store::Store& store) {
            return store.set_phase(operation.operation, Phase::complete).has_value();
        });
    });
    emit_sessions(app);
}

}  // namespace

// The launch copies the operation first, because the operation itself is moved into one of the two
// branches at the end.
asio::awaitable<void> run(framework::App& app, Operation operation) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    context_refresh::Launch launch{.operation = operation, .activated = refresh.promotion_flag(operation.target_sid)};
    // The variable refusal holds a value when the launch fits and an error when it does not, so
    // the negated test is the refused case.
    if (auto refusal = co_await on_pool(app, [&] { return context_refresh::validate_launch(app, launch); }); !refusal) {
        // Taking the held session out, rather than just looking at it, means it can no longer be
        // found there as a target. The session list is searched only when none was held.
        auto held = refresh.take_held(operation.target_sid);
        if (!held)
            held = sessions.sessions.with([&](const auto& sessions) -> SessionPtr {
                const auto found = sessions.find(operation.target_sid);
                return found != sessions.end() ? found->second : nullptr;
            });
        if (usable(held)) co_await close_owner(held);
        // An invalidated or cancelled operation is stopped for good in the store. Any other
        // refused launch is parked with the reason, and its input stays saved.
        if (refresh.is_invalidated(operation.operation) || operation.phase == Phase::cancelling ||
            operation.phase == Phase::cancelled) {
            co_await on_pool(app, [&] {
                return refresh.with_store(
                    [&](refresh_store::Store& store) { return store.stop_for_change(operation.operation).has_value(); });
            });
        } else {
            co_await park_on_pool(app, operation,
                                  fmt::format("Saved input is waiting for its original agent setup: {}", refusal.error()));
        }
        co_return;
    }
    // Copied and filtered while the store is held, so the choice of branch below rests on one
    // consistent view of the inputs.
    auto kept = co_await on_pool(app, [&] {
        return refresh.with_store([&](const refresh_store::Store& store) {
            auto related = store.related_inputs(operation);
            std::erase_if(related, [](const Input& in) { return !left_to_recover(in); });
            return related;
        });
    });
    // With nothing left to recover, no session is started. The store is told whether the target
    // had reached the index and concludes the operation with that.
    if (kept.empty()) {
        const bool indexed = sessions.index.with(
            [&](const journal::Index& index) { return index.get(operation.target_sid) != nullptr; });
        co_await on_pool(app, [&] {
            return refresh.with_store([&](refresh_store::Store& store) {
                return store.conclude_recovery(operation.operation, indexed).has_value();
            });
        });
        co_return;
    }
    // One such input decides for the whole operation: two queued inputs and one dispatched go to
    // reconciliation together, and none is handed over in this pass. A queued input whose request
    // carries a recovery mark counts as well.
    const bool reconcile = std::any_of(kept.begin(), kept.end(), [](const Input& in) {
        const auto* request = in.origin.request();
        return in.state != InputState::queued || (request != nullptr && request->recovery.has_value());
    });
    if (reconcile) {
        co_await reconcile_branch(app, std::move(operation), std::move(kept));
        co_return;
    }
    co_await hand_over(app, std::move(operation), std::move(launch));
}

}  // namespace corvane::agents::recovery
