#pragma once

// The platform's skills pack for an engine: fetched, written into a
// repository recorded for agents (never through a symbolic link or outside
// it), and reported skill by skill with the version its SKILL.md states.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::skills {

inline constexpr std::size_t pack_limit = 4'194'304;

struct PackEntry {
    std::string name;
    std::optional<std::string> path{};  // relative to the repository root
    std::optional<std::uint64_t> version{};
    std::string content;
    friend bool operator==(const PackEntry&, const PackEntry&) = default;
};
struct InstalledSkill {
    std::string name;
    std::optional<std::uint64_t> version{};
    friend bool operator==(const InstalledSkill&, const InstalledSkill&) = default;
};
struct SkillsReport {
    std::string root;  // the engine's skills folder, relative to the repository
    std::vector<InstalledSkill> installed{};
    std::vector<std::string> missing{};
    friend bool operator==(const SkillsReport&, const SkillsReport&) = default;
};
[[nodiscard]] nlohmann::ordered_json to_json(const SkillsReport& report);

// The "skills" member of a reply as entries, or the reader's error text.
[[nodiscard]] std::expected<std::vector<PackEntry>, std::string> read_pack(const nlohmann::ordered_json& skills);
// One GET; after HTTP 401 one refresh of the sign-in and one retry.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<PackEntry>, std::string>> fetch_pack(
    framework::App& app, engines::EngineId engine);
// Blocking. Each folder is opened from its parent without following links
// and each file replaced by renaming a new sibling over it, so a link that
// appears after the checks is refused, never written through. An install
// that fails part-way keeps the files written before.
[[nodiscard]] std::expected<std::size_t, std::string> install_pack(const std::filesystem::path& root,
                                                                   std::string_view skills_dir,
                                                                   const std::vector<PackEntry>& entries);
[[nodiscard]] std::expected<std::filesystem::path, std::string> safe_target(const std::filesystem::path& root,
                                                                            std::string_view skills_dir,
                                                                            std::string_view relative);
[[nodiscard]] bool valid_name(std::string_view name);
[[nodiscard]] std::expected<SkillsReport, std::string> check(const std::filesystem::path& root,
                                                             std::string_view skills_dir,
                                                             const std::vector<std::string>& names);
[[nodiscard]] std::optional<std::uint64_t> parse_version(std::string_view text);

}  // namespace corvane::agents::skills
