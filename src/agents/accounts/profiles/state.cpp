/*
 * Writes the registry to its file through a save callback, holding the registry lock across both
 * the check and the write.
 */
#include "agents/accounts/profiles/state.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "rt/clock.h"

namespace corvane::agents::profiles {

namespace {

constexpr std::string_view saves_log = "corvane::agents";

rt::SystemClock fallback_clock{};

void save_profiles(rt::Locked<Profiles>& profiles, const std::filesystem::path& path) {
    auto saved = profiles.with([&](Profiles& registry) -> std::expected<void, std::string> {
        // A failed write leaves `changed` set, so a later run tries again.
        if (!registry.changed) return {};
        return registry.save_live(path);
    });
    if (!saved) log::warn(saves_log, "agents: profiles save failed: {}", saved.error());
}

}  // namespace

// Members initialise in declaration order, so `path` is built before `data_dir` is moved from. The
// callback also captures `this`, so the object must stay at one address.
ProfilesState::ProfilesState(Profiles loaded, std::filesystem::path data_dir, std::filesystem::path home,
                             rt::Clock* clock)
    : profiles{std::move(loaded)},
      profiles_saves{[this, path = data_dir / "agents" / "profiles.json"] { save_profiles(profiles, path); }},
      data_dir_{std::move(data_dir)},
      home_{std::move(home)},
      clock_{clock != nullptr ? clock : &fallback_clock} {}

}  // namespace corvane::agents::profiles
