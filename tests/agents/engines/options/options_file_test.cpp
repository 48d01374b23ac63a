/*
 * Checks how an `Options` record is read from options.json, changed through `set` and written
 * back. Content that cannot be read gives an empty record instead of an error, in most cases with
 * one log line that says why. `set` stores a list per engine, gathers effort levels per model and
 * reports whether anything changed. `save` writes the same layout that `file_text` gives, so a
 * file already in that layout must come back unchanged.
 */
#include "agents/engines/options/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::options {
namespace {

// The effort option exists only when levels are given; `set` treats the two forms differently, as
// a list without it leaves the learned levels alone.
Json file_list_for(std::string_view model, std::vector<std::string> efforts) {
    Json list = Json::array();
    list.push_back({{"id", "model"}, {"currentValue", model}});
    if (!efforts.empty()) {
        Json choices = Json::array();
        for (const auto& level : efforts) choices.push_back({{"value", level}});
        list.push_back({{"id", "effort"}, {"category", "thought_level"}, {"options", choices}});
    }
    return list;
}

// Already in the layout that `save` uses: two-space indent, engines and models in name order, no
// line break at the end. The non-ASCII note, the number 1.5, the empty lists and the null must
// pass through without being escaped, rounded or dropped.
constexpr std::string_view golden = R"({
  "version": 3,
  "by_engine": {
    "claude-agent": {
      "config_options": [
        {
          "id": "model",
          "currentValue": "opus",
          "options": [],
          "note": "ünïcode — kept",
          "limit": 1.5
        },
        {
          "id": "effort",
          "category": "thought_level",
          "options": [
            {
              "value": "low"
            },
            {
              "value": "high"
            }
          ]
        }
      ],
      "effort_by_model": {
        "haiku": [],
        "opus": [
          "low",
          "high"
        ]
      },
      "at": 1700000000
    },
    "codex": {
      "config_options": null,
      "effort_by_model": {},
      "at": 0
    }
  }
})";

TEST(OptionsFile, RoundTripsByteForByte) {
    support::TempDir dir;
    support::write_file(dir / "in.json", golden);
    const auto loaded = Options::load(dir / "in.json");
    // The version is kept as read, not reset to the 1 that a new record has.
    EXPECT_EQ(loaded.version, 3U);
    ASSERT_TRUE(loaded.save(dir / "agents" / "options.json"));
    EXPECT_EQ(support::read_file(dir / "agents" / "options.json"), golden);
    EXPECT_EQ(file_text(Options{}), "{\n  \"version\": 1,\n  \"by_engine\": {}\n}");
}

TEST(OptionsFile, ReadingRules) {
    auto& capture = support::LogCapture::install();
    const std::string warning_start = "agents: options.json unreadable (";
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // none: no file
        std::string written;               // the loaded record, saved again
        // None means that nothing may be logged. A text is compared with the start of the reason,
        // so an empty one asks for a warning without fixing its words.
        std::optional<std::string> warning;
    };
    const std::string empty = "{\n  \"version\": 1,\n  \"by_engine\": {}\n}";
    // A missing file and bytes that are not UTF-8 start empty without a log line. One bad part
    // costs the whole record: version 4294967296, one more than 32 bits can hold, or a repeated
    // `at` in one engine gives the empty record. An engine named twice is no error, and codex ends
    // with 3.
    const Case cases[] = {
        {"no file", std::nullopt, empty, std::nullopt},
        {"not UTF-8", std::string{"{\"version\": 1, \"x\": \"\xff\"}"}, empty, std::nullopt},
        {"no version", R"({"by_engine": {}})", empty, "missing field `version`"},
        {"version alone", R"({"version": 7})", "{\n  \"version\": 7,\n  \"by_engine\": {}\n}", std::nullopt},
        {"version too large", R"({"version": 4294967296})", empty, ""},
        {"empty engine entry, unknown keys ignored", R"({"version": 1, "extra": [1], "by_engine": {"gemini": {"x": 1}}})",
         "{\n  \"version\": 1,\n  \"by_engine\": {\n    \"gemini\": {\n      \"config_options\": null,\n"
         "      \"effort_by_model\": {},\n      \"at\": 0\n    }\n  }\n}",
         std::nullopt},
        {"repeated top-level key", R"({"version": 1, "version": 1})", empty, "duplicate field `version`"},
        {"repeated key in an engine entry", R"({"version": 1, "by_engine": {"codex": {"at": 1, "at": 2}}})", empty,
         "duplicate field `at`"},
        {"engine named twice: the later entry wins",
         R"({"version": 1, "by_engine": {"codex": {"at": 1}, "gemini": {"at": 2}, "codex": {"at": 3}}})",
         "{\n  \"version\": 1,\n  \"by_engine\": {\n    \"codex\": {\n      \"config_options\": null,\n"
         "      \"effort_by_model\": {},\n      \"at\": 3\n    },\n    \"gemini\": {\n      \"config_options\": null,\n"
         "      \"effort_by_model\": {},\n      \"at\": 2\n    }\n  }\n}",
         std::nullopt},
        {"trailing text", R"({"version": 1} x)", empty, ""},
        {"not an object", R"([1])", empty, ""},
        {"effort levels not texts", R"({"version": 1, "by_engine": {"codex": {"effort_by_model": {"m": [1]}}}})",
         empty, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        if (c.bytes) support::write_file(dir / "options.json", *c.bytes);
        capture.clear();
        const auto loaded = Options::load(dir / "options.json");
        EXPECT_EQ(file_text(loaded), c.written);
        const auto lines = capture.take_messages();
        if (!c.warning) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_TRUE(lines[0].starts_with(warning_start + *c.warning)) << lines[0];
            EXPECT_TRUE(lines[0].ends_with("); starting empty")) << lines[0];
            // The broken file stays until the next save replaces it.
            EXPECT_EQ(support::read_file(dir / "options.json"), *c.bytes);
        }
    }
}

TEST(OptionsFile, MalformedEntriesAreNamedWithTheStrictReadersWords) {
    auto& capture = support::LogCapture::install();
    struct Case {
        std::string_view bytes, error;
    };
    // Each reason gives the kind of value found and what was expected in its place. The whole
    // message is compared, so nothing, such as a position, may follow the reason.
    const Case cases[] = {
        {R"({"version": "1"})", R"(invalid type: string "1", expected u32)"},
        {R"({"version": 1, "by_engine": []})", "invalid type: sequence, expected a map"},
        {R"({"version": 1, "by_engine": {"codex": 1}})", "invalid type: integer `1`, expected struct Advertised"},
        {R"({"version": 1, "by_engine": {"codex": {"effort_by_model": []}}})",
         "invalid type: sequence, expected a map"},
        {R"({"version": 1, "by_engine": {"codex": {"effort_by_model": {"m": "low"}}}})",
         R"(invalid type: string "low", expected a sequence)"},
        {R"({"version": 1, "by_engine": {"codex": {"effort_by_model": {"m": [1]}}}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"version": 1, "by_engine": {"codex": {"at": -1}}})", "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        support::TempDir dir;
        support::write_file(dir / "options.json", c.bytes);
        capture.clear();
        // Equal to a new record, so nothing of the broken file is taken over, not even a valid
        // version or engine.
        EXPECT_EQ(Options::load(dir / "options.json"), Options{});
        EXPECT_EQ(capture.take_messages(),
                  std::vector<std::string>{"agents: options.json unreadable (" + std::string{c.error} +
                                           "); starting empty"});
    }
}

TEST(OptionsFile, SetChangesOnlyOnARealChange) {
    Options options;
    EXPECT_TRUE(options.set("codex", file_list_for("gpt-5", {"low", "high"}), 100));
    // No difference, so the time stays too: 200 and 300 are dropped and `at` still reads 100. It
    // marks the last change, not the last sighting.
    EXPECT_FALSE(options.set("codex", file_list_for("gpt-5", {"low", "high"}), 200));
    // The same list with its members in another order is no change either.
    Json reordered = file_list_for("gpt-5", {"low", "high"});
    // Rebuilds the first option with its members the other way round; the comparison must go by
    // content, not by member order.
    reordered[0] = {{"currentValue", "gpt-5"}, {"id", "model"}};
    EXPECT_FALSE(options.set("codex", reordered, 300));
    EXPECT_EQ(options.by_engine.at("codex").at, 100U);

    // The stored list becomes the new model's, while the levels of gpt-5 stay in
    // `effort_by_model`.
    EXPECT_TRUE(options.set("codex", file_list_for("mini", {"minimal"}), 400));
    // A list without an effort option keeps the levels learned so far.
    EXPECT_TRUE(options.set("codex", file_list_for("mini", {}), 500));
    const auto& codex = options.by_engine.at("codex");
    EXPECT_EQ(codex.config_options, file_list_for("mini", {}));
    EXPECT_EQ(codex.at, 500U);
    EXPECT_EQ(codex.effort_by_model, (EffortMap{{"gpt-5", {"low", "high"}}, {"mini", {"minimal"}}}));
    // New levels for a known model under the same list are a change.
    EXPECT_TRUE(options.set("codex", file_list_for("mini", {"minimal", "low"}), 600));
    EXPECT_FALSE(options.set("codex", file_list_for("mini", {"minimal", "low"}), 700));
    EXPECT_EQ(options.by_engine.at("codex").at, 600U);

    // Engines arrive in the order codex, grok, claude-agent, so the positions checked below show
    // that they are written by name and not by time of arrival.
    options.set("grok", file_list_for("g", {}), 1);
    options.set("claude-agent", file_list_for("c", {}), 1);
    const auto text = file_text(options);
    EXPECT_LT(text.find("\"claude-agent\""), text.find("\"codex\""));
    EXPECT_LT(text.find("\"codex\""), text.find("\"grok\""));
}

TEST(OptionsFile, SaveFailuresSayWhatFailed) {
    support::TempDir dir;
    Options options;
    // A plain file at the folder's path makes the first step, creating the folder, fail.
    support::write_file(dir / "agents", "a file where the folder belongs");
    auto blocked = options.save(dir / "agents" / "options.json");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(to_message(blocked.error()).starts_with("create the agents directory: ")) << to_message(blocked.error());

    // The parent folder exists this time, so the failure comes from the write: a folder occupies
    // the file's name, and it must still be there after the failed save.
    std::filesystem::create_directories(dir / "other" / "options.json");
    auto occupied = options.save(dir / "other" / "options.json");
    ASSERT_FALSE(occupied);
    EXPECT_TRUE(to_message(occupied.error()).starts_with("write agents/options.json: ")) << to_message(occupied.error());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "other" / "options.json"));
}

}  // namespace
}  // namespace corvane::agents::options
