#pragma once

// The counts that the quit's question and an offered update's note read of
// the agent side; zero before the sessions state is registered. Any thread.

#include <cstdint>

#include "shutdown/shutdown.h"
#include "update/update.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {

[[nodiscard]] shutdown::Tally quit_busy_tally(framework::App& app);
[[nodiscard]] shutdown::Tally quit_live_tally(framework::App& app);
[[nodiscard]] update::Tally update_busy_tally(framework::App& app);
[[nodiscard]] std::uint64_t update_live_sessions(framework::App& app);

}  // namespace corvane::agents
