#pragma once

// Which computers run an order kind. It stands apart from the kinds'
// readers so the gate of machine orders, below the orders, can ask it.
// Pure; any thread.

#include "agents/orders/records/kind.h"
#include "text/words.h"

namespace corvane::agents::orders {

// Headless computers run every kind, an unknown one too; a desktop the kinds
// whose row says so.
[[nodiscard]] bool runs_here(const text::OpenWord<OrderKind>& kind, bool headless);

}  // namespace corvane::agents::orders
