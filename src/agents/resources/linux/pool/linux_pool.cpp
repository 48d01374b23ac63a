/*
 * Caps the agent slice and steers its weights through systemd unit properties, then trusts the
 * cgroup files rather than the manager's reply. The property builders turn the configuration, host
 * abilities and targets into lists; `ensure`, `apply` and `weigh` send such lists over a fresh bus
 * connection and poll the files until they agree or time runs out. `ensure` sets the hard limits
 * on memory, swap and process count, while `apply` and `weigh` change the softer targets and
 * weights. No state is kept here between calls: what is in force is read from the files or passed
 * in as `PoolWeights`.
 */
#include "agents/resources/linux/pool/linux_pool.h"

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "agents/resources/linux/files/linux_files.h"

namespace corvane::agents::resources::linux::pool {

namespace {

constexpr std::uint64_t pool_no_limit = std::numeric_limits<std::uint64_t>::max();
// The manager can answer before the kernel files show the new values, so each read-back is retried
// within this window instead of judged on one read.
constexpr auto read_back_window = std::chrono::milliseconds(500);

// True only for states that sending properties can improve. A controller that is not delegated, or
// too little memory, stays as it is whatever is sent, so `ensure` must not retry on those.
bool needs_work(const State& state) {
    return state.kind == State::Kind::applied_unverified || state == State::unavailable(Reason::read_back_mismatch);
}

// Rounds down to a multiple of 64 KiB, because the kernel keeps memory limits in whole pages and
// an unaligned value would read back different: 1,000,000 becomes 983,040. The no-limit value
// passes unrounded, since rounding would turn it into a huge but finite limit.
std::uint64_t memory_high_of(std::uint64_t target) { return target == pool_no_limit ? target : target / 65536 * 65536; }

// Shared by `target_properties` and `targets_held`, so that the weight is checked exactly when it
// is sent. With no weight applied yet, the empty optional differs from any target and the weight
// is sent.
bool sends_cpu_weight(const Host& host, const PoolTargets& targets, const platform::PoolWeights& weights) {
    return host.cpu && !weights.pool_throttled && weights.applied_cpu_weight != targets.pool_cpu_weight;
}

std::optional<std::filesystem::path> existing_folder(const platform::Config& config) {
    auto folder = cgroup_dir(config);
    if (!folder || !files::is_dir(*folder)) return std::nullopt;
    return std::filesystem::path{*folder};
}

}  // namespace

// A dash marks nesting in systemd slice names, so the `app-` prefix places this unit under
// `app.slice`, the parent `cgroup_dir` builds into its path.
std::string slice(const platform::Config& config) { return fmt::format("app-{}_agents.slice", config.slug); }

std::optional<std::string> cgroup_dir(const platform::Config& config) {
    const auto text = files::read(platform::paths().own_cgroup);
    if (!text) return std::nullopt;
    const auto root = manager_root(*text, static_cast<std::uint32_t>(::getuid()));
    if (!root) return std::nullopt;
    return platform::paths().cgroup_root.string() + *root + "/app.slice/" + slice(config);
}

// Description must stay the first entry: `ensure` drops the first one when it repairs a running
// slice.
Props slice_properties(const platform::Config& config, const Host& host) {
    Props out{{"Description", Prop::text("My Corvane agent sessions")}};
    if (host.memory && config.memory_target) out.emplace_back("MemoryMax", Prop::number(*config.memory_target));
    if (host.memory && config.swap_ceiling) out.emplace_back("MemorySwapMax", Prop::number(*config.swap_ceiling));
    if (host.pids) out.emplace_back("TasksMax", Prop::number(config.pool_process_limit));
    return out;
}

Props scope_properties(const platform::Config& config, const Host& host, std::string_view sid, std::uint32_t pid,
                       std::uint64_t tasks_max) {
    Props out{{"PIDs", Prop::list({pid})},
              {"Description", Prop::text(fmt::format("My Corvane agent session {}", sid))},
              {"Slice", Prop::text(slice(config))}};
    if (host.pids) out.emplace_back("TasksMax", Prop::number(tasks_max));
    // Older managers stop the whole scope when the kernel kills one process in it.
    if (host.version > 252) out.emplace_back("OOMPolicy", Prop::text("continue"));
    return out;
}

// While the pool is throttled both weights are left out, so new targets do not overwrite those in
// force; memory and the CPU quota are still sent. The quota is CPU time in microseconds per
// second: 3 CPUs give 3,000,000.
Props target_properties(const platform::Config& config, const Host& host, const PoolTargets& targets,
                        bool io_honoured, const platform::PoolWeights& weights) {
    static_cast<void>(config);
    Props out;
    if (host.memory) out.emplace_back("MemoryHigh", Prop::number(memory_high_of(targets.target_bytes)));
    if (sends_cpu_weight(host, targets, weights)) out.emplace_back("CPUWeight", Prop::number(targets.pool_cpu_weight));
    if (host.cpu)
        out.emplace_back("CPUQuotaPerSecUSec", Prop::number(static_cast<std::uint64_t>(targets.agent_cpus) * 1'000'000));
    if (host.io && io_honoured && !weights.pool_throttled) out.emplace_back("IOWeight", Prop::number(targets.io_weight));
    return out;
}

// Without a folder the answer rests on the configuration alone, at best unverified. With one, each
// governed limit is either enforced or a mismatch, and an unreadable or unparsable file counts as
// a mismatch.
std::pair<State, State> pool_states(const platform::Config& config, const Host& host) {
    const auto not_delegated = State::unavailable(Reason::controller_not_delegated);
    State memory = !host.memory ? not_delegated
                   : config.memory_target ? State::applied_unverified()
                                          : State::unavailable(Reason::too_little_memory);
    State processes = host.pids ? State::applied_unverified() : not_delegated;
    const auto folder = existing_folder(config);
    if (!folder) return {memory, processes};
    auto shows = [&](const char* file, std::uint64_t wanted) {
        const auto text = files::read(*folder / file);
        const auto value = text ? limit(*text) : std::nullopt;
        return value == wanted ? State::enforced() : State::unavailable(Reason::read_back_mismatch);
    };
    if (host.memory && config.memory_target) memory = shows("memory.max", *config.memory_target);
    if (host.pids) processes = shows("pids.max", config.pool_process_limit);
    return {memory, processes};
}

// Sends nothing when neither state can be improved, so repeated calls are cheap. An inactive slice
// is started with its limits already in the request; an active one gets them again only after a
// mismatch.
std::expected<std::pair<State, State>, std::string> ensure(const platform::Config& config, const Host& host) {
    const auto first = pool_states(config, host);
    if (!needs_work(first.first) && !needs_work(first.second)) return first;
    auto bus = platform::connection();
    if (!bus) return std::unexpected(std::move(bus.error()));
    const auto name = slice(config);
    auto properties = slice_properties(config, host);
    bool active = false;
    // A unit without a path, or whose state cannot be read, counts as inactive and is started.
    if (const auto path = platform::unit_path(*bus, name))
        active = platform::get_text(*bus, *path, "org.freedesktop.systemd1.Unit", "ActiveState") == "active";
    if (!active) {
        if (auto started = platform::start_unit(*bus, name, properties); !started)
            return std::unexpected(std::move(started.error()));
    } else {
        // The unit is there but its folder is not yet: nothing to read back.
        if (first.first.kind == State::Kind::applied_unverified || first.second.kind == State::Kind::applied_unverified)
            return first;
        properties.erase(properties.begin());  // the Description stays as the unit was made
        if (auto set = platform::set_unit_properties(*bus, name, properties); !set)
            return std::unexpected(std::move(set.error()));
    }
    auto states = first;
    // Running out of time is no error here: the caller learns it from the last states read.
    static_cast<void>(files::poll_until(read_back_window, [&] {
        states = pool_states(config, host);
        return !needs_work(states.first) && !needs_work(states.second);
    }));
    return states;
}

// Zero also means that the manager could not be reached or asked, so it does not prove that
// nothing was left.
std::uint64_t sweep(const platform::Config& config) {
    auto bus = platform::connection();
    if (!bus) return 0;
    // Every run's scopes bear this name; the sweep runs before this run adopted any.
    auto leftovers = platform::list_units(*bus, fmt::format("{}-session-*.scope", config.slug));
    if (!leftovers) return 0;
    for (const auto& unit : *leftovers) platform::release(unit);
    return leftovers->size();
}

// The conditions must match those of `target_properties` one for one: checking a file whose
// property was not sent could make `apply` wait out its window and fail. An unreadable file counts
// as not held. If memory and quota both differ, the result is "memory.high, cpu.max".
std::string targets_held(const platform::Config& config, const Host& host, const PoolTargets& targets,
                         bool io_honoured, const platform::PoolWeights& weights, const std::filesystem::path& folder) {
    static_cast<void>(config);
    std::string failed;
    auto fail = [&](std::string_view file) {
        if (!failed.empty()) failed += ", ";
        failed += file;
    };
    auto text = [&](const char* file) { return files::read(folder / file); };
    if (host.memory) {
        const auto shown = text("memory.high");
        if (!shown || limit(*shown) != memory_high_of(targets.target_bytes)) fail("memory.high");
    }
    if (sends_cpu_weight(host, targets, weights)) {
        const auto shown = text("cpu.weight");
        if (!shown || limit(*shown) != targets.pool_cpu_weight) fail("cpu.weight");
    }
    if (host.cpu) {
        const auto shown = text("cpu.max");
        if (!shown || !cpu_max_holds(*shown, targets.agent_cpus)) fail("cpu.max");
    }
    if (host.io && io_honoured && !weights.pool_throttled) {
        const auto shown = text("io.weight");
        if (!shown || !io_weight_holds(*shown, targets.io_weight)) fail("io.weight");
    }
    return failed;
}

std::expected<void, std::string> apply(const platform::Config& config, const Host& host, const PoolTargets& targets,
                                       const platform::PoolWeights& weights) {
    // Taken once, so the sending and the check below agree on IO.
    const bool honoured = platform::io_honoured();
    const auto properties = target_properties(config, host, targets, honoured, weights);
    if (properties.empty()) return {};
    auto bus = platform::connection();
    if (!bus) return std::unexpected(std::move(bus.error()));
    if (auto set = platform::set_unit_properties(*bus, slice(config), properties); !set)
        return std::unexpected(std::move(set.error()));
    const auto folder = existing_folder(config);
    // With no folder there is nothing to compare, and the manager's acceptance counts as success.
    if (!folder) return {};
    std::string missing;
    const bool held = files::poll_until(read_back_window, [&] {
        missing = targets_held(config, host, targets, honoured, weights, *folder);
        return missing.empty();
    });
    if (!held) return std::unexpected(fmt::format("not read back: {}", missing));
    return {};
}

std::expected<void, std::string> weigh(const platform::Config& config, const Host& host,
                                       const std::optional<std::string>& unit, std::optional<std::uint16_t> cpu_weight,
                                       std::optional<std::uint16_t> io_weight) {
    Props properties;
    // Also decides the read-back: a change of IO weight alone returns once the manager accepts it,
    // unchecked.
    const bool cpu = cpu_weight && host.cpu;
    if (cpu) properties.emplace_back("CPUWeight", Prop::number(*cpu_weight));
    if (io_weight && host.io && platform::io_honoured()) properties.emplace_back("IOWeight", Prop::number(*io_weight));
    if (properties.empty()) return {};
    auto bus = platform::connection();
    if (!bus) return std::unexpected(std::move(bus.error()));
    const auto name = unit.value_or(slice(config));
    if (auto set = platform::set_unit_properties(*bus, name, properties); !set)
        return std::unexpected(std::move(set.error()));
    if (!cpu) return {};
    const auto folder = existing_folder(config);
    if (!folder) return {};
    // A scope's folder lies directly inside the slice's, named after the unit.
    const auto file = unit ? *folder / *unit / "cpu.weight" : *folder / "cpu.weight";
    const bool held = files::poll_until(read_back_window, [&] {
        const auto shown = files::read(file);
        return shown && limit(*shown) == *cpu_weight;
    });
    if (!held) return std::unexpected(std::string{"not read back: cpu.weight"});
    return {};
}

}  // namespace corvane::agents::resources::linux::pool
