#pragma once

// The advertised-options record ("agents/options.json"): per engine, the
// option list it last advertised in any session and the effort levels each
// model offered, so model and effort choices show right after start-up.
// Unlike the catalogs it has no sign-in binding and survives restarts.
// Not thread-safe: the agent side keeps it behind its own mutex.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/engines/options/catalogs.h"

namespace corvane::agents::options {

struct Advertised {
    Json config_options;  // null when nothing was recorded
    EffortMap effort_by_model;
    std::uint64_t at = 0;  // whole seconds since the Unix epoch of the last change
    friend bool operator==(const Advertised&, const Advertised&) = default;
};

struct SaveError {
    enum class Step : std::uint8_t { create_folder, encode, write };
    Step step = Step::write;
    std::string detail;  // the system's or the writer's description
    friend bool operator==(const SaveError&, const SaveError&) = default;
};
// "create the agents directory: …", "write agents/options.json: …", or the
// writer's description.
[[nodiscard]] std::string to_message(const SaveError& error);

struct Options {
    std::uint32_t version = 1;  // a loaded value is written back unchanged
    std::map<std::string, Advertised> by_engine;

    // Never fails: a missing or unreadable file gives an empty record, a
    // malformed one also logs a warning and is left on disk.
    [[nodiscard]] static Options load(const std::filesystem::path& path);
    // Records one observed list; true only when something changed.
    bool set(std::string_view engine, const Json& config_options, std::uint64_t at);
    // Writes the whole record; a failure leaves the record in memory as it is.
    [[nodiscard]] std::expected<void, SaveError> save(const std::filesystem::path& path) const;

    friend bool operator==(const Options&, const Options&) = default;
};

// The file's bytes: two-space pretty JSON, no final newline.
[[nodiscard]] std::string file_text(const Options& options);

}  // namespace corvane::agents::options
