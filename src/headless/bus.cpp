#include "headless/bus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "sys/bus.h"

namespace corvane::headless::bus {

std::filesystem::path runtime_dir() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr) {
        std::filesystem::path path{value};
        if (path.is_absolute()) return path;
    }
    return std::filesystem::path{"/run/user"} / std::to_string(::geteuid());
}

std::expected<Guard, std::error_code> Guard::prepare(const std::filesystem::path& runtime) {
    const std::filesystem::path folder = runtime / "my-corvane";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::error_code{errno, std::generic_category()});
    const std::filesystem::path lock_path = folder / "headless.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code{errno, std::generic_category()});
    Guard guard{fd};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(std::error_code{errno, std::generic_category()});
    // Asked on a connection of its own, closed again: GLib's shared one ends
    // the process when the bus goes away while anyone holds it.
    if (!sys::bus::connect()) return std::unexpected(std::make_error_code(std::errc::not_connected));
    return guard;
}

Guard::Guard(Guard&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}

Guard::~Guard() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane::headless::bus
