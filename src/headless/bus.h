#pragma once

// The headless instance's lifetime lock, and GIO's shared session-bus
// connection that the lock holds.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "sys/bus.h"

namespace corvane::headless::bus {

// XDG_RUNTIME_DIR when set and absolute, else "/run/user/<euid>".
[[nodiscard]] std::filesystem::path runtime_dir();

struct GuardError {
    // std::errc::operation_would_block: another process holds the lock.
    std::error_code error{};
    std::string bus{};  // the bus library's text when the session bus failed
};

[[nodiscard]] std::string to_message(const GuardError& error);

// An exclusive lock on <runtime>/my-corvane/headless.lock and a hold on
// the shared session bus (its exit-on-close off, taken again after the bus
// restarts), both kept until the object is destroyed (start-up keeps it for
// the life of the process, on the main thread, which runs the default main
// context).
class Guard {
public:
    // Creates the folder with its parents and sets it to 0700, opens the
    // lock file (never through a symbolic link), takes the lock without
    // waiting, then gets the shared session bus. A failure leaves no lock.
    [[nodiscard]] static std::expected<Guard, GuardError> prepare(const std::filesystem::path& runtime);

    Guard(Guard&& other) noexcept : fd_{std::exchange(other.fd_, -1)}, bus_{std::move(other.bus_)} {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

private:
    Guard(int fd, std::unique_ptr<sys::bus::SharedHold> bus) : fd_{fd}, bus_{std::move(bus)} {}
    int fd_ = -1;
    std::unique_ptr<sys::bus::SharedHold> bus_;
};

}  // namespace corvane::headless::bus
