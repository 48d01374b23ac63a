/*
 * Follows a mail's links from the raw text to the rows given out for them. Addresses found in
 * plain text and in HTML anchors are merged into a short list of links, some of which are chosen
 * for reading, and the text or error of each reading becomes a row. A second path picks the
 * address for joining a meeting from a calendar event or from free text. Many cases sit in pairs
 * on both sides of a length or count limit, so a changed limit shows up here.
 */
#include "agents/mail/watch/reading/links.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

// Ten characters is the shortest id found in an address: document04 below is accepted, and
// abcdefghi, with nine, is not.
const std::string id10 = "abcdefghij";
const std::string id_a = "AAAAAAAAAA_1";
const std::string id_b = "BBBBBBBBBB-2";

// Builds the same address that a document link gives as its own url, so it serves both as input
// and as the expected value in rows.
std::string doc(std::string_view id) { return fmt::format("https://docs.google.com/document/d/{}/edit", id); }

TEST(MailLinks, FilesInFindsAddressesInOrder) {
    using Found = std::vector<std::pair<Kind, std::string>>;
    struct Case {
        std::string text;
        Found found;
    };
    // For open addresses the first id parameter decides: a short one is not skipped in favour of
    // the next, and one behind # is no parameter. The long queries test the bound: 584 + 4 + 12 =
    // 600 characters still yield the id, while 601 yield nothing rather than a shortened id.
    const Case cases[] = {
        {"see " + doc(id_a) + " and drive.google.com/file/d/" + id_b + "/view",
         {{Kind::document, id_a}, {Kind::file, id_b}}},
        {"https://drive.google.com/open?usp=x&id=" + id_b + "&id=" + id_a + " then HTTPS://DOCS.GOOGLE.COM/spreadsheets/d/" +
             id_a,
         {{Kind::file, id_b}, {Kind::spreadsheet, id_a}}},
        {"(docs.google.com/presentation/u/2/d/" + id_a + ")", {{Kind::presentation, id_a}}},
        {"docs.google.com/document/u/d/" + id_a, {}},
        {"xdocs.google.com/document/d/" + id_a, {}},
        {"a.docs.google.com/document/d/" + id_a, {}},
        {"//docs.google.com/document/d/" + id_a, {{Kind::document, id_a}}},
        {" //docs.google.com/document/d/" + id_a, {{Kind::document, id_a}}},
        {"x//docs.google.com/document/d/" + id_a, {}},
        {"ftp://docs.google.com/document/d/" + id_a, {}},
        {"docs.google.com/Document/d/" + id_a, {}},
        {"docs.google.com/document/d/abcdefghi", {}},
        {"docs.google.com/document/d/" + std::string(128, 'x'), {{Kind::document, std::string(128, 'x')}}},
        {"docs.google.com/document/d/" + std::string(129, 'x'), {}},
        {"drive.google.com/open?id=short&id=" + id_a, {}},
        {"drive.google.com/open?x=1#&id=" + id_a, {}},
        {"drive.google.com/open?" + std::string(584, 'q') + "&id=" + id_a, {{Kind::file, id_a}}},
        {"drive.google.com/open?" + std::string(585, 'q') + "&id=" + id_a, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(files_in(c.text), c.found);
    }
}

TEST(MailLinks, Anchors) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The href is decoded from both entities and percent escapes. A > inside a quoted attribute
    // does not end the tag, data-x is not taken for href, and abbr is not taken for an anchor.
    // Titles lose inner tags and have white space collapsed.
    EXPECT_EQ(anchors("<a href=\"https://x.org/a?b=1&amp;c=%E2%82%AC\">Euro <b>sign</b></a>"
                      "<abbr href=x>no</abbr><a>no href</a><a\ndata-x='>' HREF = 'y'>why\n not</A>"
                      "<a title=x>none</a><a href=bare>t</a>"),
              (Pairs{{"https://x.org/a?b=1&c=\u20ac", "Euro sign"}, {"y", "why not"}, {"bare", "t"}}));
    // A tag cut off before its > gives no anchor, although its href could be read.
    EXPECT_EQ(anchors("<a href=x"), Pairs{});

    std::string many;
    for (int i = 0; i < 600; ++i) many += fmt::format("<a href=\"{}\">{}</a>", i, i);
    // At most 500 anchors are returned, the first ones in order, so the last is number 499.
    const auto found = anchors(many);
    ASSERT_EQ(found.size(), 500U);
    EXPECT_EQ(found.back(), (std::pair<std::string, std::string>{"499", "499"}));
}

TEST(MailLinks, UnclosedAnchorsReadABoundedText) {
    // Each anchor left open reads only the bytes after its own tag, up to the
    // bound: the title is its first 300 characters.
    std::string html;
    // None of these anchors is closed. If each read on to the end of the document, the work would
    // grow with the square of their number.
    for (int i = 0; i < 500; ++i) html += fmt::format("<a href=\"{}\">", i) + std::string(1'000, 'w') + " ";
    const auto found = anchors(html);
    ASSERT_EQ(found.size(), 500U);
    EXPECT_EQ(found[0].second.size(), 300U);
    // Here the open text is longer than what is read for it, and the anchor is still returned with
    // its shortened title.
    const std::string tail = "<a href=z>" + std::string(70'000, 'y');
    EXPECT_EQ(anchors(tail)[0].second, std::string(300, 'y'));
}

TEST(MailLinks, FindLinksMergesAnchorsAndText) {
    // The same id in the anchor and in the text gives one link, titled by the anchor.
    const auto both = find_links("<p><a href=\"" + doc(id_a) + "\">Plan</a></p>", "Plan\n" + doc(id_a));
    EXPECT_EQ(both, (std::vector<Link>{{id_a, "Plan", Kind::document}}));

    // The anchor only says that it is a file; the plain text knows it is a document. The more
    // specific kind wins and the anchor's title stays.
    const auto specific = find_links("<a href=\"https://drive.google.com/file/d/" + id_a + "/view\">Sheet</a>",
                                     "see " + doc(id_a));
    EXPECT_EQ(specific, (std::vector<Link>{{id_a, "Sheet", Kind::document}}));

    // A title that is itself an address tells the reader nothing and becomes empty. This also
    // holds for DRIVE.google.com/x, which names no file.
    const auto address_title = find_links("<a href=\"" + doc(id_a) + "\">" + doc(id_a) + "</a>"
                                          "<a href=\"" + doc(id_b) + "\">DRIVE.google.com/x</a>", "");
    EXPECT_EQ(address_title, (std::vector<Link>{{id_a, "", Kind::document}, {id_b, "", Kind::document}}));

    std::string seven;
    for (int i = 0; i < 7; ++i) seven += doc(fmt::format("document{:02}", i)) + " ";
    // Without HTML the text alone is searched, and the list stops after the first five files.
    const auto five = find_links(std::nullopt, seven);
    ASSERT_EQ(five.size(), 5U);
    EXPECT_EQ(five.back().id, "document04");

    EXPECT_TRUE(find_links("<a href=\"https://x.org\">x</a>", "no links").empty());
}

TEST(MailLinks, RowsAndAddresses) {
    EXPECT_EQ((Link{id10, "T", Kind::spreadsheet}).json().dump(),
              R"({"kind":"spreadsheet","id":"abcdefghij","url":"https://docs.google.com/spreadsheets/d/abcdefghij/edit","title":"T"})");
    EXPECT_EQ((Link{id10, "", Kind::presentation}).url(), "https://docs.google.com/presentation/d/abcdefghij/edit");
    EXPECT_EQ((Link{id10, "", Kind::file}).url(), "https://drive.google.com/file/d/abcdefghij/view");

    const Link link{id10, "From mail", Kind::document};
    // Text is cut to 15000 characters, and truncated tells that the one character more was
    // dropped. The doubled braces are how fmt writes a literal brace.
    EXPECT_EQ(doc_row(link, DocText{"", std::string(15'001, 'x')}).dump(),
              fmt::format(R"({{"kind":"document","id":"abcdefghij","url":"{}","title":"From mail","text":"{}",)"
                          R"("truncated":true,"error":null}})",
                          doc(id10), std::string(15'000, 'x')));
    // The document's own title comes before the one from the mail, which fills in when the
    // document has none.
    EXPECT_EQ(doc_row(link, DocText{"Own", "t"})["title"], "Own");
    // A failed reading still yields a full row with the same keys: empty text, truncated false and
    // the error word.
    EXPECT_EQ(doc_row(link, std::unexpected(std::string{"not_found"})).dump(),
              fmt::format(R"({{"kind":"document","id":"abcdefghij","url":"{}","title":"From mail","text":"",)"
                          R"("truncated":false,"error":"not_found"}})",
                          doc(id10)));

    // Plain files are passed over and three documents at most are read, in their order in the
    // mail, so d2 is left out as the fourth.
    const std::vector<Link> links{{"f1", "", Kind::file}, {"d1", "", Kind::document}, {"s1", "", Kind::spreadsheet},
                                  {"f2", "", Kind::file}, {"p1", "", Kind::presentation}, {"d2", "", Kind::document}};
    std::vector<std::string> read;
    for (const auto* one : docs_to_read(links)) read.push_back(one->id);
    EXPECT_EQ(read, (std::vector<std::string>{"d1", "s1", "p1"}));
}

// Closing punctuation is trimmed from the end. An address with a user part before the host is
// skipped and the search goes on to the next one. The scheme must be lower-case https, while the
// host may be in any case and carry a port, and is returned as written.
TEST(MailLinks, MeetingLinks) {
    struct Case {
        std::string_view text;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"Join at https://meet.google.com/abc-defg-hij.", "https://meet.google.com/abc-defg-hij"},
        {"https://x@zoom.us/j/1 or https://us02web.zoom.us/j/2?pwd=a!", "https://us02web.zoom.us/j/2?pwd=a"},
        {"(https://teams.microsoft.com/l/meetup-join/x)", "https://teams.microsoft.com/l/meetup-join/x"},
        {"https://example.org/meet.google.com", std::nullopt},
        {"http://meet.google.com/abc", std::nullopt},
        {"HTTPS://meet.google.com/abc", std::nullopt},
        {"https://MEET.google.com:443/abc", "https://MEET.google.com:443/abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(meeting_link_in(c.text), c.link);
    }
    // The part before the letters has 24 characters, so this link has exactly 600. The limit
    // applies after trimming, so the dots do not count. One letter more makes 601, and the next
    // link in the text is taken instead.
    const std::string longest = "https://meet.google.com/" + std::string(576, 'a');
    EXPECT_EQ(meeting_link_in(longest + "...! next"), longest);
    EXPECT_EQ(meeting_link_in(longest + "a https://zoom.us/j/2"), "https://zoom.us/j/2");
}

// A source that is unusable hands over to the next: the http hangoutLink to the video entry point,
// and a phone entry with a plain room name to the link in the description. Values of the wrong
// type are passed over without an error.
TEST(MailLinks, JoinOfPrefersHangoutThenVideoThenText) {
    const auto event = [](std::string_view json) { return Json::parse(json); };
    EXPECT_EQ(join_of(event(R"({"hangoutLink":"https://meet.google.com/a","conferenceData":{"entryPoints":[
        {"entryPointType":"video","uri":"https://zoom.us/j/1"}]}})")),
              "https://meet.google.com/a");
    EXPECT_EQ(join_of(event(R"({"hangoutLink":"http://meet.google.com/a","conferenceData":{"entryPoints":[
        {"entryPointType":"phone","uri":"https://tel.example/1"},{"entryPointType":"video","uri":"https://zoom.us/j/1"}]},
        "location":"https://meet.google.com/x"})")),
              "https://zoom.us/j/1");
    EXPECT_EQ(join_of(event(R"({"conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"https://t.example/1"}]},
        "location":"Room 4","description":"Link: https://teams.live.com/meet/9."})")),
              "https://teams.live.com/meet/9");
    EXPECT_EQ(join_of(event(R"({"hangoutLink":"https://a b","location":7})")), std::nullopt);
    EXPECT_EQ(join_of(event("[]")), std::nullopt);
}

TEST(MailLinks, HttpsLink) {
    const auto link = [](const Json& value) { return https_link(&value); };
    EXPECT_EQ(link("https://a"), "https://a");
    EXPECT_EQ(link("https:/"), std::nullopt);
    EXPECT_EQ(link("https://a\u0085b"), std::nullopt);
    EXPECT_EQ(link("https://" + std::string(592, 'a')), "https://" + std::string(592, 'a'));
    EXPECT_EQ(link("https://" + std::string(593, 'a')), std::nullopt);
    EXPECT_EQ(link(7), std::nullopt);
    EXPECT_EQ(https_link(nullptr), std::nullopt);
}

// A leading title line is split off and line ends become plain newlines. For JSON, each tab gives
// its title and trimmed content, with an empty line between tabs, and a blank tab leaves no gap.
// JSON whose tabs are no array is kept as plain text, so nothing is lost.
TEST(MailLinks, DocText) {
    EXPECT_EQ(doc_text("\r\n Spreadsheet Title: Budget  2026\r\nA,B\r\n1,2\r\n"), (DocText{"Budget 2026", "A,B\n1,2"}));
    EXPECT_EQ(doc_text("Document Title: Only a title"), (DocText{"Only a title", ""}));
    EXPECT_EQ(doc_text(R"({"title":"Plan","tabs":[{"title":" One ","content":" first \n"},{"title":"","content":"  "},
        {"content":"third"}]})"),
              (DocText{"Plan", "One\nfirst\n\nthird"}));
    EXPECT_EQ(doc_text(R"({"tabs":"no"})"), (DocText{"", R"({"tabs":"no"})"}));
    EXPECT_EQ(doc_text("  just text \n"), (DocText{"", "just text"}));
}

// The words are searched for inside the message without regard to case; a message that fits none
// becomes call_failed.
TEST(MailLinks, DocWord) {
    struct Case {
        std::string_view error, word;
    };
    const Case cases[] = {
        {"HTTP 403 from the server", "no_access"},   {"The caller does not have Permission", "no_access"},
        {"File not found: x", "not_found"},          {"Error 404", "not_found"},
        {"Operation Not Supported", "not_supported"}, {"Request had invalid authentication", "needs_sign_in"},
        {"invalid_grant", "needs_sign_in"},           {"something else", "call_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(doc_word(c.error), c.word);
    }
}

}  // namespace
}  // namespace corvane::agents::watch
