// The skills pack's pure parts: its reply entries, names, version lines
// and the report's JSON.

#include "agents/provisioning/skills/skills.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace corvane::agents::skills {

using Json = nlohmann::ordered_json;

// A skill that states no version stays under `installed` with a JSON null, which keeps it apart
// from one under `missing`. Both lists are written even when empty.
Json to_json(const SkillsReport& report) {
    Json out;
    out["root"] = report.root;
    out["installed"] = Json::array();
    for (const auto& skill : report.installed) {
        Json one;
        one["name"] = skill.name;
        one["version"] = skill.version ? Json(*skill.version) : Json(nullptr);
        out["installed"].push_back(std::move(one));
    }
    out["missing"] = report.missing;
    return out;
}

// All or nothing: the first malformed entry ends the reading and its error is the whole result, so
// no partial pack reaches the install. An entry may come out without a path; install_pack is where
// that is refused.
std::expected<std::vector<PackEntry>, std::string> read_pack(const Json& skills) {
    if (!skills.is_array()) return std::unexpected(json::invalid_type(skills, "a sequence").message);
    std::vector<PackEntry> out;
    for (const auto& item : skills) {
        auto reader = json::ObjectReader::of(item, "struct PackEntry");
        if (!reader) return std::unexpected(reader.error().message);
        auto name = reader->required<std::string>("name");
        if (!name) return std::unexpected(name.error().message);
        auto path = reader->optional<std::string>("path");
        if (!path) return std::unexpected(path.error().message);
        auto version = reader->optional<std::uint64_t>("version");
        if (!version) return std::unexpected(version.error().message);
        auto content = reader->required<std::string>("content");
        if (!content) return std::unexpected(content.error().message);
        out.push_back({std::move(*name), std::move(*path), *version, std::move(*content)});
    }
    return out;
}

// Names become folder names, so the allowed set leaves out slashes and dots. `a-1` passes; `-a`,
// `A1` and a name of 65 characters do not.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name.front())) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

// The first line that begins with the prefix decides, even when its value is bad. A value of ` +12
// ` gives 12; `1.2` gives nothing, and later lines are not tried. An indented prefix does not
// count.
std::optional<std::uint64_t> parse_version(std::string_view text) {
    constexpr std::string_view prefix = "corvane-skill-version:";
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Moved on before any `continue`, so each pass uses up one line and the loop ends. A last
        // line without a newline leaves the text empty.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with(prefix)) continue;
        auto rest = line.substr(prefix.size());
        const auto first = rest.find_first_not_of(" \t\r\f\v");
        if (first == std::string_view::npos) return std::nullopt;
        rest = rest.substr(first, rest.find_last_not_of(" \t\r\f\v") - first + 1);
        if (rest.starts_with('+')) rest.remove_prefix(1);
        // One plus sign was dropped above, so `++1` fails here. Digits alone can still exceed 64
        // bits; from_chars reports that below and the version counts as unstated.
        if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc{} || ptr != rest.data() + rest.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace corvane::agents::skills
