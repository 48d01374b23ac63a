#pragma once

// The description of one start, carried from the page commands, orders and
// lanes through the launch pipeline, and the file a page sends with a
// prompt.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/session/records/session.h"
#include "json/reader.h"

namespace corvane::agents::commands {

struct StartRequest {
    bool automatic = false;  // no person at this computer asked for it
    std::uint64_t ownership_epoch = 0;
    std::string engine;                  // wire name
    std::optional<std::string> profile;  // none: the engine's shared default
    std::filesystem::path cwd;           // empty when the anchor has a folder of its own
    session::SessionAnchor anchor;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> mode;
    std::vector<std::filesystem::path> additional_dirs;
    std::optional<std::string> label;
    std::optional<std::string> workflow;
    std::optional<std::uint64_t> invocation;
    bool allow_spent = false;
    bool allow_paid_usage = false;
    friend bool operator==(const StartRequest&, const StartRequest&) = default;
};

// Reads a page's start request: an object (unknown keys skipped, the first
// missing of `engine`, `cwd`, `anchor` refused) or an array of the fifteen
// values in field order. The error is the reader's message.
[[nodiscard]] std::expected<StartRequest, json::Error> read_start_request(const json::Value& value);

struct Attachment {
    std::filesystem::path path;
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

[[nodiscard]] std::expected<Attachment, json::Error> read_attachment(const json::Value& value);
// A JSON array of attachments, turned in order into their paths.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, json::Error> read_attachment_paths(
    const json::Value& value);

}  // namespace corvane::agents::commands
