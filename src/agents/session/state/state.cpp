#include "agents/session/state/state.h"

namespace corvane::agents::session {

std::string_view wire_word(State state) { return state_words.to_word(state); }

State state_from_word(std::string_view word) { return state_words.from_word(word).value_or(State::failed); }

State state_from_word(const text::OpenWord<State>& word) { return word.known().value_or(State::failed); }

}  // namespace corvane::agents::session
