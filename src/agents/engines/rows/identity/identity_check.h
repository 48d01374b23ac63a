#pragma once

// The identity check an account row carries: whether the account the engine
// reports is the one registered, and what blocks new sessions on it; and
// its JSON form, which the row's JSON form holds.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "text/words.h"

namespace corvane::agents::identity {

struct Check {
    enum class State : std::uint8_t { reported, unavailable, unverified, duplicate };
    State state = State::reported;
    bool blocked = false;
    std::optional<std::string> reason{};
    std::optional<std::string> duplicate_of{};
    std::optional<std::string> action{};  // "check_now", "sign_in", "forget"
    std::optional<std::string> waiting_on{};
    friend bool operator==(const Check&, const Check&) = default;
};

inline constexpr auto check_state_words = text::words<Check::State>({
    {Check::State::reported, "reported"},
    {Check::State::unavailable, "unavailable"},
    {Check::State::unverified, "unverified"},
    {Check::State::duplicate, "duplicate"},
});

[[nodiscard]] nlohmann::ordered_json to_json(const Check& check);

}  // namespace corvane::agents::identity
