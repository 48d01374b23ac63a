#pragma once

// The file-system calls of the durable layer and of the process log, behind
// one table so tests can make any single step fail (tests run as root, where
// permissions cannot). The base class is the real thing; a test overrides the
// call it wants to break. Calls follow the POSIX convention: -1 with errno set.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::durable {

class FileOps {
public:
    constexpr FileOps() = default;

    virtual int open(const std::filesystem::path& path, int flags, mode_t mode);
    virtual int fchmod(int fd, mode_t mode);
    virtual ssize_t read(int fd, void* buffer, std::size_t size);
    // A read at `offset` that leaves the file position alone.
    virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
    virtual ssize_t write(int fd, const void* bytes, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual int unlink(const std::filesystem::path& path);
    // A folder opened read-only for its flush, and that flush.
    virtual int open_dir(const std::filesystem::path& path);
    virtual int fsync_dir(int fd);
    // The folder and every missing ancestor, mode 0777 before the umask;
    // an existing folder is fine.
    virtual int create_directories(const std::filesystem::path& path);
    // Whether the path's metadata can be read.
    virtual bool exists(const std::filesystem::path& path);
    // The open file's length, none when its metadata cannot be read.
    virtual std::optional<std::uint64_t> size_of(int fd);
    // The pause between read retries.
    virtual void pause(std::chrono::milliseconds duration);

protected:
    // Not virtual, so the process's instance is trivially destructible and
    // stays usable for the log's last lines while other objects are torn
    // down at exit. Nobody owns an ops table through this base.
    ~FileOps() = default;
    FileOps(const FileOps&) = default;
    FileOps& operator=(const FileOps&) = default;
};

// The real calls. Stateless and shared by the whole process.
[[nodiscard]] FileOps& system_ops();

}  // namespace corvane::durable
