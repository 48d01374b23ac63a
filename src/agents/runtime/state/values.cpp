/*
 * Turns stored JSON and paths into checked values, answering with an empty optional or an error
 * code when the input does not fit.
 */
#include "agents/runtime/state/values.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"

namespace corvane::agents {

std::optional<std::uint64_t> unsigned_of(const nlohmann::ordered_json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Signed values pass only from 0 up: 5 is accepted, while -1, 5.0 and "5" give nothing.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<WorkerLink> worker_entry(const journal::IndexEntry& entry) {
    const auto* worker = entry.extra_field("worker");
    if (worker == nullptr || !worker->is_object()) return std::nullopt;
    const auto member = [&](std::string_view key) -> std::optional<std::uint64_t> {
        auto found = worker->find(key);
        return found == worker->end() ? std::nullopt : unsigned_of(*found);
    };
    const auto parent = member("parent");
    const auto index = member("index");
    if (!parent || *parent == 0) return std::nullopt;
    // Bounded before the cast below, which would otherwise turn 4294967297 into 1.
    if (!index || *index < 1 || *index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // A missing or malformed epoch reads as 0 and does not void the link.
    return WorkerLink{*parent, static_cast<std::uint32_t>(*index), member("parent_epoch").value_or(0)};
}

// Resolves symlinks and requires the path to exist; a missing one comes back as the error.
std::expected<std::filesystem::path, std::error_code> canonical_dir(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::unexpected(error);
    return canonical;
}

}  // namespace corvane::agents
