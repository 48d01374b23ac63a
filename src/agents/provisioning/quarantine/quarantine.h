#pragma once

// Vetting of the native programs in an engine tool's tree, the verdict cache
// that spares unchanged files a second vetting, and process trees read from
// (pid, ppid) pairs.
//
// Only Mach-O images count as programs, and only macOS has the checkers: on
// this platform a tree of ELF files yields no programs, and a Mach-O file
// that does turn up is `Unchecked` ("vetting needs macOS"). Nothing passes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/probe_output.h"

namespace corvane::agents::quarantine {

struct Passed {
    friend bool operator==(const Passed&, const Passed&) = default;
};
// The checkers could not decide; worth trying again, so never cached.
struct Unchecked {
    std::string reason;
    friend bool operator==(const Unchecked&, const Unchecked&) = default;
};
struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
};
using Verdict = std::variant<Passed, Unchecked, Refused>;

// A file's identity for the cache, from its own status (links not followed):
// a rewritten, replaced or touched file, or another team, is a new key.
struct FileKey {
    std::string team;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_secs = 0;
    std::int64_t modified_nanos = 0;

    [[nodiscard]] static std::optional<FileKey> of(const std::filesystem::path& path, std::string_view team);
    friend bool operator==(const FileKey&, const FileKey&) = default;
};

struct FileKeyHash {
    [[nodiscard]] std::size_t operator()(const FileKey& key) const noexcept;
};

// The run's verdicts by file identity; never saved, never pruned. Holds
// only `Passed` and `Refused`.
class VerdictCache {
public:
    [[nodiscard]] std::optional<Verdict> get(const FileKey& key) const;
    // An `Unchecked` verdict is dropped.
    void put(const FileKey& key, Verdict verdict);

private:
    mutable std::mutex mutex_;
    std::unordered_map<FileKey, Verdict, FileKeyHash> map_;  // guarded by mutex_
};

using Env = std::vector<std::pair<std::string, std::string>>;
using Verdicts = std::vector<std::pair<std::filesystem::path, Verdict>>;

// A regular file (not a link) whose first four bytes are a Mach-O or
// universal-binary magic; reads nothing more.
[[nodiscard]] bool is_program(const std::filesystem::path& path);
// Every program under `root`, linked folders not entered, sorted by path.
[[nodiscard]] std::vector<std::filesystem::path> programs(const std::filesystem::path& root);
// Exactly 10 of A-Z and 0-9.
[[nodiscard]] bool well_formed_team(std::string_view team);

// One program; the checkers run in `env` where the platform has them.
[[nodiscard]] boost::asio::awaitable<Verdict> vet(std::filesystem::path program, std::string team, Env env);
// Never fails as a whole: problems become verdicts. The key is taken before
// vetting, so a verdict is stored under the identity vetting started with.
[[nodiscard]] boost::asio::awaitable<Verdicts> vet_tree(std::filesystem::path root, std::string team, Env env,
                                                        VerdictCache& cache);
// The sentence that stops an install, or none when every program passed; an
// empty list is a refusal ("no program was found to check").
[[nodiscard]] std::optional<std::string> first_refusal(const std::filesystem::path& root, const Verdicts& verdicts);

// The checkers' verdict: the assessment's output first, the signature's second.
[[nodiscard]] Verdict classify(std::string_view team, const engines::ProbeOutput& assessment,
                               const engines::ProbeOutput& signature);
// The last two non-empty trimmed lines of the output, joined with " | ".
[[nodiscard]] std::string tail(const engines::ProbeOutput& output);

// Every process below `root` through the parent links, the root itself
// excluded, without repeats, ascending.
[[nodiscard]] std::vector<pid_t> descendants_of(pid_t root, const std::vector<std::pair<pid_t, pid_t>>& pairs);

}  // namespace corvane::agents::quarantine
