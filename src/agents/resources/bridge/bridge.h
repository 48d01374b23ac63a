#pragma once

// Resource protection's face to the person and the platform: the report
// for the Agents page and each online heartbeat, and the mode switch.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/resources/report.h"
#include "agents/resources/model/settings/settings.h"

namespace corvane::framework {
class App;
}
namespace corvane::machine {
struct Owners;
}

namespace corvane::agents::resources::bridge {

// The watchdog, which sits above the agent side: start-up fills these where
// it registers it; unset, a mode switch leaves the watchdog alone.
struct WatchdogHooks {
    // Turns the watchdog on or off; blocking. Whether it did.
    std::function<bool(bool on)> switched{};
    // Asks whether to restart now; returns at once.
    std::function<void()> offer_restart{};
};

class ResourcesState {
public:
    ResourcesState(std::filesystem::path data_dir, Enforcer& enforcer, settings::Settings settings)
        : data_dir_{std::move(data_dir)}, enforcer_{enforcer}, settings_{settings} {}
    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] Enforcer& enforcer() const { return enforcer_; }
    [[nodiscard]] Mode mode() {
        std::lock_guard lock{mutex_};
        return settings_.mode;
    }
    // Serialises the mode commands; held across the file's read and write.
    template <typename F>
    decltype(auto) with_settings(F&& section) {
        std::lock_guard lock{mutex_};
        return section(settings_);
    }
    void set_watchdog(WatchdogHooks hooks) {
        std::lock_guard lock{hooks_mutex_};
        watchdog_ = std::move(hooks);
    }
    [[nodiscard]] WatchdogHooks watchdog() const {
        std::lock_guard lock{hooks_mutex_};
        return watchdog_;
    }

private:
    std::filesystem::path data_dir_;
    Enforcer& enforcer_;
    std::mutex mutex_;
    settings::Settings settings_;  // guarded by mutex_
    mutable std::mutex hooks_mutex_;
    WatchdogHooks watchdog_;  // guarded by hooks_mutex_
};

struct PageReport {
    Report report{};
    std::optional<Detail> detail{};
};

inline constexpr std::string_view not_ready_text = "resource protection is not ready";
inline constexpr std::string_view unknown_mode_text = "unknown mode: choose personal or dedicated";
inline constexpr std::string_view headless_text = "My Corvane running headless is always a Dedicated Agent Machine.";

// Reads the settings, logs the mode, registers the bridge state.
void init(framework::App& app, const std::filesystem::path& data_dir);
// Probes afresh on the blocking pool; none before init or when the probe
// failed.
[[nodiscard]] boost::asio::awaitable<std::optional<Report>> report(framework::App& app);
// `word` when any control acts, else "none".
[[nodiscard]] std::string mechanism(std::string_view word, const Capabilities& capabilities);
[[nodiscard]] boost::asio::awaitable<std::expected<PageReport, std::string>> page_report(framework::App& app);
[[nodiscard]] nlohmann::ordered_json to_json(const PageReport& page);

struct Switched {
    settings::Settings settings{};
    bool changed = false;
};
// Saves the requested mode, keeping the file's version and switch; marks
// the runner stale when it changed. Blocking.
[[nodiscard]] std::expected<Switched, std::string> switch_mode(const std::filesystem::path& data_dir, Mode mode);

// What the heartbeat asks: the report of an online beat, and the
// platform's switch from each good reply.
void connect(machine::Owners& owners, framework::App& app);

// The mode command: "personal" or "dedicated". Answers the page report.
[[nodiscard]] boost::asio::awaitable<std::expected<PageReport, std::string>> set_mode(framework::App& app,
                                                                                      std::string mode);

}  // namespace corvane::agents::resources::bridge
