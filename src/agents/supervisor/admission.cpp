#include "agents/supervisor/admission.h"

#include "agents/capacity/usage/usage.h"

namespace corvane::agents::supervisor {

Reason reason_of(usage::AdmissionReason reason) {
    using usage::AdmissionReason;
    switch (reason) {
        case AdmissionReason::sleeping: return Reason::stopped;
        case AdmissionReason::quota: return Reason::quota;
        case AdmissionReason::paid_usage: return Reason::paid_usage;
        case AdmissionReason::lookup_failed:
        case AdmissionReason::unreachable: return Reason::lookup_failed;
        case AdmissionReason::owner_mismatch: return Reason::owner_mismatch;
        case AdmissionReason::setup_incomplete: return Reason::setup_incomplete;
        case AdmissionReason::provenance_unknown: return Reason::provenance_unknown;
        case AdmissionReason::resources: return Reason::resources;
        case AdmissionReason::signed_out: return Reason::signed_out;
    }
    return Reason::unknown;
}

}  // namespace corvane::agents::supervisor
