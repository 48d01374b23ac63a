#pragma once

// Restart recovery's status as the session lists show it: the recovery
// and cancellation sentences of session rows and the queue's health. Reads
// only the input queue, so the session lists take it without recovery
// itself.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/session/records/session.h"

namespace corvane::agents::context_refresh {
class RefreshState;
}

namespace corvane::agents::recovery {

// The successor chains of finished context refreshes.
class Successors {
public:
    explicit Successors(const std::vector<refresh_store::Operation>& operations);
    // The last session of `sid`'s chain; `sid` itself without a successor.
    // A loop ends at its first repeated id.
    [[nodiscard]] const std::string& heir(const std::string& sid);

private:
    std::map<std::string, std::string> next_;
    std::map<std::string, std::string> cache_;
};

// The health's recovery sentence while the queue cannot be used.
[[nodiscard]] std::optional<std::string> health_sentence(const refresh_store::Store& store);
// Takes the queue's lock: the start of a new session is refused with the
// sentence while the queue is unreadable, unwritable or the disk is full.
[[nodiscard]] std::expected<void, std::string> check_store(context_refresh::RefreshState& refresh);

inline constexpr std::string_view cancelling_text =
    "Cancelled locally. Confirming the exact request cancellation with Corvane; this input will never be sent to "
    "the engine.";

// Taken under the queue's lock, used after it was released.
class DecorationSnapshot {
public:
    [[nodiscard]] static DecorationSnapshot make(const refresh_store::Store& store);
    void decorate(session::SessionSummary& summary) const;

private:
    std::map<std::string, std::optional<std::string>> recovery_texts_;
    std::set<std::string> cancelling_;
    std::optional<std::string> health_text_;
};

}  // namespace corvane::agents::recovery
