#pragma once

// The resource protection settings, "agents/resources.json" in the data
// folder: the computer's mode and the owner's switch. With the platform's
// switch from the heartbeat reply, they decide whether protection may act.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/resources/model/mod.h"

namespace corvane::agents::resources::settings {

using Mode = resources::Mode;

struct Settings {
    std::uint32_t version = 1;
    Mode mode = Mode::personal;
    bool enforce = true;

    // A missing file gives the defaults silently; an unreadable one gives
    // them after a warning. Never fails. Blocking file read.
    [[nodiscard]] static Settings load(const std::filesystem::path& path);
    // Creates the folder and replaces the file; the error text on failure,
    // with nothing changed in memory.
    [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings as this run uses them: the file's, the owner's switch taken
// in (logged when it changed), and a headless run always dedicated.
[[nodiscard]] Settings load_local(const std::filesystem::path& data_dir);
[[nodiscard]] Settings load_local(const std::filesystem::path& data_dir, bool headless);

// Both switches on. Lock-free.
[[nodiscard]] bool enforcement_on();
[[nodiscard]] bool local_enforce();
// Each logs only when its exchange changed the value.
void set_local_enforce(bool enforce);
// The platform's word: none counts as on.
void set_remote_enforce(std::optional<bool> enforce);
// The exchange alone, answering the value before; for a caller that words
// the change itself.
[[nodiscard]] bool swap_remote_enforce(bool enforce);

// Pretty-printed JSON written crash-safely (not private); `name` is the
// file's name in the error texts.
[[nodiscard]] std::expected<void, std::string> save_json(const std::filesystem::path& path,
                                                         const nlohmann::ordered_json& value, std::string_view name);
// The bytes save_json writes.
[[nodiscard]] std::string pretty(const nlohmann::ordered_json& value);

}  // namespace corvane::agents::resources::settings
