#pragma once

// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build
// metadata) and their order. Build metadata is compared last, identifier by
// identifier like a pre-release, so two versions compare equal only when
// every part matches.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre{};    // dot-separated identifiers; empty: a release
    std::vector<std::string> build{};  // dot-separated identifiers

    friend bool operator==(const SemVer&, const SemVer&) = default;
    [[nodiscard]] std::string to_string() const;
};

// The whole text must be one version; no white space, no leading "v".
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Precedence, then build metadata as the last tie-break (none ranks below any).
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace corvane::updater
