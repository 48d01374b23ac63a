#pragma once

// Crash-safe state files. A write goes to "<name>.tmp" beside the target, is
// flushed, renamed over the target and the folder is flushed, so a crash or a
// full disk never leaves half a file. The launch-time loaders keep a ".bak"
// copy of the last good file, restore from it, set an unparsable file aside
// as ".unreadable", and refuse saves for the rest of the run over a file
// they could not trust, so its bytes stay on disk for a person to recover.
//
// Every call blocks its thread on file I/O (read() may also sleep up to
// 300 ms); run them on the blocking pool, never on the GUI thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durable/file_ops.h"

namespace corvane::durable {

enum class ErrorKind {
    not_found,
    permission_denied,
    already_exists,
    would_block,
    interrupted,
    invalid_input,
    storage_full,
    read_only_filesystem,
    is_a_directory,
    not_a_directory,
    directory_not_empty,
    resource_busy,
    timed_out,
    crosses_devices,
    quota_exceeded,
    other,
};

// The kind as reports name it: "NotFound", "PermissionDenied", "Other", ...
[[nodiscard]] std::string_view kind_name(ErrorKind kind);

struct IoError {
    ErrorKind kind = ErrorKind::other;
    int error_number = 0;  // errno; 0 for the refusal this module makes itself
    std::string text;      // the system's text for it

    [[nodiscard]] static IoError from_errno(int error_number);
};

[[nodiscard]] inline const std::string& to_message(const IoError& error) { return error.text; }

enum class Private : bool { no, yes };  // yes: a new file gets mode 0600, else 0666 (both less the umask)

inline constexpr std::string_view refusal_text =
    "the stored copy could not be read at launch, so it is not overwritten";
inline constexpr int read_attempts = 4;
inline constexpr std::chrono::milliseconds read_retry_delay{100};

// "dir/name" + ".bak" is "dir/name.bak"; a path without a name gives the
// suffix alone as the name. No file-system access.
[[nodiscard]] std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Replaces the whole file. On a failure before the rename the target keeps
// its previous content and the ".tmp" file is removed; a failure to flush
// the folder afterwards is returned although the new content is in place.
// Writes wherever it is told: the refused list is save()'s business.
[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                        Private is_private, FileOps& ops = system_ops());

// write_atomic() for a file that needs permission bits of its own (a script)
// or a temporary name of its own (writers of one file at once each use
// theirs). The temporary file must not exist yet; it is created with `mode`
// and set to it again, so the umask does not matter.
struct ExactWrite {
    mode_t mode = 0600;
    std::filesystem::path temporary;  // beside the target
};
[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                        const ExactWrite& how, FileOps& ops = system_ops());

// The whole file. Errors other than "not found" are retried after 100 ms,
// four reads in all; the last error is returned.
[[nodiscard]] std::expected<std::string, IoError> read(const std::filesystem::path& path,
                                                       FileOps& ops = system_ops());

// write_atomic() guarded by the refused list, creating missing folders, and
// reporting every outcome to the per-file write-warning limiter.
[[nodiscard]] std::expected<void, IoError> save(const std::filesystem::path& path, std::string_view bytes,
                                                Private is_private, FileOps& ops = system_ops());

[[nodiscard]] std::expected<void, IoError> sync_dir(const std::filesystem::path& path, FileOps& ops = system_ops());

// Logs at warning level with this module as the source.
void warn(std::string message);

// Two paths are the same when their components are: "a//b", "a/./b" and
// "a/b/" name "a/b". Nothing is made absolute or resolved ("a/../b" is not "b").
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Paths whose stored copy could not be trusted at launch. Grows only, never
// holds a path twice. Thread-safe; the lock is never held across file I/O.
class RefusedList {
public:
    constexpr RefusedList() = default;
    RefusedList(const RefusedList&) = delete;
    RefusedList& operator=(const RefusedList&) = delete;

    void add(const std::filesystem::path& path);
    [[nodiscard]] bool contains(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;  // guarded by mutex_
};

// The process's list: a refusal holds for the whole run, whoever saves.
[[nodiscard]] RefusedList& refused();
void refuse_saves(const std::filesystem::path& path);

// The stored type's test: do these bytes parse, as a whole, with its reader?
using ValidityTest = std::function<bool(std::string_view bytes)>;

struct Loaded {
    enum class Kind {
        missing,        // no file
        good,           // bytes: the file's
        restored,       // bytes: the backup's, written back over the file
        started_empty,  // unparsable, no usable backup: set aside (or refused)
        left_as_is,     // file or backup unreadable: both untouched, file refused
    };
    Kind kind = Kind::missing;
    std::string bytes;

    friend bool operator==(const Loaded&, const Loaded&) = default;
};

// Launch-time loaders. `label` names the file in log lines ("agents/repos.json").
// load_or_restore leaves the backup alone after a good read; load_valued
// refreshes it with `is_private` and answers bytes only for good or restored.
[[nodiscard]] Loaded load_or_restore(const std::filesystem::path& path, std::string_view label,
                                     const ValidityTest& valid, FileOps& ops = system_ops());
[[nodiscard]] std::optional<std::string> load_valued(const std::filesystem::path& path, std::string_view label,
                                                     Private is_private, const ValidityTest& valid,
                                                     FileOps& ops = system_ops());

}  // namespace corvane::durable
