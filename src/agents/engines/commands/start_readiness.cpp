#include "agents/engines/commands/start_readiness.h"

#include <utility>

#include "agents/engines/account_probe/wire.h"

namespace corvane::agents::commands {

boost::asio::awaitable<std::expected<engines::EngineReadiness, std::string>> fresh_start_readiness(
    EngineRefresh& refresh, engines::EngineId engine) {
    auto rows = co_await refresh.refresh_engines();
    auto row = engines::take_engine_row(std::move(rows), engine);
    if (!row)
        co_return std::unexpected(std::string{"could not confirm the selected AI Engine account before starting"});
    co_return std::move(*row);
}

}  // namespace corvane::agents::commands
