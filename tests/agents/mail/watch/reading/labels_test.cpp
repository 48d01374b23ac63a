// The Gmail label helpers of plans and the read-only switches.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/tools.h"

namespace corvane::agents::watch {
namespace {

TEST(ReadOnlyFeatures, SwitchesOffTheHelpersWritingTools) {
    const auto& list = read_only_features();
    // This is the length of the comma-separated text in characters, not a count of switches. With
    // the two ends it catches an entry lost or added in the middle.
    EXPECT_EQ(list.size(), 533u);
    EXPECT_TRUE(list.starts_with("chat.read:off,chat.write:off,docs.create:off,"));
    EXPECT_TRUE(list.ends_with(",slides.getImages:off,slides.getSlideThumbnail:off"));
}

// Names are trimmed and compared without case. The CATEGORY_ prefix is enough by itself, while
// other names must match whole, so IMPORTANTX is not a system name.
TEST(SystemName, KnowsGmailsOwnLabels) {
    const std::pair<std::string_view, bool> cases[] = {
        {" inbox ", true},        {"Category_Social", true}, {"CATEGORY_", true}, {"category", false},
        {"sent mail", false},     {"", false},               {" \u00a0", false},   {"Starred", true},
        {"IMPORTANTX", false},
    };
    for (const auto& [name, system] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(system_name(name), system);
    }
}

// An exact match anywhere in the list beats an earlier one that differs in case: WORK gives
// Label_2 though Label_1 comes first, and work, with no exact match, gives the first, Label_1. The
// wanted name is trimmed but the listed names are not, so the label stored with spaces around Trim
// is not reached. INBOX is a system label even though the list lacks it.
TEST(FindLabel, ExactNameBeforeCaseAndSystemIdsFirst) {
    const auto labels = Json::parse(R"({"labels":[
        {"id":"Label_1","name":"Work","type":"user"},
        {"id":"Label_2","name":"WORK","type":"user"},
        {"id":"Label_3","name":"Team","type":"system"},
        {"id":"bad id","name":"Spaced","type":"user"},
        {"id":"Label_4","name":"  Trim ","type":"user"},
        {"id":7,"name":"Numbered","type":"user"},
        {"id":"Label_5","type":"user"}
    ]})");
    struct Case {
        std::string_view name;
        FoundLabel found;
    };
    const Case cases[] = {
        {"WORK", {LabelKind::id, "Label_2"}},
        {"work", {LabelKind::id, "Label_1"}},
        {" Work ", {LabelKind::id, "Label_1"}},
        {"label_3", {LabelKind::system, ""}},  // a system label's id, any case
        {"team", {LabelKind::system, ""}},
        {"INBOX", {LabelKind::system, ""}},
        {"Spaced", {LabelKind::not_found, ""}},  // its id is not a label id
        {"Numbered", {LabelKind::not_found, ""}},
        {"Trim", {LabelKind::not_found, ""}},  // names are not trimmed in the list
        {"Other", {LabelKind::not_found, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_label(labels, c.name), c.found);
    }
    // An answer of the wrong shape counts as not found and does not throw.
    EXPECT_EQ(find_label(Json::parse(R"({"labels":{}})"), "Work").kind, LabelKind::not_found);
    EXPECT_EQ(find_label(Json::parse("[1]"), "Work").kind, LabelKind::not_found);
}

// The limit is 100 characters, not bytes. Outer spaces survive in a usable name, but a name of
// spaces alone is refused, as are control characters.
TEST(LabelName, KeepsTheNameAsGivenOrRefuses) {
    const std::string hundred(100, 'a');
    const std::string too_long(101, 'a');
    // Each of these letters takes two bytes in UTF-8, so the text has 200 bytes and 100
    // characters; a limit in bytes would refuse it.
    const std::string wide_hundred = [] {
        std::string text;
        for (int i = 0; i < 100; ++i) text += "\u00e9";
        return text;
    }();
    struct Case {
        Json value;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"  Work  ", "  Work  "}, {hundred, hundred}, {wide_hundred, wide_hundred}, {too_long, std::nullopt},
        {"a\tb", std::nullopt},   {"a\u0085b", std::nullopt}, {"   ", std::nullopt}, {7, std::nullopt},
        {Json{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto got = label_name(&c.value);
        if (c.name) {
            // The assertion leaves the test on failure, so the next line never reads a refused
            // result.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.name);
        } else {
            EXPECT_EQ(got, std::unexpected(bad_args));
        }
    }
    EXPECT_EQ(label_name(nullptr), std::unexpected(bad_args));
}

}  // namespace
}  // namespace corvane::agents::watch
