#include "agents/commands/entry_neighbours.h"

namespace corvane::agents::commands {

// TODO(issue 22): the admitted start over the bound account and its backups
// (`start_session_admitted`) takes this body's place when it lands.
boost::asio::awaitable<StartResult> program_admitted_start(framework::App& app, StartRequest request, StartSeed seed,
                                                           std::optional<personal_jobs::LaunchPermit> lane,
                                                           launch::Permit permit) {
    static_cast<void>(app);
    static_cast<void>(request);
    static_cast<void>(seed);
    static_cast<void>(lane);
    static_cast<void>(permit);
    co_return std::unexpected(std::string{"agent sessions cannot start in this build yet"});
}

}  // namespace corvane::agents::commands
