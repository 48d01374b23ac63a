#pragma once

// One running instance per user: the first launch owns a well-known name on
// the session bus and serves the method org.SingleInstance.DBus.ExecuteCallback
// (arguments, working folder); a later launch finds the name taken, hands
// its launch to the owner and ends.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/launch.h"

namespace corvane::framework {

class App;

inline constexpr std::string_view single_instance_interface = "org.SingleInstance.DBus";
inline constexpr std::string_view single_instance_method = "ExecuteCallback";
// A bound on every bus call of a launch; the owner answers at once.
inline constexpr std::chrono::milliseconds single_instance_call_limit{10'000};

// "/" and the name with every "." turned into "/" and every "-" into "_".
[[nodiscard]] std::string single_instance_path(std::string_view name);

// Whether `name` has an owner on the session bus; nothing when the bus
// cannot be reached.
[[nodiscard]] std::optional<bool> name_has_owner(std::string_view name);

// Calls the owner's ExecuteCallback with `launch`; the bus error's text on
// failure.
[[nodiscard]] std::expected<void, std::string> hand_over(std::string_view name, const Launch& launch);

// Runs on the GUI thread for each later launch.
using SecondLaunchHandler = std::function<void(App&, const Launch&)>;

class SingleInstance {
public:
    enum class Outcome {
        owner,        // this process owns the name and serves later launches
        handed_over,  // another process owns it and has this launch now
        no_bus,       // the session bus cannot be reached; nothing is guarded
    };

    // Claims `name` on the session bus. GUI thread, after App::create and
    // before the loop runs, so that a later launch is served on the GUI
    // thread. The returned object keeps the name and the served object
    // until it is destroyed, taking both again when a restarted session bus
    // comes back; it is empty unless the outcome is owner.
    [[nodiscard]] static std::pair<Outcome, std::unique_ptr<SingleInstance>> claim(
        App& app, std::string name, const Launch& self, SecondLaunchHandler on_second_launch);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::framework
