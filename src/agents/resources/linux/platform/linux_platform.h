#pragma once

// The Linux platform of resource protection: one pool slice under the
// person's systemd user manager, one transient scope per session below it,
// the platform's configuration fixed once per process, and the noted state
// of each control. The operations that talk to the manager or wait for the
// kernel block their thread: they run on the runtime's blocking pool
// (`in_runtime`), never on a worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/resources/linux/linux.h"
#include "agents/resources/linux/platform/config/linux_config.h"
#include "agents/resources/linux/pool/linux_pool.h"
#include "agents/resources/model/mod.h"

namespace corvane::agents::resources::linux {

namespace platform {

// Logs a control's state when it is new or changed: a warning when
// unavailable, information otherwise.
void note(std::string_view label, State state);
[[nodiscard]] std::optional<State> noted(std::string_view label);

// Marks this thread as one that may block on the platform, as the blocking
// pool's threads are (tests and benchmarks).
class Entered {
public:
    Entered();
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
};
[[nodiscard]] bool in_runtime();

// The host or why there is none; gathered once per process.
[[nodiscard]] std::expected<Host, Reason> probe();
// The host, or "called outside the runtime", or the reason's word.
[[nodiscard]] std::expected<Host, std::string> governing_host();

// Once per process while enforcement is on: the probe, the leftover sweep,
// the pool, the program's own unit and what is in force, logged.
void startup();
// The own unit's out-of-memory kills and peak, for the quit path.
[[nodiscard]] std::optional<std::string> own_memory_note();

// A session's scope around `pid` with `tasks_max`; the unit name when the
// manager accepted it, whether or not it was confirmed.
[[nodiscard]] std::optional<std::string> session_adopt(std::string_view sid, std::optional<std::uint32_t> pid,
                                                       std::uint64_t tasks_max);

// The scope maker over the user manager.
class Bus final : public Maker {
public:
    [[nodiscard]] std::optional<std::string> make(std::string_view sid, std::uint32_t pid) override;
    // Kills every process of the unit first: a descendant that left its
    // process group is still in the unit's cgroup.
    void stop(const std::string& unit) override;
};

[[nodiscard]] Scoped& scopes();

// The process limit `prepare` kept for a session, until its attach or
// release; 4096 without one.
[[nodiscard]] std::uint64_t take_budget(std::string_view sid);

[[nodiscard]] PoolWeights pool_weights();

// The Linux enforcer.
class Pooled final : public Enforcer {
public:
    [[nodiscard]] Capabilities probe() override;
    [[nodiscard]] std::expected<void, std::string> prepare(process::Command& command, const Slot& slot) override;
    [[nodiscard]] std::expected<void, std::string> attach(std::string_view sid, pid_t pid) override;
    [[nodiscard]] Signals signals() override;
    [[nodiscard]] std::expected<void, std::string> apply(const PoolTargets& targets) override;
    [[nodiscard]] std::expected<void, std::string> throttle(const Throttle& change) override;
    [[nodiscard]] std::expected<void, std::string> trip(std::string_view sid) override;
    [[nodiscard]] std::optional<Outcome> outcome() override;
    void release(std::string_view sid) override;
    [[nodiscard]] std::uint64_t sweep() override;
};

}  // namespace platform

}  // namespace corvane::agents::resources::linux
