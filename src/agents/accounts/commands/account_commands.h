#pragma once

// The engine accounts of this computer, changed from the engine settings
// page and from machine orders: add, make the shared Default account
// isolated, adopt a sign-in folder, rename and forget. Each change is
// saved before anything else hears of it; the answer is the engine's fresh
// readiness row with the facts of the change.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

struct ProfileChange {
    std::string engine;                 // wire name
    std::string op;                     // "add", "isolate", "adopt", "rename", "forget"
    std::optional<std::string> id{};    // the account changed
    std::optional<std::string> label{};  // its name
    // The page's window, for adopt's folder dialog; none for orders.
    std::optional<std::string> window{};
};

// The engine's readiness row with "dropped", "orphaned" and, after add,
// adopt or isolate, the account made; null when adopt's dialog was closed.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> set_profile(
    framework::App& app, ProfileChange change);

}  // namespace corvane::agents::commands
