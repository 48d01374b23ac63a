// A session its account can no longer carry: handed over under the agent's
// launch reservation, or closed where it stands when another start of the
// agent holds it.

#include <utility>

#include "agents/commands/retire_attempt.h"
#include "agents/commands/start_accounts.h"
#include "agents/commands/start_services.h"
#include "agents/commands/turn_waits.h"
#include "agents/inbox.h"
#include "agents/launch/reservations.h"
#include "agents/launch/run.h"
#include "agents/mod/state.h"
#include "agents/report.h"
#include "agents/session/object.h"
#include "framework/app.h"
#include "rt/runtime.h"

namespace corvane::agents::commands {

namespace {

using usage::AvailabilityBlock;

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
        co_await inbox::failed_admission(app, summary.sid, request->request, epoch_of(summary), request->attempt,
                                         block);
    }
}

// The session list shows why it ended. An ended session takes no later
// detail, so the end is stated with its reason before the close tears the
// adapter down.
boost::asio::awaitable<void> close_with(session::Session& session, const AvailabilityBlock& block) {
    session.set_state(session::State::exited, block.detail);
    co_await session.close();
}

// The hand-off once the reservation is held: the source closed, retired with
// the platform, and its unsent platform requests told why they did not run.
// TODO(hand-off starts): the backup accounts' starts from the checkpoint,
// which take the unsent inputs over, replace the refusal below.
boost::asio::awaitable<void> handoff_admitted(framework::App& app, std::shared_ptr<session::Session> source,
                                              AvailabilityBlock block, launch::Permit permit,
                                              std::vector<session::QueuedInput> unsent) {
    static_cast<void>(permit);
    co_await close_with(*source, block);
    auto summary = source->summary();
    auto& services = start_services(app);
    const auto retired = co_await retire_attempt(app, services, summary.sid, summary.agent_provenance, summary);
    std::vector<model_selection::StartFailure> failures;
    if (!retired.revoked)
        failures.push_back(std::string{revoke_unconfirmed_text});
    else if (!retired.reported)
        failures.push_back(std::string{report_undelivered_text});
    const auto refusal = handoff_failure_block(block, failures);
    co_await notify_unsent(app, summary, unsent, refusal);
}

}  // namespace

boost::asio::awaitable<void> handoff_blocked(framework::App& app, std::shared_ptr<session::Session> session,
                                             std::vector<session::QueuedInput> unsent, AvailabilityBlock block) {
    auto& state = app.state<AgentsState>();
    auto permit = state.reservations->acquire(session->anchor, session->sid, state.sessions);
    if (permit) {
        // Its own task, so the hand-off outlives the blocked session's turn.
        auto launched = launch::run(app.state<rt::Runtime>(), handoff_admitted(app, std::move(session), std::move(block),
                                                                               std::move(*permit), std::move(unsent)));
        [[maybe_unused]] auto ended = co_await launched.result();
        co_return;
    }
    co_await close_with(*session, block);
    const auto summary = session->summary();
    [[maybe_unused]] auto reported = co_await report::post(app, summary);
    co_await notify_unsent(app, summary, unsent, block);
}

}  // namespace corvane::agents::commands
