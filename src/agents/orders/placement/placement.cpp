/*
 * Answers from the headless flag first, then from the kind's facts row.
 */
#include "agents/orders/placement/placement.h"

namespace corvane::agents::orders {

bool runs_here(const text::OpenWord<OrderKind>& kind, bool headless) {
    return headless || facts_of(kind).runs == Runs::desktop_too;
}

}  // namespace corvane::agents::orders
