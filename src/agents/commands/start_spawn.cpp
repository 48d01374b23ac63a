#include "agents/commands/start_spawn.h"

#include "agents/commands/start_services.h"

namespace corvane::agents::commands {

boost::asio::awaitable<std::expected<session::SessionSummary, model_selection::StartFailure>> start_and_register(
    SpawnPhase phase) {
    // TODO(this issue): the spawn gate; until it lands no adapter starts.
    if (phase.grant.minted) phase.services.broker->revoke(phase.folders.sid);
    co_return std::unexpected(model_selection::StartFailure{std::string{"the adapter spawn is not available yet"}});
}

}  // namespace corvane::agents::commands
