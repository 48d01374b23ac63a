#pragma once

// The process-wide resource enforcer, as the adapter start and the session
// use it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace corvane::agents::process {
struct Command;
}

namespace corvane::agents::resources {

// Ties a child to a session's resource scope.
struct Slot {
    std::string key;
    std::uint64_t number = 0;
    friend bool operator==(const Slot&, const Slot&) = default;
};

// Virtual so that tests can stand in an enforcer that fails or hangs.
class Enforcer {
public:
    virtual ~Enforcer() = default;

    // Prepares a command about to be started for the slot; it may add to
    // the command. An error text when it cannot.
    [[nodiscard]] virtual std::expected<void, std::string> prepare(process::Command& command, const Slot& slot);
    // Puts a running process into the session's scope; a process already
    // there is left as it is. May block on file-system writes: call it on
    // the blocking pool.
    [[nodiscard]] virtual std::expected<void, std::string> attach(std::string_view sid, pid_t pid);
    // Gives up the session's scope. May block, like attach.
    virtual void release(std::string_view sid);
};

// Created on first use. Thread-safe.
[[nodiscard]] Enforcer& enforcer();

// TODO(#resource-protection): scopes, attach and release come with the
// resource pool; until then nothing is placed or released.
inline constexpr bool enforcer_is_stand_in = true;

}  // namespace corvane::agents::resources
