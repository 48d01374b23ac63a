/*
 * Keeps the table of agents whose launch is pending and ties each entry to the life of a `Permit`.
 * `acquire` adds an entry with an empty set of engine words, `enter_engine` adds a word to it, and
 * destroying or overwriting the permit erases it. The table's mutex guards every access to the
 * entries; it is not recursive, so nothing that releases a permit with a key may run while it is
 * held.
 */
#include "agents/commands/launch/reservations/table/reservations.h"

#include "agents/engines/state.h"
#include "agents/session/object/object.h"

namespace corvane::agents::launch {

namespace {

std::optional<AgentKey> key_of(const session::SessionAnchor& anchor) {
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&anchor.kind);
    if (agent == nullptr) return std::nullopt;
    return AgentKey{agent->group, agent->agent};
}

// Runs under the reservations and registry locks; takes each session's own
// lock in turn.
bool runs_agent(const session::Session& session, const AgentKey& key, std::optional<std::string_view> except_sid) {
    // An empty optional differs from every key, so sessions without an agent anchor drop out here,
    // before their lock is taken.
    if (key_of(session.anchor) != key) return false;
    if (except_sid && session.sid == *except_sid) return false;
    return session::is_live(session.state());
}

}  // namespace

std::string_view to_message(ReservationError error) {
    switch (error) {
        case ReservationError::already_running:
            return "this agent is already starting or running";
        case ReservationError::source_ended:
            return "The source session has ended.";
    }
    return "this agent is already starting or running";
}

std::expected<Permit, ReservationError> Reservations::acquire(const session::SessionAnchor& anchor,
                                                              std::optional<std::string_view> except_sid,
                                                              const SessionRegistry& sessions) {
    auto key = key_of(anchor);
    // No key means no entry: such a permit skips both the table and the scan, and its destructor
    // releases nothing.
    if (!key) return Permit{std::nullopt, shared_from_this()};
    std::lock_guard lock{mutex_};
    if (pending_.contains(*key)) return std::unexpected(ReservationError::already_running);
    // The scan and the insertion share one holding of the table's lock, so
    // two acquisitions for one agent cannot both pass.
    const bool running = sessions.with([&](const auto& map) {
        for (const auto& [sid, session] : map)
            if (session && runs_agent(*session, *key, except_sid)) return true;
        return false;
    });
    if (running) return std::unexpected(ReservationError::already_running);
    pending_.emplace(*key, std::set<std::string, std::less<>>{});
    // The temporary permit is destroyed while the lock is still held. Moving it into the result
    // has emptied its key, so its destructor does not call `release`, which would block on the
    // same mutex.
    return Permit{key, shared_from_this()};
}

std::expected<Permit, ReservationError> Reservations::acquire_refresh(const session::Session& source,
                                                                      const SessionRegistry& sessions) {
    // The state is read before `acquire` takes the table's lock, which keeps the table ahead of
    // session locks.
    if (session::is_final(source.state())) return std::unexpected(ReservationError::source_ended);
    return acquire(source.anchor, source.sid, sessions);
}

std::set<AgentKey> Reservations::pending_agents() const {
    std::lock_guard lock{mutex_};
    std::set<AgentKey> keys;
    for (const auto& [key, entered] : pending_) keys.insert(key);
    return keys;
}

bool Reservations::has_pending_on(std::string_view key) const {
    std::lock_guard lock{mutex_};
    // The sets compare with `std::less<>`, so the view is looked up without building a string.
    for (const auto& [agent, entered] : pending_)
        if (entered.contains(key)) return true;
    return false;
}

void Reservations::release(const AgentKey& key) noexcept {
    std::lock_guard lock{mutex_};
    pending_.erase(key);
}

Permit::Permit(Permit&& other) noexcept
    : key_{std::exchange(other.key_, std::nullopt)}, reservations_{std::move(other.reservations_)} {}

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The entry held so far must go back first, or its agent would stay reserved with no
        // permit left to free it. The self-assignment test keeps a permit from releasing its own
        // live entry.
        if (key_ && reservations_) reservations_->release(*key_);
        key_ = std::exchange(other.key_, std::nullopt);
        reservations_ = std::move(other.reservations_);
    }
    return *this;
}

Permit::~Permit() {
    if (key_ && reservations_) reservations_->release(*key_);
}

// The result reads as "being updated": true refuses the launch, false lets it go on. A moved-from
// permit has no table and returns false at once.
bool Permit::enter_engine(std::string_view engine_word, const engines::EnginesState& engine_state,
                          engines::EngineId engine) {
    if (!reservations_) return false;
    std::lock_guard lock{reservations_->mutex_};
    // The update marks its engine before it asks `has_pending_on`; checking
    // the mark and entering under one lock means one of the two refuses.
    const bool updating = engine_state.updating.with([&](const auto& engines) { return engines.contains(engine); });
    if (updating) return true;
    if (key_) {
        // The word goes into the entry `acquire` made; until then the agent is reserved but
        // `has_pending_on` finds no engine for it.
        auto entry = reservations_->pending_.find(*key_);
        if (entry != reservations_->pending_.end()) entry->second.emplace(engine_word);
    }
    return false;
}

}  // namespace corvane::agents::launch
