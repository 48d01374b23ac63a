/*
 * Checks how the text of mail headers becomes names and addresses, and how those decide whether
 * and to whom a reply may go. Single addresses and the splitting of lists come first; senders,
 * recipients and reply targets then expect the same cleaned, lower-cased form. The reply tests
 * combine headers and labels, since a message may give several reasons for refusal and the word
 * returned depends on which is checked first. The last tests cover the reply's subject line and
 * the name of the meeting service behind a link.
 */
#include "agents/mail/watch/reading/people.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

TEST(MailPeople, Plausible) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"  'Ann@X.Org' ", "ann@x.org"},
        {"\"\u00c9va@x.org\"", "\u00c9va@x.org"},
        {"a@b@x.org", "a@b@x.org"},
        {"a@x", std::nullopt},
        {"@x.org", std::nullopt},
        {"a@.x.org", std::nullopt},
        {"a b@x.org", std::nullopt},
        {"a@x.org>", std::nullopt},
        {"a,b@x.org", std::nullopt},
        {"a@x.org\u0085", "a@x.org"},
        {"a\u0090@x.org", std::nullopt},
        {"''", std::nullopt},
        {std::string(250, 'a') + "@x.org", std::nullopt},
        {std::string(247, 'a') + "@x.org", std::string(247, 'a') + "@x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(plausible(c.in), c.out);
    }
}

// Commas inside quotes or angle brackets do not split. A group's name is dropped and its semicolon
// ends a part, but without an open group a semicolon is ordinary text, and a quoted colon opens
// none. Parts keep their spaces and may be empty, so a caller has to expect both.
TEST(MailPeople, AddressParts) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(address_parts("Team: a@x.org, b@y.org;"), (Parts{" a@x.org", " b@y.org", ""}));
    EXPECT_EQ(address_parts("Team:;"), (Parts{"", ""}));
    EXPECT_EQ(address_parts("\"Doe, J\" <j@x.org>, <a,b@x.org>"), (Parts{"\"Doe, J\" <j@x.org>", " <a,b@x.org>"}));
    EXPECT_EQ(address_parts("\"a:b\" <x@y.org>; c"), (Parts{"\"a:b\" <x@y.org>; c"}));
}

TEST(MailPeople, AddressesAndSenders) {
    using List = std::vector<std::string>;
    // An address is found among other words and after a bracket that is never closed.
    EXPECT_EQ(addresses("Ann <ANN@x.org>, write to bob@y.org please, nobody, <broken c@z.org"),
              (List{"ann@x.org", "bob@y.org", "c@z.org"}));
    EXPECT_EQ(addresses("first@x two@y.org"), List{});

    struct Case {
        std::string_view from, json;
    };
    // The name loses its quotes and escapes. Without a usable address both fields are empty, so a
    // lone name is not passed on as a sender.
    const Case cases[] = {
        {"ann@x.org", R"({"name":"","email":"ann@x.org"})"},
        {"\"Doe \\\"JD\\\" John\" <j@x.org>", R"({"name":"Doe \"JD\" John","email":"j@x.org"})"},
        {"Just a name", R"({"name":"","email":""})"},
        {"  Ann Lee  <ann@x.org>", R"({"name":"Ann Lee","email":"ann@x.org"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(sender_of(c.from).dump(), c.json);
    }
    EXPECT_EQ(sender_of(std::string(150, 'n') + " <a@x.org>")["name"], std::string(100, 'n'));
}

TEST(MailPeople, PeopleOfDecodesAndCaps) {
    // The encoded name hides a comma as =2C. Splitting has to come before decoding, or Doe, J
    // would fall into two parts.
    EXPECT_EQ(people_of("=?utf-8?Q?Doe=2C_J?= <j@x.org>, nobody, \"B\"\r\n <b@y.org>").dump(),
              R"([{"name":"Doe, J","email":"j@x.org"},{"name":"B","email":"b@y.org"}])");
    // The entry without an address does not count towards the limit of 50, so the last one kept is
    // p49.
    std::string many = "nobody, ";
    for (int i = 0; i < 60; ++i) many += fmt::format("p{}@x.org, ", i);
    const auto list = people_of(many);
    ASSERT_EQ(list.size(), 50U);
    EXPECT_EQ(list.back()["email"], "p49@x.org");
}

TEST(MailPeople, RecipientsAndAddRecipients) {
    // Entries need an object with a non-empty email; a name that is no string becomes empty
    // instead of dropping the entry.
    const auto given = Json::parse(R"([{"email":"a@x.org","name":7},{"email":""},"b@y.org",{"name":"C","email":"c@z.org"}])");
    EXPECT_EQ(recipients_of(given).dump(), R"([{"name":"","email":"a@x.org"},{"name":"C","email":"c@z.org"}])");

    Json thirty = Json::array();
    for (int i = 0; i < 30; ++i) thirty.push_back({{"email", fmt::format("p{}@x.org", i)}});
    Json row = {{"id", "m"}, {"cc", "kept"}, {"list", "kept"}};
    // Only usable values overwrite the row: the list of 30 is cut to 20, list set to false leaves
    // the old value, and an absent cc changes nothing.
    add_recipients(row, {{"to", thirty}, {"list", false}});
    EXPECT_EQ(row["to"].size(), 20U);
    EXPECT_EQ(row["cc"], "kept");
    EXPECT_EQ(row["list"], "kept");
    // A string is read as header text. The number given for to is ignored, so the 20 entries from
    // the call before remain.
    add_recipients(row, {{"cc", "Ann <ann@x.org>"}, {"list", true}, {"to", 5}});
    EXPECT_EQ(row["cc"].dump(), R"([{"name":"Ann","email":"ann@x.org"}])");
    EXPECT_EQ(row["list"], true);
    EXPECT_EQ(row["to"].size(), 20U);
}

TEST(MailPeople, MailingListAndRobots) {
    // Precedence is split at commas and each word compared whole and without case, so "first-class
    // bulk" is no match. For the list headers their presence is enough, but a header's name
    // appearing as another's value is not.
    EXPECT_TRUE(mailing_list({{"precedence", " Bulk, list"}}));
    EXPECT_FALSE(mailing_list({{"precedence", "first-class bulk"}}));
    EXPECT_TRUE(mailing_list({{"list-unsubscribe", "<mailto:x@y.org>"}}));
    EXPECT_FALSE(mailing_list({{"subject", "list-id"}}));

    for (const std::string_view yes : {"noreply@x.org", "No-Reply@x.org", "no_reply+tag@x.org", "donotreply@x",
                                       "do-not-reply@x", "do.not_reply@x", "mailer-daemon@x", "postmaster",
                                       "bounces+id@x", "bounce-7@x", "noreply"})
        EXPECT_TRUE(robot(yes)) << yes;
    for (const std::string_view no : {"noreplies@x.org", "info-noreply@x.org", "mailerdaemons@x", "no--reply@x",
                                      "ann@noreply.org", "bouncer@x"})
        EXPECT_FALSE(robot(no)) << no;
}

TEST(MailPeople, ReplyTarget) {
    struct Case {
        std::string_view name;
        HeaderList headers;
        std::vector<std::string> labels;
        std::expected<std::string, std::string_view> target;
    };
    // The word is only viewed, not copied, which holds because the table passes string literals.
    const auto refused = [](std::string_view word) { return std::unexpected(word); };
    // Signs of automatic mail refuse a reply whatever Reply-To says. Auto-Submitted passes only
    // with the value no, so an empty one refuses too. A robot in From refuses even when Reply-To
    // names a person. Reply-To then replaces From, unless it holds no address, and more than one
    // address there is refused. A From without an address is refused even with a good Reply-To.
    const Case cases[] = {
        {"list despite reply-to",
         {{"from", "Ann <ann@x.org>"}, {"reply-to", "bob@y.org"}, {"list-id", "<l.x.org>"}}, {}, refused("mailing_list")},
        {"auto-submitted no goes on", {{"auto-submitted", " No "}, {"from", "ann@x.org"}}, {}, "ann@x.org"},
        {"auto-submitted empty", {{"auto-submitted", ""}, {"from", "ann@x.org"}}, {}, refused("auto_submitted")},
        {"auto-submitted auto-replied", {{"auto-submitted", "auto-replied"}, {"from", "a@x.org"}}, {}, refused("auto_submitted")},
        {"precedence bulk", {{"precedence", "junk"}, {"from", "a@x.org"}}, {}, refused("bulk")},
        {"precedence other", {{"precedence", "urgent"}, {"from", "a@x.org"}}, {}, "a@x.org"},
        {"x-autoreply", {{"from", "a@x.org"}, {"x-autoreply", "yes"}}, {}, refused("auto_submitted")},
        {"suppress oof", {{"x-auto-response-suppress", "DR, OOF"}, {"from", "a@x.org"}}, {}, refused("auto_submitted")},
        {"suppress other", {{"x-auto-response-suppress", "DR"}, {"from", "a@x.org"}}, {}, "a@x.org"},
        {"two reply-to", {{"from", "a@x.org"}, {"reply-to", "b@x.org, c@x.org"}}, {}, refused("reply_to_many")},
        {"robot reply-to", {{"from", "a@x.org"}, {"reply-to", "no-reply@x.org"}}, {}, refused("no_reply")},
        {"robot sender", {{"from", "Mailer <MAILER-DAEMON@x.org>"}, {"reply-to", "b@x.org"}}, {}, refused("no_reply")},
        {"reply-to wins", {{"from", "a@x.org"}, {"reply-to", "Bee <B@x.org>"}}, {}, "b@x.org"},
        {"empty reply-to", {{"from", "a@x.org"}, {"reply-to", "nobody"}}, {}, "a@x.org"},
        {"no from", {{"reply-to", "b@x.org"}}, {}, refused("no_sender")},
        {"from without address", {{"from", "Ann"}}, {}, refused("no_sender")},
        {"category label", {{"from", "a@x.org"}}, {"INBOX", "category_promotions"}, refused("category")},
        {"personal label", {{"from", "a@x.org"}}, {"CATEGORY_PERSONAL"}, "a@x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_target(c.headers, c.labels), c.target);
    }
}

// A prefix already there is kept in its own case. The subject is cut to 200 characters before the
// prefix is added, so the longest result has 204, and an empty one gives the prefix without a
// trailing space.
TEST(MailPeople, ReplySubject) {
    EXPECT_EQ(reply_subject("RE: hi"), "RE: hi");
    EXPECT_EQ(reply_subject("hi\n there"), "Re: hi there");
    EXPECT_EQ(reply_subject(""), "Re:");
    EXPECT_EQ(reply_subject(" \t"), "Re:");
    EXPECT_EQ(reply_subject(std::string(400, 's')), "Re: " + std::string(200, 's'));
}

TEST(MailPeople, AppOf) {
    struct Case {
        std::string_view link, word;
    };
    const Case cases[] = {
        {"https://meet.google.com/abc-defg-hij", "meet"},
        {"https://us02web.zoom.us/j/123?pwd=x", "zoom"},
        {"https://user:pw@teams.microsoft.com:443/l/meetup", "teams"},
        {"https://teams.live.com/meet/1", "teams"},
        {"https://TEAMS.LIVE.COM", "teams"},
        {"http://meet.google.com/abc", "other"},
        {"HTTPS://meet.google.com/abc", "other"},
        {"https://notzoom.us/j/1", "other"},
        {"https://zoom.us.evil.org/j/1", "other"},
        {"https://evil.org/#@zoom.us", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(app_of(c.link), c.word);
    }
}

}  // namespace
}  // namespace corvane::agents::watch
