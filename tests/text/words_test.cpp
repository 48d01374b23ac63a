/*
 * Checks the tables that pair enum values with words, partly while compiling and partly at run
 * time. The static assertions cover the counting of enumerators and the row-order check, so a
 * mistake there stops the build. The tests then look words up in both directions and follow a word
 * that the table lacks through the open form, which keeps its text.
 */
#include "text/words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::text {
namespace {

// Rows deliberately out of enum order: lookups go by value either way.
enum class Phase : std::uint8_t { idle, device_code, signed_in };
constexpr auto phase_words = words<Phase>({
    {Phase::signed_in, "signed_in"},
    {Phase::idle, "idle"},
    {Phase::device_code, "device_code"},
});

// The count is the enumerators', whatever the underlying type or where the
// enum is declared, so a table sized by it sees a value appended last.
enum class One : std::uint8_t { only };
enum class Flag : bool { no, yes };
enum class Plain { a, b, c, d };
struct Holder {
    enum class Nested : std::uint16_t { x, y, z };
};
// Enumerators are counted, not the values the underlying type can hold.
static_assert(value_count<Phase> == 3);
static_assert(value_count<One> == 1);
static_assert(value_count<Flag> == 2);
static_assert(value_count<Plain> == 4);
static_assert(value_count<Holder::Nested> == 3);
static_assert(phase_words.all().size() == 3);

// A table read by its value's number: one row per value, each at its own place.
struct PhaseRow {
    Phase phase;
    int weight;
};
constexpr PhaseRow in_order[] = {{Phase::idle, 1}, {Phase::device_code, 2}, {Phase::signed_in, 3}};
constexpr PhaseRow swapped[] = {{Phase::device_code, 2}, {Phase::idle, 1}, {Phase::signed_in, 3}};
constexpr PhaseRow short_of_one[] = {{Phase::idle, 1}, {Phase::device_code, 2}};
// in_order passes because row i holds the value numbered i. In swapped the first two rows stand at
// each other's index, and short_of_one has no row for signed_in.
static_assert(one_row_per_value(in_order, &PhaseRow::phase));
static_assert(!one_row_per_value(swapped, &PhaseRow::phase));
static_assert(!one_row_per_value(short_of_one, &PhaseRow::phase));

// The match is on the whole word: another case, a trailing space or a mere beginning such as
// "device" gives no value.
TEST(Words, MapsBothWaysAndRefusesOtherWords) {
    struct Case {
        std::string_view word;
        std::optional<Phase> value;
    };
    const Case cases[] = {
        {"idle", Phase::idle},
        {"device_code", Phase::device_code},
        {"signed_in", Phase::signed_in},
        {"", std::nullopt},
        {"Idle", std::nullopt},
        {"signed_in ", std::nullopt},
        {"device", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(phase_words.from_word(c.word), c.value);
        if (c.value) {
            EXPECT_EQ(phase_words.to_word(*c.value), c.word);
        }
    }
    // Also proves that the lookup can run at compile time.
    static_assert(phase_words.to_word(Phase::device_code) == "device_code");
}

TEST(OpenWord, KeepsAWordOutsideTheTableAsReadAndEqualsNoValue) {
    const auto known = OpenWord<Phase>::of("device_code", phase_words);
    EXPECT_EQ(known, Phase::device_code);
    EXPECT_EQ(known.known(), Phase::device_code);
    EXPECT_EQ(known.word(phase_words), "device_code");

    // The empty word counts as unknown too, and is given back as it was read.
    for (const std::string_view word : {"", "Idle", "signed_out"}) {
        SCOPED_TRACE(word);
        const auto other = OpenWord<Phase>::of(word, phase_words);
        EXPECT_EQ(other.word(phase_words), word);
        EXPECT_EQ(other.known(), std::nullopt);
        for (const auto value : {Phase::idle, Phase::device_code, Phase::signed_in}) EXPECT_NE(other, value);
    }
    // Two words outside the table are compared by their text, so being unknown does not make them
    // equal.
    EXPECT_EQ(OpenWord<Phase>::of("later", phase_words), OpenWord<Phase>::of("later", phase_words));
    EXPECT_NE(OpenWord<Phase>::of("later", phase_words), OpenWord<Phase>::of("sooner", phase_words));
}

}  // namespace
}  // namespace corvane::text
