/*
 * Maps each admission reason to the fixed word that is sent for it.
 */
#pragma once

// The wire words of admission refusals, as failure notices and blocked
// sessions send them.

#include <string_view>

#include "agents/capacity/usage/usage.h"

namespace corvane::agents::usage {

[[nodiscard]] inline std::string_view reason_word(AdmissionReason reason) {
    using R = AdmissionReason;
    // Without a default label, a compiler that checks enum coverage can point out a reason added
    // without its word.
    switch (reason) {
        case R::sleeping: return "sleeping";
        case R::quota: return "quota";
        case R::paid_usage: return "paid_usage";
        case R::lookup_failed: return "lookup_failed";
        case R::owner_mismatch: return "owner_mismatch";
        case R::setup_incomplete: return "setup_incomplete";
        case R::provenance_unknown: return "provenance_unknown";
        case R::unreachable: return "unreachable";
        case R::resources: return "resources";
        case R::signed_out: return "signed_out";
    }
    // Reached only by a value outside the enumerators, which reads as "quota", the same reason an
    // AvailabilityBlock starts with.
    return "quota";
}

}  // namespace corvane::agents::usage
