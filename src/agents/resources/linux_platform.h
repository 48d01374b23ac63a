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

#include "agents/resources/linux.h"
#include "agents/resources/linux_bus.h"
#include "agents/resources/model/mod.h"

namespace corvane::agents::resources::linux {

namespace platform {

// Where the platform reads the kernel: the system's places unless a test
// set others before `configure`.
struct Paths {
    std::filesystem::path cgroup_root = "/sys/fs/cgroup";
    std::filesystem::path own_cgroup = "/proc/self/cgroup";
    std::filesystem::path block = "/sys/block";
    std::filesystem::path oomd = "/run/systemd/oom/io.systemd.ManagedOOM";
};
void set_paths(Paths places);
[[nodiscard]] const Paths& paths();

struct Config {
    std::optional<std::uint64_t> memory_target{};
    std::optional<std::uint64_t> swap_ceiling{};
    std::string slug{};
    std::uint64_t pool_process_limit = 8192;
    std::filesystem::path data_dir{};
    friend bool operator==(const Config&, const Config&) = default;
};

// The configuration a computer of `total_memory` bytes gets.
[[nodiscard]] Config config_for(std::uint64_t total_memory, std::string_view identifier, Mode mode,
                                std::filesystem::path data_dir);
// Reloads the owner's switch; the first call fixes the configuration, later
// ones leave it.
void configure(std::string_view identifier, const std::filesystem::path& data_dir);
// Null until configured.
[[nodiscard]] const Config* config();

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

// Whether this computer honours IO weights; read once per process.
[[nodiscard]] bool io_honoured();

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

struct PoolWeights {
    std::optional<std::uint16_t> applied_cpu_weight{};
    bool pool_throttled = false;
    friend bool operator==(const PoolWeights&, const PoolWeights&) = default;
};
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

// The agent pool slice.
namespace pool {

inline constexpr std::uint64_t default_session_limit = 4096;

[[nodiscard]] std::string slice(const platform::Config& config);
[[nodiscard]] std::optional<std::string> cgroup_dir(const platform::Config& config);
[[nodiscard]] Props slice_properties(const platform::Config& config, const Host& host);
[[nodiscard]] Props scope_properties(const platform::Config& config, const Host& host, std::string_view sid,
                                     std::uint32_t pid, std::uint64_t tasks_max);
[[nodiscard]] Props target_properties(const platform::Config& config, const Host& host, const PoolTargets& targets,
                                      bool io_honoured, const platform::PoolWeights& weights);
// (memory, processes) as the slice's files show them.
[[nodiscard]] std::pair<State, State> pool_states(const platform::Config& config, const Host& host);
// Makes the slice or repairs its limits, then waits up to 500 ms for the
// kernel to show them.
[[nodiscard]] std::expected<std::pair<State, State>, std::string> ensure(const platform::Config& config,
                                                                         const Host& host);
// Stops every session scope of this program's name; the count listed.
[[nodiscard]] std::uint64_t sweep(const platform::Config& config);
// The pool's targets sent and read back.
[[nodiscard]] std::expected<void, std::string> apply(const platform::Config& config, const Host& host,
                                                     const PoolTargets& targets, const platform::PoolWeights& weights);
// The files that do not show what `apply` sent, joined by ", "; empty when all do.
[[nodiscard]] std::string targets_held(const platform::Config& config, const Host& host, const PoolTargets& targets,
                                       bool io_honoured, const platform::PoolWeights& weights,
                                       const std::filesystem::path& folder);
// A CPU or IO weight for a scope (or the slice when none).
[[nodiscard]] std::expected<void, std::string> weigh(const platform::Config& config, const Host& host,
                                                     const std::optional<std::string>& unit,
                                                     std::optional<std::uint16_t> cpu_weight,
                                                     std::optional<std::uint16_t> io_weight);

}  // namespace pool

}  // namespace corvane::agents::resources::linux
