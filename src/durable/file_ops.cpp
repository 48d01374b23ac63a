/*
 * Carries out the durable layer's file-system steps through the matching POSIX calls. Nothing is
 * retried or completed here: an interrupted call, a short read or a short write goes back to the
 * caller as it happened, with errno as the system left it. The calls share no state, and
 * system_ops() hands every caller the same object.
 */
#include "durable/file_ops.h"

#include "rt/blocking_call.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <type_traits>

namespace corvane::durable {

namespace {
class SystemOps final : public FileOps {};
// Constant-initialised, so initialisers of other static objects can already use it, whatever order
// they run in.
constinit SystemOps real_ops;
static_assert(std::is_trivially_destructible_v<SystemOps>);
}  // namespace

int FileOps::open(const std::filesystem::path& path, int flags, mode_t mode) {
    // `mode` counts only when `flags` ask for a file to be created. The flags pass through
    // unchanged, so O_CLOEXEC is the caller's to give, unlike in open_dir().
    return ::open(path.c_str(), flags, mode);
}

int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

ssize_t FileOps::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

ssize_t FileOps::pread(int fd, void* buffer, std::size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
}

ssize_t FileOps::write(int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }

int FileOps::fsync(int fd) {
    rt::note_blocking("fsync");
    return ::fsync(fd);
}

int FileOps::close(int fd) { return ::close(fd); }

int FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str());
}

int FileOps::unlink(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int FileOps::open_dir(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int FileOps::fsync_dir(int fd) {
    rt::note_blocking("fsync");
    return ::fsync(fd);
}

int FileOps::create_directories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // Test the error, not the function's result, which is also false when the folder already
    // existed.
    if (!error) return 0;
    errno = error.value();
    return -1;
}

bool FileOps::exists(const std::filesystem::path& path) {
    struct ::stat info {};
    // stat() follows symbolic links, so a dangling link counts as absent, as does a path behind a
    // folder that may not be searched.
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::uint64_t> FileOps::size_of(int fd) {
    struct ::stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

void FileOps::pause(std::chrono::milliseconds duration) {
    rt::note_blocking("durable::FileOps::pause");
    std::this_thread::sleep_for(duration);
}

FileOps& system_ops() { return real_ops; }

}  // namespace corvane::durable
