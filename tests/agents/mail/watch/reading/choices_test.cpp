// Which messages' bodies are read, and the message ids of plans.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/account.h"
#include "agents/mail/watch/reading/tools.h"

namespace corvane::agents::watch {
namespace {

// The parsed value is a temporary that lives until the loop ends; the rows are copied out of it.
std::vector<Json> rows_of(std::string_view text) {
    std::vector<Json> rows;
    for (auto& row : Json::parse(text)) rows.push_back(row);
    return rows;
}

// Rows without a string id are skipped. The server's choice drops promotions and forums in any
// letter case, keeps CATEGORY_PERSONAL, and treats labels that are no array as none, so c stays.
// It stops at the fifth id, before h and i.
TEST(BodyChoices, ServerAndVerdictsPickAtMostFive) {
    const auto rows = rows_of(R"([{"id":"a","labels":["INBOX","category_promotions"]},{"id":"b","labels":["INBOX"]},
        {"labels":[]},{"id":7},{"id":"c","labels":"CATEGORY_SOCIAL"},{"id":"d","labels":[1,"Category_Forums"]},
        {"id":"e"},{"id":"f","labels":["CATEGORY_PERSONAL"]},{"id":"g"},{"id":"h"},{"id":"i"}])");
    EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    EXPECT_EQ(server_bodies(rows), (std::vector<std::string>{"b", "c", "e", "f", "g"}));

    const std::map<std::string, Json, std::less<>> verdicts{
        {"a", Json::parse(R"({"want_body":true})")},  {"b", Json::parse(R"({"want_body":"true"})")},
        {"c", Json::parse(R"({"want_body":1})")},     {"d", Json::parse(R"({"want_body":true})")},
        {"e", Json::parse(R"({"want_body":true})")},  {"f", Json::parse(R"({})")},
        {"g", Json::parse(R"({"want_body":true})")},  {"h", Json::parse(R"({"want_body":true})")},
        {"i", Json::parse(R"({"want_body":true})")},
    };
    // Only a JSON true counts, so b with the text "true", c with 1 and f without the key fall out.
    // Labels play no part here: a and d return, and i would be the sixth.
    EXPECT_EQ(bodies_wanted(rows, verdicts), (std::vector<std::string>{"a", "d", "e", "g", "h"}));
}

// Repeated ids are kept and an empty array is a valid empty list.
TEST(MessageIds, OneBadIdRefusesTheList) {
    EXPECT_EQ(message_ids(Json::array()), std::vector<std::string>{});
    EXPECT_EQ(message_ids(Json::parse(R"(["a1","a1","b-_2"])")), (std::vector<std::string>{"a1", "a1", "b-_2"}));
    for (const auto text : {R"(["a1",2])", R"(["a 1"])", R"([""])", R"("a1")"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(message_ids(Json::parse(text)), std::unexpected(bad_args));
    }
}

// Names are compared with their case, so CC does not match cc; the order of the list is kept.
TEST(AllOf, EveryNonEmptyValueOfTheName) {
    const HeaderList list{{"cc", "a@x.org"}, {"to", "b@x.org"}, {"cc", ""}, {"CC", "c@x.org"}, {"cc", "d@x.org"}};
    EXPECT_EQ(all_of(list, "cc"), (std::vector<std::string>{"a@x.org", "d@x.org"}));
}

}  // namespace
}  // namespace corvane::agents::watch
