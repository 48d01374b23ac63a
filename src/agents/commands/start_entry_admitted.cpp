// The launch task's body in the program.

#include "agents/commands/start_entry.h"

namespace corvane::agents::commands {

boost::asio::awaitable<StartResult> program_admitted_start(framework::App& app, StartRequest request, StartSeed seed,
                                                           std::optional<personal_jobs::LaunchPermit> lane,
                                                           launch::Permit permit) {
    // TODO(issue 22): the admitted start with backup accounts.
    static_cast<void>(app);
    static_cast<void>(request);
    static_cast<void>(seed);
    static_cast<void>(lane);
    static_cast<void>(permit);
    co_return std::unexpected(std::string{"agent sessions cannot start in this build yet"});
}

}  // namespace corvane::agents::commands
