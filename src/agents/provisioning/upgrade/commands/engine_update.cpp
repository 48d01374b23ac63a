#include "agents/provisioning/upgrade/commands/engine_update.h"

#include <utility>

#include <fmt/format.h>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/state.h"
#include "agents/runtime/state/sessions.h"
#include "framework/app.h"

namespace corvane::agents::commands {

boost::asio::awaitable<std::expected<upgrade::EngineUpdate, std::string>> agent_engine_update(framework::App& app,
                                                                                            std::string engine) {
    const auto id = engines::parse_engine(engine);
    if (!id) co_return std::unexpected(fmt::format("unknown engine {}", engine));
    auto data_dir = app.state<SessionsState>().data_dir();
    auto guard = upgrade::Updating::begin(app.state<engines::EnginesState>(), app, *id);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return co_await upgrade::run(app, std::move(data_dir), *id);
}

}  // namespace corvane::agents::commands
