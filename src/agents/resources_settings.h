#pragma once

// The resource protection settings, "agents/resources.json" in the data
// folder: the machine's mode and whether limits are enforced.

#include <cstdint>
#include <filesystem>

namespace corvane::agents::resources::settings {

enum class Mode : std::uint8_t { personal, dedicated };

struct Settings {
    std::uint32_t version = 1;
    Mode mode = Mode::personal;
    bool enforce = true;

    // A missing file gives the defaults; an unreadable one gives them after
    // a warning. Never fails. Blocking file read.
    [[nodiscard]] static Settings load(const std::filesystem::path& path);

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace corvane::agents::resources::settings
