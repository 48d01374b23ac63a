/*
 * Checks the text helpers that mail reading is built on: folding and clipping text, spotting HTML,
 * splitting a time range, and taking headers, the HTML part and the date out of raw mail. Samples
 * of whole messages go through gmail_raw, which gives the encoded form that header_block and
 * html_part take. Both of these answer with an empty optional when they cannot read their input.
 * Limits are counted in characters, so several samples use two-byte letters to tell characters
 * from bytes.
 */
#include "agents/mail/watch/reading/text.h"

#include <gtest/gtest.h>

#include "support/gmail_raw.h"

namespace corvane::agents::watch {
namespace {

using support::gmail_raw;

TEST(MailText, PlainLineFoldsControlsAndCaps) {
    struct Case {
        std::string_view in, out;
    };
    // The cases hold views into these two strings, so the strings have to be declared first and
    // outlive the table.
    const std::string long_word(400, 'x');
    const std::string accents = [] {
        std::string s;
        // 301 two-byte letters are 602 bytes. The cap of 300 characters leaves 600 bytes, and a
        // cap in bytes would leave half of that.
        for (int i = 0; i < 301; ++i) s += "\u00e9";
        return s;
    }();
    // A run of spaces, controls or wide blanks becomes one space, and none stays at the ends. The
    // literal is split after \x7f because the b would otherwise be read as another hex digit.
    const Case cases[] = {
        {"  a\tb\n\nc  ", "a b c"},
        {"a\x01\x7f" "b\u00a0\u2003c", "a b c"},
        {"\u0085x\u0090y", "x y"},
        {long_word, std::string_view{long_word}.substr(0, 300)},
        {accents, std::string_view{accents}.substr(0, 600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(plain_line(c.in), c.out);
    }
}

TEST(MailText, PlainTextDropsInvisibleCharacters) {
    // Characters without width vanish and leave no space behind, while the no-break space stays.
    // plain_line would turn it into a plain space.
    EXPECT_EQ(plain_text("a\u200bb\u200cc\u200dd\ufeffe\u00adf\u034fg\u00a0h"), "abcdefg\u00a0h");
}

TEST(MailText, ClipCountsCharacters) {
    EXPECT_EQ(clip("h\u00e9llo", 2), (Clipped{"h\u00e9", true}));
    // The flag is set only if something was cut, so a text of exactly the limit is not marked.
    EXPECT_EQ(clip("h\u00e9", 2), (Clipped{"h\u00e9", false}));
    EXPECT_EQ(clip("", 0), (Clipped{"", false}));
}

// Tags count in any letter case, with attributes or as closing tags, but simple styling such as
// <b> and <i> does not, nor do loose angle brackets.
TEST(MailText, LooksHtmlOnAnyMarker) {
    EXPECT_TRUE(looks_html("Hello<BR>there"));
    EXPECT_TRUE(looks_html("see <P class=x>"));
    EXPECT_TRUE(looks_html("x</FONT>"));
    EXPECT_FALSE(looks_html("<b>bold</b> and <i>"));
    EXPECT_FALSE(looks_html("a < b > c"));
}

TEST(MailText, BreakLine) {
    struct Case {
        std::string_view in;
        Break kind;
        std::string_view out;
    };
    // Trailing spaces go first, then newlines are added up to one for a line or two for a blank.
    // "a\n" needs one more for a blank, extra newlines are left alone, and a text with nothing in
    // it gets none.
    const Case cases[] = {
        {"", Break::blank, ""},      {"   ", Break::line, ""},      {"a  ", Break::blank, "a\n\n"},
        {"a\n", Break::line, "a\n"}, {"a\n", Break::blank, "a\n\n"}, {"a\n\n\n", Break::line, "a\n\n\n"},
        {"a \n ", Break::line, "a \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // break_line changes its argument in place, so it works on a copy of the case.
        std::string out{c.in};
        break_line(out, c.kind);
        EXPECT_EQ(out, c.out);
    }
}

TEST(MailText, PiecesNearestThePivotFirst) {
    constexpr std::int64_t day = 86'400;
    // Windows span at most 31 days and grow outwards from the pivot: 40 to 71, then 71 to 100,
    // then back from 40 to 9, then 9 to 0. The flag is true on the side after the pivot.
    EXPECT_EQ(pieces(0, 100 * day, 40 * day),
              (std::vector<Window>{{40 * day, 71 * day, true},
                                   {71 * day, 100 * day, true},
                                   {9 * day, 40 * day, false},
                                   {0, 9 * day, false}}));
    // A pivot outside the range leaves one side empty: before the start all windows lie after it,
    // past the end all lie before it.
    EXPECT_EQ(pieces(0, 10 * day, -5), (std::vector<Window>{{0, 10 * day, true}}));
    EXPECT_EQ(pieces(0, 10 * day, 20 * day), (std::vector<Window>{{0, 10 * day, false}}));
    EXPECT_TRUE(pieces(5, 5, 5).empty());
}

TEST(MailText, HeadersFoldAndLowerCase) {
    // The folded line joins with one space, the line without a colon is dropped, and the second
    // subject is kept as an entry of its own.
    const auto list = headers("Subject: Hello\r\n  world \r\nX-Empty:\r\nno colon here\r\nDate \t: Sun\r\nsubject: again");
    EXPECT_EQ(list, (HeaderList{{"subject", "Hello world"}, {"x-empty", ""}, {"date", "Sun"}, {"subject", "again"}}));
    // The first of several equal names wins. Stored names are lower-case and the lookup is exact,
    // so "Subject" finds nothing.
    EXPECT_EQ(header(list, "subject"), "Hello world");
    EXPECT_EQ(header(list, "Subject"), std::nullopt);
    // A continuation line with no header before it has nothing to join and is dropped.
    EXPECT_EQ(headers(" continued first\nA: b"), (HeaderList{{"a", "b"}}));
}

TEST(MailText, HeaderBlockStopsAtTheBlankLine) {
    const std::string message = "From: a@x.org\r\nSubject: hi\r\n\r\nbody\r\n";
    EXPECT_EQ(header_block(gmail_raw(message)), "From: a@x.org\r\nSubject: hi");
    EXPECT_EQ(header_block(gmail_raw("A: b\n\nbody")), "A: b");
    // Padded and unpadded, with white space around: the same block.
    auto padded = gmail_raw("A: b\n\nx");
    while (padded.size() % 4 != 0) padded += '=';
    EXPECT_EQ(header_block("  " + padded + "\n"), "A: b");
    // Without the blank line the block may be incomplete, so nothing is returned, even though the
    // header itself is readable.
    EXPECT_EQ(header_block(gmail_raw("A: b\nno blank line")), std::nullopt);
    EXPECT_EQ(header_block(""), std::nullopt);
    EXPECT_EQ(header_block("===="), std::nullopt);
    // Invalid UTF-8 in a header is replaced, not refused.
    EXPECT_EQ(header_block(gmail_raw("A: caf\xe9\n\n")), "A: caf\ufffd");
}

TEST(MailText, HeaderBlockFindsASeparatorSplitAcrossSteps) {
    // Every offset puts the CR LF CR LF at another place among the 3-byte steps.
    for (std::size_t pad = 0; pad < 6; ++pad) {
        SCOPED_TRACE(pad);
        // The head is 2,003 to 2,008 bytes long, so the separator starts at each of the three
        // places in a 3-byte group twice. Its four bytes span two groups every time.
        const std::string head = "A: " + std::string(pad + 2000, 'b');
        EXPECT_EQ(header_block(gmail_raw(head + "\r\n\r\nbody")), head);
    }
}

TEST(MailText, HeaderBlockReadsNoMoreThan64KiB) {
    // "A: " takes three bytes, which makes the head exactly 65,536. The separator may follow the
    // limit, but a head of 65,540 is refused.
    const std::string head = "A: " + std::string(65'536 - 3, 'b');
    EXPECT_EQ(header_block(gmail_raw(head + "\n\nbody")), head);
    const std::string longer = "A: " + std::string(65'537, 'b');
    EXPECT_EQ(header_block(gmail_raw(longer + "\n\nbody")), std::nullopt);
    // Past the separator the body is never decoded, so a broken body is fine.
    EXPECT_EQ(header_block(gmail_raw("A: b\n\n") + "!!!!"), "A: b");
    // The same broken characters at the start are met before the separator, so here they do spoil
    // the result.
    EXPECT_EQ(header_block("!!!!" + gmail_raw("A: b\n\n")), std::nullopt);
}

TEST(MailText, HeaderBlockRefusesBadBase64) {
    // These break the encoding in different ways: characters outside the URL-safe alphabet, a lone
    // character, unused bits that are not zero (twice), and a character after the padding.
    for (const std::string_view raw : {"QQ+/", "Q", "QR", "QUJ", "QU=J"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(header_block(raw), std::nullopt);
    }
}

// The plain part comes first and must be passed over. The HTML part has its type in upper case, a
// quoted charset, and a soft line break in the middle of "tres".
constexpr std::string_view alternative =
    "From: a@x.org\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "\r\n"
    "Caf\xe9\r\n"
    "--b1\r\n"
    "Content-Type: TEXT/HTML; charset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>Caf=E9 au lait, tr=\r\nes bon</p>\r\n"
    "--b1--\r\n";

// The first HTML part is an attachment, so the search has to go on to the inline one, which is
// also in another transfer encoding.
constexpr std::string_view attachment_first =
    "From: a@x.org\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
    "\r\n"
    "--m\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Disposition: ATTACHMENT; filename=\"page.html\"\r\n"
    "\r\n"
    "<p>attached</p>\r\n"
    "--m\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Disposition: inline\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PHA+aW5saW5lPC9wPg==\r\n"
    "--m--\r\n";

// Parts are searched in depth: the HTML inside the inner multipart comes before the one that
// follows it at the outer level.
constexpr std::string_view nested =
    "From: a@x.org\r\n"
    "Content-Type: multipart/related; boundary=\"r\"\r\n"
    "\r\n"
    "--r\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
    "\r\n"
    "--m\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain\r\n"
    "--m\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<div>deep \xe2\x82\xac</div>\r\n"
    "--m--\r\n"
    "--r\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>later</p>\r\n"
    "--r--\r\n";

TEST(MailText, HtmlPartOfRealMimeSamples) {
    struct Case {
        std::string_view name, message;
        std::optional<std::string> html;
    };
    // Without a charset the bytes must be valid UTF-8, and a wrong or unknown charset gives
    // nothing rather than damaged text. The bytes f4 90 80 80 would stand for U+110000, one past
    // the last code point.
    const Case cases[] = {
        {"alternative, quoted-printable latin-1", alternative, "<p>Caf\u00e9 au lait, tres bon</p>"},
        {"attachment before the inline part", attachment_first, "<p>inline</p>"},
        {"nested mixed in related", nested, "<div>deep \u20ac</div>"},
        {"no charset, valid UTF-8",
         "Content-Type: text/html\r\n\r\n<p>\xc3\xa9</p>", "<p>\u00e9</p>"},
        {"no charset, invalid UTF-8", "Content-Type: text/html\r\n\r\n<p>caf\xe9</p>", std::nullopt},
        {"declared UTF-8 that is not", "Content-Type: text/html; charset=utf-8\r\n\r\n<p>caf\xe9</p>", std::nullopt},
        {"declared UTF-8 past U+10FFFF", "Content-Type: text/html; charset=utf-8\r\n\r\n<p>\xf4\x90\x80\x80</p>",
         std::nullopt},
        {"unknown charset", "Content-Type: text/html; charset=x-nothing\r\n\r\n<p>a</p>", std::nullopt},
        {"blank HTML", "Content-Type: text/html\r\n\r\n \r\n\t", std::nullopt},
        {"plain only", "Content-Type: text/plain\r\n\r\n<p>a</p>", std::nullopt},
        {"html attachment only",
         "Content-Type: text/html\r\nContent-Disposition: attachment\r\n\r\n<p>a</p>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_part(gmail_raw(c.message)), c.html);
    }
    EXPECT_EQ(html_part("not base64!"), std::nullopt);
    EXPECT_EQ(html_part(""), std::nullopt);
}

TEST(MailText, ReceivedOfInUtc) {
    struct Case {
        std::string_view date;
        std::optional<std::string> received;
    };
    // The offset is taken off the local time: 10:30 at +0100 is 09:30, and 23:59:59 at -0500 falls
    // on the next day. The weekday, a leading zero and a trailing comment are optional.
    const Case cases[] = {
        {"Sun, 1 Mar 2026 10:30:00 +0100 (CET)", "2026-03-01T09:30:00+00:00"},
        {"  Sun, 01 Mar 2026 10:30:00 -0000  ", "2026-03-01T10:30:00+00:00"},
        {"1 Mar 2026 23:59:59 -0500", "2026-03-02T04:59:59+00:00"},
        {"not a date", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        EXPECT_EQ(received_of(c.date), c.received);
    }
}

}  // namespace
}  // namespace corvane::agents::watch
