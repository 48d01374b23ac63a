// The brief's kept reads and the mail text the model reads.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/brief/reads.h"
#include "rt/clock.h"

namespace corvane::agents::brief {
namespace {

using namespace std::chrono_literals;

// The id inside stays "m1" whatever id a test keeps the read under. The body is set as a JSON
// value, so its text needs no escaping.
Json read_of(std::string_view body) {
    Json read = Json::parse(R"({"message":{"id":"m1","from":{"name":"Ann","email":"ann@x.org"},"to":[],
        "subject":"s","received":"2026-03-01T09:30:00+00:00"},"docs":[]})");
    read["message"]["body"] = body;
    return read;
}

TEST(Clean, LineBreaksControlsAndTheLimitInCharacters) {
    struct Case {
        std::string text;
        std::size_t most;
        Cleaned cleaned;
    };
    // With the "é" added this is 12,000 characters but 12,001 bytes, so a limit counted in bytes
    // would report a cut where none is expected.
    const std::string letters(11'999, 'a');
    // The flag tells whether the limit cut anything, not whether characters were dropped or rows
    // merged. "abc   def" at 5 gives "abc  ", which is then trimmed to "abc" and still counts as
    // cut.
    const Case cases[] = {
        {"a\r\nb\rc", 100, {"a\nb\nc", false}},
        {"a\n\n\n\nb", 100, {"a\n\nb", false}},
        {"a\n\x01\n\x7f\n\u0085\nb", 100, {"a\n\nb", false}},  // dropped controls still leave a row
        {"a\tb\x02" "c\u009f", 100, {"a\tbc", false}},
        {"  \n a \n\t ", 100, {"a", false}},
        {letters + "é", 12'000, {letters + "é", false}},
        {letters + "éb", 12'000, {letters + "é", true}},
        {"abc   def", 5, {"abc", true}},  // the cut is trimmed
        {"ééé", 2, {"éé", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(clean(c.text, c.most), c.cleaned);
    }
}

// A field that is not a string counts as missing, so the email 7 leaves just the name. A person
// that is a bare string is unknown, even if it looks like an address.
TEST(Who, NameAndAddressAsThereAre) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"name":"Ann","email":"ann@x.org"})", "Ann <ann@x.org>"},
        {R"({"name":"","email":"ann@x.org"})", "ann@x.org"},
        {R"({"name":"Ann","email":7})", "Ann"},
        {R"({})", "(unknown)"},
        {R"("ann@x.org")", "(unknown)"},
    };
    for (const auto& [person, text] : cases) {
        SCOPED_TRACE(person);
        EXPECT_EQ(who(Json::parse(person)), text);
    }
}

TEST(EmailText, TheKeptReadAsPlainText) {
    const auto read = Json::parse(R"({"message":{"id":"m1","from":{"name":"Ann","email":"ann@x.org"},
        "to":[{"name":"","email":"bob@y.org"}],"subject":"","received":"2026-03-01T09:30:00+00:00","body":"Hi"},
        "docs":[{"kind":"document","id":"abcdefghij","text":"secret","error":"no_access"}]})");
    // email_text gets the form text_only makes, not the raw read. The document has both a text and
    // an error; the error wins, and "secret" must not show up in the output.
    const auto kept = text_only(read);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(email_text(*kept, DocIds::with),
              "From: Ann <ann@x.org>\nTo: bob@y.org\nSubject: (no subject)\nReceived: 2026-03-01T09:30:00+00:00\n\n"
              "Hi\n\n--- Linked document 1 (id abcdefghij, title: untitled) ---\n(It could not be read.)");

    // Recipients that are not objects still take a place as "(unknown)", while the empty cc list
    // gives no line. A body of white space counts as no text, yet its truncated flag still adds
    // the note that the email goes on.
    const auto other = Json::parse(R"({"message":{"to":[1,"x"],"cc":[],"body":"  \n ","truncated":true},
        "docs":[{"kind":"spreadsheet","id":"s1","title":"Plan","text":"","truncated":true},
                {"kind":"document","title":"Notes","text":"line","error":null}]})");
    // Linked items are numbered across kinds, so the document after spreadsheet 1 is number 2.
    // DocIds::without leaves the id "s1" out of the heading.
    EXPECT_EQ(email_text(*text_only(other), DocIds::without),
              "From: (unknown)\nTo: (unknown), (unknown)\nSubject: (no subject)\n\n(no text)\n"
              "[\u2026the email goes on]\n\n--- Linked spreadsheet 1 (title: Plan) ---\n(empty)\n"
              "[\u2026the document goes on]\n\n--- Linked document 2 (title: Notes) ---\nline");
}

TEST(TextOnly, CopiesWhatTheBriefReadsInItsOrder) {
    // Extra keys go and missing ones become null. "yes" is not a boolean, so truncated is false,
    // and the entry 5 still yields a document with empty fields, which keeps the numbering intact.
    const auto read = Json::parse(R"({"extra":1,"message":{"body":"a\r\n\r\n\r\nb","subject":"s","id":"m1",
        "truncated":"yes"},"docs":[{"text":"t","kind":"document","other":2}, 5]})");
    EXPECT_EQ(text_only(read)->dump(),
              R"({"message":{"id":"m1","from":null,"to":null,"cc":null,"subject":"s","received":null,)"
              R"("body":"a\n\nb","truncated":false},"docs":[{"kind":"document","id":null,"title":null,"text":"t",)"
              R"("truncated":false,"error":null},{"kind":null,"id":null,"title":null,"text":"","truncated":false,)"
              R"("error":null}]})");
    // The message has to be an object; without one there is no kept form at all.
    EXPECT_FALSE(text_only(Json::parse(R"({"docs":[]})")).has_value());
    EXPECT_FALSE(text_only(Json::parse(R"({"message":"m"})")).has_value());
}

TEST(Reads, KeptForFifteenMinutesAtMostThirtyTwo) {
    Reads reads;
    const Reads::Instant start{};
    reads.keep("acc", "m1", read_of("one"), start);
    // An entry lives for less than 900 seconds: it is there at 899 and gone at exactly 900.
    EXPECT_EQ((*reads.get("acc", "m1", start + 899s))["message"]["body"], "one");
    EXPECT_FALSE(reads.get("acc", "m1", start + 900s).has_value());
    EXPECT_FALSE(reads.get("other", "m1", start).has_value());

    // A read without a message changes nothing.
    reads.keep("acc", "m1", Json::parse(R"({"docs":[]})"), start + 1s);
    // The refused keep must neither remove nor replace the entry already held under the same key.
    EXPECT_EQ((*reads.get("acc", "m1", start + 1s))["message"]["body"], "one");

    // The next keep drops the expired entry.
    reads.keep("acc", "m2", read_of("two"), start + 900s);
    EXPECT_EQ(reads.size(), 1u);

    Reads full;
    // The keeps are one second apart and all fresh at 40 s, so m0 can be missing only because of
    // the limit of 32.
    for (int i = 0; i < 33; ++i) full.keep("acc", "m" + std::to_string(i), read_of("x"), start + std::chrono::seconds{i});
    EXPECT_EQ(full.size(), 32u);
    EXPECT_FALSE(full.get("acc", "m0", start + 40s).has_value());
    EXPECT_TRUE(full.get("acc", "m1", start + 40s).has_value());
    // Kept again, the oldest becomes the newest.
    full.keep("acc", "m1", read_of("again"), start + 50s);
    // The store is full again, so this keep pushes out the oldest entry. That is now m2, since m1
    // was renewed at 50 s.
    full.keep("acc", "m33", read_of("x"), start + 51s);
    EXPECT_TRUE(full.get("acc", "m1", start + 51s).has_value());
    EXPECT_FALSE(full.get("acc", "m2", start + 51s).has_value());

    full.keep("b", "m1", read_of("b"), start + 52s);
    // Forgetting works by account: "b" has an entry under the same message id, and it stays.
    full.forget("acc");
    EXPECT_EQ(full.size(), 1u);
    EXPECT_TRUE(full.get("b", "m1", start + 52s).has_value());
}

TEST(Reads, TheProcessStoreOnTheInjectedClock) {
    rt::ManualClock clock;
    // These functions share one store for the whole process, so the test uses an account name of
    // its own and forgets it at the end.
    const std::string account = "reads-test-account";
    EXPECT_FALSE(kept(account, "m1", clock).has_value());
    // Forgetting an account that has nothing kept must be harmless.
    forget(account);
    keep(account, "m1", read_of("one"), clock);
    clock.advance(899s);
    EXPECT_TRUE(kept(account, "m1", clock).has_value());
    forget(account);
    EXPECT_FALSE(kept(account, "m1", clock).has_value());
}

}  // namespace
}  // namespace corvane::agents::brief
