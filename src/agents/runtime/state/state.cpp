#include "agents/runtime/state/state.h"

#include <utility>

#include "flags/flags.h"
#include "rt/clock.h"

namespace corvane::agents {

namespace {
// Stateless, so sharing one between states and threads is safe.
rt::SystemClock system_clock_instance{};
}  // namespace

AgentsState::AgentsState(SharedFacts facts)
    : data_dir_{std::move(facts.data_dir)},
      home_{std::move(facts.home)},
      release_app_{facts.release_app},
      clock_{facts.clock != nullptr ? facts.clock : &system_clock_instance},
      headless_{facts.headless.value_or(headless::flags().headless)} {}

}  // namespace corvane::agents
