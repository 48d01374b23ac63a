#include "agents/commands/start_neighbours.h"

#include <array>
#include <cstddef>

namespace corvane::agents::supervisor {

std::string_view wire_word(Reason reason) {
    static constexpr std::array<std::string_view, 22> words{
        "signed_out", "quota",          "paid_usage", "lookup_failed", "owner_mismatch", "setup_incomplete",
        "provenance_unknown", "adapter", "engine_blocked", "updating", "folder",  "binding",
        "stopped",    "elsewhere",      "crashed",    "unknown",       "resources",      "resource_limit",
        "disk_full",  "keychain_locked", "permission_mode", "startup_pending"};
    return words[static_cast<std::size_t>(reason)];
}

bool is_candidate(Reason reason) {
    switch (reason) {
        case Reason::signed_out:
        case Reason::quota:
        case Reason::paid_usage:
        case Reason::adapter:
        case Reason::engine_blocked:
        case Reason::keychain_locked: return true;
        default: return false;
    }
}

}  // namespace corvane::agents::supervisor
