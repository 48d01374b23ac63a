#pragma once

// The decision core: one round's measurements, the mode's limits and the
// capabilities give admission, the pool target, weight changes and at most
// one stop. No input, output or clock: its only time is the signals'
// now_ms, and all it remembers is in GovernorState.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "agents/resources/limits.h"
#include "agents/resources/model/mod.h"

namespace corvane::agents::resources::governor {

// Admission reasons; the code is the byte the runner keeps (255 none).
enum class Admission : std::uint8_t { memory_pressure = 0, cpu_pressure = 1, disk = 2, pool_memory = 3 };
inline constexpr std::uint8_t no_reason = 255;
[[nodiscard]] std::string_view word(Admission reason);
// The words of codes 0 to 3; none for any other code.
[[nodiscard]] std::optional<std::string_view> reason_word(std::uint8_t code);
[[nodiscard]] std::uint8_t code(std::optional<Admission> reason);

struct Sample {
    std::optional<std::uint64_t> memory_bytes{};
    std::optional<std::uint64_t> written_bytes{};
    std::uint64_t at_ms = 0;
};

struct ThrottleHold {
    bool pool = false;                  // false: nothing throttled
    std::optional<std::string> session{};  // with the pool
};

struct GovernorState {
    std::optional<std::uint64_t> calm_since{};
    std::optional<std::uint64_t> pool_target{};
    std::optional<std::uint64_t> target_changed_at{};
    std::optional<std::uint64_t> full_since{};
    std::optional<MemoryEvents> last_events{};
    std::optional<std::uint64_t> last_trip_at{};
    ThrottleHold throttled{};
    std::uint64_t release_at = 0;
    std::map<std::string, std::deque<Sample>> windows{};
    std::set<std::string> tripped{};
    bool open = true;
    std::optional<Admission> reason{};
};

// A decision only recorded because its control is observed.
struct Observed {
    struct Target {
        std::uint64_t bytes = 0;
    };
    std::variant<LimitEvent, Admission, Target, Throttle> what{};
};

struct Decision {
    std::optional<PoolTargets> apply{};
    std::optional<LimitEvent> trip{};
    std::vector<Throttle> throttles{};
    std::vector<Observed> observed{};
    bool admission_open = true;
    std::optional<Admission> admission_reason{};
    bool admission_changed = false;
};

using Figure = std::optional<std::uint64_t> Sample::*;

[[nodiscard]] Decision decide(GovernorState& state, const Signals& signals, const GovernorLimits& limits,
                              const Capabilities& view);
// Newest minus oldest of the figure in the session's window; 0 when it
// fell, is missing or there is no window.
[[nodiscard]] std::uint64_t growth(const GovernorState& state, const std::string& sid, Figure figure);
// The window's largest figure minus its oldest.
[[nodiscard]] std::uint64_t peak_growth(const GovernorState& state, const std::string& sid, Figure figure);
void push_throttle(const Capabilities& view, Level level, Throttle change, Decision& decision);

// Percent times 100, rounded half away from zero; none unless finite and
// not negative.
[[nodiscard]] std::optional<std::uint64_t> centi(std::optional<double> percent);

}  // namespace corvane::agents::resources::governor
