#pragma once

// The record of approved actions already run here, google/actions.json, so
// that an action the platform hands out again is answered, never run twice.
// An action is marked running before its run starts and gets its answer
// after; one still marked running was cut off and its effects are unknown.
// Blocking file work: call from the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durable/durable.h"

namespace corvane::agents::helper_writes {

inline constexpr std::chrono::seconds ledger_keep{7 * 24 * 3600};
inline constexpr std::size_t ledger_most = 2000;

struct LedgerEntry {
    std::uint64_t id = 0;
    std::string origin;
    std::uint64_t owner = 0;
    std::int64_t at = 0;                // Unix seconds of the last change
    std::optional<std::string> answer{};  // the answer body as compact JSON; none while running

    friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

class Ledger {
public:
    // {"version":1,"actions":[...]}; anything else refuses the whole file.
    [[nodiscard]] static std::optional<Ledger> parse(std::string_view bytes);
    [[nodiscard]] std::string to_bytes() const;

    // The action as the pass's sign-in ran it.
    [[nodiscard]] const LedgerEntry* find(std::uint64_t id, std::string_view origin, std::uint64_t owner) const;
    void mark_running(std::uint64_t id, std::string_view origin, std::uint64_t owner, std::int64_t now);
    void set_answer(std::uint64_t id, std::string_view origin, std::uint64_t owner, std::int64_t now,
                    std::string answer);
    // Drops entries older than `ledger_keep`, then the oldest past `ledger_most`.
    void prune(std::int64_t now);

    [[nodiscard]] const std::vector<LedgerEntry>& entries() const { return entries_; }

private:
    LedgerEntry& entry(std::uint64_t id, std::string_view origin, std::uint64_t owner);

    std::vector<LedgerEntry> entries_;  // oldest change first
};

[[nodiscard]] std::filesystem::path ledger_file(const std::filesystem::path& data_dir);

// An empty ledger when there is no file; none when the file is there and
// cannot be read or is not a ledger, so nothing may run.
[[nodiscard]] std::optional<Ledger> read_ledger(const std::filesystem::path& path,
                                                durable::FileOps& ops = durable::system_ops());
// Pruned at `now`, owner-only, folders created.
[[nodiscard]] std::expected<void, durable::IoError> save_ledger(const std::filesystem::path& path, Ledger& ledger,
                                                                std::int64_t now,
                                                                durable::FileOps& ops = durable::system_ops());

}  // namespace corvane::agents::helper_writes
