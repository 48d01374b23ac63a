#pragma once

// A session's state and the one table of its words, which the session
// records and the session index both read and write.

#include <cstdint>
#include <string_view>

#include "text/words.h"

namespace corvane::agents::session {

enum class State : std::uint8_t { starting = 0, running = 1, waiting = 2, exited = 3, failed = 4 };

inline constexpr auto state_words = text::words<State>({
    {State::starting, "starting"},
    {State::running, "running"},
    {State::waiting, "waiting"},
    {State::exited, "exited"},
    {State::failed, "failed"},
});

[[nodiscard]] std::string_view wire_word(State state);
// Every word other than the four live-or-exited ones reads as failed.
[[nodiscard]] State state_from_word(std::string_view word);
// The same rule for a word kept as a stored row holds it.
[[nodiscard]] State state_from_word(const text::OpenWord<State>& word);
[[nodiscard]] inline bool is_final(State state) { return state > State::waiting; }
[[nodiscard]] inline bool is_live(State state) { return !is_final(state); }

// The word as a stored row holds it; one outside the table is kept as read,
// and is neither live nor final below.
[[nodiscard]] inline text::OpenWord<State> state_of(std::string_view word) {
    return text::OpenWord<State>::of(word, state_words);
}
[[nodiscard]] inline bool is_final(const text::OpenWord<State>& word) {
    const auto known = word.known();
    return known && is_final(*known);
}
[[nodiscard]] inline bool is_live(const text::OpenWord<State>& word) {
    const auto known = word.known();
    return known && is_live(*known);
}

}  // namespace corvane::agents::session
