// Session records: anchors, provenance and continuations read and written,
// the summary's JSON and the change queue.

#include <gtest/gtest.h>

#include "agents/session/records/session.h"
#include "agents/session/records/session_events/events.h"
#include "json/reader.h"

namespace corvane::agents::session {
namespace {

// The text must be valid JSON, since the result is dereferenced unchecked. Refusals in these tests
// thus come from the record readers.
Json parse(std::string_view text) { return *json::parse(text); }

TEST(SessionRecords, AnchorsReadAndWrite) {
    struct Case {
        std::string_view input;
        std::string_view written;  // empty: refused with `error`
        std::string_view error;
    };
    // Accepted anchors come out in the writer's key order, whatever the input's order, and without
    // unknown keys such as `title`. A null `seed` counts as absent for `discuss` and is not
    // written back, while `new_task` cannot do without one. The kind is matched by exact case, so
    // `Item` is unknown.
    const Case cases[] = {
        {R"({"kind":"discuss","group":7})", R"({"kind":"discuss","group":7})", ""},
        {R"({"kind":"discuss","group":7,"seed":null})", R"({"kind":"discuss","group":7})", ""},
        {R"({"group":7,"id":3,"kind":"item"})", R"({"kind":"item","group":7,"id":3})", ""},
        {R"({"kind":"persona","group":1,"persona":"my-agent","title":"x"})",
         R"({"kind":"persona","group":1,"persona":"my-agent"})", ""},
        {R"({"kind":"new_task","group":7})", "", "missing field `seed`"},
        {R"({"group":7})", "", "missing field `kind`"},
        {R"({"kind":"Item","group":1,"id":1})", "",
         "unknown variant `Item`, expected one of `item`, `new_task`, `discuss`, `persona`, `agent`"},
        {R"({"kind":"agent","group":1,"agent":-5})", "", "invalid value: integer `-5`, expected u64"},
        {R"({"kind":"item","group":1.0,"id":1})", "", "invalid type: floating point `1.0`, expected u64"},
        {R"({"kind":3})", "", "invalid type: integer `3`, expected variant identifier"},
        {R"([1])", "", "invalid type: sequence, expected internally tagged enum SessionAnchor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto anchor = read_anchor(parse(c.input));
        if (c.written.empty()) {
            // Asserted, because error() may only be asked of a result that holds no value.
            ASSERT_FALSE(anchor.has_value());
            EXPECT_EQ(anchor.error().message, c.error);
        } else {
            ASSERT_TRUE(anchor.has_value()) << anchor.error().message;
            EXPECT_EQ(to_json(*anchor).dump(), c.written);
        }
    }
    // A persona is private to its owner only under the exact name: another case or a trailing
    // space makes it an ordinary persona. An agent anchor is private whatever its numbers, even
    // zeros, and an item is not.
    EXPECT_TRUE((SessionAnchor{SessionAnchor::Persona{1, "my-agent"}}).private_to_owner());
    EXPECT_FALSE((SessionAnchor{SessionAnchor::Persona{1, "My-Agent"}}).is_my_agent());
    EXPECT_FALSE((SessionAnchor{SessionAnchor::Persona{1, "my-agent "}}).is_my_agent());
    EXPECT_TRUE((SessionAnchor{SessionAnchor::Agent{0, 0}}).private_to_owner());
    EXPECT_FALSE((SessionAnchor{SessionAnchor::Item{1, 1}}).private_to_owner());
}

TEST(SessionRecords, ProvenanceAndContinuation) {
    // A missing epoch reads as 0, whereas a missing origin is an error.
    EXPECT_EQ(read_provenance(parse(R"({"origin":"O","owner":9})")), (AgentProvenance{0, "O", 9}));
    EXPECT_EQ(read_provenance(parse(R"({"ownership_epoch":3,"owner":9})")).error().message, "missing field `origin`");
    EXPECT_EQ(to_json(AgentProvenance{3, "https://api.example", 9}).dump(),
              R"({"ownership_epoch":3,"origin":"https://api.example","owner":9})");
    // The word in `memory` is kept as it is and not checked against a list, so an unknown one such
    // as "odd" survives. Leaving it out is still refused.
    EXPECT_EQ(read_continued_from(parse(R"({"sid":"s","memory":"odd"})")), (ContinuedFrom{"s", "odd"}));
    EXPECT_EQ(read_continued_from(parse(R"({"sid":"s"})")).error().message, "missing field `memory`");
}

// Sets the members whose keys are left out when absent, so that their places among the other keys
// are fixed as well.
TEST(SessionRecords, SummaryJsonWithEveryOptionalKey) {
    SessionSummary s;
    s.recovery_version = 2;
    s.refresh = parse(R"({"phase":"x"})");
    s.sid = "s1";
    s.engine = "claude-agent";
    s.profile = "default";
    s.agent_provenance = AgentProvenance{1, "O", 7};
    s.personal_lane = parse(R"({"lane":1})");
    s.runtime_selection = parse(R"({"source":"pin"})");
    s.launch_reason = parse(R"({"why":"x"})");
    s.helper_unavailable = parse(R"({"reason":"r","component":"c"})");
    s.cwd = "/w";
    s.anchor = SessionAnchor{SessionAnchor::Agent{1, 2}};
    s.state = State::waiting;
    // The empty helper tool list and the false before it are set but leave no key in the expected
    // text.
    s.corvane_tools = CorvaneToolsState{CorvaneToolsState::Brokered{"ws", {"a"}, "corvane", false, std::vector<std::string>{}}};
    s.journal_pruned = true;
    s.commits = {parse(R"({"sha":"abc"})")};
    s.stop = StopFact{"idle", 30};
    s.stopped_work = parse(R"({"count":1,"kinds":{}})");
    // Only the first two numbers are written, as `parent` and `index`. The 9 stays out of the
    // JSON.
    s.worker = WorkerOf{4, 1, 9};
    const auto json = to_json(s);
    // A summary with nothing optional set has 35 keys, and the eight optional ones make 43. When a
    // key is added, this count and the text below must change together.
    EXPECT_EQ(json.size(), 43u);
    // The engine is claude-agent and the state is waiting, yet the steering reason is empty:
    // to_json writes the stored default and computes nothing.
    EXPECT_EQ(json.dump(),
              R"({"recovery_version":2,"host_handoff":false,"refresh":{"phase":"x"},"sid":"s1","engine":"claude-agent",)"
              R"("profile":"default","agent_provenance":{"ownership_epoch":1,"origin":"O","owner":7},)"
              R"("personal_lane":{"lane":1},"runtime_selection":{"source":"pin"},"launch_reason":{"why":"x"},)"
              R"("helper_unavailable":{"reason":"r","component":"c"},"model":null,"effort":null,"cwd":"/w",)"
              R"("anchor":{"kind":"agent","group":1,"agent":2},"state":"waiting","title":null,"started":0,)"
              R"("pending_permissions":0,"detail":null,"acp_session_id":null,"config_options":null,)"
              R"("available_commands":null,"capabilities":null,"steering":{"version":1,"supported":false,"reason":""},)"
              R"("corvane_tools":{"state":"brokered","workspace":"ws","actions":["a"],"server":"corvane"},)"
              R"("corvane_tools_ready":false,"usage":null,"additional_dirs":[],"seq":0,"label":null,"workflow":null,)"
              R"("invocation":null,"pinned":false,"archived":false,"journal_pruned":true,"commits":[{"sha":"abc"}],)"
              R"("continued_from":null,"continued_in":null,"turn_request":null,"stop":{"reason":"idle","value":30},)"
              R"("stopped_work":{"count":1,"kinds":{}},"worker":{"parent":4,"index":1}})");
    // An unknown word does not raise an error but reads as `failed`, which is a final state, so
    // such a session is not taken for a live one.
    EXPECT_EQ(state_from_word("paused"), State::failed);
    EXPECT_EQ(state_from_word("exited"), State::exited);
}

SessionSummary changed(std::string sid, std::uint64_t seq, State state = State::running) {
    SessionSummary s;
    s.sid = std::move(sid);
    s.seq = seq;
    s.state = state;
    return s;
}

// The queue works in rounds. A request on an idle queue returns true and starts a round, and
// requests during the round return false. take() hands over what has gathered, and finish()
// returns true if more arrived meanwhile, so the caller must take again.
TEST(SessionEvents, TheQueueCoalescesBySeqAndDropsEndedOnAFullRequest) {
    session_events::Queue queue;
    EXPECT_TRUE(queue.request(changed("a", 2)));
    EXPECT_FALSE(queue.request(changed("a", 1)));  // older: ignored
    EXPECT_FALSE(queue.request(changed("b", 1, State::exited)));
    auto batch = queue.take();
    // One entry for each sid: `a` with number 2, and `b`. The ended `b` is kept here because no
    // full request was made.
    ASSERT_EQ(batch.changes.size(), 2u);
    EXPECT_FALSE(batch.full);
    // Nothing arrived after the take, so the round ends and the next request returns true again.
    EXPECT_FALSE(queue.finish());
    EXPECT_FALSE(queue.is_running());

    EXPECT_TRUE(queue.request(changed("a", 3)));
    EXPECT_FALSE(queue.request(changed("b", 2, State::failed)));
    // A request without a summary asks for a full publication. The failed `b` waiting in the queue
    // is then dropped, while the running `a` stays in the batch beside the full flag.
    EXPECT_FALSE(queue.request(std::nullopt));
    batch = queue.take();
    EXPECT_TRUE(batch.full);
    ASSERT_EQ(batch.changes.size(), 1u);
    EXPECT_EQ(batch.changes[0].sid, "a");
    EXPECT_FALSE(queue.request(changed("c", 1)));  // arrives during the publication
    // True means that `c` is waiting, so the queue stays in its round and the caller has to go on.
    EXPECT_TRUE(queue.finish());

    // Equal numbers: the later summary is the one kept.
    batch = queue.take();
    auto later = changed("d", 4);
    later.title = "later";
    // Only a lower number is ignored. Above, `a` with 1 lost to the waiting 2, whereas here a
    // second 4 replaces the first. The take before this removed `c`, so `d` is alone in the batch.
    EXPECT_FALSE(queue.request(changed("d", 4)));
    EXPECT_FALSE(queue.request(later));
    batch = queue.take();
    ASSERT_EQ(batch.changes.size(), 1u);
    EXPECT_EQ(batch.changes[0].title, "later");
}

}  // namespace
}  // namespace corvane::agents::session
