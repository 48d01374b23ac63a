#pragma once

// Small readings of stored values that several subsystems share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::journal {
struct IndexEntry;
}

namespace corvane::agents {

// A worker session's link to its parent agent, from an index entry.
struct WorkerLink {
    std::uint64_t parent = 0;
    std::uint32_t index = 0;
    std::uint64_t parent_epoch = 0;
    friend bool operator==(const WorkerLink&, const WorkerLink&) = default;
};

// The value as a non-negative JSON integer, if it is one.
[[nodiscard]] std::optional<std::uint64_t> unsigned_of(const nlohmann::ordered_json& value);

[[nodiscard]] std::optional<WorkerLink> worker_entry(const journal::IndexEntry& entry);
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> canonical_dir(const std::filesystem::path& path);

}  // namespace corvane::agents
