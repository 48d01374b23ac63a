#pragma once

// The heartbeat's session inventory: which sessions live on this computer
// and which platform requests each holds, so the platform can tell
// delivered work from lost work. Also the registry of sessions still being
// started or handed over, which the inventory lists before they reach the
// agent side's session registries.
//
// Threads: the registry and its guards may be used from any thread; each
// operation holds the registry's lock only for its own change.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}
namespace corvane::agents::refresh_store {
class Store;
}
namespace corvane::agents::context_refresh {
class RefreshState;
}
namespace corvane::agents {
class SessionsState;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::agents::inventory {

// The most rows one beat carries; the sessions past it are left out.
inline constexpr std::size_t row_limit = 128;
// A session id goes on the wire cut to this many characters.
inline constexpr std::size_t sid_chars = 64;

struct Entry {
    std::optional<std::uint64_t> agent{};
    std::optional<std::uint64_t> request{};  // the platform request of the turn under way
    std::string sid{};
    std::vector<std::uint64_t> held{};  // repeats allowed; the wire row drops them
    std::uint64_t since = 0;          // Unix seconds; the sort key
    bool busy = false;
    session::State state = session::State::starting;

    // {sid, state, agent?, request?, held?} in that order.
    [[nodiscard]] nlohmann::ordered_json wire() const;
};

struct Inventory {
    std::vector<nlohmann::ordered_json> rows{};
    bool truncated = false;  // more entries than rows
};

// An ask the supervisor holds parked for an agent's next session.
struct Parked {
    std::string sid{};
    std::uint64_t agent = 0;
    std::uint64_t request = 0;
    friend bool operator==(const Parked&, const Parked&) = default;
};

// The inventory of this computer under the current sign-in, with the
// supervisor's parked asks attached; none without the agents state, a
// sign-in or the collection start-up installs. Takes the input queue's
// lock: call it on the blocking pool.
[[nodiscard]] std::optional<Inventory> collect(framework::App& app, const std::vector<Parked>& parked);

// Sorted (agent first, then `since`, then `sid`), cut to the row limit.
[[nodiscard]] Inventory compose(std::vector<Entry> entries);

// Sets `sessions` (and `sessions_truncated` when cut) on a beat body that
// is not "offline".
void stamp_sessions(nlohmann::ordered_json& body, std::string_view status, const std::optional<Inventory>& inventory);

// The platform requests a live session holds besides `request`: the
// set-aside input first, then the queue, each request once.
[[nodiscard]] std::vector<std::uint64_t> held_of(std::optional<std::uint64_t> request,
                                                 const std::optional<session::TurnOrigin>& set_aside,
                                                 const std::vector<session::TurnOrigin>& queued);

// The queued platform requests a context refresh staged for the successor
// `sid`, leaving out those still held by a session in `listed`. The caller
// holds the queue's lock.
[[nodiscard]] std::vector<std::uint64_t> staged_requests(const refresh_store::Store& queue, const std::string& sid,
                                                         const std::set<std::string>& listed);

// Adds each parked ask to the held list of the session it belongs to: the
// same session of the same agent, else that agent's newest; an ask whose
// agent has no entry is dropped.
void attach_parked(std::vector<Entry>& entries, const std::vector<Parked>& parked);

// A session being started or handed over.
struct Pending {
    std::optional<std::uint64_t> agent{};
    std::optional<session::SessionSummary> summary{};  // the latest, once it changed
    std::vector<std::uint64_t> tokens{};               // of the guards that keep it
    std::optional<session::AgentProvenance> provenance{};
    std::uint64_t since = 0;  // Unix seconds at the first begin
    bool scoped = false;      // listed only under the sign-in its provenance names
};

class Unpublished;

// Keeps its session in the registry until dropped. Movable; a moved-from
// guard keeps nothing.
class Publishing {
public:
    Publishing(Publishing&& other) noexcept;
    Publishing& operator=(Publishing&& other) noexcept;
    Publishing(const Publishing&) = delete;
    Publishing& operator=(const Publishing&) = delete;
    ~Publishing();

    [[nodiscard]] const std::string& sid() const { return sid_; }

private:
    friend class Unpublished;
    struct Registry;
    Publishing(std::string sid, std::shared_ptr<Registry> registry, std::uint64_t token);
    void release();

    std::string sid_;
    std::shared_ptr<Registry> registry_;
    std::uint64_t token_ = 0;
};

// Sessions not yet in the agent side's registries. One per sessions state.
class Unpublished {
public:
    // `clock` stamps new entries; it outlives the registry.
    explicit Unpublished(rt::Clock& clock);
    Unpublished(const Unpublished&) = delete;
    Unpublished& operator=(const Unpublished&) = delete;

    [[nodiscard]] Publishing begin(const std::string& sid, std::optional<std::uint64_t> agent, bool scoped,
                                   const std::optional<session::AgentProvenance>& provenance);
    // Every summary change of any session: an ended one leaves the registry.
    void observe(const session::SessionSummary& summary);
    [[nodiscard]] std::vector<std::pair<std::string, Pending>> snapshot() const;

private:
    std::shared_ptr<Publishing::Registry> registry_;
};

// The platform's requests for fresh session reports. A claim keeps a
// request repeated by later beats from being answered again while the
// first answer stands.
inline constexpr std::size_t most_report_requests = 128;
inline constexpr std::chrono::seconds report_claim_life{30};

class Asks {
public:
    using Instant = std::chrono::steady_clock::time_point;
    // Claims `sid` at `now`, first dropping every claim 30 s old or older;
    // none while a younger claim stands.
    [[nodiscard]] std::optional<Instant> claim(const std::string& sid, Instant now);
    // Drops the claim only while it is the one made at `at`.
    void release(const std::string& sid, Instant at);

private:
    std::map<std::string, Instant> claims_;
};

// The reply's `report` ids: distinct strings of 1 to 64 ASCII letters,
// digits, "-" and "_", at most 128; anything else is skipped.
[[nodiscard]] std::vector<std::string> parse_report(const nlohmann::ordered_json& data);

}  // namespace corvane::agents::inventory
