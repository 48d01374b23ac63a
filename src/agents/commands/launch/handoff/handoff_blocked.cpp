// A session its account can no longer carry: handed over under the agent's
// launch reservation, or closed where it stands when another start of the
// agent holds it.

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/session/frame.h"
#include "agents/engines/state.h"
#include "agents/commands/launch/handoff/handoff_start.h"
#include "agents/commands/launch/owned/launch_authority.h"
#include "agents/commands/launch/spawn/retire_attempt.h"
#include "agents/commands/launch/owned/start_accounts.h"
#include "agents/commands/launch/attempts/start_inner.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/launch/handoff/turn_waits.h"
#include "agents/inbox/gate.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/commands/launch/reservations/handoff.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/commands/launch/reservations/run.h"
#include "agents/recovery/marked/marked.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/recovery/checkpoint/checkpoint.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

using usage::AvailabilityBlock;

constexpr std::string_view log_target = "corvane::agents::commands";
constexpr std::string_view handoff_source_gone =
    "The previous conversation is no longer available for handoff. Start this agent again.";
constexpr std::string_view backup_ended_early = "The backup ended before queued work could be handed over.";
constexpr std::string_view backup_gone = "The backup session is no longer available. Retry this agent.";

// Zero stands for a session without provenance, the same fallback handoff_start uses for a
// request's ownership_epoch.
std::uint64_t epoch_of(const session::SessionSummary& summary) {
    return summary.agent_provenance ? summary.agent_provenance->ownership_epoch : 0;
}

// One failure notice per unsent platform request, in queue order; the
// person's own inputs have no platform side to tell.
boost::asio::awaitable<void> notify_unsent(framework::App& app, const session::SessionSummary& summary,
                                           const std::vector<session::QueuedInput>& unsent,
                                           const AvailabilityBlock& block) {
    for (const auto& input : unsent) {
        const auto* request = input.origin.request();
        if (request == nullptr) continue;
        // The hand-off ends the input; named first: GCC 12 mangles a
        // temporary built inside a co_await.
        auto ask = inbox::ask_of(summary.sid, epoch_of(summary), *request);
        co_await inbox::failed_admission(app, std::move(ask), block, inbox::Ends::input);
    }
}

// The session list shows why it ended. An ended session takes no later
// detail, so the end is stated with its reason before the close tears the
// adapter down.
boost::asio::awaitable<void> close_with(session::Session& session, const AvailabilityBlock& block) {
    session.set_state(session::State::exited, block.detail);
    co_await session.close();
}

// The working state of one hand-off. It lives in the coroutine frame of handoff_admitted, and the
// helpers take it by reference, so each helper has to be awaited before that frame ends.
// backup_accounts fills binding and requeue, the steps after it append to failures, and the
// closing steps turn both into one refusal.
struct Handoff {
    framework::App& app;
    std::shared_ptr<session::Session> source;
    AvailabilityBlock block;
    // Kept whole until the end: prepare_handoff_inputs gets a copy, because a failure after that
    // call still has to notify each request in this list.
    std::vector<session::QueuedInput> unsent;
    session::SessionSummary summary;
    // Stays empty when the block's reason is not one that moves accounts, or when the source has
    // no agent or provenance. Without it there are no fallbacks and no launch authority is asked
    // for.
    std::optional<profiles::AgentBinding> binding{};
    // Set when an earlier account on the roster can run the agent again. It then takes the place
    // of block in the final refusal.
    std::optional<AvailabilityBlock> requeue{};
    // Collected in the order they happened. One entry before the first start is enough to stop all
    // backups from being tried.
    std::vector<model_selection::StartFailure> failures{};

    // The pointer leads into summary, so it holds only while this object stays in place and
    // summary keeps its anchor. Null means the session is not anchored to an agent, and the
    // supervisor steps are skipped.
    [[nodiscard]] const session::SessionAnchor::Agent* agent() const {
        return std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
    }
};

// The refusal's last step: every unsent platform request is told, in
// order, that it was not admitted.
boost::asio::awaitable<void> fail_handoff(Handoff& handoff, const AvailabilityBlock& refusal) {
    co_await notify_unsent(handoff.app, handoff.summary, handoff.unsent, refusal);
}

// No backup took the conversation: the supervisor learns why before the
// platform does.
boost::asio::awaitable<void> finalize_handoff_failure(Handoff& handoff) {
    // A requeue block wins over the block that ended the source. With a signed_out block and an
    // earlier account signed in again, the refusal is built on the lookup_failed block from
    // signed_out_requeue, not on signed_out.
    const auto refusal = handoff_failure_block(handoff.requeue.value_or(handoff.block), handoff.failures);
    if (const auto* agent = handoff.agent()) {
        supervisor::finish_handoff(handoff.app, agent->agent);
        if (auto* notes = start_services(handoff.app).start_notes)
            notes->note_handoff_refusal(agent->agent, refusal, handoff.binding);
    }
    co_await fail_handoff(handoff, refusal);
}

// The backup started but the inputs could not be handed to it: it closes,
// the source shows why, and the platform still hears that its requests did
// not run. The person's own inputs have nobody to tell.
boost::asio::awaitable<void> abandon_backup(Handoff& handoff, session::Session& backup, std::string error) {
    // The backup is closed before anything is reported, so no request is told it did not run while
    // the backup could still be working.
    supervisor::StopReason owner{.kind = supervisor::StopKind::owner};
    co_await backup.close_for(std::move(owner));
    if (const auto* agent = handoff.agent()) supervisor::finish_handoff(handoff.app, agent->agent);
    // Read anew from the source, which is closed by now, so the recorded row carries its ended
    // state with only the detail replaced. Recording comes before the emit so that the sessions
    // sent out include the new detail.
    auto summary = handoff.source->summary();
    summary.detail = error;
    record(handoff.app.state<SessionsState>(), summary);
    emit_sessions(handoff.app);
    // The error was copied into the detail above and is moved only here; reversing the two would
    // leave the detail with a moved-from string.
    handoff.failures.emplace_back(std::move(error));
    const auto refusal = handoff_failure_block(handoff.block, handoff.failures);
    co_await fail_handoff(handoff, refusal);
    // Counts the inputs that notify_unsent skipped. With three unsent inputs of which two carry
    // platform requests, two notices go out and owned is 1. The warning ends with the last
    // failure, which is the error added above.
    const auto owned = std::ranges::count_if(handoff.unsent, [](const session::QueuedInput& input) {
        return input.origin.request() == nullptr;
    });
    if (owned > 0)
        log::warn(log_target, "agents: {} unsent input(s) of the person were dropped with the hand-off of {}: {}",
                  owned, handoff.summary.sid, handoff.failures.back().text());
}

// The accounts the hand-off may try, in the binding's order.
std::vector<profiles::FallbackAccount> backup_accounts(Handoff& handoff) {
    // Besides returning the accounts this sets handoff.binding and handoff.requeue, so it has to
    // run before anything reads those two.
    auto& engine_state = handoff.app.state<engines::EnginesState>();
    const auto& summary = handoff.summary;
    const auto* agent = handoff.agent();
    const auto reason = handoff.block.reason;
    // Only these three reasons are about the account itself. For another one, such as resources, a
    // different account would not help: binding stays empty and so does the list of fallbacks.
    const bool movable = reason == usage::AdmissionReason::quota || reason == usage::AdmissionReason::paid_usage ||
                         reason == usage::AdmissionReason::signed_out;
    if (movable && agent != nullptr && summary.agent_provenance) {
        const auto& provenance = *summary.agent_provenance;
        // The key needs the agent and its group from the anchor and the owner fields from the
        // provenance, which is why both were checked first.
        const profiles::BindingKey key{.ownership_epoch = provenance.ownership_epoch,
                                       .origin = provenance.origin,
                                       .owner = provenance.owner,
                                       .group = agent->group,
                                       .agent = agent->agent};
        handoff.binding =
            handoff.app.state<profiles::ProfilesState>().profiles.with(
                [&](const profiles::Profiles& registry) { return registry.effective_binding(key); });
    }
    // Evaluated inside the lock on the readiness rows, as signed_out_requeue demands of its
    // callers.
    handoff.requeue = engine_state.engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
        return signed_out_requeue(handoff.block, handoff.binding, rows, summary.engine, summary.profile);
    });
    std::vector<profiles::FallbackAccount> fallbacks;
    // Going back to an earlier account and moving on to a later one exclude each other: once
    // requeue is set, the fallbacks stay empty.
    if (handoff.binding && !handoff.requeue) fallbacks = later_fallbacks(*handoff.binding, summary.engine, summary.profile);
    // The rows are locked a second time because the first lock ended with the requeue decision.
    // one_payer takes over the list and has the last word on which accounts are tried.
    return engine_state.engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
        return one_payer(rows, summary.engine, summary.profile, std::move(fallbacks));
    });
}

// The hand-off once the reservation is held: the source closed and retired,
// then the backups tried in order until one takes the conversation and the
// unsent inputs over.
boost::asio::awaitable<void> handoff_admitted(framework::App& app, std::shared_ptr<session::Session> source,
                                              AvailabilityBlock block, launch::Permit permit,
                                              std::vector<session::QueuedInput> unsent) {
    auto& state = app.state<AgentsState>();
    // The snapshot is taken while the source is still open. Later steps use it for the sid, anchor
    // and provenance, whatever the close changes in the session itself.
    Handoff handoff{.app = app, .source = source, .block = std::move(block), .unsent = std::move(unsent),
                    .summary = decorated(app, *source)};
    const auto& summary = handoff.summary;
    auto& sessions = app.state<SessionsState>();
    // The row is copied out under the index lock, since a pointer into the index could not be kept
    // across the awaits below. A missing row is not acted on until the source has been closed and
    // retired.
    const auto entry = sessions.index.with([&](const journal::Index& index) -> std::optional<journal::IndexEntry> {
        const auto* found = index.get(summary.sid);
        return found == nullptr ? std::nullopt : std::optional{*found};
    });
    // Has to come before the authority step, which depends on the binding this call stores.
    const auto accounts = backup_accounts(handoff);
    // Three outcomes are kept apart: empty when there is no binding, an error when the authority
    // was refused, and a value when it was granted.
    std::optional<std::expected<LaunchAuthority, std::string>> authority;
    if (handoff.binding) {
        auto context = app.state<auth::AuthState>().context();
        // A placeholder that both branches below overwrite. A failed sign-in does not end the
        // hand-off here; its message is passed on to handoff_launch_authority.
        std::expected<auth::AuthContext, std::string> sign_in = std::unexpected(std::string{});
        if (context)
            sign_in = std::move(*context);
        else
            sign_in = std::unexpected(std::string{auth::to_message(context.error())});
        authority = handoff_launch_authority(*handoff.binding, sign_in);
    }
    auto& runtime = app.state<rt::Runtime>();
    // The sid is copied into the closure, while the states are referenced because they belong to
    // the app. The read goes through rt::blocking to keep it off the coroutine's own thread.
    auto read_checkpoint = [&state, &sessions, &refresh = app.state<context_refresh::RefreshState>(),
                            sid = summary.sid] { return recovery::checkpoint_context(state, sessions, refresh, sid); };
    const std::string checkpoint = co_await rt::blocking(runtime, std::move(read_checkpoint));
    // Written before the close, while the source still takes journal entries. The same checkpoint
    // text is later stored on the backup's index row and supplied to the backup itself.
    source->journal("handoff_context", nlohmann::ordered_json{{"text", checkpoint}, {"unsent", handoff.unsent.size()}});
    // Marks the agent as being handed over before its session ends. Both failure endings,
    // finalize_handoff_failure and abandon_backup, take the mark back with finish_handoff.
    if (const auto* agent = handoff.agent()) supervisor::begin_handoff(app, agent->agent, summary.sid);
    // The source's processes outlive its close until the hand-off ends.
    const marked::Hold hold{summary.sid, [&app] { return live_adapters(app); }};

    co_await close_with(*source, handoff.block);
    auto& services = start_services(app);
    // Read after the close, so the retirement sees the ended state and its detail.
    auto ended = source->summary();
    const auto retired = co_await retire_attempt(app, services, summary.sid, summary.agent_provenance, std::move(ended));
    // A refused authority is counted only now, so the source has been closed and retired even when
    // no backup can start.
    if (authority && !*authority) handoff.failures.emplace_back(authority->error());
    // An unconfirmed revocation hides an undelivered report, so at most one of the two texts is
    // added. Together with a refused authority the list can hold two failures here.
    if (!retired.revoked)
        handoff.failures.emplace_back(std::string{revoke_unconfirmed_text});
    else if (!retired.reported)
        handoff.failures.emplace_back(std::string{report_undelivered_text});
    // A backup may start only after the old attempt was revoked and reported and no authority was
    // refused. Starting earlier could leave two attempts of the same agent active.
    if (!handoff.failures.empty()) {
        co_await finalize_handoff_failure(handoff);
        co_return;
    }

    // One slot is shared by all the attempts below. The double dereference opens the optional and
    // then the expected; a refused authority has already returned above, so a value is there.
    auto slot = std::make_shared<LaunchAuthoritySlot>();
    if (authority) slot->with([&](std::optional<LaunchAuthority>& held) { held = **authority; });
    if (!entry) {
        // The missing row matters only if there was an account to try. With none, the refusal
        // rests on the original block or the requeue alone.
        if (!accounts.empty()) handoff.failures.emplace_back(std::string{handoff_source_gone});
        co_await finalize_handoff_failure(handoff);
        co_return;
    }
    for (const auto& account : accounts) {
        auto start = handoff_start(summary, *entry, account);
        // Replaces the fresh slot handoff_start put in the seed, so that each attempt uses the
        // authority obtained above.
        start.second.launch_authority = slot;
        // The permit is only lent to the start and stays with this coroutine, which lets the next
        // account be tried under the same reservation.
        auto started = co_await start_session_inner(app, std::move(start.first), std::move(start.second), permit);
        if (!started) {
            // The kind is read before the error is moved away. With accounts B and C, a candidate
            // failure on B leads to C; a failure of another kind on B ends the loop with C
            // untried.
            const bool next = started.error().kind() == model_selection::FailureKind::candidate;
            handoff.failures.push_back(std::move(started.error()));
            if (next) continue;
            break;
        }
        // A start can succeed and still return a session that has already ended. It counts as a
        // failure, and no further account is tried.
        if (session::is_final(started->state)) {
            handoff.failures.emplace_back(std::string{backup_ended_early});
            break;
        }
        // The start returns a summary, so the session object is looked up by sid. The shared
        // pointer copied out keeps it alive after the lock is released.
        auto backup = sessions.sessions.with([&](const auto& sessions) -> std::shared_ptr<session::Session> {
            const auto found = sessions.find(started->sid);
            return found == sessions.end() ? nullptr : found->second;
        });
        if (backup == nullptr) {
            handoff.failures.emplace_back(std::string{backup_gone});
            break;
        }
        // The references to locals stay valid because the coroutine awaits the closure right here,
        // before any of them can go away.
        auto prepare = [&state, &sessions, &refresh = app.state<context_refresh::RefreshState>(), &summary, &handoff,
                        &checkpoint, sid = started->sid] {
            return prepare_handoff_inputs(sessions, refresh, summary, sid, handoff.unsent, checkpoint);
        };
        auto inputs = co_await rt::blocking(runtime, std::move(prepare));
        if (!inputs) {
            co_await abandon_backup(handoff, *backup, std::move(inputs.error()));
            co_return;
        }
        // Supplied before the activation, so the context is in place when the backup gets its
        // first input.
        backup->supply_refresh_context(checkpoint);
        // The reservation is given away here, and the return that follows keeps the loop from
        // using the moved permit again.
        launch::activate_handoff(std::move(permit), backup, std::move(*inputs), summary.anchor, app);
        co_return;
    }
    // Reached with an empty account list, after the last account failed as a candidate, or through
    // a break. The failures gathered so far explain which.
    co_await finalize_handoff_failure(handoff);
}

}  // namespace

boost::asio::awaitable<void> handoff_blocked(framework::App& app, std::shared_ptr<session::Session> session,
                                             std::vector<session::QueuedInput> unsent, AvailabilityBlock block) {
    auto& sessions = app.state<SessionsState>();
    // The reservation decides between the two endings: holding it allows a backup to start, and
    // failing to get it means closing the session here.
    auto permit = sessions.reservations->acquire(session->anchor, session->sid, sessions.sessions);
    // The arguments are moved only inside this branch, so the path below still owns the session,
    // the block and the inputs.
    if (permit) {
        // Its own task, so the hand-off outlives the blocked session's turn.
        auto launched = launch::run(app.state<rt::Runtime>(), handoff_admitted(app, std::move(session), std::move(block),
                                                                               std::move(*permit), std::move(unsent)));
        // The result is dropped because handoff_admitted reports its own failures to the
        // supervisor and the platform.
        [[maybe_unused]] auto ended = co_await launched.result();
        co_return;
    }
    // Close, report, then notices: the summary is taken after the close so that the report shows
    // the ended state. The notices go out whatever the report's outcome was.
    co_await close_with(*session, block);
    const auto summary = session->summary();
    [[maybe_unused]] auto reported = co_await report::post(app, summary);
    co_await notify_unsent(app, summary, unsent, block);
}

}  // namespace corvane::agents::commands
