#pragma once

// The page commands of the skills packs: a check of the skills in a
// recorded repository, and the install of the platform's pack there.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_skills_check(
    framework::App& app, std::string cwd, std::string engine, std::vector<std::string> names);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_skills_install(
    framework::App& app, std::string cwd, std::string engine);
}  // namespace corvane::agents::commands
