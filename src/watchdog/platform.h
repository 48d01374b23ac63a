#pragma once

// What the watchdog asks of the service manager that supervises the
// program, and how that manager's answers read.

#include <expected>
#include <optional>
#include <string>

namespace corvane::watchdog {

struct Status {
    std::optional<std::string> reason{};  // "no_user_manager", "no_graphical_session", "start_limit"
    bool ok = false;                    // the manager can supervise the program in this session
    bool installed = false;             // the unit file is enabled
    bool active = false;                // active or reloading
    bool start_limit_hit = false;       // the manager gave up restarting the unit

    friend bool operator==(const Status&, const Status&) = default;
};

// Blocking calls; each may take as long as the manager takes to answer.
class Platform {
public:
    virtual ~Platform() = default;
    [[nodiscard]] virtual Status status() = 0;
    // Writes and enables the unit without starting it.
    [[nodiscard]] virtual std::expected<void, std::string> install(const std::string& app_path) = 0;
    // Disables the unit and deletes its file.
    [[nodiscard]] virtual std::expected<void, std::string> remove() = 0;
    // Queues the unit's start; does not wait for the program to run.
    [[nodiscard]] virtual std::expected<void, std::string> start() = 0;
};

}  // namespace corvane::watchdog
