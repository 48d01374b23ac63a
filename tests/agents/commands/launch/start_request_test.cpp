/*
 * Pins how a start request and a list of attachments are read from JSON, down to the wording of
 * each refusal. read_text joins the parser and the reader into one result, and object_with adds
 * members to a minimal valid object, so a test spells out only what it is about. A request may be
 * an object, where optional keys can be left out, or an array, where the position decides the
 * field. Repeated keys are refused while parsing, and wrong types, lengths and missing fields
 * while reading.
 */
#include "agents/commands/start_request/start_request.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace corvane::agents::commands {
namespace {

constexpr std::string_view anchor = R"({"kind":"item","group":4,"id":9})";

// The read request, or the reader's message.
std::expected<StartRequest, std::string> read_text(std::string_view text) {
    // The parser's error is returned first, so the reader only sees well-formed JSON. Both
    // messages end up in the same error string.
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    auto request = read_start_request(*value);
    if (!request) return std::unexpected(request.error().message);
    return *request;
}

// The comma is added only when there are members, so an empty argument gives the bare minimal
// object. The members come last, which makes an "engine" passed here the second one in the object.
std::string object_with(std::string_view members) {
    return std::string{R"({"engine":"codex","cwd":"/w","anchor":)"} + std::string{anchor} +
           (members.empty() ? "" : ",") + std::string{members} + "}";
}

// The unknown key is ignored. Comparing whole requests also covers each field that was left out,
// because expected keeps its defaults.
TEST(StartRequest, MinimalObjectTakesEveryDefault) {
    auto request = read_text(object_with(R"("unknown_key":[1,2])"));
    ASSERT_TRUE(request) << request.error();
    StartRequest expected;
    expected.engine = "codex";
    expected.cwd = "/w";
    expected.anchor.kind = session::SessionAnchor::Item{4, 9};
    EXPECT_EQ(*request, expected);
}

TEST(StartRequest, ReadsEveryField) {
    // The epoch is the largest unsigned 64-bit value. It must be read as an integer, since a
    // double would round it up to 2^64.
    auto request = read_text(object_with(
        R"("automatic":true,"ownership_epoch":18446744073709551615,"profile":"work","model":"m","effort":"high",)"
        R"("mode":"plan","additional_dirs":["/a","/b"],"label":"L","workflow":"wf","invocation":7,)"
        R"("allow_spent":true,"allow_paid_usage":true)"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_TRUE(request->automatic);
    EXPECT_EQ(request->ownership_epoch, UINT64_MAX);
    EXPECT_EQ(request->profile, "work");
    EXPECT_EQ(request->model, "m");
    EXPECT_EQ(request->effort, "high");
    EXPECT_EQ(request->mode, "plan");
    EXPECT_EQ(request->additional_dirs, (std::vector<std::filesystem::path>{"/a", "/b"}));
    EXPECT_EQ(request->label, "L");
    EXPECT_EQ(request->workflow, "wf");
    EXPECT_EQ(request->invocation, 7U);
    EXPECT_TRUE(request->allow_spent);
    EXPECT_TRUE(request->allow_paid_usage);
}

TEST(StartRequest, RefusesWithTheReadersMessage) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    // Fields such as automatic may be left out but not set to null. For a u64 field, -1 is an
    // invalid value because it is an integer out of range, while 1.5 and "7" are invalid types. A
    // bad element refuses the whole list, and an array that is too short reports its own length,
    // 3, against the 15 fields.
    const Case cases[] = {
        // Missing fields are checked after the whole object, engine first.
        {std::string{R"({"anchor":)"} + std::string{anchor} + "}", "missing field `engine`"},
        {R"({"engine":"codex","anchor":{"kind":"item","group":1,"id":2}})", "missing field `cwd`"},
        {R"({"engine":"codex","cwd":"/w"})", "missing field `anchor`"},
        {object_with(R"("engine":"grok")"), "duplicate field `engine`"},
        {object_with(R"("automatic":null)"), "invalid type: null, expected a boolean"},
        {object_with(R"("ownership_epoch":null)"), "invalid type: null, expected u64"},
        {object_with(R"("additional_dirs":null)"), "invalid type: null, expected a sequence"},
        {object_with(R"("additional_dirs":["/a",3])"), "invalid type: integer `3`, expected a string"},
        {object_with(R"("ownership_epoch":-1)"), "invalid value: integer `-1`, expected u64"},
        {object_with(R"("invocation":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {object_with(R"("invocation":"7")"), "invalid type: string \"7\", expected u64"},
        // A NUL would end the path early in every system call.
        {std::string{R"({"engine":"codex","cwd":"/w\u0000/x","anchor":)"} + std::string{anchor} + "}",
         R"(invalid value: string "/w\u0000/x", expected a path without NUL)"},
        {object_with(R"("additional_dirs":["/a","/b\u0000"])"), R"(invalid value: string "/b\u0000", expected a path without NUL)"},
        {R"("spec")", "invalid type: string \"spec\", expected struct StartRequest"},
        {R"([false,0,"codex"])", "invalid length 3, expected struct StartRequest with 15 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto request = read_text(c.text);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), c.error);
    }
}

// For these fields null means the same as leaving the key out, unlike the plain booleans and lists
// above.
TEST(StartRequest, NullOptionalsReadAsNone) {
    auto request = read_text(object_with(R"("profile":null,"model":null,"invocation":null)"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->profile, std::nullopt);
    EXPECT_EQ(request->model, std::nullopt);
    EXPECT_EQ(request->invocation, std::nullopt);
}

TEST(StartRequest, ArrayFormFollowsFieldOrder) {
    // All 15 values in field order, with the epoch ahead of the engine. The closing bracket is
    // left off so that the test can append a 16th value. The last two differ, so swapping
    // allow_spent and allow_paid_usage would show.
    const std::string values = std::string{R"([true,3,"grok","acct","/w",)"} + std::string{anchor} +
                               R"(,"m","e","x",["/d"],"L","wf",7,false,true)";
    auto request = read_text(values + "]");
    ASSERT_TRUE(request) << request.error();
    EXPECT_TRUE(request->automatic);
    EXPECT_EQ(request->ownership_epoch, 3U);
    EXPECT_EQ(request->engine, "grok");
    EXPECT_EQ(request->profile, "acct");
    EXPECT_EQ(request->cwd, "/w");
    EXPECT_EQ(request->mode, "x");
    EXPECT_EQ(request->invocation, 7U);
    EXPECT_FALSE(request->allow_spent);
    EXPECT_TRUE(request->allow_paid_usage);

    // Extra elements are refused rather than ignored, in contrast to unknown keys in an object.
    auto longer = read_text(values + ",1]");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), "invalid length 16, expected fewer elements in array");
}

TEST(Attachment, ReadsPathsInOrder) {
    // Only path is needed in an entry. The size is skipped, and the result keeps the order of the
    // list.
    auto paths = read_attachment_paths(*json::parse(R"([{"path":"/a","size":3},{"path":"/b"}])"));
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{"/a", "/b"}));

    struct Case {
        std::string_view text, error;
    };
    // One bad entry refuses the whole list, even after a good one, so no partial list is returned.
    const Case cases[] = {
        {R"([{"name":"/a"}])", "missing field `path`"},
        {R"([{"path":1}])", "invalid type: integer `1`, expected a string"},
        {R"([{"path":"/a"},{"path":"/b\u0000c"}])", R"(invalid value: string "/b\u0000c", expected a path without NUL)"},
        {R"({"path":"/a"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_attachment_paths(*json::parse(c.text));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
    }
    // A repeated key is refused by the strict parser before any reader runs.
    auto repeated = json::parse(R"({"path":"/a","path":"/b"})");
    // Calls the parser directly to show that this error arises before read_attachment_paths could
    // run.
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `path`");
}

}  // namespace
}  // namespace corvane::agents::commands
