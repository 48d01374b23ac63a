#pragma once

// The process-wide command-line switches. The install, uninstall, sign-in and
// indicator switches only count together with "--headless", so a stray
// "--install-service" on a desktop launch starts the desktop program.

#include <span>
#include <string>

namespace corvane::headless {

struct Flags {
    bool headless = false;
    bool install_service = false;
    bool uninstall_service = false;
    bool sign_in = false;
    bool install_indicator = false;

    friend bool operator==(const Flags&, const Flags&) = default;
};

// `args` excludes the program name; arguments match exactly, in any position.
[[nodiscard]] Flags parse_flags(std::span<const std::string> args);

// This process's flags, read from /proc/self/cmdline by the first caller and
// unchanged afterwards. Thread-safe.
[[nodiscard]] const Flags& flags();

}  // namespace corvane::headless
