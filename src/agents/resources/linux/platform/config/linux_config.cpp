/*
 * Fixes the platform's configuration and kernel locations for the process. configure() builds a
 * Config from the computer's memory and the local settings, keeps the first one and publishes a
 * pointer that config() reads without the lock. set_paths() takes no lock, so it belongs before
 * anything that reads the paths, including io_honoured(), which caches its answer.
 */
#include "agents/resources/linux/platform/config/linux_config.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/resources/limits.h"
#include "agents/resources/linux/files/linux_files.h"
#include "agents/resources/linux/linux.h"
#include "agents/resources/model/settings/settings.h"

namespace corvane::agents::resources::linux::platform {

namespace {

Paths& stored_paths() {
    static Paths places;
    return places;
}

struct ConfigCell {
    std::mutex mutex;
    std::optional<Config> value;  // guarded by mutex; set once
    std::atomic<const Config*> published{nullptr};
};

ConfigCell& config_cell() {
    static ConfigCell cell;
    return cell;
}

}  // namespace

void set_paths(Paths places) { stored_paths() = std::move(places); }

const Paths& paths() { return stored_paths(); }

Config config_for(std::uint64_t total_memory, std::string_view identifier, Mode mode, std::filesystem::path data_dir) {
    constexpr std::uint64_t gib = 1073741824;
    // The reserve is 35% but at least 4 GiB; dividing first keeps the product from overflowing.
    // For 16 GiB it is 6012954185 bytes, leaving 11166914999, which rounds down to 11166875648, a
    // multiple of 64 KiB. Below 5 GiB the goal is under 1 GiB and memory_target stays absent.
    const std::uint64_t reserve = std::max<std::uint64_t>(4 * gib, (total_memory / 100) * 35);
    const std::uint64_t goal = total_memory > reserve ? total_memory - reserve : 0;
    Config out{.slug = id_slug(identifier),
               .pool_process_limit = GovernorLimits::for_mode(mode, total_memory, 1).pool_process_limit,
               .data_dir = std::move(data_dir)};
    if (goal >= gib) out.memory_target = goal / 65536 * 65536;
    return out;
}

void configure(std::string_view identifier, const std::filesystem::path& data_dir) {
    const auto local = settings::load_local(data_dir);
    auto& cell = config_cell();
    std::lock_guard lock{cell.mutex};
    if (cell.value) return;
    cell.value.emplace(config_for(computer_ram(), identifier, local.mode, data_dir));
    // Stored last, so a reader that sees the pointer sees a complete Config. The value is never
    // replaced, so the pointer stays valid.
    cell.published.store(&*cell.value);
}

const Config* config() { return config_cell().published.load(); }

bool io_honoured() {
    static const bool honoured = [] {
        const auto& places = paths();
        std::vector<std::string> schedulers;
        std::error_code error;
        for (std::filesystem::directory_iterator it{places.block, error}, end; !error && it != end; it.increment(error))
            if (auto text = files::read(it->path() / "queue/scheduler")) schedulers.push_back(std::move(*text));
        return io_weight_honoured(schedulers, files::read(places.cgroup_root / "io.cost.qos").value_or(""));
    }();
    return honoured;
}

}  // namespace corvane::agents::resources::linux::platform
