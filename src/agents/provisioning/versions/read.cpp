// The version report's pure parts: reading a registry answer, comparing
// versions and the words of the log line.

#include "agents/provisioning/versions/versions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::agents::versions {

namespace {

using Json = nlohmann::ordered_json;

// An absent text becomes JSON null, so its key still appears in the object.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Json to_json(const VersionPart& part) {
    Json out;
    out["label"] = part.label;
    out["installed"] = optional_text(part.installed);
    out["latest"] = optional_text(part.latest);
    out["update_available"] = part.update_available;
    out["error"] = optional_text(part.error);
    out["built_in"] = part.built_in;
    return out;
}

Json to_json(const EngineVersions& versions) {
    Json out;
    out["engine"] = std::string{engines::wire_name(versions.engine)};
    // Set to an array up front so that an engine without parts gives [] and not null.
    out["versions"] = Json::array();
    for (const auto& part : versions.versions) out["versions"].push_back(to_json(part));
    return out;
}

Fetched version_of(std::string_view body) {
    // With exceptions turned off, a malformed body comes back as a discarded value, which the next
    // line turns into an error sentence.
    const auto value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string{"Invalid release metadata."});
    if (value.is_object()) {
        const auto found = value.find("version");
        // The type check must come before get_ref, which throws on a non-string. A version of 80
        // bytes or more counts as none.
        if (found != value.end() && found->is_string() && found->get_ref<const std::string&>().size() < 80)
            return found->get<std::string>();
    }
    return std::unexpected(std::string{"The release has no version."});
}

// A part with an error keeps update_available false, and the installed text stays in it so that it
// can still be shown.
VersionPart compare(std::string label, std::optional<std::string> installed, const Fetched& fetched) {
    VersionPart part{.label = std::move(label), .installed = std::move(installed)};
    if (!fetched) {
        part.error = fetched.error();
        return part;
    }
    const auto latest_version = parsed(*fetched);
    if (!latest_version) {
        part.error = "The release registry did not return a valid version.";
        return part;
    }
    part.latest = *fetched;
    // With nothing installed, a valid release counts as an available update, and there is no
    // second version to parse.
    if (!part.installed) {
        part.update_available = true;
        return part;
    }
    const auto installed_version = parsed(*part.installed);
    if (!installed_version) {
        part.error = "Installed version could not be compared. Refresh engine information and try again.";
        return part;
    }
    // Only a strictly newer release counts: installed 1.3.0 against latest 1.2.9 gives false, as
    // do equal versions.
    part.update_available = updater::compare(*latest_version, *installed_version) == std::strong_ordering::greater;
    return part;
}

VersionPart pinned(std::string label, std::optional<std::string> installed, std::string pin) {
    // Compares the texts and not version order, so with pin 1.2.0 an installed 1.3.0 also reports
    // an update.
    const bool update = !installed || *installed != pin;
    return VersionPart{.label = std::move(label),
                       .installed = std::move(installed),
                       .latest = std::move(pin),
                       .update_available = update};
}

VersionPart built_in(std::string label, std::optional<std::string> version) {
    return VersionPart{.label = std::move(label), .installed = version, .latest = version, .built_in = true};
}

// Lets a tool's whole version answer be compared: in "tool v1.2.3" the word "tool" does not parse,
// then "v1.2.3" loses its "v" and is returned.
std::optional<updater::SemVer> parsed(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at])) ++at;
        auto end = at;
        while (end < text.size() && !is_space(text[end])) ++end;
        auto word = text.substr(at, end - at);
        at = end;
        // Trailing white space leaves an empty word with the position at the end, so the loop
        // stops.
        if (word.empty()) continue;
        while (word.starts_with('v')) word.remove_prefix(1);
        if (auto version = updater::parse_semver(word)) return version;
    }
    return std::nullopt;
}

std::string check_words(const std::vector<VersionPart>& parts) {
    std::string out;
    for (const auto& part : parts) {
        std::string word;
        // The order of the tests decides the word. An error wins even when nothing is installed,
        // and a built-in part without a version reads "not installed".
        if (part.error)
            word = fmt::format("not checked: {}", *part.error);
        else if (!part.installed)
            word = "not installed";
        else if (part.built_in)
            word = "built in";
        else if (part.update_available)
            word = "update available";
        else
            word = "current";
        if (!out.empty()) out += "; ";
        out += fmt::format("{} {}", part.label, word);
    }
    return out;
}

}  // namespace corvane::agents::versions
