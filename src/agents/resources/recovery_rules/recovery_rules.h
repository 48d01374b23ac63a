#pragma once

// What follows a stop for resources: the first trip of a key within the
// hour earns one restart with a recovery prompt, a repeat none (and a park
// when parking is on). The trip history they keep survives restarts in
// "agents/resources_state.json".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/resources/model/mod.h"

namespace corvane::agents::resources::recovery_rules {

inline constexpr std::uint64_t window_secs = 3600;
inline constexpr std::size_t most_trips = 256;

struct TripRecord {
    std::string key{};
    std::uint64_t at = 0;  // Unix seconds
    Control control = Control::memory;
    std::uint64_t measured = 0;
    std::uint64_t limit = 0;
    std::optional<std::string> exe{};
    std::optional<TripCause> cause{};
    friend bool operator==(const TripRecord&, const TripRecord&) = default;
};

struct Quarantine {
    std::uint64_t at = 0;
    Control control = Control::memory;
    std::uint64_t measured = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const Quarantine&, const Quarantine&) = default;
};

struct History {
    std::vector<TripRecord> trips{};                   // oldest first
    std::map<std::string, std::uint64_t> recovering{};  // key: the trip that began its recovery turn
    std::map<std::string, Quarantine> quarantined{};

    // Never fails: a missing file is an empty history, silently; an
    // unparsable one too, after a warning. Blocking.
    [[nodiscard]] static History load(const std::filesystem::path& path);
    [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;
    friend bool operator==(const History&, const History&) = default;
};

// The file's bytes, and its reading (the reader's error text on failure).
[[nodiscard]] std::string serialize(const History& history);
[[nodiscard]] std::expected<History, std::string> parse(std::string_view text);

struct Restart {
    std::string prompt{};
};
struct Park {
    std::string reason{};  // "resource_limit"
};
struct Stop {};
using TripOutcome = std::variant<Restart, Park, Stop>;

// Records the trip; `now` in Unix seconds.
[[nodiscard]] TripOutcome next_with(History& history, const std::string& key, const LimitEvent& trip,
                                    std::uint64_t now, bool parking);
// After a program restart no recovery turn lasts; with parking off no park
// either. Whether anything changed.
[[nodiscard]] bool relaunched_with(History& history, bool parking);

[[nodiscard]] std::string recovery_prompt(const LimitEvent& trip);
[[nodiscard]] std::string failed_reply(const LimitEvent& trip);
// The short program name of a path or command line; may be empty.
[[nodiscard]] std::string exe_name(std::string_view text);

}  // namespace corvane::agents::resources::recovery_rules
