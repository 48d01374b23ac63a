#pragma once

// Small file reads of the Linux platform, internal to its sources: a file
// that cannot be read is absent, never an error.

#include "rt/blocking_call.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace corvane::agents::resources::linux::files {

// Kernel files report a size of 0 or 4096 whatever they hold: read to the end.
[[nodiscard]] std::optional<std::string> read(const std::filesystem::path& path);
[[nodiscard]] bool exists(const std::filesystem::path& path);
[[nodiscard]] bool is_dir(const std::filesystem::path& path);

inline constexpr auto poll_interval = std::chrono::milliseconds(25);

// Checks at once, then every `poll_interval`, until `done` or `window` has
// passed; whether it was done. The kernel tells nobody when a control file
// changes, so a value sent to the manager can only be watched for.
template <typename F>
bool poll_until(std::chrono::milliseconds window, F done) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        rt::note_blocking("sleep_for");
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace corvane::agents::resources::linux::files
