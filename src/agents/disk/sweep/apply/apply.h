#pragma once

// The sweep's runs of lsof and ps, its reads of the scanned folders, and the
// sweep itself: the scratch folders it removes and the test browsers it
// stops.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/disk/housekeeping/tally.h"
#include "agents/disk/sweep/listings.h"
#include "agents/disk/sweep/sweep.h"

namespace corvane::programs {
class Reported;
}

namespace corvane::agents::sweep {

// Where a pass looks lsof up, and what counts the report of its absence.
struct Lookup {
    // The PATH lsof is looked up on; the process's when none.
    std::optional<std::string> path{};
    // Without one, every pass reports a missing lsof.
    programs::Reported* reported = nullptr;
};

// One pass's listings: each is read on first need and then kept for the
// rest of the pass. Not thread-safe; a pass runs on one thread. Without
// lsof the open files are unread; that is logged once in the life of the
// process when the lookup's `reported` counts it.
class PassListings {
public:
    explicit PassListings(Readers readers = {}, Lookup lookup = {});

    [[nodiscard]] const std::optional<OpenFiles>& open_files();
    // Whether the open files are unread because lsof is not installed (its
    // log line said so already).
    [[nodiscard]] bool open_files_missing() const { return open_files_missing_; }
    [[nodiscard]] const std::optional<std::vector<Proc>>& processes();
    // A fresh process list, for the look after a grace.
    [[nodiscard]] std::optional<std::vector<Proc>> processes_again();

private:
    Readers readers_;
    Lookup lookup_;
    bool open_files_missing_ = false;
    std::optional<std::optional<OpenFiles>> open_;
    std::optional<std::optional<std::vector<Proc>>> processes_;
};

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
