#pragma once

// The startup screen's two page commands. Each waits up to 10 s on the
// commit fence, so it runs as a task and the fenced step on the blocking
// pool; the answer is the choice's snapshot or a sentence for the page.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::supervisor {

inline constexpr std::string_view main_window_text = "Use the main My Corvane window to choose startup agents.";
inline constexpr std::string_view sign_in_first_text = "Sign in before starting agents.";

[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_startup_state(
    framework::App& app, std::string window);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_startup_choose(
    framework::App& app, std::string window, std::uint64_t generation, std::vector<std::uint64_t> selected);

}  // namespace corvane::agents::supervisor
