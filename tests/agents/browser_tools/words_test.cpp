// The typed-text rules and the words of recorded steps.

#include "agents/browser_tools/words.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::agents::browser_tools {
namespace {

using Json = nlohmann::ordered_json;

TEST(CredentialField, ReadsTypeRoleAndAutocompleteTokens) {
    struct Case {
        const char* element;
        bool credential;
    };
    const Case cases[] = {
        {R"({"type":"PASSWORD"})", true},
        {R"({"role":"password"})", true},
        {R"({"role":"Password"})", false},
        {R"({"autocomplete":"shipping cc-exp-month"})", true},
        {R"({"autocomplete":"cc-exp"})", true},
        {R"({"autocomplete":"cc-ex"})", false},
        {R"({"autocomplete":"username"})", false},
        {R"({"autocomplete":"section-a  ONE-TIME-CODE"})", true},
        {R"({"autocomplete":"new-passwords"})", false},
        {R"({"type":5,"role":null,"autocomplete":[]})", false},
        {R"("password")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(credential_field(Json::parse(c.element)), c.credential);
    }
}

TEST(LiveSecret, FindsMarkersRunsAndCardNumbers) {
    const std::string key19(19, 'a');
    const std::string token16(16, 'Z');
    struct Case {
        std::string text;
        bool secret;
    };
    const Case cases[] = {
        {"sk-" + key19, false},
        {"sk-" + key19 + "-", true},
        {"my key is xsk-" + key19 + "b, thanks", true},
        {"ghp_" + std::string(12, 'a') + "-" + std::string(20, 'a'), false},
        {"ghp_" + std::string(12, 'a') + "-then ghp_" + token16, true},
        {"gho_" + token16, true},
        {"github_pat_" + token16, true},
        {"github_pat_" + std::string(15, 'x'), false},
        {"xoxb-123456789", false},
        {"xoxp-1234567890", true},
        {"xapp-1-abcdefgh", true},
        {"AKIA" + std::string(16, 'Q'), true},
        {"AKIA" + std::string(15, 'Q') + "q", false},
        {"-----BEGIN", true},
        {"----BEGIN PRIVATE KEY", false},
        {"4111 1111 1111 1111", true},
        {"card 4111-1111-1111-1111.", true},
        {"4111  1111 1111 1111", false},
        {"4111 1111 1111 1112", false},
        {"411111111117", false},  // 12 digits that pass the check
        {"order 2024-05-01, room 12", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looks_like_live_secret(c.text), c.secret);
    }
    const std::uint8_t digits[] = {4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7};
    EXPECT_TRUE(luhn(digits));  // the 12-digit case above fails for its length alone
    EXPECT_TRUE(luhn({}));
}

TEST(LiveSecret, ACardRunLongerThanNineteenNeedsAStretchNotStartingWithZero) {
    // 0 then a passing 16-digit stretch that begins with 0: every passing
    // stretch here starts with 0, so it is no card number.
    EXPECT_FALSE(looks_like_live_secret("00000000000000000000000000"));
    EXPECT_TRUE(looks_like_live_secret("0000000004111111111111111"));
}

TEST(StepWords, NameElementsCountsQuotesAndCapitals) {
    EXPECT_EQ(element_words(Json::parse(R"({"role":"button","label":"Save\n   now"})")),
              "the button \u201cSave now\u201d");
    EXPECT_EQ(element_words(Json::parse(R"({"role":"textbox","label":"  "})")), "the text field");
    EXPECT_EQ(element_words(Json::parse(R"({"role":"combobox"})")), "the menu");
    EXPECT_EQ(element_words(Json::parse(R"({"role":"checkbox","label":"On"})")), "the checkbox \u201cOn\u201d");
    EXPECT_EQ(element_words(Json::parse(R"({"role":7,"label":3})")), "the element");
    EXPECT_EQ(element_words(Json{{"role", "a"}, {"label", std::string(70, 'w')}}),
              "the link \u201c" + std::string(60, 'w') + "\u201d");

    for (const auto& [count, words] :
         {std::pair{0ull, "0"}, {999ull, "999"}, {1000ull, "1,000"}, {1234567ull, "1,234,567"}})
        EXPECT_EQ(count_words(count), words);

    EXPECT_EQ(quote(" \n\t "), std::nullopt);
    EXPECT_EQ(quote("  check \n the   form "), "check the form");
    EXPECT_EQ(quote(std::string(80, 'q')), std::string(80, 'q'));
    EXPECT_EQ(quote(std::string(81, 'q')), std::string(79, 'q') + "\u2026");

    EXPECT_EQ(capital("\u00dfe"), "SSe");
    EXPECT_EQ(capital("\u00e9lan vital"), "\u00c9lan vital");
    EXPECT_EQ(capital(""), "");
}

TEST(StepWords, IdsAreHyphenFreeVersionFourHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto id = new_id();
        ASSERT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(now_secs(std::chrono::system_clock::time_point{} - std::chrono::seconds{5}), 0u);
    EXPECT_EQ(now_secs(std::chrono::system_clock::time_point{} + std::chrono::milliseconds{1'700'000'000'999}),
              1'700'000'000u);
}

}  // namespace
}  // namespace corvane::agents::browser_tools
