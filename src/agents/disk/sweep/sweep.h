#pragma once

// What every clean-up asks before it deletes a folder (is some process
// holding a path in it?) and the process list that the test-browser sweep
// reads, both from outside programs: `lsof` and `ps`. Everything here works
// on captured text; the runs and the sweep itself are in apply/apply.h.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/disk/sweep/listings.h"

namespace corvane::agents::sweep {

// The paths of lsof's "-Fn" name lines that are absolute.
[[nodiscard]] std::vector<std::filesystem::path> parse_lsof(std::string_view text);
// Some open path is `folder` or lies beneath it (one ordered lookup).
[[nodiscard]] bool in_use(const std::filesystem::path& folder, const OpenFiles& open);
[[nodiscard]] std::optional<Proc> parse_ps(std::string_view line);
// "[[dd-]hh:]mm:ss" and longer runs of colon parts, as ps prints ages.
[[nodiscard]] std::optional<std::uint64_t> parse_etime(std::string_view text);
// Every non-empty line of `text` ("\r\n" ends one too).
[[nodiscard]] std::vector<std::string_view> lines_of(std::string_view text);

// The rules of the scratch-folder and test-browser sweep.

// One folder found directly inside a scanned folder.
struct Entry {
    std::filesystem::path path{};
    std::string name{};
    std::uint64_t bytes = 0;
    std::uint64_t newest = 0;
    std::uint32_t uid = 0;
    bool is_dir = false;
    bool has_git = false;
    bool has_socket = false;
    bool complete = false;
    bool profile = false;
};

// The only wildcard is "*".
[[nodiscard]] bool name_matches(std::string_view pattern, std::string_view name);
[[nodiscard]] bool safe(const Entry& entry, std::uint32_t uid, std::uint64_t now, const OpenFiles& open);
[[nodiscard]] bool tmp_candidates(const Entry& entry);
[[nodiscard]] bool profile_candidates(const Entry& entry, std::uint32_t uid, std::uint64_t now, const OpenFiles& open,
                                      const std::vector<Proc>& processes);
// The names the sweep looks at: scratch folders in /tmp, Playwright's
// folders in the temporary folder.
[[nodiscard]] bool scratch_name(std::string_view name);
[[nodiscard]] bool playwright_name(std::string_view name);
// Headless, remotely driven Chromium-family browsers of `uid` whose runner
// is gone (parent 1, over an hour old) and whose profile is a test one.
[[nodiscard]] std::vector<Proc> orphan_chromes(const std::vector<Proc>& processes, std::uint32_t uid,
                                               const std::vector<std::filesystem::path>& roots);

}  // namespace corvane::agents::sweep
