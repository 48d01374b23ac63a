#pragma once

// The durable reply outbox "agents/pending_replies.json", as far as the
// agent side's start-up fills it.
// TODO(server inbox): posting, back-off and expiry belong to the inbox side,
// which also gives items their typed form; here an item is its JSON value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "durable/file_ops.h"

namespace corvane::agents::outbox {

using Item = nlohmann::ordered_json;

struct Entry {
    std::uint64_t id = 0;
    Item item;
    std::uint32_t attempts = 0;
    std::uint64_t queued_at = 0;
    std::uint64_t next_at = 0;
    bool in_flight = false;  // memory only
};

struct Outbox {
    std::filesystem::path path;
    std::vector<Entry> entries;
    std::uint64_t next_id = 1;
    // The file calls of its saves; the load's.
    durable::FileOps* file_ops = &durable::system_ops();
    // Absent, or read and parsed from the file itself (not from its backup).
    bool loaded_cleanly = false;

    // Empty when the file is missing, unreadable or of a later version.
    [[nodiscard]] static Outbox load(const std::filesystem::path& path,
                                     durable::FileOps& ops = durable::system_ops());
    // Saves the file; a failure is logged and the entries stay in memory.
    void saved(durable::FileOps& ops = durable::system_ops()) const;
    [[nodiscard]] bool holds(const Item& item) const;
    // Appends an entry due now with the next id, which then advances and
    // stays at the largest value once there.
    void append(Item item, std::uint64_t now);
    // Appends the item and saves the file: the new entry's id, or the
    // save's failure text. A failed save keeps the entry in memory, so the
    // next flush still posts it.
    [[nodiscard]] std::expected<std::uint64_t, std::string> push_checked(Item item, std::uint64_t now);
};

[[nodiscard]] std::string serialize(const Outbox& outbox);

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::outbox
