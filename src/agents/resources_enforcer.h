#pragma once

// The process-wide resource enforcer, as the adapter start uses it.

#include <cstdint>
#include <expected>
#include <string>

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

class Enforcer {
public:
    // Prepares a command about to be started for the slot; it may add to
    // the command. An error text when it cannot.
    [[nodiscard]] std::expected<void, std::string> prepare(process::Command& command, const Slot& slot);
};

// Created on first use. Thread-safe.
[[nodiscard]] Enforcer& enforcer();

}  // namespace corvane::agents::resources
