#pragma once

// The engine gate: paces engine checks, sign-in checks and usage checks per
// engine and account, so the many events that ask for a refresh start each
// check at most once per interval unless forced. Time is the monotonic
// clock's. Thread-safe; every call holds the gate's mutex only inside
// itself.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/rows/rows.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::gate {

// Also the index into the engine's interval table.
enum class Kind : std::uint8_t { engine = 0, sign_in = 1, usage = 2 };

struct Cell {
    std::string profile;  // the account id ("default" for the shared account); empty for engine checks
    Kind kind = Kind::engine;
    engines::EngineId engine = engines::EngineId::claude;

    [[nodiscard]] static Cell usage(engines::EngineId engine, std::string profile);
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

struct Entry {
    std::optional<std::string> subject;  // the sign-in subject the check started for
    std::chrono::steady_clock::time_point last{};
    bool unanswered = false;
    bool retried = false;
    friend bool operator==(const Entry&, const Entry&) = default;
};

enum class Force : bool { no, yes };
// Whether the caller still has this cell's previous result to fall back on.
enum class Keep : bool { no, yes };
// Whether the interval decides for a matching entry; untimed, one means skip.
enum class Timed : bool { no, yes };
enum class Decision : bool { go, skip };

// The interval of a cell: the engine descriptor's, by kind.
[[nodiscard]] std::chrono::nanoseconds interval_of(const Cell& cell);

class Gate {
public:
    // On the system clock.
    Gate();
    // `clock` must outlive the gate.
    explicit Gate(const rt::Clock& clock);
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Whether a check may run now; records nothing.
    [[nodiscard]] bool due(const Cell& cell, Force force) const;
    // Decides and, on go, records the start, in one critical section.
    [[nodiscard]] Decision start(const Cell& cell, Force force, const std::optional<std::string>& subject, Keep keep,
                                 Timed timed);
    // Records a start now, unconditionally, with no subject.
    void started(const Cell& cell);
    // Marks the last check as ended without an answer; nothing without an
    // entry.
    void unanswered(const Cell& cell);

    [[nodiscard]] std::optional<Entry> entry(const Cell& cell) const;

private:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;
    [[nodiscard]] bool elapsed(const Cell& cell, const Entry& entry,
                               std::chrono::steady_clock::time_point now) const;

    const rt::Clock* clock_;
    mutable std::mutex mutex_;
    std::map<Cell, Entry> entries_;  // guarded by mutex_
};

using Target = std::pair<engines::EngineId, std::string>;  // (engine, account id)

// What one readiness refresh is asked to force or target.
struct Pass {
    std::vector<engines::EngineId> engines;  // engine checks forced
    std::optional<Target> target;            // the one account the refresh is for
    bool force = false;                      // the target's sign-in check (every account's without one)

    [[nodiscard]] static Pass account(engines::EngineId engine, std::string profile, bool force);
    friend bool operator==(const Pass&, const Pass&) = default;
};

// The arguments a refresh gives `Gate::start` for one cell.
struct Ask {
    Force force = Force::no;
    std::optional<std::string> subject;
    Keep keep = Keep::no;
    Timed timed = Timed::no;
    friend bool operator==(const Ask&, const Ask&) = default;
};

// The engine check of `engine` in this pass; `has_previous_row` tells
// whether the last published rows hold one for it.
[[nodiscard]] Ask engine_ask(const Pass& pass, engines::EngineId engine, bool has_previous_row);
// The sign-in check of one account; `subject` is the engine's sign-in
// subject, none when it has none.
[[nodiscard]] Ask sign_in_ask(const Pass& pass, engines::EngineId engine, const std::string& profile,
                              std::optional<std::string> subject, bool has_previous_row);
// Whether a probed account's sign-in cell is to be marked unanswered: the
// engine has a sign-in subject and the state is unknown or stalled.
[[nodiscard]] bool leaves_unanswered(const std::optional<std::string>& subject, engines::SignedIn::State state);

}  // namespace corvane::agents::gate
