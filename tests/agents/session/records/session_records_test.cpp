// Session records: the strict readers' texts, the byte forms other files
// hash, helper boundaries, and the summary's computed members and text.

#include <gtest/gtest.h>

#include "agents/session/records/session.h"
#include "json/reader.h"
#include "support/recording_sink.h"

namespace corvane::agents::session {
namespace {

using engines::EngineId;

// Each row parses its text once, hands the value to the reader its `record` names, and compares
// the error's message alone. A row with an empty `error` only asks that the read succeeds; the
// values read are checked in other tests.
TEST(SessionRecordReaders, RefuseWithExactTexts) {
    struct Case {
        std::string_view record;
        std::string_view input;
        std::string_view error;  // empty: read fine
    };
    // Null is accepted for optional members, such as `attempt`, `recovery` and `critical` of a
    // request, but refused for required ones, such as a recovery's `token`. A wrong number has two
    // texts: -1 is an integer outside the range, so "invalid value", while 5.0 is a floating point
    // number, so "invalid type", though it is whole. Arrays are refused even when their elements
    // have the right types in the right order, as in `["O",9]`. Unknown keys are ignored, as
    // `extra` shows.
    const Case cases[] = {
        {"provenance", R"({"origin":"O","owner":9,"extra":[1]})", ""},
        {"provenance", R"({"ownership_epoch":3,"owner":9})", "missing field `origin`"},
        {"provenance", R"({"ownership_epoch":-1,"origin":"O","owner":9})",
         "invalid value: integer `-1`, expected u64"},
        {"provenance", R"({"ownership_epoch":5.0,"origin":"O","owner":9})",
         "invalid type: floating point `5.0`, expected u64"},
        {"provenance", R"({"origin":7,"owner":9})", "invalid type: integer `7`, expected a string"},
        {"provenance", R"("O")", R"(invalid type: string "O", expected struct AgentProvenance)"},
        {"provenance", R"(["O",9])", "invalid type: sequence, expected struct AgentProvenance"},
        {"recovery", R"({"action":1,"token":"t","stamp":"s"})", ""},
        {"recovery", R"({"action":1,"token":"t"})", "missing field `stamp`"},
        {"recovery", R"({"action":true,"token":"t","stamp":"s"})", "invalid type: boolean `true`, expected u64"},
        {"recovery", R"({"action":1,"token":null,"stamp":"s"})", "invalid type: null, expected a string"},
        {"recovery", R"([1,"t","s"])", "invalid type: sequence, expected struct RecoveryIdentity"},
        {"origin", R"({"kind":"request","request":1,"attempt":null,"recovery":null,"critical":null})", ""},
        {"origin", R"({"kind":"odd"})", "unknown variant `odd`, expected one of `owner`, `owner_input`, `request`"},
        {"origin", R"({"kind":"owner_input"})", "missing field `input`"},
        {"origin", R"({"kind":"request","request":1,"recovery":{"action":1}})", "missing field `token`"},
        {"origin", R"({"kind":"request","request":1,"critical":1})", "invalid type: integer `1`, expected a boolean"},
        {"origin", R"({"kind":"request","request":1,"recovery":[1,"t","s"]})",
         "invalid type: sequence, expected struct RecoveryIdentity"},
        {"origin", R"(["request",1])", "invalid type: sequence, expected internally tagged enum TurnOrigin"},
        {"reply", R"({"request":1,"turn":null,"context_supplied":null,"text":"t","stop_reason":"s"})", ""},
        {"reply", R"({"request":1,"text":"t"})", "missing field `stop_reason`"},
        {"reply", R"({"request":1,"turn":-1,"text":"t","stop_reason":"s"})",
         "invalid value: integer `-1`, expected u64"},
        {"reply", R"({"request":1,"text":"t","stop_reason":null})", "invalid type: null, expected a string"},
        {"continued", R"({"sid":"s","memory":"odd"})", ""},
        {"continued", R"({"memory":"fresh"})", "missing field `sid`"},
        {"continued", R"({"sid":"s","memory":{}})", "invalid type: map, expected a string"},
        {"continued", "1", "invalid type: integer `1`, expected struct ContinuedFrom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The result is dereferenced without a look, so each row's input must be valid JSON. The
        // refusals expected in the table therefore come from the record readers, not from the
        // parser.
        const auto value = *json::parse(c.input);
        // The readers return different record types, so only their common error is carried out of
        // the branches. It stays empty when the read succeeds.
        std::optional<json::Error> error;
        if (c.record == "provenance") {
            if (auto read = read_provenance(value); !read) error = read.error();
        } else if (c.record == "recovery") {
            if (auto read = read_recovery(value); !read) error = read.error();
        } else if (c.record == "origin") {
            if (auto read = read_origin(value); !read) error = read.error();
        } else if (c.record == "reply") {
            if (auto read = read_reply(value); !read) error = read.error();
        } else if (auto read = read_continued_from(value); !read) {
            // This last branch takes `continued` and also any name not matched above. A new kind
            // of record needs its own branch before it, or its rows would silently go to the wrong
            // reader.
            error = read.error();
        }
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, and then `error`
            // is set, so the dereference never meets an empty optional.
            EXPECT_FALSE(error) << error->message;
        } else {
            // An assertion rather than an expectation, since the next line dereferences `error`.
            // It ends the whole test, so the rows after a failing one are not run.
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message, c.error);
        }
    }
    // A key given twice never reaches a record: the text reader refuses it.
    EXPECT_EQ(json::parse(R"({"action":1,"token":"t","token":"u","stamp":"s"})").error().message,
              "duplicate field `token`");
}

TEST(SessionRecordReaders, OptionalRecordsReadNullAsAbsent) {
    // The result has two layers: the outer one says whether the read succeeded, the inner one
    // whether there was a record. Null is a success with no record, not an error.
    const auto none = read_optional(Json(nullptr), read_continued_from);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const auto some = read_optional(*json::parse(R"({"sid":"s","memory":"loaded"})"), read_continued_from);
    // Both layers are checked before `**some` dereferences them.
    ASSERT_TRUE(some && *some);
    EXPECT_EQ(**some, (ContinuedFrom{"s", "loaded"}));
    // A value that is not null goes to the given reader, and that reader's own error comes back
    // unchanged. A damaged record is thus never taken for an absent one.
    EXPECT_EQ(read_optional(*json::parse(R"({"owner":1})"), read_provenance).error().message,
              "missing field `origin`");
}

// The provenance text names a custody folder and the recovery identity is
// part of the input queue's digest: these bytes must never change.
TEST(SessionRecordBytes, HashedFormsAreExact) {
    // 18446744073709551615 is 2^64 - 1, the largest u64. A detour through a signed or floating
    // point number would change its digits. The quotes inside the origin are escaped while its
    // slashes stay bare.
    EXPECT_EQ(to_json(AgentProvenance{18446744073709551615u, "https://a.example/\"x\"", 0}).dump(),
              R"({"ownership_epoch":18446744073709551615,"origin":"https://a.example/\"x\"","owner":0})");
    // Control characters as short escapes or lowercase \u00xx; other text,
    // '/' and non-ASCII included, as is.
    EXPECT_EQ(to_json(AgentProvenance{1, "o\x01\n\x7f/\xc3\xa9", 2}).dump(),
              "{\"ownership_epoch\":1,\"origin\":\"o\\u0001\\n\x7f/\xc3\xa9\",\"owner\":2}");
    EXPECT_EQ(to_json(RecoveryIdentity{7, "tok", "st"}).dump(), R"({"action":7,"token":"tok","stamp":"st"})");
    // The second member is empty and the last is false, and neither leaves a key in the text.
    // Writing them as null or false would change the hashed bytes. The nested recovery identity
    // has the same bytes as when it is written alone.
    TurnOrigin origin{TurnOrigin::Request{9, std::nullopt, 3, RecoveryIdentity{7, "tok", "st"}, false}};
    EXPECT_EQ(to_json(origin).dump(),
              R"({"kind":"request","request":9,"action":3,"recovery":{"action":7,"token":"tok","stamp":"st"}})");
    EXPECT_EQ(to_json(ContinuedFrom{"s0", "fresh"}).dump(), R"({"sid":"s0","memory":"fresh"})");
    // The input's keys are in another order than the writer's. The record goes out in the one
    // fixed order, so the hashed bytes do not depend on how the stored text was arranged.
    const auto read = read_provenance(*json::parse(R"({"owner":2,"origin":"O","ownership_epoch":4})"));
    EXPECT_EQ(to_json(*read).dump(), R"({"ownership_epoch":4,"origin":"O","owner":2})");
}

TEST(SessionRecords, EqualityComparesEveryMember) {
    // The members differ only in `memory`, and in the next line only in `stamp`. Both come last,
    // so a comparison that stopped early would call the records equal.
    EXPECT_NE((ContinuedFrom{"s", "fresh"}), (ContinuedFrom{"s", "loaded"}));
    EXPECT_NE((RecoveryIdentity{1, "t", "a"}), (RecoveryIdentity{1, "t", "b"}));
    EXPECT_EQ((RecoveryIdentity{1, "t", "a"}), (RecoveryIdentity{1, "t", "a"}));
}

TEST(SessionRecords, HelperBoundaryOnlyForBrokeredClaudeWithHelperTools) {
    // Everything but the helper tools is fixed, so a difference between two of these states comes
    // from the list alone. The list has three cases to tell apart: absent, empty and filled.
    const auto brokered = [](std::optional<std::vector<std::string>> helper_tools) {
        return CorvaneToolsState{CorvaneToolsState::Brokered{"ws", {"a"}, "redezidid", false, std::move(helper_tools)}};
    };
    const auto with_tools = brokered(std::vector<std::string>{"gmail_read"});
    // The tool list is there, so the engine alone is what rules out a boundary for these three.
    for (auto engine : {EngineId::codex, EngineId::gemini, EngineId::grok}) {
        SCOPED_TRACE(static_cast<int>(engine));
        EXPECT_FALSE(HelperBoundary::of(engine, with_tools));
    }
    EXPECT_FALSE(HelperBoundary::of(EngineId::claude, brokered(std::nullopt)));
    EXPECT_FALSE(HelperBoundary::of(EngineId::claude, CorvaneToolsState{CorvaneToolsState::EngineConfig{"s"}}));
    // The boundary takes the brokered state's server name and its helper tools, and nothing else
    // from it.
    EXPECT_EQ(HelperBoundary::of(EngineId::claude, with_tools), (HelperBoundary{"redezidid", {"gmail_read"}}));
    // An empty list still gives a boundary, one with no tools in it. Only an absent list gives
    // none, so the two must not be folded together.
    EXPECT_EQ(HelperBoundary::of(EngineId::claude, brokered(std::vector<std::string>{})),
              (HelperBoundary{"redezidid", {}}));
    // The unwritten list still tells two states apart.
    EXPECT_NE(with_tools, brokered(std::nullopt));
    // The helper tools never reach the JSON, so these two states have the same text although they
    // are unequal. Code that looks for a change must compare the states, not their dumps.
    EXPECT_EQ(to_json(with_tools).dump(), to_json(brokered(std::nullopt)).dump());
}

// The rules apply in a fixed order: a final state first, then the engine, then the advertised
// capability. A failed gemini session gives "session_ended" and not "unsafe_idle_fallback", and a
// running codex session gives "unsafe_idle_fallback" although its capabilities say true.
TEST(SessionSummaryRules, SteeringReasons) {
    const auto caps = [](std::string_view text) { return *json::parse(text); };
    struct Case {
        State state;
        EngineId engine;
        std::string_view capabilities;
        SteeringCapability steering;
    };
    // Only the JSON boolean true counts as support. The string "true", the number 1, null
    // capabilities and an array in the place of the `meta` object all read as not advertised, and
    // none of them may raise an error.
    const Case cases[] = {
        {State::running, EngineId::claude, R"({"meta":{"steering":{"supported":true}}})", {1, true, ""}},
        {State::waiting, EngineId::claude, R"({"meta":{"steering":{"supported":"true"}}})", {1, false, "not_advertised"}},
        {State::running, EngineId::claude, R"({"meta":{"steering":{"supported":1}}})", {1, false, "not_advertised"}},
        {State::starting, EngineId::claude, "null", {1, false, "not_advertised"}},
        {State::running, EngineId::claude, R"({"meta":[1]})", {1, false, "not_advertised"}},
        {State::running, EngineId::codex, R"({"meta":{"steering":{"supported":true}}})",
         {1, false, "unsafe_idle_fallback"}},
        {State::waiting, EngineId::grok, "null", {1, false, "unsafe_idle_fallback"}},
        {State::exited, EngineId::claude, R"({"meta":{"steering":{"supported":true}}})", {1, false, "session_ended"}},
        {State::failed, EngineId::gemini, "null", {1, false, "session_ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capabilities);
        EXPECT_EQ(steering_of(c.state, c.engine, caps(c.capabilities)), c.steering);
    }
}

// An origin alone is not enough, as it can stay behind after its turn has ended. The same origin
// gives 42 while the session is busy and nothing once it is not.
TEST(SessionSummaryRules, TurnRequestOnlyForABusyRequestTurn) {
    const TurnOrigin request{TurnOrigin::Request{42, std::nullopt, std::nullopt, std::nullopt, false}};
    EXPECT_EQ(turn_request_of(true, request), 42u);
    EXPECT_EQ(turn_request_of(false, request), std::nullopt);  // waiting after a request turn
    EXPECT_EQ(turn_request_of(true, TurnOrigin{TurnOrigin::Owner{}}), std::nullopt);
    EXPECT_EQ(turn_request_of(true, std::nullopt), std::nullopt);
}

// The smallest summary the tests below build on. What is not set here keeps its default, among
// them the state, which is `starting`.
SessionSummary fresh() {
    SessionSummary s;
    s.sid = "s1";
    s.engine = "codex";
    s.profile = "default";
    s.cwd = "/w";
    s.anchor = SessionAnchor{SessionAnchor::Item{1, 2}};
    s.started = 100;
    // Steering is a stored member that the writer copies out as it stands. A test that changes the
    // state or the engine has to set it again if it writes the summary directly.
    s.steering = steering_of(State::starting, EngineId::codex, nullptr);
    return s;
}

TEST(SessionSummaryText, FreshSummaryLeavesOutOrNullsItsAbsentMembers) {
    // The whole text is compared, so the order of the keys counts too. Most absent members are
    // written as null, but eight keys are left out altogether: `refresh`, `personal_lane`,
    // `launch_reason`, `helper_unavailable`, `journal_pruned`, `stop`, `stopped_work` and
    // `worker`.
    EXPECT_EQ(*write_summary(fresh()),
              R"({"recovery_version":0,"host_handoff":false,"sid":"s1","engine":"codex","profile":"default",)"
              R"("agent_provenance":null,"runtime_selection":null,"model":null,"effort":null,"cwd":"/w",)"
              R"("anchor":{"kind":"item","group":1,"id":2},"state":"starting","title":null,"started":100,)"
              R"("pending_permissions":0,"detail":null,"acp_session_id":null,"config_options":null,)"
              R"("available_commands":null,"capabilities":null,)"
              R"("steering":{"version":1,"supported":false,"reason":"unsafe_idle_fallback"},)"
              R"("corvane_tools":{"state":"none"},"corvane_tools_ready":false,"usage":null,"additional_dirs":[],)"
              R"("seq":0,"label":null,"workflow":null,"invocation":null,"pinned":false,"archived":false,)"
              R"("commits":[],"continued_from":null,"continued_in":null,"turn_request":null})");
    auto exited = fresh();
    exited.state = State::exited;
    // The summary itself still says codex. The engine passed here makes no difference, because a
    // final state is decided before the engine is looked at.
    exited.steering = steering_of(exited.state, EngineId::claude, nullptr);
    exited.continued_from = ContinuedFrom{"s0", "loaded"};
    const auto text = *write_summaries({exited});
    EXPECT_NE(text.find(R"("state":"exited")"), std::string::npos);
    EXPECT_NE(text.find(R"("steering":{"version":1,"supported":false,"reason":"session_ended"})"), std::string::npos);
    EXPECT_NE(text.find(R"("continued_from":{"sid":"s0","memory":"loaded"})"), std::string::npos);
    EXPECT_EQ(text.front(), '[');
}

TEST(SessionSummaryText, InvalidUtf8PathFailsTheWholeText) {
    auto bad_cwd = fresh();
    // The byte 0xff can occur nowhere in UTF-8. The 0xc3 in the second summary opens a two-byte
    // character whose second byte is missing, so both an impossible byte and a cut-off character
    // are tried, one in each path member.
    bad_cwd.cwd = "/w/\xff";
    auto bad_dir = fresh();
    bad_dir.additional_dirs = {"/ok", "/bad\xc3"};
    for (const auto& summary : {bad_cwd, bad_dir}) {
        const auto one = write_summary(summary);
        ASSERT_FALSE(one);
        EXPECT_EQ(to_message(one.error()), "path contains invalid UTF-8 characters");
        // The fresh summary is fine by itself, but one bad path refuses the whole list rather than
        // dropping its row.
        EXPECT_FALSE(write_summaries({fresh(), summary}));
    }
    // Other texts never come from outside unchecked; a stray byte is replaced
    // rather than thrown.
    auto odd_title = fresh();
    odd_title.title = "t\xff";
    EXPECT_TRUE(write_summary(odd_title));
}

// A live session's own summary, through the checked writer.
TEST(SessionSummaryText, LiveSummariesCarryTheirSteeringReason) {
    struct Case {
        std::string_view engine;
        State state;
        std::string_view steering;
    };
    // Every row gets the same capabilities, with support advertised, so the engine and the state
    // alone make the reasons differ.
    const Case cases[] = {
        {"claude-agent", State::running, R"("steering":{"version":1,"supported":true,"reason":""})"},
        {"codex", State::running, R"("steering":{"version":1,"supported":false,"reason":"unsafe_idle_fallback"})"},
        {"claude-agent", State::exited, R"("steering":{"version":1,"supported":false,"reason":"session_ended"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        auto summary = fresh();
        summary.engine = c.engine;
        summary.state = c.state;
        summary.capabilities = *json::parse(R"({"meta":{"steering":{"supported":true}}})");
        summary.corvane_tools_ready = true;
        // The summary handed in still holds the codex steering from fresh(), yet the first row
        // expects support. The session therefore works out its steering anew instead of returning
        // the stored one.
        const auto text = *write_summary(support::live_session(summary)->summary());
        EXPECT_NE(text.find(c.steering), std::string::npos) << text;
        const bool ready = text.find(R"("corvane_tools_ready":true)") != std::string::npos;
        // The flag was set to true for every row, but the exited session must report false:
        // readiness is shown only while the session is live.
        EXPECT_EQ(ready, is_live(c.state));
    }
}

}  // namespace
}  // namespace corvane::agents::session
