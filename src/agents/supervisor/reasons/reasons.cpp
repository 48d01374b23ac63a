/*
 * Holds the fixed tables for refusal and stop reasons: their words, and the classes that decide
 * how a refusal is treated. The planner asks backoff_of how long a latch holds an agent back, and
 * refuses_parked whether its waiting asks are turned away. The second is derived from the first,
 * so moving a reason to another class can change both. The switches name each reason of the word
 * table and have no default, so a compiler that checks enum switches can point out a new one that
 * was not classed.
 */
#include "agents/supervisor/reasons/reasons.h"

#include "agents/session/records/session.h"
#include "text/words.h"

namespace corvane::agents::supervisor {

namespace {

// Used in both directions, so changing a word here also changes what parse_reason accepts.
constexpr auto reason_words = text::words<Reason>({
    {Reason::signed_out, "signed_out"},
    {Reason::quota, "quota"},
    {Reason::paid_usage, "paid_usage"},
    {Reason::lookup_failed, "lookup_failed"},
    {Reason::owner_mismatch, "owner_mismatch"},
    {Reason::setup_incomplete, "setup_incomplete"},
    {Reason::provenance_unknown, "provenance_unknown"},
    {Reason::adapter, "adapter"},
    {Reason::engine_blocked, "engine_blocked"},
    {Reason::updating, "updating"},
    {Reason::folder, "folder"},
    {Reason::binding, "binding"},
    {Reason::stopped, "stopped"},
    {Reason::elsewhere, "elsewhere"},
    {Reason::crashed, "crashed"},
    {Reason::unknown, "unknown"},
    {Reason::resources, "resources"},
    {Reason::resource_limit, "resource_limit"},
    {Reason::disk_full, "disk_full"},
    {Reason::keychain_locked, "keychain_locked"},
    {Reason::permission_mode, "permission_mode"},
    {Reason::startup_pending, "startup_pending"},
});

constexpr auto stop_words = text::words<StopKind>({
    {StopKind::transferred, "transferred"},
    {StopKind::context, "context"},
    {StopKind::idle, "idle"},
    {StopKind::owner, "owner"},
    {StopKind::sleeping, "sleeping"},
    {StopKind::auth, "auth"},
    {StopKind::updating, "updating"},
    {StopKind::retired, "retired"},
    {StopKind::elsewhere, "elsewhere"},
    {StopKind::quit, "quit"},
    {StopKind::restart, "restart"},
    {StopKind::app_update, "app_update"},
    {StopKind::resources, "resources"},
});

}  // namespace

std::string_view wire_word(Reason reason) { return reason_words.to_word(reason); }

std::optional<Reason> parse_reason(std::string_view word) { return reason_words.from_word(word); }

// Independent of is_soft: quota is in both sets, signed_out only in this one, updating only in the
// other and folder in neither.
bool is_candidate(Reason reason) {
    switch (reason) {
        case Reason::signed_out:
        case Reason::quota:
        case Reason::paid_usage:
        case Reason::adapter:
        case Reason::engine_blocked:
        case Reason::keychain_locked: return true;
        case Reason::lookup_failed:
        case Reason::owner_mismatch:
        case Reason::setup_incomplete:
        case Reason::provenance_unknown:
        case Reason::updating:
        case Reason::folder:
        case Reason::binding:
        case Reason::stopped:
        case Reason::elsewhere:
        case Reason::crashed:
        case Reason::unknown:
        case Reason::resources:
        case Reason::resource_limit:
        case Reason::disk_full:
        case Reason::permission_mode:
        case Reason::startup_pending: return false;
    }
    // Reached only by a value that matches no case, such as one cast from a number.
    return false;
}

bool is_soft(Reason reason) {
    switch (reason) {
        case Reason::quota:
        case Reason::paid_usage:
        case Reason::adapter:
        case Reason::updating:
        case Reason::binding: return true;
        case Reason::signed_out:
        case Reason::lookup_failed:
        case Reason::owner_mismatch:
        case Reason::setup_incomplete:
        case Reason::provenance_unknown:
        case Reason::engine_blocked:
        case Reason::folder:
        case Reason::stopped:
        case Reason::elsewhere:
        case Reason::crashed:
        case Reason::unknown:
        case Reason::resources:
        case Reason::resource_limit:
        case Reason::disk_full:
        case Reason::keychain_locked:
        case Reason::permission_mode:
        case Reason::startup_pending: return false;
    }
    return false;
}

// What the planner makes of each class: needs_you waits 900, 1800, then 3600 seconds and after
// that is held for the person; short_wait goes 90, 300, 900 and stays there; generation holds
// until the record's generation changes; other waits a flat 90. At a standing count of 2, folder
// thus waits 1800 seconds and disk_full still 90.
Backoff backoff_of(Reason reason) {
    switch (reason) {
        case Reason::signed_out:
        case Reason::setup_incomplete:
        case Reason::adapter:
        case Reason::engine_blocked:
        case Reason::folder:
        case Reason::binding:
        case Reason::permission_mode: return Backoff::needs_you;
        case Reason::lookup_failed:
        case Reason::owner_mismatch:
        case Reason::provenance_unknown:
        case Reason::elsewhere:
        case Reason::unknown:
        case Reason::keychain_locked: return Backoff::short_wait;
        case Reason::quota:
        case Reason::paid_usage:
        case Reason::crashed:
        case Reason::resource_limit: return Backoff::generation;
        case Reason::updating:
        case Reason::stopped:
        case Reason::resources:
        case Reason::disk_full:
        case Reason::startup_pending: return Backoff::other;
    }
    return Backoff::other;
}

// The remaining classes leave the asks parked for a later start: a crashed latch gets them
// refused, a lookup_failed one does not.
bool refuses_parked(Reason reason) {
    const auto backoff = backoff_of(reason);
    return backoff == Backoff::needs_you || backoff == Backoff::generation;
}

std::string_view StopReason::word() const { return stop_words.to_word(kind); }

// Only context and idle carry a number, which the planner sets to the percentage used and the
// minutes allowed. An idle stop with a limit of 30 gives "idle" and 30; a sleeping stop gives no
// value, whatever the field holds. The word is copied, so the fact owns its text.
session::StopFact StopReason::fact() const {
    session::StopFact out{.reason = std::string{word()}, .value = std::nullopt};
    if (kind == StopKind::context || kind == StopKind::idle) out.value = value;
    return out;
}

}  // namespace corvane::agents::supervisor
