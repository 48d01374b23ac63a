#pragma once

// What an outside program run to its end under a time-out gives back.

#include <string>
#include <variant>

namespace corvane::agents::engines {

// One probe command's outcome: an error text (not started, the wait failed,
// or timed out), or its output.
struct ProbeOutput {
    struct Ran {
        std::string stdout_text;  // U+FFFD for bytes that are not UTF-8
        std::string stderr_text;
        bool success = false;     // exited normally with status 0
        friend bool operator==(const Ran&, const Ran&) = default;
    };
    std::variant<std::string, Ran> outcome;

    [[nodiscard]] const std::string* error() const { return std::get_if<std::string>(&outcome); }
    [[nodiscard]] const Ran* ran() const { return std::get_if<Ran>(&outcome); }
};

}  // namespace corvane::agents::engines
