// Triage settings as the platform gives them, the drains' table and the
// once-per-change trouble word.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/triage.h"

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

// These tests cover how triage settings are read, when a trouble word is worth telling, and how
// drains are handed out per account. The reader is driven by a table of settings, with chars
// building texts of an exact number of characters. The other two keep state between calls, so
// their expectations hold only in the order written.
std::string chars(std::size_t count, std::string_view one) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += one;
    return out;
}

TEST(TriageOf, ReadsUsableSettings) {
    // This character takes two bytes in UTF-8, so the text is 16384 characters but 32768 bytes.
    // Its being accepted shows that the limit counts characters.
    const auto words_max = chars(16'384, "\u00e9");
    const auto words_over = chars(16'385, "a");
    struct Case {
        std::string name;
        Json triage;
        std::optional<Triage> read;
    };
    // Unusable words or a wrong on drop the triage as a whole, while a bad effort or an unknown
    // mode only falls back to its default. Local words keep their outer spaces; blank words are
    // allowed for the server alone and become empty.
    const Case cases[] = {
        {"local", {{"on", true}, {"words", " sort "}}, Triage{.words = " sort "}},
        {"server, blank words", {{"on", true}, {"mode", "server"}, {"words", "  "}}, Triage{.words = "", .server = true}},
        {"blank words", {{"on", true}, {"words", "  "}}, std::nullopt},
        {"no words", {{"on", true}}, std::nullopt},
        {"off", {{"on", false}, {"words", "w"}}, std::nullopt},
        {"on as text", {{"on", "true"}, {"words", "w"}}, std::nullopt},
        {"other mode", {{"on", true}, {"mode", "Server"}, {"words", "w"}}, Triage{.words = "w"}},
        {"16384 characters", {{"on", true}, {"words", words_max}}, Triage{.words = words_max}},
        {"16385 characters", {{"on", true}, {"words", words_over}}, std::nullopt},
        {"effort", {{"on", true}, {"words", "w"}, {"effort", "High-2.x_y"}}, Triage{.words = "w", .effort = "High-2.x_y"}},
        {"effort with a space", {{"on", true}, {"words", "w"}, {"effort", "a b"}}, Triage{.words = "w"}},
        {"effort of 65", {{"on", true}, {"words", "w"}, {"effort", std::string(65, 'e')}}, Triage{.words = "w"}},
        {"effort of 64", {{"on", true}, {"words", "w"}, {"effort", std::string(64, 'e')}},
         Triage{.words = "w", .effort = std::string(64, 'e')}},
        {"empty effort", {{"on", true}, {"words", "w"}, {"effort", ""}}, Triage{.words = "w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json settings{{"triage", c.triage}};
        EXPECT_EQ(triage_of(&settings), c.read);
    }
    const Json not_object{{"triage", "on"}};
    EXPECT_EQ(triage_of(&not_object), std::nullopt);
    // A null pointer stands for having no settings and reads as no triage.
    EXPECT_EQ(triage_of(nullptr), std::nullopt);
}

TEST(TriageSaid, TellsOnlyChanges) {
    const std::string account = "0123456789abcdef0123456789abcdef";
    // A word is told when it differs from the account's last one. No trouble counts as a state
    // too, so the recovery is told once and its repeat is not.
    EXPECT_TRUE(triage_said(account, "quota"));
    EXPECT_FALSE(triage_said(account, "quota"));
    EXPECT_TRUE(triage_said(account, "timeout"));
    EXPECT_TRUE(triage_said(account, std::nullopt));
    EXPECT_FALSE(triage_said(account, std::nullopt));
    EXPECT_TRUE(triage_said("other", "quota"));  // accounts apart
}

TEST(Queues, OneDrainPerAccountWithTheLatestSettings) {
    Queues queues;
    // True tells the caller to start a drain. False means one is already there, and the offer only
    // replaces its settings.
    EXPECT_TRUE(queues.offer("a", Triage{.words = "first"}));
    EXPECT_FALSE(queues.offer("a", Triage{.words = "second"}));
    const std::vector<Json> rows = {Json{{"id", "m"}}};
    // Settings are picked up when the next batch is asked for, so the running drain gets "second"
    // and never sees "first".
    const auto next = queues.next("a", rows);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first.words, "second");
    EXPECT_EQ(next->second, rows);
    EXPECT_FALSE(queues.next("a", {}));  // no rows: the drain ends
    EXPECT_FALSE(queues.queues.contains("a"));
    // The ended drain removed its entry, so a new offer must start another one; a leftover entry
    // would leave the account without a drain.
    EXPECT_TRUE(queues.offer("a", Triage{.words = "again"}));
    // Rows alone are not enough: an account that was never offered has no settings to sort by.
    EXPECT_FALSE(queues.next("b", rows));
}

}  // namespace
}  // namespace corvane::agents::watch
