/*
 * Replaces one file in a folder by writing a sibling and renaming it over the target, so a reader
 * sees the old or the new content and not a half-written one. `Target::prepare` finds and checks
 * the folder, keeps it open and records the file as it was; `commit` relies on that record to
 * notice changes, to make the backup and to restore. File steps go through the open folder
 * descriptor, while `directory_current` checks that the path still leads to that same folder.
 * Before the rename a failure leaves the target alone; after it, `commit` either undoes the write
 * or reports that the content may be in place.
 */
#include "mcp_connections/platform.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "rt/blocking_call.h"
#include "rt/random_id.h"
#include "text/utf8.h"

namespace corvane::mcp_connections {

SaveFailure SaveFailure::unsafe_saved() { return {std::string{repair_message}, true}; }

namespace platform {

namespace {

std::string unsafe() { return std::string{unsafe_message}; }
std::string changed() { return std::string{changed_message}; }
std::string not_saved() { return std::string{not_saved_message}; }
std::string repair() { return std::string{repair_message}; }

// Identities are compared whole for files, so a replaced inode, a new size, a later write or a
// changed mode each count as a different version.
Identity identity_of(const struct stat& info) {
    return Identity{.dev = static_cast<std::uint64_t>(info.st_dev),
                    .ino = static_cast<std::uint64_t>(info.st_ino),
                    .size = static_cast<std::uint64_t>(info.st_size),
                    .mtime_sec = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                    .mtime_nsec = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                    .mode = static_cast<std::uint32_t>(info.st_mode),
                    .uid = static_cast<std::uint32_t>(info.st_uid)};
}

// Folders are compared without size and times, which change with their content.
bool same_folder(const Identity& a, const Identity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.uid == b.uid;
}

// A NUL would cut the path short at the system call, so another path than the one checked would be
// opened.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Goes by whole components: "a/../b" is refused, "a..b" is not.
bool has_dot_dot(const std::filesystem::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

// 022 covers the write bits of group and others: 0755 passes, 0775 and 0757 do not.
bool owned_and_closed(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

// U+0000 to U+001F, U+007F to U+009F; `text` is UTF-8.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f. U+0085 is c2 85 and is
        // caught; U+00A0 is c2 a0 and passes.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// Inside single quotes the shell expands nothing, but a quote cannot be escaped there. It is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// `write` may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
// call is repeated.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::filesystem::path, std::string> canonical_home(const std::filesystem::path& path) {
    if (has_nul(path.native())) return std::unexpected(unsafe());
    // Given a null buffer, `realpath` allocates the result with malloc, hence the `free` deleter.
    // The path must exist, since links are resolved on the way.
    std::unique_ptr<char, decltype(&::free)> resolved{::realpath(path.c_str(), nullptr), &::free};
    if (!resolved) return std::unexpected(unsafe());
    return std::filesystem::path{resolved.get()};
}

std::expected<Fd, std::string> open_directory(const std::filesystem::path& path) {
    if (has_nul(path.native())) return std::unexpected(unsafe());
    // `O_NOFOLLOW` refuses a link in the last component only; `prepare` passes a path whose
    // existing part is already resolved.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(unsafe());
    return Fd{fd};
}

std::string insecure_dir_detail(std::uint32_t mode, std::uint32_t uid, const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The chmod advice is given only where it would be enough. An owned folder of mode 0775 gets
    // it; 0777 does not, because g-w would leave it writable by others. Names with control
    // characters or broken UTF-8 are not put into a command to copy.
    if (!S_ISDIR(mode) || uid != ::geteuid() || (mode & 002) != 0 || !text::valid_utf8(text) ||
        (mode & 020) == 0 || has_control(text))
        return unsafe();
    const auto quoted = shell_quoted(text);
    return fmt::format("The folder {} is writable by its group, so setup will not save there. Run chmod g-w {} in a "
                       "terminal, then reopen this page.",
                       quoted, quoted);
}

std::expected<Target, std::string> Target::prepare(const std::filesystem::path& path, CreateFolders create) {
    // ".." is refused before normalising, because `lexically_normal` would fold it away without
    // regard to symbolic links.
    if (!path.is_absolute() || has_dot_dot(path) || has_nul(path.native())) return std::unexpected(unsafe());
    const auto normal = path.lexically_normal();
    const auto parent = normal.parent_path();
    if (parent.empty() || parent == normal) return std::unexpected(unsafe());
    // Checked before any folder is made for it.
    const std::string name = normal.filename().native();
    if (name.empty() || has_nul(name)) return std::unexpected(unsafe());

    // Up from the parent to the nearest folder that exists.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path existing;
    // For /home/u/.tool/conf/x.json where /home/u is the nearest existing folder, `missing` ends
    // as "conf", ".tool": deepest first.
    for (auto candidate = parent;;) {
        struct stat info {};
        // `lstat` does not follow a link in the last component, so a nearest folder that is itself
        // a link is refused below. Links higher up are resolved by `canonical_home`.
        if (::lstat(candidate.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return std::unexpected(unsafe());
            auto canonical = canonical_home(candidate);
            if (!canonical) return std::unexpected(canonical.error());
            struct stat resolved {};
            if (::stat(canonical->c_str(), &resolved) != 0 || !S_ISDIR(resolved.st_mode))
                return std::unexpected(unsafe());
            // Judged before the first `mkdir`, so nothing is created inside a folder that others
            // may write to.
            if (!owned_and_closed(resolved))
                return std::unexpected(insecure_dir_detail(static_cast<std::uint32_t>(resolved.st_mode),
                                                           static_cast<std::uint32_t>(resolved.st_uid), *canonical));
            existing = std::move(*canonical);
            break;
        }
        // Just a missing entry lets the walk go up; a denied permission, for example, stops it.
        if (errno != ENOENT) return std::unexpected(unsafe());
        auto name = candidate.filename();
        auto up = candidate.parent_path();
        if (name.empty() || up.empty() || up == candidate) return std::unexpected(unsafe());
        missing.push_back(std::move(name));
        candidate = std::move(up);
    }

    Target target;
    target.dir_ = existing;
    // Reversed, so that the outermost missing folder is made first.
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        target.dir_ /= *name;
        // One level at a time: a folder that appeared meanwhile is not ours to trust.
        if (create == CreateFolders::yes && ::mkdir(target.dir_.c_str(), 0700) != 0) return std::unexpected(unsafe());
    }
    // When folders are missing and not to be made, `dir_fd_` stays closed: `read` then answers no
    // file, and `commit` fails without writing.
    if (missing.empty() || create == CreateFolders::yes) {
        auto fd = open_directory(target.dir_);
        if (!fd) return std::unexpected(fd.error());
        struct stat info {};
        // The folder is checked again through its descriptor, since the path may have come to mean
        // something else after the first check. This identity is what `directory_current` compares
        // with later.
        if (::fstat(fd->get(), &info) != 0) return std::unexpected(unsafe());
        if (!owned_and_closed(info))
            return std::unexpected(insecure_dir_detail(static_cast<std::uint32_t>(info.st_mode),
                                                       static_cast<std::uint32_t>(info.st_uid), target.dir_));
        target.dir_identity_ = identity_of(info);
        target.dir_fd_ = std::move(*fd);
    }
    target.name_ = name;
    // This snapshot is the content a later `commit` backs up and expects to find unchanged.
    auto current = target.read();
    if (!current) return std::unexpected(current.error());
    target.current_ = std::move(*current);
    return target;
}

std::expected<std::optional<SavedFile>, std::string> Target::read() const {
    if (!dir_fd_.is_open()) return std::optional<SavedFile>{};
    // `O_NONBLOCK` keeps the open from hanging on a FIFO that has no writer; the regular-file
    // check below then refuses it. A symbolic link fails here because of `O_NOFOLLOW`.
    const int raw = ::openat(dir_fd_.get(), name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return std::optional<SavedFile>{};
        return std::unexpected(unsafe());
    }
    const Fd fd{raw};
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return std::unexpected(unsafe());
    if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid() || before.st_size < 0 ||
        static_cast<std::uint64_t>(before.st_size) > max_file_bytes)
        return std::unexpected(unsafe());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(unsafe());
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // One byte past the limit tells growth apart.
        if (bytes.size() > max_file_bytes) return std::unexpected(unsafe());
    }
    // A second look after reading catches a writer at work: if size or modification time moved, or
    // the bytes do not add up to the size, the content may be a mixture and is reported as
    // changed.
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) return std::unexpected(unsafe());
    const auto first = identity_of(before);
    const auto second = identity_of(after);
    if (first != second || bytes.size() != second.size) return std::unexpected(changed());
    return std::optional<SavedFile>{SavedFile{std::move(bytes), second}};
}

std::expected<void, std::string> Target::directory_current() const {
    struct stat info {};
    // The open descriptor would keep working on a folder that was moved away, so the path itself
    // is looked up again.
    if (::lstat(dir_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !same_folder(identity_of(info), dir_identity_))
        return std::unexpected(changed());
    return {};
}

std::expected<void, std::string> Target::unchanged() const {
    if (auto folder = directory_current(); !folder) return folder;
    auto now = read();
    if (!now) return std::unexpected(now.error());
    // Still absent counts as unchanged; a file that appeared or vanished since `prepare` falls
    // through to the error.
    if (!*now && !current_) return {};
    // Bytes are compared as well as identity, since a rewrite of equal length can leave the
    // recorded metadata the same when timestamps are coarse.
    if (*now && current_ && (*now)->identity == current_->identity && (*now)->bytes == current_->bytes) return {};
    return std::unexpected(changed());
}

std::expected<PrivateFile, std::string> Target::private_file(std::string_view kind, std::string_view bytes) const {
    // For config.json and kind "tmp" the name is ".config.json.corvane-tmp-" plus random hex. It
    // lies in the same folder because a rename cannot cross file systems.
    auto name = fmt::format(".{}.corvane-{}-{}", text::lossy_utf8(name_), kind, rt::random_hex());
    if (has_nul(name) || !dir_fd_.is_open()) return std::unexpected(not_saved());
    // `O_EXCL` makes an existing name a failure instead of writing into it, and 0600 keeps the
    // content, which may hold a credential, from other users.
    const int raw = ::openat(dir_fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return std::unexpected(not_saved());
    PrivateFile file{.name = std::move(name), .identity = {}, .fd = Fd{raw}};
    struct stat info {};
    rt::note_blocking("fsync");
    // The data is flushed before any rename can expose it. The identity is taken after the write
    // so that it has the final size and time, which the later read-back is compared with.
    if (!write_all(file.fd.get(), bytes) || ::fsync(file.fd.get()) != 0 || ::fstat(file.fd.get(), &info) != 0) {
        remove(file);
        return std::unexpected(not_saved());
    }
    file.identity = identity_of(info);
    return file;
}

std::expected<void, std::string> Target::rename(const PrivateFile& file) const {
    if (!dir_fd_.is_open() || ::renameat(dir_fd_.get(), file.name.c_str(), dir_fd_.get(), name_.c_str()) != 0)
        return std::unexpected(not_saved());
    return {};
}

void Target::remove(const PrivateFile& file) const {
    if (dir_fd_.is_open()) static_cast<void>(::unlinkat(dir_fd_.get(), file.name.c_str(), 0));
}

// Flushing the file does not cover its directory entry; the folder needs its own `fsync` for a
// rename or removal to survive a crash.
bool Target::flush_folder() const {
    rt::note_blocking("fsync");
    return dir_fd_.is_open() && ::fsync(dir_fd_.get()) == 0;
}

std::expected<std::optional<std::filesystem::path>, SaveFailure> Target::commit(std::string_view bytes,
                                                                               const Accept& accept) const {
    // The first of two comparisons: an edit made since `prepare` stops the work before a backup is
    // created.
    if (auto same = unchanged(); !same) return std::unexpected(SaveFailure::safe(std::move(same.error())));
    std::optional<PrivateFile> backup;
    if (current_) {
        auto made = private_file("backup", current_->bytes);
        if (!made) return std::unexpected(SaveFailure::safe(not_saved()));
        backup = std::move(*made);
    }
    // The backup stays from here on, whatever happens next.
    auto tmp = private_file("tmp", bytes);
    if (!tmp) return std::unexpected(SaveFailure::safe(not_saved()));
    // Writing and flushing the siblings takes time, so the target is compared again just before
    // the rename. On a difference the temporary file goes and the other program's change stays.
    if (auto same = unchanged(); !same) {
        remove(*tmp);
        return std::unexpected(SaveFailure::safe(std::move(same.error())));
    }
    if (auto moved = rename(*tmp); !moved) {
        remove(*tmp);
        return std::unexpected(SaveFailure::safe(not_saved()));
    }
    // After the rename the credential is on disk: anything unexpected now
    // may have left it there.
    const auto is_written = [&](const std::expected<std::optional<SavedFile>, std::string>& read_back) {
        // A rename keeps inode, size and modification time, so the identity recorded for the
        // temporary file must now be found under the target's name.
        return read_back && *read_back && (*read_back)->identity == tmp->identity && (*read_back)->bytes == bytes;
    };
    // No rollback here: what is under the name cannot be confirmed as this write, and undoing it
    // could destroy someone else's content.
    if (!is_written(read())) return std::unexpected(SaveFailure::unsafe_saved());

    // The checks stop at the first failure, and `accept` sees the bytes read from disk, not the
    // ones passed in. The flush comes last, once the content is accepted.
    const auto verified = [&] {
        if (!directory_current()) return false;
        auto again = read();
        if (!is_written(again) || !accept((*again)->bytes)) return false;
        return flush_folder();
    }();
    if (!verified) {
        // The failure counts as harmless only if the rollback succeeds in full; otherwise the
        // message warns that the credential may be there.
        if (rollback(*tmp, bytes)) return std::unexpected(SaveFailure::safe(not_saved()));
        return std::unexpected(SaveFailure::unsafe_saved());
    }
    if (!backup) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{dir_ / backup->name};
}

// Puts the snapshot back, or removes the file when there was none. It acts only while the target
// still holds exactly what `commit` wrote; a failure at any step makes `commit` report the content
// as possibly saved.
std::expected<void, std::string> Target::rollback(const PrivateFile& written, std::string_view bytes) const {
    struct stat info {};
    if (::lstat(dir_.c_str(), &info) != 0 || !same_folder(identity_of(info), dir_identity_))
        return std::unexpected(repair());
    const auto still_written = [&](const std::optional<SavedFile>& file) {
        return file && file->identity == written.identity && file->bytes == bytes;
    };
    auto now = read();
    if (!now) return std::unexpected(now.error());
    if (!still_written(*now)) return std::unexpected(repair());
    if (current_) {
        // The old content comes from memory and goes in by the same write and rename, so the
        // backup file is left untouched.
        auto restore = private_file("restore", current_->bytes);
        if (!restore) return std::unexpected(restore.error());
        auto again = read();
        if (!again) return std::unexpected(again.error());  // the restore file stays
        // Compared a second time because writing the restore file took time; a newer edit is not
        // overwritten.
        if (!still_written(*again)) {
            remove(*restore);
            return std::unexpected(repair());
        }
        if (auto moved = rename(*restore); !moved) {
            remove(*restore);
            return moved;
        }
        auto restored = read();
        if (!restored) return std::unexpected(restored.error());
        // Only bytes are compared: the restored file is a new inode with a new time, so its
        // identity differs from the snapshot's.
        if (*restored && (*restored)->bytes == current_->bytes) {
            if (!flush_folder()) return std::unexpected(repair());
            return {};
        }
        return std::unexpected(repair());
    }
    // There was no file before, so undoing the write means deleting it.
    if (!dir_fd_.is_open() || ::unlinkat(dir_fd_.get(), name_.c_str(), 0) != 0) return std::unexpected(repair());
    // Success requires that the name is really empty, as another program may have created a file
    // there in the meantime.
    auto gone = read();
    if (!gone) return std::unexpected(gone.error());
    if (*gone) return std::unexpected(repair());
    if (!flush_folder()) return std::unexpected(repair());
    return {};
}

}  // namespace platform
}  // namespace corvane::mcp_connections
