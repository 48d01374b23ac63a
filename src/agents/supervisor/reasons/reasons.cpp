#include "agents/supervisor/reasons/reasons.h"

#include <array>
#include <cstddef>

#include "agents/session/records/session.h"

namespace corvane::agents::supervisor {

std::string_view wire_word(Reason reason) {
    static constexpr std::array<std::string_view, 22> words{
        "signed_out", "quota",          "paid_usage", "lookup_failed", "owner_mismatch", "setup_incomplete",
        "provenance_unknown", "adapter", "engine_blocked", "updating", "folder",  "binding",
        "stopped",    "elsewhere",      "crashed",    "unknown",       "resources",      "resource_limit",
        "disk_full",  "keychain_locked", "permission_mode", "startup_pending"};
    return words[static_cast<std::size_t>(reason)];
}

std::optional<Reason> parse_reason(std::string_view word) {
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(Reason::startup_pending); ++i)
        if (wire_word(static_cast<Reason>(i)) == word) return static_cast<Reason>(i);
    return std::nullopt;
}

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
    return false;
}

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

bool refuses_parked(Reason reason) {
    const auto backoff = backoff_of(reason);
    return backoff == Backoff::needs_you || backoff == Backoff::generation;
}

std::string_view StopReason::word() const {
    static constexpr std::array<std::string_view, 13> words{
        "transferred", "context", "idle", "owner", "sleeping", "auth",      "updating",
        "retired",     "elsewhere", "quit", "restart", "app_update", "resources"};
    return words[static_cast<std::size_t>(kind)];
}

session::StopFact StopReason::fact() const {
    session::StopFact out{.reason = std::string{word()}, .value = std::nullopt};
    if (kind == StopKind::context || kind == StopKind::idle) out.value = value;
    return out;
}

}  // namespace corvane::agents::supervisor
