#pragma once

// A repository as GitHub names it: read from a folder's "origin" remote,
// checked against GitHub's naming rules, and the recorded folder that holds
// a copy of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/disk/repos/repos.h"

namespace corvane::headless::clone {

struct Repository {
    std::string owner;
    std::string name;
    friend bool operator==(const Repository&, const Repository&) = default;
};

// The "origin" remote's URL from `folder`/.git/config when .git is a folder.
[[nodiscard]] std::optional<std::string> origin_url(const std::filesystem::path& folder);
// "owner/name" in lower case for a GitHub remote over HTTPS or SSH (host
// aliases beginning "github-" too); none for others or over 300 bytes.
[[nodiscard]] std::optional<std::string> normalize_remote(std::string_view url);
// "owner/name" checked against GitHub's naming rules.
[[nodiscard]] std::expected<Repository, std::string> parse_repository(std::string_view text);

// The first recorded folder `holds` accepts: the workspace's folders, then
// (unless `by_present`) every other key's in key order and `recent`. The
// path as stored.
[[nodiscard]] std::optional<std::filesystem::path> recorded_for(
    const agents::repos::Repos& record, std::optional<std::uint64_t> workspace, bool by_present,
    const std::function<bool(const std::filesystem::path&)>& holds);

}  // namespace corvane::headless::clone
