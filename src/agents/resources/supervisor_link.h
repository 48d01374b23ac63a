#pragma once

// What the runner and its host change of the agent supervisor: its lock
// and the pieces of its state that resource protection owns.
// TODO(supervisor): the supervisor's own lock and state replace this; until
// it lands no supervisor state is registered and every change is skipped.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace corvane::framework {
class App;
}

namespace corvane::agents::resources::supervisor_link {

struct Supervisor {
    std::set<std::uint64_t> resource_parked{};  // may not start automatically
    std::set<std::uint64_t> resource_held{};    // held for a resource restart; not planned
    std::set<std::uint64_t> stopped_again{};
    std::map<std::uint64_t, std::string> refusals{};
    bool resources_closed = false;
    std::uint64_t start_concurrency = 2;

    // Parks the agent: it leaves the held set too.
    void park_resource_limit(std::uint64_t agent) {
        resource_parked.insert(agent);
        resource_held.erase(agent);
    }
};

struct SupervisorState {
    std::mutex mutex;
    Supervisor supervisor;  // guarded by mutex
};

// The locked supervisor.
class Guard {
public:
    explicit Guard(SupervisorState& state) : lock_{state.mutex}, supervisor_{&state.supervisor} {}
    Supervisor* operator->() { return supervisor_; }
    Supervisor& operator*() { return *supervisor_; }

private:
    std::unique_lock<std::mutex> lock_;
    Supervisor* supervisor_;
};

// None when the supervisor state is not registered; the caller skips its
// change.
[[nodiscard]] std::optional<Guard> lock(framework::App& app);
// Spawned, not awaited: the supervisor replans soon.
void schedule_replan(framework::App& app);

inline constexpr bool is_stand_in = true;

}  // namespace corvane::agents::resources::supervisor_link
