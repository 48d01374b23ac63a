#pragma once

// The headless instance's lifetime lock.

#include <expected>
#include <filesystem>
#include <system_error>

namespace corvane::headless::bus {

// XDG_RUNTIME_DIR when set and absolute, else "/run/user/<euid>".
[[nodiscard]] std::filesystem::path runtime_dir();

// An exclusive lock on <runtime>/my-corvane/headless.lock, held until the
// object is destroyed (start-up keeps it for the life of the process).
class Guard {
public:
    // Creates the folder (0700), takes the lock without waiting, then checks
    // that the session bus answers. std::errc::operation_would_block: another
    // headless instance holds the lock.
    [[nodiscard]] static std::expected<Guard, std::error_code> prepare(const std::filesystem::path& runtime);

    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

private:
    explicit Guard(int fd) : fd_{fd} {}
    int fd_ = -1;
};

}  // namespace corvane::headless::bus
