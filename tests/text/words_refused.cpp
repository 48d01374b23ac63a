// Compiled by the text_words_refuse_a_missing_word test, which expects the
// build to refuse it: the value appended last has no word.

#include <cstdint>

#include "text/words.h"

namespace corvane::text {

enum class Phase : std::uint8_t { idle, busy, later };
inline constexpr auto phase_words = words<Phase>({
    {Phase::idle, "idle"},
    {Phase::busy, "busy"},
});

}  // namespace corvane::text
