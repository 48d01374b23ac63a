#pragma once

// Which agents may start automatically in this run of the program: nothing
// starts on its own on a desktop until the person answered the startup
// screen. Every operation runs under the supervisor lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::startup {

inline constexpr std::string_view not_chosen_text = "Choose how to open My Corvane in the main window first.";
inline constexpr std::string_view kept_offline_text =
    "This agent is kept offline for this app run. Start it from Agents when you’re ready.";
inline constexpr std::string_view generation_text = "Your sign-in changed. Reload the startup screen.";
inline constexpr std::string_view already_text = "Startup was already completed in this app run.";
inline constexpr std::string_view invalid_text = "Invalid agent selection.";
inline constexpr std::size_t most_ids = 1000;

struct Choice {
    std::uint64_t generation = 0;  // raised at every sign-out
    std::optional<std::set<std::uint64_t>> chosen;  // none until the person chose
    bool headless = false;  // nobody at the screen; never changes

    // A headless computer is decided from the start, with nothing chosen.
    [[nodiscard]] static Choice initial(bool headless);
    // Sign-out: a startup screen shown before it no longer counts.
    void reset();

    [[nodiscard]] std::expected<void, std::string_view> check(std::uint64_t agent, bool automatic) const;
    [[nodiscard]] std::expected<void, std::string_view> choose(std::uint64_t generation,
                                                               std::span<const std::uint64_t> ids);
    // {"generation","decided","selected"}, the ids ascending.
    [[nodiscard]] nlohmann::ordered_json snapshot() const;
    friend bool operator==(const Choice&, const Choice&) = default;
};

}  // namespace corvane::agents::startup
