#pragma once

// The capacity cache "agents/capacity.json".
// TODO(account limits): the ledger's file, its reservations, back-off and
// settled snapshots replace this stand-in, which starts empty, keeps the
// cache in memory and settles a check as "ok" or "failed".

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/usage_read.h"
#include "rt/watch.h"

namespace corvane::agents::engines {
struct EngineReadiness;
}

namespace corvane::agents::capacity {

// One account's last capacity answer, the account row's `capacity`.
struct Snapshot {
    std::uint64_t revision = 0;
    std::optional<std::int64_t> checked_at{};
    std::optional<std::int64_t> last_attempt_at{};
    std::string state = "not_reported";
    std::optional<std::string> error{};
    bool saved = false;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const Snapshot& snapshot);

// A check's outcome: the usage read, or why it failed.
using Result = usage::Read;

// What a caller of the check queue holds: `started` turns true when the
// check body begins, `result` is filled once when it ends; both close when
// the check task ends. Several callers may hold receivers of one check.
struct Receiver {
    rt::WatchReceiver<bool> started;
    rt::WatchReceiver<std::optional<Result>> result;
};

// The writing side of one check, shared by its task and the ledger's
// in-flight record; the watches close when both have let go.
struct Sender {
    std::shared_ptr<rt::Watch<bool>> started;
    std::shared_ptr<rt::Watch<std::optional<Result>>> result;
    void send(Result outcome) const { result->send(std::optional<Result>{std::move(outcome)}); }
    [[nodiscard]] Receiver subscribe() const { return Receiver{started->subscribe(), result->subscribe()}; }
};

// What a reservation hands out: with a sender the caller runs a new check
// under `ticket`; without one it joins the check already in flight.
struct Reserved {
    Receiver receiver;
    std::optional<Sender> sender{};
    std::uint64_t ticket = 0;
};

// The check's result once it is there; none when the check ended without
// one. Callers bound the wait themselves.
[[nodiscard]] boost::asio::awaitable<std::optional<Result>> wait(Receiver receiver);

// The first 16 entries whose key is 1 to 80 bytes, whose "/info/utilization"
// is a finite number from 0 to 100 and whose "at" is a positive integer,
// by key.
[[nodiscard]] std::map<std::string, nlohmann::ordered_json> usable(
    const std::vector<std::pair<std::string, nlohmann::ordered_json>>& entries);

struct InFlight {
    std::uint64_t ticket = 0;
    Sender sender;
};

struct Ledger {
    std::uint64_t revision = 0;
    std::map<std::string, Snapshot> entries{};  // "{engine wire name}/{account id}"

    [[nodiscard]] static Ledger load(const std::filesystem::path& path, std::uint64_t now) {
        static_cast<void>(path);
        static_cast<void>(now);
        return {};
    }

    // The entry's snapshot; "not_reported" at the current revision without
    // one.
    [[nodiscard]] Snapshot snapshot(const std::string& key) const {
        if (auto it = entries.find(key); it != entries.end()) return it->second;
        return Snapshot{.revision = revision};
    }

    // Drops the entries of accounts that are not on the rows (labels
    // applied); answers the removed keys.
    [[nodiscard]] std::vector<std::string> reconcile(const std::vector<engines::EngineReadiness>& rows);

    // Receivers of the check in flight for the key, if any.
    [[nodiscard]] std::optional<Receiver> in_flight_for(const std::string& key) const;
    // None when a settled answer younger than `max_age` seconds exists and
    // `force` is clear; receivers of the check in flight; or a new check
    // marked "queued".
    [[nodiscard]] std::optional<Reserved> reserve(const std::string& key, bool force, std::int64_t now,
                                                  std::int64_t max_age);
    // Marks the entry "checking" and sets `started`, only while it is queued
    // under `ticket`.
    [[nodiscard]] bool checking(const std::string& key, std::uint64_t ticket, std::int64_t now);
    // Settles the result while the entry still carries `ticket`; the
    // in-flight record ends either way for that ticket.
    [[nodiscard]] bool finish(const std::string& key, std::uint64_t ticket, const Result& result, std::int64_t now);

    std::map<std::string, InFlight> in_flight{};
    std::uint64_t next_ticket = 1;

    // The stand-in keeps the cache in memory only; `saves` counts the calls.
    std::uint64_t saves = 0;
    void save(const std::filesystem::path& path) {
        static_cast<void>(path);
        ++saves;
    }
};

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::capacity
