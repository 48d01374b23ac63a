#pragma once

// The repository copies in flight (waiting for a copy slot or running), one
// process-wide table keyed by the repository's "owner/name". The copy order
// inserts and removes records, the runner stores each program's process
// group, the output reader the progress, and a sign-in change or the quit
// stops them. Depends only on the process groups, so the stop paths can
// link it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/connection/process/process.h"

namespace corvane::headless::clone {

struct InFlight {
    std::string api_base;               // the sign-in that started the copy
    std::uint64_t user_id = 0;
    std::uint64_t auth_generation = 0;
    std::filesystem::path dest;         // the copy's final folder
    std::uint64_t order = 0;            // the order that owns the record
    std::optional<agents::process::ProcessTree> tree{};  // the newest program's group
    std::optional<std::uint8_t> percent{};               // none until the first report
};

// The sign-in a record belongs to, as the sign-in change compares it.
struct Owner {
    std::string api_base;
    std::uint64_t user_id = 0;
    std::uint64_t generation = 0;
};

using FlightMap = std::map<std::string, InFlight, std::less<>>;

// IN_FLIGHT: the map behind its mutex, created on first use. Holders keep
// the lock only for a lookup, an insert, a field update or a removal (the
// copy report also while it reads the copies record). Lock order: the
// sign-in commit fence first; never together with the folder record's.
class Flights {
public:
    template <typename F>
    decltype(auto) with(F&& action) {
        std::lock_guard lock{mutex_};
        return action(map_);
    }

private:
    std::mutex mutex_;
    FlightMap map_;  // guarded by mutex_
};

[[nodiscard]] Flights& in_flight();

// Sets the record's `percent` when the record of `key` exists and belongs
// to `order`; whether it did.
bool set_percent(std::string_view key, std::uint64_t order, std::uint8_t percent);

// A sign-in change: the records of another API origin or user id (every
// record when there is no `current` owner) lose their process group, which
// is killed, and are removed; the others move to `current`'s generation, so
// a token refresh keeps its copies. Answers how many were stopped.
std::size_t keep_only(const std::optional<Owner>& current);

// The quit: every record's process group is killed and every record removed.
void cancel();

}  // namespace corvane::headless::clone
