#pragma once

// The session's input queue and its ordering rules. Every function here
// runs on the session's `Inner` with its lock held and never waits.

#include <cstdint>
#include <optional>
#include <vector>

#include "agents/session/object/object.h"

namespace corvane::agents::session {

enum class HeadPinned : bool { no, yes };

// An origin as the "prompt" journal line shows it: {"request": id} with
// "critical": true after it for a critical request, null for the owner kinds.
[[nodiscard]] nlohmann::ordered_json journal_form(const TurnOrigin& origin);

[[nodiscard]] bool is_recovery_continuation(const TurnOrigin& origin);

// Ordinary input goes to the back. A critical request goes behind the front
// run of recovery continuations (or the pinned front entry when that run is
// empty) and the critical requests right after it, ahead of the rest.
void enqueue(Inner& in, QueuedInput input, HeadPinned head_pinned);

// Removes and returns the input to dispatch next; none while the only
// candidate's retry instant lies ahead. The caller marks it taken.
[[nodiscard]] std::optional<QueuedInput> next_runnable(Inner& in, Instant now);

// Every queued entry of request `id`, in queue order; the rest keep theirs.
[[nodiscard]] std::vector<QueuedInput> take_request(Inner& in, std::uint64_t id);
void remove_origin(Inner& in, const TurnOrigin& origin);
[[nodiscard]] bool has_queued_recovery(const Inner& in);

}  // namespace corvane::agents::session
