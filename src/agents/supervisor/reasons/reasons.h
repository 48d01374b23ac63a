#pragma once

// The supervisor's two vocabularies: why an agent cannot run here now, and
// why a session was stopped. Both travel as snake_case words.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::agents::session {
struct StopFact;
}

namespace corvane::agents::supervisor {

// Why an agent cannot run; the order is the wire order.
enum class Reason : std::uint8_t {
    signed_out,
    quota,
    paid_usage,
    lookup_failed,
    owner_mismatch,
    setup_incomplete,
    provenance_unknown,
    adapter,
    engine_blocked,
    updating,
    folder,
    binding,
    stopped,
    elsewhere,
    crashed,
    unknown,
    resources,
    resource_limit,
    disk_full,
    keychain_locked,
    permission_mode,
    startup_pending,
};

[[nodiscard]] std::string_view wire_word(Reason reason);
// The reason a wire word names, if any.
[[nodiscard]] std::optional<Reason> parse_reason(std::string_view word);
// A refusal with this reason may succeed on another account.
[[nodiscard]] bool is_candidate(Reason reason);
// An agent's standing refusal with this reason does not hold it: the
// machine's reasons and holds, then its accounts, decide afresh.
[[nodiscard]] bool is_soft(Reason reason);

// How long the planner waits after a refusal of each kind.
enum class Backoff : std::uint8_t {
    needs_you,   // 900, 1800, 3600 s, then held for the person
    short_wait,  // 90, 300, 900 s
    generation,  // until the engine readiness changes
    other,       // 90 s
};
[[nodiscard]] Backoff backoff_of(Reason reason);
// The agent's parked asks are failed at once instead of waiting.
[[nodiscard]] bool refuses_parked(Reason reason);

enum class StopKind : std::uint8_t {
    transferred,
    context,
    idle,
    owner,
    sleeping,
    auth,
    updating,
    retired,
    elsewhere,
    quit,
    restart,
    app_update,
    resources,
};

// Why a session was stopped. `value` is the context percent for `context`
// and the idle minutes for `idle`; other kinds carry none.
struct StopReason {
    StopKind kind = StopKind::quit;
    std::uint64_t value = 0;

    [[nodiscard]] std::string_view word() const;
    // What the summary and the journal keep of it.
    [[nodiscard]] session::StopFact fact() const;
    friend bool operator==(const StopReason&, const StopReason&) = default;
};

}  // namespace corvane::agents::supervisor
