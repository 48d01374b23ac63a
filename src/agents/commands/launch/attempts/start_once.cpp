// The start roads over the application: each attempt goes through the
// prepared start, with the neighbours the start services hold.

#include <utility>

#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/commands/launch/spawn/prepared_session.h"
#include "agents/commands/launch/attempts/start_attempt.h"
#include "agents/commands/launch/attempts/start_inner.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "framework/app.h"

namespace corvane::agents::commands {
namespace {

// Until the supervisor runs, nobody plans from these notes.
struct NoStartNotes final : supervisor::StartNotes {
    void note_start_attempt(std::uint64_t, bool) override {}
    void note_start_succeeded(std::uint64_t) override {}
    void note_handoff_refusal(std::uint64_t, const usage::AvailabilityBlock&,
                              const std::optional<profiles::AgentBinding>&) override {}
    // Nothing is recorded here, so no refusal can have been noted.
    bool refusal_noted(std::uint64_t) override { return false; }
    void note_start_refused(std::uint64_t, bool, std::vector<supervisor::TriedAccount>) override {}
    void note_transient(std::uint64_t) override {}
};

// Used when the start services hold no refusal notes, so admitted_start has an object to call
// without testing for null.
struct NoRefusalNotes final : supervisor::RefusalNotes {
    void note_refusal(std::uint64_t, supervisor::Reason, std::optional<std::pair<std::string, std::string>>) override {}
    void note_refusal_detail(std::uint64_t, std::string) override {}
};

}  // namespace

boost::asio::awaitable<AttemptResult> start_session_once(framework::App& app, StartRequest request, StartSeed seed,
                                                         launch::Permit& permit) {
    auto prepared = co_await prepare_attempt(app, std::move(request), std::move(seed), permit);
    // A refused preparation ends here, before start_prepared_session is reached.
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The prepared parts are moved out one by one. For a start without an agent, launch is empty
    // here.
    co_return co_await start_prepared_session(app, std::move(prepared->request), std::move(prepared->seed),
                                              std::move(prepared->launch), std::move(prepared->selection),
                                              prepared->reservation, prepared->engine);
}

// The middle layer: start_session_admitted calls this for an attempt, and it puts the store check
// and both retries around start_session_once.
boost::asio::awaitable<AttemptResult> start_session_inner(framework::App& app, StartRequest request, StartSeed seed,
                                                          launch::Permit& permit) {
    // The app and permit are captured by reference, because one permit serves each round; both
    // must outlive the awaited call below. The request and seed come by value, so a round uses up
    // its own copies.
    Attempt once = [&app, &permit](StartRequest r, StartSeed s) {
        return start_session_once(app, std::move(r), std::move(s), permit);
    };
    // The default lives in this frame, which outlasts the start.
    recovery::AppStoreCheck queue_check{app.state<context_refresh::RefreshState>()};
    // A store check held by the services goes before the one in this frame. Either way the pointer
    // passed on is not null, so an agent's start is checked.
    auto* store_check = start_services(app).store_check;
    co_return co_await run_start_inner(std::move(request), std::move(seed),
                                       store_check != nullptr ? store_check : &queue_check, std::move(once));
}

// The outermost road. It owns the permits by value, so the reservation stays held across the
// retries beneath it.
boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> start_session_admitted(
    framework::App& app, StartRequest request, StartSeed seed, std::optional<personal_jobs::LaunchPermit> lane_permit,
    launch::Permit permit) {
    // The defaults live in this frame, which outlasts every attempt.
    NoStartNotes no_start_notes;
    NoRefusalNotes no_refusal_notes;
    auto& services = start_services(app);
    auto& engine_state = app.state<engines::EnginesState>();
    // Moved into admitted_start below, yet it still refers to the permit in this frame.
    Attempt attempt = [&app, &permit](StartRequest r, StartSeed s) {
        return start_session_inner(app, std::move(r), std::move(s), permit);
    };
    // Each conditional picks the service's object when there is one and this frame's default
    // otherwise. The engines are handed over as a function, so a call copies their state at that
    // moment and not as it was before the start.
    AdmittedNotes neighbours{services.start_notes != nullptr ? *services.start_notes : no_start_notes,
                             services.notes != nullptr ? *services.notes : no_refusal_notes,
                             [&engine_state] { return engine_state.engines.copy(); }};
    auto result = co_await admitted_start(std::move(request), std::move(seed), std::move(attempt), std::move(neighbours));
    // Both permits go with this frame, after the last attempt.
    static_cast<void>(lane_permit);
    co_return result;
}

}  // namespace corvane::agents::commands
