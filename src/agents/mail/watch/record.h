#pragma once

// The durable watch record of one account, google/watch/<local>.json: how
// far its mail was read, the ids already read and the messages held until
// they are sorted. The operations are plain functions on the value; the
// read-modify-save cycles on the file hold `record_lock()`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "durable/durable.h"

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;
using IdSet = std::set<std::string, std::less<>>;

inline constexpr std::size_t most_held = 200;
inline constexpr std::size_t most_seen = 2'000;
// Held mail older than this (3 days) is dropped; exactly this old stays.
inline constexpr std::int64_t held_for_secs = 259'200;
// The wait after a failed attempt, by attempt: 2, 5, 15, then 30 minutes.
inline constexpr std::int64_t retry_delays[] = {120, 300, 900, 1'800};

struct Pending {
    Json row;  // the held row; its string "id" names the message
    std::int64_t held = 0;
    std::uint32_t tries = 0;
    std::int64_t next_at = 0;
    friend bool operator==(const Pending&, const Pending&) = default;
};

struct RecordReadError {
    enum class Kind : std::uint8_t { missing, io, unparsable };
    Kind kind = Kind::io;
    std::string text;  // the system's or the reader's words
};

struct Record {
    std::optional<std::int64_t> cursor{};
    std::deque<std::string> seen{};  // oldest first
    std::deque<Pending> pending{};   // oldest first

    // The bytes' record; any key twice, a value of the wrong type or a
    // held message without `row` or `held` refuses the whole text.
    [[nodiscard]] static std::expected<Record, RecordReadError> parse(std::string_view bytes);
    [[nodiscard]] static std::expected<Record, RecordReadError> read(const std::filesystem::path& path,
                                                                     durable::FileOps& ops = durable::system_ops());
    // Compact, keys in the order cursor, seen, pending.
    [[nodiscard]] std::string bytes() const;
    // Owner-only, atomic, folders created.
    [[nodiscard]] std::expected<void, durable::IoError> save(const std::filesystem::path& path,
                                                             durable::FileOps& ops = durable::system_ops()) const;

    // Holds the rows not held yet; the number of oldest ones dropped.
    std::size_t hold(const std::vector<Json>& rows, std::int64_t now);
    void remember(const std::vector<std::string>& ids, std::int64_t new_cursor);
    // The number of held messages dropped for their age.
    std::size_t expire(std::int64_t now);
    // Drops the decided messages and schedules the other taken ones again;
    // the shortest new delay in seconds, or none when nothing was taken.
    std::optional<std::int64_t> settle(std::span<const std::string> taken, std::span<const std::string> done,
                                       std::int64_t now);
    // Copies of at most `limit` rows due at `now`, oldest first.
    [[nodiscard]] std::vector<Json> due(std::int64_t now, const IdSet& skip, std::size_t limit) const;

    friend bool operator==(const Record&, const Record&) = default;
};

// The message id of a held row, or none.
[[nodiscard]] const std::string* id_of(const Json& row);

// The lock around every read-modify-save of a watch record, for all
// accounts at once, and beside it the record each file was last saved with
// (a cycle that cannot trust the file goes on from there). Held only for
// the file's read, the change and the save, never across a wait.
struct RecordLock {
    std::mutex mutex;
    std::map<std::filesystem::path, Record> written;  // guarded by mutex
};
[[nodiscard]] RecordLock& record_lock();

}  // namespace corvane::agents::watch
