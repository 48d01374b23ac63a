#pragma once

// The claims of the platform's report requests, one per application;
// start-up registers it beside the agents state.

#include "agents/runtime/inventory/inventory.h"
#include "rt/locked.h"

namespace corvane::agents::inventory {

struct ReportClaims {
    // Claims of the platform's report requests.
    rt::Locked<Asks> report_asks;
};

}  // namespace corvane::agents::inventory
