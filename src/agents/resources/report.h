/*
 * Plain value types that carry a finished resource report and the runner's round detail to the two
 * to_json overloads. States and reasons of the report are derived in Report::make; the detail
 * types have no logic and are filled in from outside. An empty optional means there is no value,
 * which is not the same as zero, and reaches the JSON as null or as a missing key. The report
 * types can be compared with ==, the detail types cannot.
 */
#pragma once

// The resource report: mode, mechanism, the ten control lines and the
// published admission, for the Agents page and every online heartbeat;
// and the runner's detail of its last round.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/resources/model/mod.h"
#include "text/words.h"

namespace corvane::agents::resources {

struct ControlReport {
    Control control = Control::memory;
    Level level = Level::pool;
    State::Kind state = State::Kind::off;
    // Set by Report::make exactly when the state is unavailable.
    std::optional<std::string> reason{};
    friend bool operator==(const ControlReport&, const ControlReport&) = default;
};

struct AdmissionReport {
    bool open = true;
    // A word, not the numeric code. Report::make derives it from the code alone, without looking
    // at open.
    std::optional<std::string> reason{};
    friend bool operator==(const AdmissionReport&, const AdmissionReport&) = default;
};

struct Report {
    Mode mode = Mode::personal;
    std::string mechanism{};
    std::vector<ControlReport> controls{};
    AdmissionReport admission{};

    // `reason` is the admission code: 0 to 3, else none.
    [[nodiscard]] static Report make(Mode mode, std::string mechanism, const Capabilities& capabilities, bool open,
                                     std::uint8_t reason);
    friend bool operator==(const Report&, const Report&) = default;
};

struct PoolDetail {
    std::uint64_t target_bytes = 0;
    std::uint64_t memory_bytes = 0;
};

struct Counts {
    std::uint64_t trips = 0;
    std::uint64_t quarantines = 0;
    std::uint64_t orphans = 0;
    std::uint64_t stuck = 0;
};

// An empty agent or memory_bytes is written as null, so an unknown size never reads as 0.
struct OutsideDetail {
    std::string name{};
    std::optional<std::uint64_t> memory_bytes{};
    std::optional<std::uint64_t> agent{};
    bool traced = false;
};

struct SessionDetail {
    std::string sid{};
    std::optional<std::uint64_t> agent{};
    std::optional<std::uint64_t> memory_bytes{};
    std::optional<double> cpu_percent{};
    std::optional<std::uint64_t> processes{};
    enum class State : std::uint8_t { running, held, parked, recovering };
    State state = State::running;
    // Independent of state: a running session can be slowed too.
    bool slowed = false;
};

// to_json takes the state text from this table, so changing a string here changes the JSON that
// readers get.
inline constexpr auto session_detail_words = text::words<SessionDetail::State>({
    {SessionDetail::State::running, "running"},
    {SessionDetail::State::held, "held"},
    {SessionDetail::State::parked, "parked"},
    {SessionDetail::State::recovering, "recovering"},
});

struct Detail {
    // None means the round has no pool figures, and is written as null rather than as zeros.
    std::optional<PoolDetail> pool{};
    Counts counts{};
    std::vector<OutsideDetail> outside_pool{};
    std::optional<std::string> outside_pool_check{};
    std::vector<SessionDetail> sessions{};
};

[[nodiscard]] nlohmann::ordered_json to_json(const Report& report);
[[nodiscard]] nlohmann::ordered_json to_json(const Detail& detail);

}  // namespace corvane::agents::resources
