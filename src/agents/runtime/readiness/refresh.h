#pragma once

// The engine readiness refresh: one at a time, each engine's tools and each
// account gated, rows stored whole, then everybody who reads them told.

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/account_probe/account_probe.h"
#include "agents/engines/readiness.h"
#include "agents/engines/tools.h"
#include "agents/engines/gate/gate.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {

// What a refresh calls beyond the agents state: the program's setup
// registers what its parameters name (tests swap them there), the defaults
// otherwise.
struct RefreshSeams {
    engines::ToolSeams tools{};
    engines::ProbeSeams probes{};
    // Capacity reconciliation, called under `capacity_sync` with the new rows;
    // `reconcile_capacity_locked` when empty.
    std::function<void(const std::vector<engines::EngineReadiness>&)> reconcile{};
    // A usage probe with no particular account. Set by start-up: the usage
    // probes sit above the refresh. Asking with none set ends the program.
    std::function<void(framework::App&)> probe_usage{};
};

// Never fails: every failed check shows in a row. Returns the four rows in
// descriptor order, limits and sign-in states merged.
[[nodiscard]] boost::asio::awaitable<std::vector<engines::EngineReadiness>> refresh_engines(framework::App& app,
                                                                                          gate::Pass pass);

// The fresh-start check over one `refresh_engines` pass: `engine`'s row
// with the account registry's labels, or none when the pass has no row.
[[nodiscard]] boost::asio::awaitable<std::optional<engines::EngineReadiness>> fresh_start_row(framework::App& app,
                                                                                             gate::Pass pass,
                                                                                             engines::EngineId engine);

// Asks the usage prober for a probe of whatever is due.
void ask_for_usage_probe(framework::App& app);

}  // namespace corvane::agents
