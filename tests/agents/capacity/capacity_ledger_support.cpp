/*
 * Builds windows and reads as raw JSON for the ledger to clean, and takes one check through
 * reserve, checking and finish at a single moment.
 */
#include "capacity_ledger_support.h"

#include <gtest/gtest.h>

namespace corvane::agents::capacity::testing {

Json window(Json utilization, Json at, Json resets) {
    Json info{{"utilization", std::move(utilization)}, {"status", "allowed"}};
    // A null reset leaves resetsAt out of the record altogether.
    if (!resets.is_null()) info["resetsAt"] = std::move(resets);
    return Json{{"info", std::move(info)}, {"at", std::move(at)}, {"extra", true}};
}

usage::Probed probed_with(std::vector<std::pair<std::string, Json>> limits) {
    usage::Probed probed;
    probed.limits = std::move(limits);
    return probed;
}

void settle(Ledger& ledger, const std::string& key, std::int64_t at, const Result& outcome, bool force) {
    auto reserved = ledger.reserve(key, force, at, 180);
    // ASSERT returns from this helper alone, so the calling test carries on after a failure here.
    ASSERT_TRUE(reserved && reserved->sender);
    ASSERT_TRUE(ledger.checking(key, reserved->ticket, at));
    ASSERT_TRUE(ledger.finish(key, reserved->ticket, outcome, at));
}

}  // namespace corvane::agents::capacity::testing
