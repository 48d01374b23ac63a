#pragma once

// The headless instance's lifetime lock, and GIO's shared session-bus
// connection that the lock and the control endpoint hold.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

typedef struct _GDBusConnection GDBusConnection;

namespace corvane::headless::bus {

// XDG_RUNTIME_DIR when set and absolute, else "/run/user/<euid>".
[[nodiscard]] std::filesystem::path runtime_dir();

// One reference to GIO's process-wide shared session connection, whose
// exit-on-close is off: losing the session bus never ends the process.
class SharedBus {
public:
    explicit SharedBus(GDBusConnection* bus) : bus_{bus} {}
    SharedBus(SharedBus&& other) noexcept : bus_{std::exchange(other.bus_, nullptr)} {}
    SharedBus& operator=(SharedBus&&) = delete;
    ~SharedBus();
    [[nodiscard]] GDBusConnection* get() const { return bus_; }

private:
    GDBusConnection* bus_;
};

// Blocking; the bus library's text when the session bus cannot be reached.
[[nodiscard]] std::expected<SharedBus, std::string> shared_bus();

struct GuardError {
    // std::errc::operation_would_block: another process holds the lock.
    std::error_code error{};
    std::string bus{};  // the bus library's text when the session bus failed
};

[[nodiscard]] std::string to_message(const GuardError& error);

// An exclusive lock on <runtime>/my-corvane/headless.lock and a reference
// to the shared session bus, both held until the object is destroyed
// (start-up keeps it for the life of the process).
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
    Guard(int fd, SharedBus bus) : fd_{fd}, bus_{std::move(bus)} {}
    int fd_ = -1;
    SharedBus bus_;
};

}  // namespace corvane::headless::bus
