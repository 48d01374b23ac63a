/*
 * Builds the capacity state around an already loaded ledger, moved in.
 */
#include "agents/capacity/state.h"

namespace corvane::agents::capacity {

CapacityState::CapacityState(Ledger loaded) : ledger{std::move(loaded)} {}

}  // namespace corvane::agents::capacity
