#pragma once

// Launch reservations: one platform agent starts at most once at a time and
// never beside a live session of its own (except the one a successor is
// about to replace), and no launch enters an engine that is being updated.
// The table lives in the agents state; a `Permit` holds one entry and gives
// it back when dropped, on every path out of a launch.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/session/records/session.h"
#include "rt/locked.h"

namespace corvane::agents {
namespace engines {
struct EnginesState;
}
}  // namespace corvane::agents

namespace corvane::agents::launch {

// (group, agent) of an "agent" anchor.
using AgentKey = std::pair<std::uint64_t, std::uint64_t>;
// The agents state's live-session registry.
using SessionRegistry = rt::Locked<std::map<std::string, std::shared_ptr<session::Session>>>;

enum class ReservationError : std::uint8_t { already_running, source_ended };
[[nodiscard]] std::string_view to_message(ReservationError error);

class Permit;

// Lock order: this table, then the live-session registry, then one
// session's own lock; and this table before the set of updating engines.
// Nothing holding a session's lock or the registry's may call in here.
// Always owned by a shared_ptr: every permit shares the table.
class Reservations : public std::enable_shared_from_this<Reservations> {
public:
    Reservations() = default;
    Reservations(const Reservations&) = delete;
    Reservations& operator=(const Reservations&) = delete;

    // Anchors other than "agent" get a permit that reserves nothing. A
    // session whose id is `except_sid` does not count as running.
    [[nodiscard]] std::expected<Permit, ReservationError> acquire(const session::SessionAnchor& anchor,
                                                                  std::optional<std::string_view> except_sid,
                                                                  const SessionRegistry& sessions);
    // Reserves the successor of `source`, which itself never blocks it.
    [[nodiscard]] std::expected<Permit, ReservationError> acquire_refresh(const session::Session& source,
                                                                          const SessionRegistry& sessions);

    [[nodiscard]] std::set<AgentKey> pending_agents() const;
    // Whether a pending launch has entered `key` (an engine's wire word).
    [[nodiscard]] bool has_pending_on(std::string_view key) const;

private:
    friend class Permit;
    void release(const AgentKey& key) noexcept;

    mutable std::mutex mutex_;
    std::map<AgentKey, std::set<std::string, std::less<>>> pending_;  // guarded by mutex_
};

// The proof of one reservation; moved, never copied.
class Permit {
public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    // True when the engine is being updated: the launch must not go on, and
    // nothing was entered. Otherwise the launch has entered the engine.
    [[nodiscard]] bool enter_engine(std::string_view engine_word, const engines::EnginesState& engine_state,
                                    engines::EngineId engine);

    [[nodiscard]] const std::optional<AgentKey>& key() const { return key_; }

private:
    friend class Reservations;
    Permit(std::optional<AgentKey> key, std::shared_ptr<Reservations> reservations)
        : key_{std::move(key)}, reservations_{std::move(reservations)} {}

    std::optional<AgentKey> key_;
    std::shared_ptr<Reservations> reservations_;
};

}  // namespace corvane::agents::launch
