#pragma once

// The floor of a crash-safe write: the same steps with nothing around them
// (write a temporary file, flush it, rename it over the target, flush the
// folder).

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::bench {

inline void bare_write(const std::filesystem::path& folder, const std::filesystem::path& target,
                       const std::filesystem::path& temporary, const std::string& bytes) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
        throw std::runtime_error("bare write failed");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) throw std::runtime_error("bare folder flush failed");
}

}  // namespace corvane::bench
