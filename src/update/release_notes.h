#pragma once

// The release catalog embedded in the program and the notes shown for the
// running version.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "updater/semver.h"

namespace corvane::release_notes {

struct ReleaseNote {
    std::string version;
    std::optional<std::string> date;  // "YYYY-MM-DD"; none while unreleased
    std::string title;
    std::string body;  // Markdown

    friend bool operator==(const ReleaseNote&, const ReleaseNote&) = default;
};

// {"version","date","title","body"}, a missing date as null.
[[nodiscard]] nlohmann::ordered_json to_json(const ReleaseNote& note);

// A JSON array of notes, each an object with those keys (others ignored) or
// an array of the four values; white space may follow the array.
[[nodiscard]] std::expected<std::vector<ReleaseNote>, std::string> parse_catalog(std::string_view text);

// The notes of `running` and of every older dated release, newest first.
[[nodiscard]] std::vector<ReleaseNote> select(std::vector<ReleaseNote> catalog, const updater::SemVer& running);

// select() over the embedded catalog, read anew on every call. An embedded
// catalog that does not read ends the program.
[[nodiscard]] std::vector<ReleaseNote> for_version(const updater::SemVer& running);

[[nodiscard]] std::string_view embedded_catalog();

}  // namespace corvane::release_notes
