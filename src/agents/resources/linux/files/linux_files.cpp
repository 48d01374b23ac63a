/*
 * Reads whole files and tests paths through direct system calls, folding each failure into an
 * empty optional or false.
 */
#include "agents/resources/linux/files/linux_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::agents::resources::linux::files {

std::optional<std::string> read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data came; what was gathered so far stays
            // valid.
            if (errno == EINTR) continue;
            ::close(fd);
            // Text already gathered is dropped, so a caller never sees half a file. An empty file
            // gives an empty string instead.
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

bool exists(const std::filesystem::path& path) {
    struct stat info{};
    // Follows symbolic links, so a dangling one does not exist.
    return ::stat(path.c_str(), &info) == 0;
}

bool is_dir(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace corvane::agents::resources::linux::files
