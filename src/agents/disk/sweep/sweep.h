#pragma once

// What every clean-up asks before it deletes a folder (is some process
// holding a path in it?) and the process list that the test-browser sweep
// reads, both from outside programs: `lsof` and `ps`. Apart from the two
// runs, everything here works on captured text.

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

#include "agents/disk/housekeeping/tally.h"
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
// Headless, remotely driven Chromium-family browsers of `uid` whose runner
// is gone (parent 1, over an hour old) and whose profile is a test one.
[[nodiscard]] std::vector<Proc> orphan_chromes(const std::vector<Proc>& processes, std::uint32_t uid,
                                               const std::vector<std::filesystem::path>& roots);

namespace apply {

// How long a listing of open files may take before it counts as unread.
inline constexpr std::chrono::seconds open_files_limit{120};
// The set read with lsof; none when lsof cannot start, runs past `limit`
// or names no path.
[[nodiscard]] std::optional<OpenFiles> open_files(std::optional<std::chrono::nanoseconds> limit = std::nullopt);
// The list read with ps; none when ps fails or no line parses.
[[nodiscard]] std::optional<std::vector<Proc>> processes();
[[nodiscard]] std::filesystem::path canonical(const std::filesystem::path& path);

struct TreeFacts {
    std::uint64_t bytes = 0;
    std::uint64_t newest = 0;
    bool has_git = false;
    bool has_socket = false;
    bool complete = true;
};
[[nodiscard]] TreeFacts read_tree(const std::filesystem::path& path);

enum class Scan { tmp, temp };
[[nodiscard]] std::vector<Entry> read_entries(const std::filesystem::path& folder, Scan scan);

struct Plan {
    std::vector<std::pair<std::string, Entry>> folders;  // (kind label, entry)
    std::vector<Proc> browsers{};
};

// The scanned folders: "/tmp" and the process's temporary folder in the
// program; tests give private ones.
struct Folders {
    std::filesystem::path tmp{};
    std::filesystem::path temp{};
};
[[nodiscard]] Folders default_folders();
// The roots that mark a browser profile as a test one.
[[nodiscard]] std::vector<std::filesystem::path> roots(const Folders& folders);

[[nodiscard]] Plan plan(std::uint64_t now, const Folders& folders, PassListings& listings);

// How long a SIGTERMed browser has before SIGKILL.
inline constexpr std::chrono::seconds grace{10};

struct Result {
    housekeeping::Tally leftovers;
    housekeeping::Tally processes;
};
// Blocking; removes and stops what the plan names, or only logs it on a
// dry run.
[[nodiscard]] Result run(std::uint64_t now, bool dry_run, const Folders& folders, PassListings& listings,
                         std::chrono::nanoseconds grace_period = grace);

}  // namespace apply

}  // namespace corvane::agents::sweep
