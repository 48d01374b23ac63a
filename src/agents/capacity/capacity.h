#pragma once

// The capacity ledger: what the program last learned of each engine
// account's limit windows, the checks queued or running for them, and its
// cache "agents/capacity.json", which lets the engine rows show the last
// known limits before any check has run.
//
// Every ledger operation runs under the lock of the capacity state that holds
// the ledger and waits on nothing but the file system (`save`); `usable`,
// `clean_limits` and `reset_epoch` are pure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/capacity/usage/read.h"
#include "durable/file_ops.h"
#include "rt/watch.h"
#include "text/words.h"

namespace corvane::rt {
class Clock;
}
namespace corvane::agents::engines {
struct EngineReadiness;
}

namespace corvane::agents::capacity {

inline constexpr std::size_t max_entries = 18;
inline constexpr std::size_t max_windows = 16;
inline constexpr std::size_t max_samples = 240;
inline constexpr std::int64_t history_span = 604'800;  // seven days
inline constexpr std::uint64_t max_file_bytes = 4'194'304;

// One limit window in its cleaned form. `resets_at` is the reading's own
// value (Unix seconds or an RFC 3339 text), kept only when it names a time.
struct Window {
    double utilization = 0.0;  // percent used, 0 to 100
    std::optional<std::variant<std::int64_t, std::string>> resets_at{};
    std::int64_t at = 0;  // when the window's facts were observed, > 0
    friend bool operator==(const Window&, const Window&) = default;
};

// Window name to window, at most 16, in name order.
using Limits = std::map<std::string, Window>;

struct Sample {
    std::int64_t at = 0;
    Limits limits;
    friend bool operator==(const Sample&, const Sample&) = default;
};

// What is known of one account's limits: the account row's "capacity".
struct Snapshot {
    std::uint64_t revision = 0;
    std::optional<Limits> limits{};  // never empty when present
    std::optional<std::int64_t> checked_at{};
    std::optional<std::int64_t> last_attempt_at{};
    enum class State : std::uint8_t { not_reported, queued, checking, ok, failed };
    State state = State::not_reported;
    std::optional<std::string> error{};
    bool saved = false;  // the limits come from the file and no check has succeeded since
    std::vector<Sample> history{};  // oldest first
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline constexpr auto snapshot_words = text::words<Snapshot::State>({
    {Snapshot::State::not_reported, "not_reported"},
    {Snapshot::State::queued, "queued"},
    {Snapshot::State::checking, "checking"},
    {Snapshot::State::ok, "ok"},
    {Snapshot::State::failed, "failed"},
});

// The eight keys, always all of them, absent ones null.
[[nodiscard]] nlohmann::ordered_json to_json(const Snapshot& snapshot);

struct Entry {
    Snapshot snapshot;
    std::optional<std::uint64_t> pending{};  // the epoch of the check that may settle it
    std::optional<std::string> identity{};   // who the account was when the snapshot was taken
    std::uint32_t failures = 0;              // consecutive failed checks
    friend bool operator==(const Entry&, const Entry&) = default;
};

// A check's outcome: the usage read, or why it failed.
using Result = usage::Read;

// What an asker holds: `started` turns true when the check begins running,
// `result` is filled once when it ends. Copies read the same channels.
struct Receiver {
    rt::WatchReceiver<bool> started;
    rt::WatchReceiver<std::optional<Result>> result;
};

// The writing side of a check's result, held by whoever runs the check;
// when the last copy goes without a send, waiters learn the check ended.
struct Sender {
    std::shared_ptr<rt::Watch<std::optional<Result>>> result;
    void send(Result outcome) const { result->send(std::optional<Result>{std::move(outcome)}); }
};

// A reservation: with a sender the caller must run the check under
// `ticket`; without one it joined the check already queued or running.
struct Reserved {
    Receiver receiver;
    std::optional<Sender> sender{};
    std::uint64_t ticket = 0;
};

// One queued or running check. Dropping it closes `started`.
struct Flight {
    rt::WatchReceiver<std::optional<Result>> result;
    rt::WatchReceiver<bool> started;
    std::unique_ptr<rt::Watch<bool>> signal;
    std::uint64_t epoch = 0;
};

inline constexpr std::string_view check_ended = "capacity check ended";

// A bounded wait's limit passed first.
struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

// The check's result once it is there; none when the runner went away
// without one. Unbounded.
[[nodiscard]] boost::asio::awaitable<std::optional<Result>> wait(Receiver receiver);
// The result, "capacity check ended" when the runner went away without one,
// or TimedOut once `limit` has passed on `clock`; the check itself goes on.
[[nodiscard]] boost::asio::awaitable<std::expected<Result, TimedOut>> wait(Receiver receiver, rt::Clock& clock,
                                                                              std::chrono::nanoseconds limit);
// Success once the check runs, "capacity check ended" when it went away
// before, or TimedOut.
using Began = std::expected<void, std::string>;
[[nodiscard]] boost::asio::awaitable<std::expected<Began, TimedOut>> started(Receiver receiver, rt::Clock& clock,
                                                                                std::chrono::nanoseconds limit);

// The usable windows of a probe's readings, in the probe's order: the first
// 16 that clean, by name (a later reading of a name wins).
[[nodiscard]] Limits usable(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& entries);
// A stored "limits" value cleaned the same way; none unless it is an object
// with at least one usable window.
[[nodiscard]] std::optional<Limits> clean_limits(const nlohmann::ordered_json& value);
// A window's reset time in Unix seconds: an integer, or an RFC 3339 text of
// at most 64 bytes; none outside 1 ..= 185,480,451,503,999.
[[nodiscard]] std::optional<std::int64_t> reset_epoch(const nlohmann::ordered_json& value);
[[nodiscard]] nlohmann::ordered_json to_json(const Limits& limits);

// The sentence the person sees for a failure text.
[[nodiscard]] std::string failure_sentence(std::string_view failure);

enum class SaveError {
    missing_directory,
    create_directory,
    encode,
    too_large,
    open,
    write,
    sync,
    replace,
};
[[nodiscard]] std::string_view to_message(SaveError error);

struct Ledger {
    std::map<std::string, Entry> entries{};  // "{engine wire name}/{account id}"
    std::map<std::string, Flight> flights{};
    std::uint64_t revision = 0;

    // Never fails: a missing, oversized or malformed file gives an empty
    // ledger. `now` in Unix seconds.
    [[nodiscard]] static Ledger load(const std::filesystem::path& path, std::int64_t now,
                                     durable::FileOps& ops = durable::system_ops());
    // Writes the entries (histories trimmed while the file would pass 4 MiB),
    // through "capacity.json.tmp", owner-only. Leaves the ledger unchanged.
    [[nodiscard]] std::expected<void, SaveError> save(const std::filesystem::path& path,
                                                      durable::FileOps& ops = durable::system_ops()) const;
    // The file's bytes.
    [[nodiscard]] std::expected<std::string, SaveError> encode() const;

    // Brings the entries in line with the accounts on the rows; answers the
    // keys whose entries were removed or reset, in the order handled.
    [[nodiscard]] std::vector<std::string> reconcile(const std::vector<engines::EngineReadiness>& rows);

    // The entry's snapshot; "not_reported" at the current revision without
    // one.
    [[nodiscard]] Snapshot snapshot(const std::string& key) const;

    // Receivers of the check queued or running for the key, if any.
    [[nodiscard]] std::optional<Receiver> in_flight_for(const std::string& key) const;
    // Joins the check in flight, or reserves a new one marked "queued";
    // none when too soon after the last attempt (`min_interval` seconds, or
    // the back-off after failures, unless `force` or a window reset since)
    // or when a new account would pass the 18 entries.
    [[nodiscard]] std::optional<Reserved> reserve(const std::string& key, bool force, std::int64_t now,
                                                  std::int64_t min_interval);
    // Marks the entry "checking" and wakes `started` waiters, only while the
    // entry still waits for `ticket`.
    [[nodiscard]] bool checking(const std::string& key, std::uint64_t ticket, std::int64_t now);
    // Settles the outcome while the entry still waits for `ticket`; the
    // flight of that ticket ends either way.
    [[nodiscard]] bool finish(const std::string& key, std::uint64_t ticket, const Result& result, std::int64_t now);
};

}  // namespace corvane::agents::capacity
