#include "headless/bus.h"


#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace corvane::headless::bus {

namespace {

std::error_code last_error() { return std::error_code{errno, std::generic_category()}; }

}  // namespace

std::filesystem::path runtime_dir() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr) {
        std::filesystem::path path{value};
        if (path.is_absolute()) return path;
    }
    return std::filesystem::path{"/run/user"} / std::to_string(::geteuid());
}

std::string to_message(const GuardError& error) { return error.bus.empty() ? error.error.message() : error.bus; }

// GCC 12 at -O2 reports the destructor of the taken connection's holder as
// freeing the stack object that holds it; the holder is moved out before it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
std::expected<Guard, GuardError> Guard::prepare(const std::filesystem::path& runtime) {
    const std::filesystem::path folder = runtime / "my-corvane";
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    if (created) return std::unexpected(GuardError{.error = created});
    // An existing folder may have been made by anyone with looser rights.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(GuardError{.error = last_error()});
    const std::filesystem::path lock_path = folder / "headless.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(GuardError{.error = last_error()});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::error_code error = last_error();
        ::close(fd);
        return std::unexpected(GuardError{.error = error});
    }
    auto bus = sys::bus::SharedHold::take();
    if (!bus) {
        ::close(fd);
        return std::unexpected(
            GuardError{.error = std::make_error_code(std::errc::not_connected), .bus = std::move(bus.error())});
    }
    return Guard{fd, std::move(*bus)};
}
#pragma GCC diagnostic pop

Guard::~Guard() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane::headless::bus
