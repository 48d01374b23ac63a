#pragma once

// One start attempt as every start road runs it: the saved input store must
// work for an agent, a conversation that did not load is started once more
// without it, and a session that failed on a capacity model moves on to the
// next capacity model, four times at most.

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/recovery/status/store_check.h"
#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/reservations/table/reservations.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

inline constexpr std::string_view reload_note =
    "the saved conversation could not load; current model settings were resolved again";

// `permit` is the agent's launch reservation, lent for every attempt; it
// must outlive the call.
[[nodiscard]] boost::asio::awaitable<AttemptResult> start_session_inner(framework::App& app, StartRequest request,
                                                                        StartSeed seed, launch::Permit& permit);

// The attempt, and once more without the saved conversation when that did
// not load.
[[nodiscard]] boost::asio::awaitable<AttemptResult> run_fresh_attempt(StartRequest request, StartSeed seed,
                                                                      Attempt once);

// The steps above over `once`; no store check without `store`.
[[nodiscard]] boost::asio::awaitable<AttemptResult> run_start_inner(StartRequest request, StartSeed seed,
                                                                    recovery::StoreCheck* store, Attempt once);

}  // namespace corvane::agents::commands
