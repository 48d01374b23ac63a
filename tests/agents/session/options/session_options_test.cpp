/*
 * Runs a session against a scripted adapter process and checks what an option change does to the
 * session's state, its journal lines and the calls its sink receives. open() starts the adapter,
 * connects to it and puts the connection in the session's slot, which must happen before an option
 * can be sent. Tests then run one of the session's coroutines to its end and compare the adapter's
 * transcript, the recording sink and the summary. Tests that loop over cases call TearDown()
 * themselves, so each adapter is gone before the next one starts.
 */
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/connection/group_probe.h"
#include "agents/session/object/object.h"
#include "agents/session/echo/match/echo.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using model_selection::FailureKind;
using ::testing::ElementsAre;

// Wraps a result in an optional, which can start out empty, so the result type itself needs no
// default constructor. The task is taken by value so that it lives in the coroutine's own frame
// until it is awaited.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    // On a normal return the optional is filled, which is why callers unwrap it with * unchecked;
    // an exception passes through instead.
    co_return co_await std::move(task);
}

// Builds one select option whose choices use the same text for value and name. Without a category
// the key is left out altogether rather than set to null.
Json option(std::string id, std::string current, std::vector<std::string> values, const char* category = nullptr) {
    Json choices = Json::array();
    for (auto& value : values) choices.push_back({{"value", value}, {"name", value}});
    Json out{{"id", std::move(id)}, {"name", "x"}, {"type", "select"}, {"currentValue", std::move(current)},
             {"options", std::move(choices)}};
    if (category) out["category"] = category;
    return out;
}

// The engine's options after a change: model m2 (of m1, m2), effort high.
Json reply_options() {
    // The scripted adapter gives this same reply whatever was asked. A request for m1 is thus
    // answered with m2, a mismatch several tests rely on.
    return Json::array({option("model", "m2", {"m1", "m2"}), option("effort", "high", {"low", "high"}, "thought_level"),
                        option("mode", "ask", {"ask", "auto"}, "mode")});
}

// A success and an error differ in their top-level key, and a later test looks for "error" to tell
// which kind a case scripted.
Json answer(Json options) { return {{"result", {{"configOptions", std::move(options)}}}}; }
Json refusal(int code, const char* message) { return {{"error", {{"code", code}, {"message", message}}}}; }

// Leaves out the questions that summary() and facts() put to the sink, so a test may read the
// summary first and still compare an exact list. A new question has to be added to this set, or it
// will show up in those lists.
std::vector<std::string> outward(const support::RecordingSink& sink) {
    static const std::set<std::string> questions{"recovery_version", "host_handoff", "personal_lane",
                                                 "launch_reason", "has_pending_reply"};
    std::vector<std::string> out;
    for (auto& op : sink.ops())
        if (!questions.contains(op)) out.push_back(op);
    return out;
}

class SessionOptionsTest : public ::testing::Test {
protected:
    // On Linux a subreaper adopts orphaned descendants, so adapter children that lose their parent
    // come to this process, which can then reap them.
    void SetUp() override { testing::become_subreaper(); }

    // A session of `anchor` whose slot holds a connection to the scripted
    // adapter answering "session/set_config_option" with `set_answer`.
    void open(Json set_answer, SessionAnchor anchor = {}) {
        // Replaces any earlier scenario, so each open() begins with its own transcript.
        scenario_.emplace(Json{{"requests", {{"session/set_config_option", std::move(set_answer)}}}});
        SessionSetup setup;
        setup.sid = "s1";
        setup.engine = engines::EngineId::codex;
        setup.anchor = std::move(anchor);
        auto made = support::make_session(std::move(setup));
        session_ = made.session;
        sink_ = made.sink;
        // The id is set directly instead of being negotiated with the adapter. It is what requests
        // later carry as "sessionId".
        session_->inner.with([](Inner& in) { in.acp_session_id = "acp-1"; });

        auto argv = scenario_->argv();
        acp::SpawnSpec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                            .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = folder_.path()};
        auto [sender, receiver] = acp::event_channel();
        // No test reads the events, but keeping the receiver here keeps that end of the channel
        // alive beyond open().
        receiver_.emplace(std::move(receiver));
        auto connected = *support::run_task(runtime_, boxed(acp::connect(spec, sender)));
        // ASSERT_TRUE returns from the enclosing function, which is why open() returns void.
        ASSERT_TRUE(connected) << connected.error();
        // Noted before the connection is moved into the slot, because TearDown() needs the group
        // after the connection is gone.
        group_ = connected->tree().group();
        ASSERT_TRUE(support::run_task(runtime_, connected->initialize()));
        auto slot = session_->conn.try_lock();
        ASSERT_TRUE(slot);
        (*slot)->emplace(std::move(*connected));
        // Forgets what setup recorded, so the exact lists in the tests start with their own first
        // call.
        sink_->clear();
    }

    // May run twice: by hand at the end of a loop's case and again by the framework. The second
    // run finds an empty slot and checks the same group once more. The connection has to be
    // dropped before that check, as the group is expected to end with it.
    void TearDown() override {
        if (!session_) return;
        if (auto slot = session_->conn.try_lock()) (*slot)->reset();
        // Zero means that no connection came up, so there is no group to look for.
        if (group_ > 0) {
            EXPECT_TRUE(testing::group_gone(group_));
        }
    }

    // Blocks until the change has finished, so the sink and the summary can be read straight
    // afterwards.
    std::expected<Json, model_selection::StartFailure> set(std::string id, Json value) {
        return *support::run_task(runtime_, boxed(session_->set_option_typed(std::move(id), std::move(value))));
    }

    std::vector<Json> sent_options() const {
        std::vector<Json> out;
        // The default "" lets transcript entries without a "received" key be skipped instead of
        // throwing.
        for (auto& entry : scenario_->transcript())
            if (entry.value("received", "") == "session/set_config_option") out.push_back(entry["params"]);
        return out;
    }

    std::vector<journal::JournalLine> lines_of(std::string_view kind) const {
        std::vector<journal::JournalLine> out;
        for (auto& line : sink_->lines())
            if (line.kind == kind) out.push_back(line);
        return out;
    }

    // Members are destroyed in reverse order, so the runtime, declared first, outlives the session
    // and the receiver.
    rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
    support::TempDir folder_{"corvane-options"};
    std::optional<support::AdapterScenario> scenario_;
    std::optional<acp::EventReceiver> receiver_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<support::RecordingSink> sink_;
    pid_t group_ = 0;
};

TEST_F(SessionOptionsTest, AReplyIsKeptJournalledAndPublished) {
    open(answer(reply_options()));
    // Asks for m1 although the reply reports m2, so the asked and the reported value can be told
    // apart below.
    auto options = set("model", "m1");
    ASSERT_TRUE(options) << options.error().text();
    EXPECT_EQ(*options, reply_options());
    EXPECT_THAT(sent_options(), ElementsAre(Json{{"sessionId", "acp-1"}, {"configId", "model"}, {"value", "m1"}}));

    // The summary shows what the engine reports, not what was asked.
    EXPECT_EQ(session_->summary().model, "m2");
    EXPECT_EQ(session_->summary().config_options, reply_options());
    EXPECT_THAT(outward(*sink_), ElementsAre("update", "observed_options", "changed"));
    const auto config = lines_of("config");
    ASSERT_EQ(config.size(), 1u);
    // The extra parentheses stop the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(config[0].payload, (Json{{"config_id", "model"}, {"config_options", reply_options()}}));

    // The effort option is found by its category; other ids move neither value.
    ASSERT_TRUE(set("effort", "high"));
    EXPECT_EQ(session_->summary().effort, "high");
    // No reply contains "kept", so finding it again shows that the mode change left the model
    // alone, even though its reply also lists m2.
    session_->inner.with([](Inner& in) { in.model = "kept"; });
    ASSERT_TRUE(set("mode", true));
    EXPECT_EQ(session_->summary().model, "kept");
    // A boolean value is sent with a "type" key, while the text value above went without one.
    EXPECT_EQ(sent_options().back(), (Json{{"sessionId", "acp-1"}, {"configId", "mode"}, {"type", "boolean"}, {"value", true}}));
}

// An older reply never replaces newer options, whatever the anchor.
TEST_F(SessionOptionsTest, AnOlderReplyLeavesTheNewerOptionsForEveryAnchor) {
    for (auto anchor : {SessionAnchor{}, SessionAnchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 7}}}) {
        SCOPED_TRACE(anchor.is_agent() ? "agent" : "discuss");
        open(answer(reply_options()), anchor);
        const Json newer = Json::array({option("model", "pumped", {"pumped"})});
        session_->inner.with([&](Inner& in) {
            in.config_options = newer;
            // With the highest possible sequence number already stored, no reply can count as
            // newer.
            in.config_options_seq = std::numeric_limits<std::uint64_t>::max();
            in.model = "pumped";
        });
        ASSERT_TRUE(set("model", "m1"));
        EXPECT_EQ(session_->summary().config_options, newer);
        EXPECT_EQ(session_->summary().model, "pumped");
        // The late reply still goes through the same sink calls as a current one; only the options
        // and model kept in the session stay put.
        EXPECT_THAT(outward(*sink_), ElementsAre("update", "observed_options", "changed"));
        TearDown();
    }
}

TEST_F(SessionOptionsTest, RefusalsBeforeSendingArePlainAndSendNothing) {
    open(answer(reply_options()));
    // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value. An unexpected
    // success yields an empty text, so the caller's comparison fails as well.
    const auto failure = [&](std::string id, Json value) {
        auto result = set(std::move(id), std::move(value));
        EXPECT_FALSE(result);
        if (result) return std::string{};
        EXPECT_EQ(result.error().kind(), FailureKind::plain);
        return result.error().text();
    };
    EXPECT_EQ(failure("effort", 3), "unsupported option value 3");
    EXPECT_EQ(failure("effort", Json{{"a", 1}}), R"(unsupported option value {"a":1})");

    session_->inner.with([](Inner& in) {
        // The refusal hinges on the id "mode" matching the applied permission's option; without an
        // applied permission, an earlier test changes mode freely.
        in.applied_permission = permission_preference::AppliedPermission{
            .option = std::pair<std::string, std::string>{"mode", "ask"},
            .preference = permission_preference::PermissionPreference::ask};
    });
    EXPECT_EQ(failure("mode", "auto"), "Change this agent’s permission preference in Agent settings, then restart it.");

    session_->inner.with([](Inner& in) { in.acp_session_id.reset(); });
    EXPECT_EQ(failure("model", "m1"), "session has no agent session yet");

    // The id is put back so that the emptied slot is the only reason left for the next refusal.
    session_->inner.with([](Inner& in) { in.acp_session_id = "acp-1"; });
    if (auto slot = session_->conn.try_lock()) (*slot)->reset();
    EXPECT_EQ(failure("model", "m1"), "session is not running");

    // Checked once at the end, this covers all five refusals, since the scenario's transcript can
    // be read after the connection is gone.
    EXPECT_TRUE(sent_options().empty());
    EXPECT_TRUE(sink_->lines().empty());
}

// In JSON-RPC -32602 means invalid params and -32603 an internal error. Only the first blames the
// requested value and so becomes candidate; the second leaves the outcome unverified.
TEST_F(SessionOptionsTest, EngineErrorsAreCandidateOnlyForInvalidParams) {
    struct Case {
        Json answer;
        FailureKind kind;
        const char* text;
    };
    const Case cases[] = {
        {refusal(-32602, "no such model"), FailureKind::candidate, "set option: no such model (-32602)"},
        {refusal(-32603, "engine broke"), FailureKind::unverified, "set option: engine broke (-32603)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        open(c.answer);
        session_->inner.with([](Inner& in) { in.model = "before"; });
        auto result = set("model", "m1");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().text(), c.text);
        EXPECT_EQ(session_->summary().model, "before");
        // A failed plain change writes no journal line, unlike a failed start option, which writes
        // one.
        EXPECT_TRUE(sink_->lines().empty());
        TearDown();
    }
}

TEST_F(SessionOptionsTest, AFailedStartOptionDependsOnTheAnchor) {
    // Stands for what the engine last reported. The session's model is set to the requested m1, so
    // a fall back to m0 is visible.
    const Json stored = Json::array({option("model", "m0", {"m0"})});
    struct Case {
        const char* name;
        Json answer;
        Session::StartOptionFlags flags;
        std::optional<FailureKind> kind;
        std::string text;
    };
    // The same -32602 is tolerated without agent_anchored and refused with it. For -32603, strict
    // swaps the engine's text for a fixed message. The anchor is only a flag here: open() builds
    // every session with the default one.
    const Case cases[] = {
        {"persona goes on", refusal(-32602, "no"), {}, std::nullopt, ""},
        {"agent refused", refusal(-32602, "no"), {.agent_anchored = true}, FailureKind::candidate,
         requested_option_refusal("model", "m1", std::string{"m0"}, true)},
        {"agent strict unconfirmed", refusal(-32603, "broke"), {.agent_anchored = true, .strict = true},
         FailureKind::unverified, "My Corvane could not confirm this model; no work started."},
        {"agent other failure", refusal(-32603, "broke"), {.agent_anchored = true}, FailureKind::unverified,
         "set option: broke (-32603)"},
        // The engine took the call but kept m2: a strict start refuses it.
        {"strict echo differs", answer(reply_options()), {.strict = true}, FailureKind::candidate,
         requested_option_refusal("model", "m1", std::string{"m2"}, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.answer);
        session_->inner.with([&](Inner& in) {
            in.config_options = stored;
            in.model = "m1";
        });
        auto result = *support::run_task(runtime_, boxed(session_->apply_start_option("model", "model", "m1", c.flags)));
        if (!c.kind) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), *c.kind);
            EXPECT_EQ(result.error().text(), c.text);
        }
        // The strict echo row is skipped: it fails too, but on a successful reply that moved the
        // model to m2.
        if (c.answer.contains("error")) {
            // The failure is journalled and the summary falls back to the engine's value.
            const auto config = lines_of("config");
            // Holds for the tolerated failure as well, so a start that goes on still leaves a
            // trace of the refused option.
            ASSERT_EQ(config.size(), 1u);
            EXPECT_EQ(config[0].payload["requested"], "m1");
            EXPECT_EQ(config[0].payload["config_id"], "model");
            EXPECT_EQ(session_->summary().model, "m0");
        }
        TearDown();
    }
}

TEST_F(SessionOptionsTest, CapacitySwitchCommitsTheNewModel) {
    open(answer(reply_options()));
    // With no model set, the journal line below must say "from":null. The revision is read only
    // after this, so the later +1 counts the switch alone.
    session_->inner.with([](Inner& in) { in.model.reset(); });
    const auto revision = session_->summary().revision;

    auto switched = *support::run_task(runtime_, boxed(session_->switch_capacity_model("m2")));
    ASSERT_TRUE(switched) << switched.error().text();
    // The first three calls belong to the option change, as in the plain test; the last two come
    // from committing the switch.
    EXPECT_THAT(outward(*sink_), ElementsAre("update", "observed_options", "changed", "update", "changed"));
    const auto lines = lines_of("model_capacity");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].payload.dump(), R"({"from":null,"to":"m2","reason":"quota"})");
    const auto summary = session_->summary();
    EXPECT_EQ(summary.model, "m2");
    EXPECT_EQ(summary.revision, revision + 1);
    EXPECT_EQ(summary.runtime_selection, model_selection::to_json(model_selection::Selection::fixed("capacity", "m2", std::nullopt)));
}

TEST_F(SessionOptionsTest, CapacitySwitchRefusalsKeepTheSelection) {
    struct Case {
        const char* name;
        Json answer;
        std::string target;
        bool final = false;
        FailureKind kind;
        std::string text;
    };
    // In the first row the engine answers m2 to a request for m1. In the second its empty list
    // names no model, so m2 cannot be confirmed. In the third m2 is confirmed, but the session has
    // already failed.
    const Case cases[] = {
        {"engine kept another model", answer(reply_options()), "m1", false, FailureKind::candidate,
         requested_option_refusal("model", "m1", std::string{"m2"}, false)},
        {"no current model", answer(Json::array()), "m2", false, FailureKind::unverified,
         "My Corvane could not confirm this model; no work started."},
        {"session ended meanwhile", answer(reply_options()), "m2", true, FailureKind::plain,
         "The session ended or its permission mode changed during model fallback."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.answer);
        session_->inner.with([&](Inner& in) {
            if (c.final) in.state = State::failed;
        });
        auto switched = *support::run_task(runtime_, boxed(session_->switch_capacity_model(c.target)));
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error().kind(), c.kind);
        EXPECT_EQ(switched.error().text(), c.text);
        EXPECT_TRUE(lines_of("model_capacity").empty());
        // One config line in every row shows that the option change itself went through and was
        // journalled; it is the switch on top of it that was refused.
        EXPECT_EQ(lines_of("config").size(), 1u);
        EXPECT_FALSE(session_->inner.with([](const Inner& in) { return in.selection_override.has_value(); }));
        TearDown();
    }
    // Counts the full stop; the text is plain ASCII, so bytes and characters agree. Rewording the
    // message means changing this number and the table row together.
    EXPECT_EQ(std::string_view{"The session ended or its permission mode changed during model fallback."}.size(), 71u);
}

}  // namespace
}  // namespace corvane::agents::session
