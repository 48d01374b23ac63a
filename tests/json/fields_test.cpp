/*
 * Checks tables that pair struct members with JSON keys, in both directions: `write` builds a
 * value whose text is compared, and `read` gives either a struct or an error whose wording is
 * compared. Each table is a constexpr object declared after the struct it serves, and its entries
 * may be plain, word, enum, value or unsigned-number fields. The longer tests loop over rows of
 * input text and expected outcome, where a successful read is written out again and compared as
 * text. Input goes through `parse` and is dereferenced at once, so each row has to be well-formed
 * JSON even when the read is meant to fail.
 */
#include "json/fields.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/words.h"

namespace corvane::json {
namespace {

// `on` starts as true so that a kept default can be told apart from a false that was read. Tests
// build rows with designated initializers, which must follow the declaration order here.
struct Row {
    std::string name;
    std::uint64_t count = 0;
    std::optional<std::int64_t> at{};
    std::optional<std::string> note{};
    std::vector<std::string> tags{};
    bool on = true;
    friend bool operator==(const Row&, const Row&) = default;
};

// Entry order decides both the order of written keys and which error is reported first. Entries
// without a Presence must be in the input. `optional` takes a missing key or null and writes an
// empty member as null, while `omit_when_empty` writes no key at all.
constexpr Fields row_fields{
    field<&Row::name>("name"),
    field<&Row::count>("count"),
    field<&Row::at>("at", Presence::optional),
    field<&Row::note>("note", Presence::omit_when_empty),
    field<&Row::tags>("tags", Presence::omit_when_empty),
    field<&Row::on>("on", Presence::optional),
};

std::string written(const Row& row) { return row_fields.write(row).dump(); }

TEST(Fields, WritesInTableOrderWithNullOrNothingForEmptyMembers) {
    // `count` is 0 but still written, since only entries marked `omit_when_empty` lose their key;
    // empty `note` and `tags` vanish, and empty `at` becomes null.
    EXPECT_EQ(written(Row{.name = "a"}), R"({"name":"a","count":0,"at":null,"on":true})");
    // 18446744073709551615 is the largest 64-bit unsigned value, so a detour through a signed
    // integer or a double would change the text.
    EXPECT_EQ(written(Row{.name = "b", .count = 18446744073709551615U, .at = -3, .note = "n", .tags = {"x"}, .on = false}),
              R"({"name":"b","count":18446744073709551615,"at":-3,"note":"n","tags":["x"],"on":false})");
}

TEST(Fields, ReadsWhatItWritesAndKeepsDefaultsForAbsentOrNull) {
    // Each value differs from its member's default, so a member lost on the way out or back would
    // break the equality.
    const Row full{.name = "b", .count = 7, .at = 5, .note = "n", .tags = {"x", "y"}, .on = false};
    EXPECT_EQ(row_fields.read<Row>(row_fields.write(full), "struct Row"), full);
    // The keys come in another order than the table's, `on` is null and `extra` has no entry. The
    // read still succeeds, and `on` keeps its initializer, true.
    const auto sparse = row_fields.read<Row>(*parse(R"({"count":1,"name":"c","on":null,"extra":[]})"), "struct Row");
    ASSERT_TRUE(sparse) << sparse.error().message;
    EXPECT_EQ(*sparse, (Row{.name = "c", .count = 1}));
}

TEST(Fields, FailsWithTheStrictReadersWordsInTableOrder) {
    struct Case {
        std::string_view text, error;
    };
    // The row with `"name":1` and `"count":-1` has two bad members, and only `name` is reported
    // because its entry comes first. The words `struct Row` in the first message are the second
    // argument given to `read`.
    const Case cases[] = {
        {R"([])", "invalid type: sequence, expected struct Row"},
        {R"({"count":1})", "missing field `name`"},
        {R"({"name":"a"})", "missing field `count`"},
        {R"({"name":1,"count":-1})", "invalid type: integer `1`, expected a string"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"name":"a","count":1,"at":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"name":"a","count":1,"note":false})", "invalid type: boolean `false`, expected a string"},
        {R"({"name":"a","count":1,"on":"yes"})", "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = row_fields.read<Row>(*parse(c.text), "struct Row");
        // A read that succeeds has no error to look at, so the test has to stop here rather than
        // go on to the message.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
    }
}

enum class Mode : std::uint8_t { off, on };
// Passed to `word_field` and `enum_field` as a template argument, so it must remain a constant
// expression. Matching is case-sensitive: `On` is not one of its words.
constexpr auto mode_words = text::words<Mode>({{Mode::off, "off"}, {Mode::on, "on"}});

// These members can hold a `Mode` or a word outside the table, which is why `dim` can be read and
// written back unchanged.
struct Switch {
    text::OpenWord<Mode> mode;
    text::OpenWord<Mode> last = Mode::off;
    friend bool operator==(const Switch&, const Switch&) = default;
};

constexpr Fields switch_fields{
    word_field<&Switch::mode, mode_words>("mode"),
    word_field<&Switch::last, mode_words>("last", Presence::optional),
};

TEST(Fields, WordMembersGoByTheirTableAndKeepOtherWords) {
    struct Case {
        std::string_view text;
        std::string_view written;  // empty: refused with `error`
        std::string_view error = {};
    };
    // A null `last` falls back to the struct's default and is written as `off`, but an empty
    // string is a word like any other and comes back as `""`. `mode` has no Presence, so null
    // there is a type error, not an absence.
    const Case cases[] = {
        {R"({"mode":"on"})", R"({"mode":"on","last":"off"})"},
        {R"({"last":"on","mode":"off"})", R"({"mode":"off","last":"on"})"},
        {R"({"mode":"dim","last":null})", R"({"mode":"dim","last":"off"})"},
        {R"({"mode":"On","last":""})", R"({"mode":"On","last":""})"},
        {R"({"last":"on"})", "", "missing field `mode`"},
        {R"({"mode":null})", "", "invalid type: null, expected a string"},
        {R"({"mode":1})", "", "invalid type: integer `1`, expected a string"},
        {R"({"mode":"on","last":true})", "", "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = switch_fields.read<Switch>(*parse(c.text), "struct Switch");
        if (c.written.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(switch_fields.write(*read).dump(), c.written);
    }
    // The loop compares text only, and a member that had merely stored the letters `on` would pass
    // it. This checks that a word of the table becomes its enumerator.
    EXPECT_EQ(switch_fields.read<Switch>(*parse(R"({"mode":"on"})"), "struct Switch")->mode, Mode::on);
}

// `last` defaults to `on`, which is not the enumerator with value zero, so an absent key that
// yields `on` shows the initializer was kept and not a zeroed value.
struct Light {
    Mode mode = Mode::off;
    Mode last = Mode::on;
    friend bool operator==(const Light&, const Light&) = default;
};

constexpr Fields light_fields{
    enum_field<&Light::mode, mode_words>("mode"),
    enum_field<&Light::last, mode_words>("last", Presence::optional),
};

TEST(Fields, EnumMembersRefuseWordsOutsideTheirTable) {
    struct Case {
        std::string_view text;
        std::string_view written;  // empty: refused with `error`
        std::string_view error = {};
    };
    // `optional` excuses only a missing key or null: `"last":"On"` is still refused, since a plain
    // `Mode` has nowhere to keep a foreign word.
    const Case cases[] = {
        {R"({"mode":"on"})", R"({"mode":"on","last":"on"})"},
        {R"({"last":"off","mode":"on"})", R"({"mode":"on","last":"off"})"},
        {R"({"mode":"off","last":null})", R"({"mode":"off","last":"on"})"},
        {R"({"mode":"dim"})", "", "unknown variant `dim`, expected `off` or `on`"},
        {R"({"mode":"on","last":"On"})", "", "unknown variant `On`, expected `off` or `on`"},
        {R"({"last":"on"})", "", "missing field `mode`"},
        {R"({"mode":1})", "", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = light_fields.read<Light>(*parse(c.text), "struct Light");
        if (c.written.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(light_fields.write(*read).dump(), c.written);
    }
}

// A level given as a number or as {"level": number}, written as a number.
std::expected<std::uint64_t, Error> level_of(const Value& value) {
    // Unwraps one layer, and only when `level` is the sole member. An object such as
    // {"level":3,"x":1} falls through to the plain read and fails there as a map. `contains` has
    // to come before the subscript, which on a const value needs the key to exist.
    if (value.is_object() && value.size() == 1 && value.contains("level")) return read<std::uint64_t>(value["level"]);
    return read<std::uint64_t>(value);
}
Value level_json(std::uint64_t level) { return level; }

struct Dial {
    std::string name;
    std::uint64_t level = 0;
    bool on = false;
    friend bool operator==(const Dial&, const Dial&) = default;
};

// `level` sits between two plain entries so that the tests can see its custom reader run in table
// order.
constexpr Fields dial_fields{
    field<&Dial::name>("name"),
    value_field<&Dial::level, level_of, level_json>("level"),
    field<&Dial::on>("on"),
};

TEST(Fields, ValueMembersTakeTheirOwnReaderInTheirPlace) {
    struct Case {
        std::string_view text;
        std::string_view written;  // empty: refused with `error`
        std::string_view error = {};
    };
    // {"level":"x"} reports the missing `name`, as that entry is read before `level`. With `name`
    // present, the error from `level_of` comes through unchanged, even though `on` is missing too.
    const Case cases[] = {
        {R"({"on":true,"level":2,"name":"a"})", R"({"name":"a","level":2,"on":true})"},
        {R"({"name":"a","level":{"level":3},"on":false})", R"({"name":"a","level":3,"on":false})"},
        {R"({"name":"a","on":true})", "", "missing field `level`"},
        {R"({"name":"a","level":null,"on":true})", "", "invalid type: null, expected u64"},
        {R"({"level":"x"})", "", "missing field `name`"},
        {R"({"name":"a","level":"x"})", "", R"(invalid type: string "x", expected u64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = dial_fields.read<Dial>(*parse(c.text), "struct Dial");
        if (c.written.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(dial_fields.write(*read).dump(), c.written);
    }
    EXPECT_EQ(dial_fields.names(), (std::array<std::string_view, 3>{"name", "level", "on"}));
}

// Members that may be absent but, when present, must hold a value; beside
// them, value members and a flag that may be null or left out.
struct Tally {
    bool on = true;
    // False counts as empty for a bool, so with `omit_when_empty` this key is written only when
    // true.
    bool seen = false;
    std::string note = "n";
    text::OpenWord<Mode> mode = Mode::on;
    Mode last = Mode::off;
    // `level` and `peak` share type, reader and writer and differ only in Presence: when empty,
    // the first is written as null and the second is left out.
    std::optional<std::uint64_t> level{};
    std::optional<std::uint64_t> peak{};
    std::uint64_t base = 4;
};

constexpr Fields tally_fields{
    field<&Tally::on>("on", Presence::defaulted),
    field<&Tally::seen>("seen", Presence::omit_when_empty),
    field<&Tally::note>("note", Presence::defaulted),
    word_field<&Tally::mode, mode_words>("mode", Presence::defaulted),
    enum_field<&Tally::last, mode_words>("last", Presence::defaulted),
    value_field<&Tally::level, level_of, level_json>("level", Presence::optional),
    value_field<&Tally::peak, level_of, level_json>("peak", Presence::omit_when_empty),
    value_field<&Tally::base, level_of, level_json>("base", Presence::defaulted),
};

TEST(Fields, DefaultedMembersMayBeAbsentButNotNullAndEmptyOnesAreLeftOut) {
    struct Case {
        std::string_view text;
        std::string_view written;  // empty: refused with `error`
        std::string_view error = {};
    };
    constexpr std::string_view defaults = R"({"on":true,"note":"n","mode":"on","last":"off","level":null,"base":4})";
    // The long row lists its keys in reverse table order, yet they are written in table order. Its
    // empty `note` is written as `""`, because `defaulted` governs reading and drops nothing on
    // writing. In {"peak":"x","on":1} the error is about `on`, the earlier entry.
    const Case cases[] = {
        {R"({})", defaults},
        {R"({"level":null,"peak":null,"seen":null})", defaults},
        {R"({"seen":false})", defaults},
        {R"({"base":{"level":1},"peak":2,"level":{"level":3},"last":"on","mode":"dim","note":"","seen":true,)"
         R"("on":false})",
         R"({"on":false,"seen":true,"note":"","mode":"dim","last":"on","level":3,"peak":2,"base":1})"},
        {R"({"on":null})", "", "invalid type: null, expected a boolean"},
        {R"({"note":null})", "", "invalid type: null, expected a string"},
        {R"({"mode":null})", "", "invalid type: null, expected a string"},
        {R"({"last":null})", "", "invalid type: null, expected a string"},
        {R"({"last":"dim"})", "", "unknown variant `dim`, expected `off` or `on`"},
        {R"({"base":null})", "", "invalid type: null, expected u64"},
        {R"({"peak":"x","on":1})", "", "invalid type: integer `1`, expected a boolean"},
        {R"({"seen":"yes"})", "", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"level":"x"})", "", R"(invalid type: string "x", expected u64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = tally_fields.read<Tally>(*parse(c.text), "struct Tally");
        if (c.written.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(tally_fields.write(*read).dump(), c.written);
    }
}

TEST(Fields, UnsignedNumberMembersRefuseANegativeZero) {
    struct Id {
        std::uint64_t id = 0;
    };
    constexpr Fields id_fields{unsigned_number_field<&Id::id>("id")};
    struct Case {
        std::string_view text, error;  // error empty: reads
    };
    // `-0` and `0` are equal as integers, so the refusal has to rest on the kind of number parsed,
    // and the message prints plain `0`.
    const Case cases[] = {
        {R"({"id":18446744073709551615})", ""},
        {R"({"id":0})", ""},
        {R"({"id":-0})", "invalid value: integer `0`, expected u64"},
        {R"({"id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":null})", "invalid type: null, expected u64"},
        {R"({})", "missing field `id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = id_fields.read<Id>(*parse(c.text), "struct Id");
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            // The output is compared with the input itself, so accepted rows must be spelled in
            // the writer's compact form.
            EXPECT_EQ(id_fields.write(*read).dump(), c.text);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
    }
}

}  // namespace
}  // namespace corvane::json
