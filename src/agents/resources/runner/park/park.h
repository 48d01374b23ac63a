#pragma once

// The controls resource protection acts on, and the parks the supervisor
// keeps of the runner's: below the supervisor, which declares them.

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "text/words.h"

namespace corvane::agents::resources {

// Declared order is the sort order of everything keyed by control.
enum class Control : std::uint8_t { memory, cpu, processes, io, disk_space };

inline constexpr Control all_controls[] = {Control::memory, Control::cpu, Control::processes, Control::io,
                                           Control::disk_space};
static_assert(std::size(all_controls) == text::value_count<Control>, "all_controls lists every control");

inline constexpr auto control_words = text::words<Control>({
    {Control::memory, "memory"},
    {Control::cpu, "cpu"},
    {Control::processes, "processes"},
    {Control::io, "io"},
    {Control::disk_space, "disk_space"},
});

[[nodiscard]] std::string_view word(Control control);

namespace runner {

// One agent the runner holds parked after repeated stops, as the supervisor
// keeps and declares it.
struct ParkSnapshot {
    std::uint64_t agent = 0;
    std::uint64_t since = 0;
    Control control = Control::memory;
    std::uint64_t measured = 0;
    std::uint64_t limit = 0;
    std::optional<std::string> condition{};
    friend bool operator==(const ParkSnapshot&, const ParkSnapshot&) = default;
};

}  // namespace runner

}  // namespace corvane::agents::resources
