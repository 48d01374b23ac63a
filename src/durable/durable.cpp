/*
 * Replaces files by way of a temporary and recovers damaged ones when they are loaded.
 * write_atomic fills the temporary, flushes it, renames it over the target and syncs the folder;
 * save adds folder creation, failure reports and a check of the process-wide refused list. load
 * lets the caller's test judge the content and falls back on the .bak copy or an empty start.
 * Where it has to leave unread or damaged data in place, it puts the path on the refused list, so
 * that a later save does not overwrite it. write_atomic itself does not consult that list.
 */
#include "durable/durable.h"

#include "durable/write_warn.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "text/words.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace corvane::durable {

namespace {

constexpr std::string_view target = "corvane::durable";

// constinit rules out a run-time initialiser, so the list is ready even for code that runs during
// static initialisation.
constinit RefusedList process_refused;

constexpr auto kind_names = text::words<ErrorKind>({
    {ErrorKind::not_found, "NotFound"},
    {ErrorKind::permission_denied, "PermissionDenied"},
    {ErrorKind::already_exists, "AlreadyExists"},
    {ErrorKind::would_block, "WouldBlock"},
    {ErrorKind::interrupted, "Interrupted"},
    {ErrorKind::invalid_input, "InvalidInput"},
    {ErrorKind::storage_full, "StorageFull"},
    {ErrorKind::read_only_filesystem, "ReadOnlyFilesystem"},
    {ErrorKind::is_a_directory, "IsADirectory"},
    {ErrorKind::not_a_directory, "NotADirectory"},
    {ErrorKind::directory_not_empty, "DirectoryNotEmpty"},
    {ErrorKind::resource_busy, "ResourceBusy"},
    {ErrorKind::timed_out, "TimedOut"},
    {ErrorKind::crosses_devices, "CrossesDevices"},
    {ErrorKind::quota_exceeded, "FilesystemQuotaExceeded"},
    {ErrorKind::other, "Other"},
});

// Numbers not listed, such as EIO, become other; IoError keeps the number beside the kind. ENOENT
// has to stay distinct, because read does not retry it and load takes it for a file that does not
// exist yet.
ErrorKind kind_of(int error_number) {
    switch (error_number) {
    case ENOENT: return ErrorKind::not_found;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case EEXIST: return ErrorKind::already_exists;
    case EAGAIN: return ErrorKind::would_block;
    case EINTR: return ErrorKind::interrupted;
    case EINVAL: return ErrorKind::invalid_input;
    case ENOSPC: return ErrorKind::storage_full;
    case EROFS: return ErrorKind::read_only_filesystem;
    case EISDIR: return ErrorKind::is_a_directory;
    case ENOTDIR: return ErrorKind::not_a_directory;
    case ENOTEMPTY: return ErrorKind::directory_not_empty;
    case EBUSY: return ErrorKind::resource_busy;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case EXDEV: return ErrorKind::crosses_devices;
    case EDQUOT: return ErrorKind::quota_exceeded;
    default: return ErrorKind::other;
    }
}

// Reads errno, so it has to follow the failed call directly. In a return statement it is evaluated
// before OpenFile's destructor runs, so the closing there cannot change the reported error.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// Closes on every path out of write_atomic() and read_once().
class OpenFile {
public:
    // Takes over the descriptor. A negative one from a failed open may be passed in, and the
    // destructor leaves it alone.
    OpenFile(FileOps& ops, int fd) : ops_{ops}, fd_{fd} {}
    ~OpenFile() {
        if (fd_ >= 0) ops_.close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    // Closes now; the result is close()'s.
    int close() { return ops_.close(std::exchange(fd_, -1)); }

private:
    FileOps& ops_;
    // Becomes -1 once close() is called, even if that call fails, so the destructor does not close
    // a number that may already belong to another file.
    int fd_;
};

// Carries what differs between the two write_atomic overloads, so that both share the steps in
// replace.
struct TempFile {
    int flags;
    // Narrowed by the process umask, and without effect on a file that already exists; the two
    // optional modes below set exact bits.
    mode_t mode;
    std::optional<mode_t> set_mode;  // set on the open file before it is written
    std::optional<mode_t> set_mode_after;  // set again after the flush
};

// The steps of write_atomic() up to and including the rename.
std::expected<void, IoError> replace(const std::filesystem::path& path, const std::filesystem::path& temporary,
                                     std::string_view bytes, const TempFile& how, FileOps& ops) {
    // The early returns below close the file but leave the temporary behind. Removing it is up to
    // the caller, which knows whether the file is its own.
    OpenFile file{ops, ops.open(temporary, how.flags, how.mode)};
    if (file.fd() < 0) return last_error();
    // Comes before the first byte, so private content is not written while the file still has a
    // wider mode from earlier.
    if (how.set_mode && ops.fchmod(file.fd(), *how.set_mode) != 0) return last_error();
    while (!bytes.empty()) {
        const ssize_t written = ops.write(file.fd(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // Zero bytes taken from a non-empty request would repeat for ever, so it is turned into an
        // error.
        if (written == 0) return std::unexpected(IoError::from_errno(EIO));
        // A short write continues where it stopped: of 10 bytes with 4 written, 6 remain for the
        // next round. Empty input skips the loop and produces an empty file.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Flush before the rename, or a crash can leave the new name on empty data.
    if (ops.fsync(file.fd()) != 0) return last_error();
    // Undoes what the umask took from the creation mode, while the file still has only its
    // temporary name.
    if (how.set_mode_after && ops.fchmod(file.fd(), *how.set_mode_after) != 0) return last_error();
    // Closed by hand because close can report a late write error, which the destructor would drop;
    // the rename must not follow such an error.
    if (file.close() != 0) return last_error();
    if (ops.rename(temporary, path) != 0) return last_error();
    return {};
}

std::expected<std::string, IoError> read_once(const std::filesystem::path& path, FileOps& ops) {
    OpenFile file{ops, ops.open(path, O_RDONLY | O_CLOEXEC, 0)};
    if (file.fd() < 0) return last_error();
    std::string bytes;
    // Left uninitialised; only the first `got` bytes of each round are appended.
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t got = ops.read(file.fd(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // End of file. An empty file is a success with an empty string.
        if (got == 0) return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

// The components that tell paths apart: empty ones (a trailing separator)
// and "." between names do not.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (part.empty()) continue;
        // A leading "." is kept, so "./a" and "a" differ, while "a/./b/" and "a/b" give the same
        // list. ".." is not resolved.
        if (part == "." && !parts.empty()) continue;
        parts.push_back(part);
    }
    return parts;
}

enum class Refresh { no, yes };

// A failed read and a failed test are treated differently. Bytes that could not be read may still
// be good, so the file is left in place; bytes that were read and failed the test may be
// overwritten from the backup or moved aside.
Loaded load(const std::filesystem::path& path, std::string_view label, const ValidityTest& valid, FileOps& ops,
            Refresh refresh, Private backup_private) {
    auto file = read(path, ops);
    if (!file) {
        // The backup is not consulted here, so a .bak whose main file is gone is not restored.
        if (file.error().kind == ErrorKind::not_found) return {Loaded::Kind::missing, {}};
        refuse_saves(path);
        log::warn(target, "{} could not be read ({}); it is left as it is and not saved this session", label,
                  file.error().text);
        return {Loaded::Kind::left_as_is, {}};
    }
    const auto backup_path = with_suffix(path, ".bak");
    if (valid(*file)) {
        if (refresh == Refresh::yes) {
            // Only content that passed the test reaches the backup, so a damaged file does not
            // replace the last good copy. A failure here costs a warning, not the load.
            if (auto written = write_atomic(backup_path, *file, backup_private, ops); !written)
                log::warn(target, "{} backup could not be refreshed: {}", label, written.error().text);
        }
        return {Loaded::Kind::good, std::move(*file)};
    }
    // The parse error is the owner's business and may quote the content.
    auto backup = read(backup_path, ops);
    // A backup that exists but cannot be read may be good, so nothing is moved. A missing one goes
    // on to the empty start below, as does one that fails the test.
    if (!backup && backup.error().kind != ErrorKind::not_found) {
        refuse_saves(path);
        log::warn(target,
                  "{} was unreadable and its backup could not be read ({}); both are left as they are and not "
                  "saved this session",
                  label, backup.error().text);
        return {Loaded::Kind::left_as_is, {}};
    }
    if (backup && valid(*backup)) {
        // Owner-only whatever the caller's flag: the backup may be all that
        // is left of a private file.
        if (auto written = write_atomic(path, *backup, Private::yes, ops); !written)
            log::warn(target, "{} could not be rewritten from its backup: {}", label, written.error().text);
        // Reached even when the rewrite failed, since the backup's bytes are in hand and are
        // returned either way.
        log::warn(target, "{} was unreadable; restored it from {}.bak", label, label);
        return {Loaded::Kind::restored, std::move(*backup)};
    }
    // Renaming keeps the damaged bytes and frees the name for new saves. If it fails, the damaged
    // file still holds the name, hence the refusal.
    if (ops.rename(path, with_suffix(path, ".unreadable")) != 0) {
        // Captured first, because the calls that follow may change errno.
        const IoError error = IoError::from_errno(errno);
        refuse_saves(path);
        log::warn(target, "{} was unreadable and could not be set aside ({}); started empty and not saved this session",
                  label, error.text);
    } else {
        log::warn(target, "{} was unreadable and had no usable backup; set it aside as {}.unreadable and started empty",
                  label, label);
    }
    return {Loaded::Kind::started_empty, {}};
}

}  // namespace

std::string_view kind_name(ErrorKind kind) { return kind_names.to_word(kind); }

IoError IoError::from_errno(int error_number) {
    return IoError{kind_of(error_number), error_number, std::generic_category().message(error_number)};
}

// Appends to the whole file name instead of replacing the extension: "a.json" with ".tmp" gives
// "a.json.tmp". The folder stays the same, so the rename does not have to cross file systems.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path result = path;
    result.replace_filename(path.filename().native() + std::string{suffix});
    return result;
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          Private is_private, FileOps& ops) {
    rt::note_blocking("durable::write_atomic");
    const auto temporary = with_suffix(path, ".tmp");
    // The creation mode only applies to a new file; a ".tmp" left behind by
    // a crash keeps whatever mode it had, and the rename passes it on.
    const TempFile how{.flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       .mode = is_private == Private::yes ? mode_t{0600} : mode_t{0666},
                       .set_mode = is_private == Private::yes ? std::optional<mode_t>{0600} : std::nullopt,
                       .set_mode_after = std::nullopt};
    if (auto replaced = replace(path, temporary, bytes, how, ops); !replaced) {
        ops.unlink(temporary);  // best effort; the target is untouched either way
        return replaced;
    }
    const auto folder = path.parent_path();
    // A bare name such as "a.json" has no folder part, and the sync is skipped.
    if (folder.empty()) return {};
    // An error from here comes after the rename: the new content is already in place, and only its
    // lasting through a crash is unconfirmed. A failed result therefore does not prove that the
    // old content is still there.
    return sync_dir(folder, ops);
}

// The caller picks the temporary's name. A leftover file of that name is neither truncated nor
// removed, so each further attempt fails with already_exists until it is gone.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          const ExactWrite& how, FileOps& ops) {
    rt::note_blocking("durable::write_atomic");
    // O_EXCL: a name some other writer holds is never written through.
    const TempFile temp{.flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        .mode = how.mode,
                        .set_mode = std::nullopt,
                        .set_mode_after = how.mode};
    if (auto replaced = replace(path, how.temporary, bytes, temp, ops); !replaced) {
        // Only a file this call created is removed.
        if (replaced.error().kind != ErrorKind::already_exists) ops.unlink(how.temporary);
        return replaced;
    }
    const auto folder = path.parent_path();
    if (folder.empty()) return {};
    return sync_dir(folder, ops);
}

std::expected<std::string, IoError> read(const std::filesystem::path& path, FileOps& ops) {
    for (int attempt = 1;; ++attempt) {
        auto bytes = read_once(path, ops);
        // Counting starts at 1, so read_attempts is the total number of tries: 3 would mean two
        // pauses. It has to be at least 1, as the test is for equality. Each try reopens the file
        // and starts with an empty buffer.
        if (bytes || bytes.error().kind == ErrorKind::not_found || attempt == read_attempts) return bytes;
        ops.pause(read_retry_delay);
    }
}

std::expected<void, IoError> save(const std::filesystem::path& path, std::string_view bytes, Private is_private,
                                  FileOps& ops) {
    // Checked first, so a refused path does not even get its folder created. The error number 0
    // below tells that no system call failed.
    if (refused().contains(path)) {
        IoError error{ErrorKind::other, 0, std::string{refusal_text}};
        agents::write_warn::failed(path, kind_name(error.kind));
        return std::unexpected(std::move(error));
    }
    if (const auto folder = path.parent_path(); !folder.empty() && ops.create_directories(folder) != 0) {
        IoError error = IoError::from_errno(errno);
        agents::write_warn::failed(path, kind_name(error.kind));
        return std::unexpected(std::move(error));
    }
    if (auto written = write_atomic(path, bytes, is_private, ops); !written) {
        agents::write_warn::failed(path, kind_name(written.error().kind));
        return written;
    }
    agents::write_warn::succeeded(path);
    return {};
}

// Flushing a file does not cover its name. The rename is recorded in the folder, so the folder
// needs a flush of its own.
std::expected<void, IoError> sync_dir(const std::filesystem::path& path, FileOps& ops) {
    rt::note_blocking("durable::sync_dir");
    OpenFile folder{ops, ops.open_dir(path)};
    if (folder.fd() < 0) return last_error();
    if (ops.fsync_dir(folder.fd()) != 0) return last_error();
    return {};
}

void warn(std::string message) { log::warn(target, "{}", message); }

// Compares spelling only, without looking at the disk. A relative path and its absolute form count
// as different, so a refusal holds only for a save that names the file the same way.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

void RefusedList::add(const std::filesystem::path& path) {
    // Held over both the search and the insertion, so two threads refusing one path add it once.
    std::lock_guard lock{mutex_};
    if (std::ranges::none_of(paths_, [&](const auto& known) { return same_path(known, path); }))
        paths_.push_back(path);
}

bool RefusedList::contains(const std::filesystem::path& path) const {
    std::lock_guard lock{mutex_};
    return std::ranges::any_of(paths_, [&](const auto& known) { return same_path(known, path); });
}

RefusedList& refused() { return process_refused; }

void refuse_saves(const std::filesystem::path& path) { process_refused.add(path); }

Loaded load_or_restore(const std::filesystem::path& path, std::string_view label, const ValidityTest& valid,
                       FileOps& ops) {
    // With Refresh::no the .bak file is only read, and the privacy argument has no effect.
    return load(path, label, valid, ops, Refresh::no, Private::no);
}

std::optional<std::string> load_valued(const std::filesystem::path& path, std::string_view label, Private is_private,
                                       const ValidityTest& valid, FileOps& ops) {
    Loaded loaded = load(path, label, valid, ops, Refresh::yes, is_private);
    // The other three kinds all become nullopt. A caller that then saves its defaults is still
    // stopped by the refused list where the old file was left in place.
    if (loaded.kind == Loaded::Kind::good || loaded.kind == Loaded::Kind::restored) return std::move(loaded.bytes);
    return std::nullopt;
}

}  // namespace corvane::durable
