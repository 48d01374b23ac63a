// One context refresh through the whole engine pass of a real application:
// a source session on the scripted adapter reporting 300,000 tokens in use,
// the platform granting the lease and the promotion, the successor started
// through the program's own start pipeline, and the inputs the source held
// run by the successor.

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/commands/launch/spawn/prepared_session_fixture.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/init/init.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "rt/random_id.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_start_notes.h"

namespace corvane::agents::commands {
namespace {

constexpr std::string_view refresh_path = "/api/corvane/desktop/session/refresh";

// The queue file's renames fail while `failing` is set.
class FailingRenames final : public durable::FileOps {
public:
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (failing.load()) {
            errno = EIO;
            return -1;
        }
        return FileOps::rename(from, to);
    }
    std::atomic<bool> failing{false};
};

class RefreshRun : public PreparedSessionTest {
protected:
    explicit RefreshRun(std::string engine = "grok")
        : engine{std::move(engine)}, scenario{scenario_json(this->engine, go_file())} {}

    void SetUp() override {
        PreparedSessionTest::SetUp();
        if (HasFatalFailure()) return;
        auto& services = app->state<StartServices>();
        services.start_notes = &start_notes;
        services.store_check = &start_notes;
        start_notes.noted = true;
        // The program's setup loads the saved input queue from the data folder.
        app->state<context_refresh::RefreshState>().with_store([&](refresh_store::Store& store) {
            store = refresh_store::Store::load(home / "data" / "agents" / "context_refresh.json", queue_ops);
        });
        if (engine == "grok")
            grok_adapter(scenario);
        else
            claude_adapter(scenario);
        platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
        app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
            profiles::AgentBinding binding;
            binding.set_key({.ownership_epoch = 2, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9});
            binding.engine = engine;
            binding.profile = "default";
            registry.agent_bindings.push_back(std::move(binding));
        });
        // The source's and the successor's settings and grants, and the
        // settings read again at the switch.
        const Json doc{{"id", 9},          {"is_owner", true},     {"owner", {{"id", 7}}},
                       {"engine", engine}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}},
                       {"permission_preference", engine == "grok" ? "full" : "ask"}};
        for (int i = 0; i < 2; ++i) {
            platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
            platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        }
        platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
    }

    // The texts every adapter session was prompted with, in arrival order;
    // with `acp_session`, only those of that adapter session. The Claude
    // usage read's own "/usage" sessions are left out.
    std::vector<std::string> prompts(std::string_view acp_session = {}) const {
        std::vector<std::string> out;
        for (const auto& message : scenario.transcript()) {
            if (message.value("received", "") != "session/prompt") continue;
            if (!acp_session.empty() && message.at("params").value("sessionId", "") != acp_session) continue;
            std::string text;
            for (const auto& block : message.at("params").at("prompt")) text += block.value("text", "");
            if (text != "/usage") out.push_back(std::move(text));
        }
        return out;
    }
    // After the hand-off of `op`: "second" and "third", held by the source,
    // were saved for the successor and ran there once each, in order, the
    // first after the hand-off context (`taken`, the successor's prompts);
    // the source exited and its row names the successor, the platform was
    // asked to prepare and to promote only. Answers the successor.
    std::shared_ptr<session::Session> expect_handed_over(const session::Session& from,
                                                         const refresh_store::Operation& op,
                                                         const std::vector<std::string>& taken) {
        EXPECT_EQ(taken.size(), 2U);
        if (taken.size() == 2) {
            EXPECT_THAT(taken[0], ::testing::EndsWith("second"));
            EXPECT_NE(taken[0], "second");
            EXPECT_EQ(taken[1], "third");
        }
        auto& refresh = app->state<context_refresh::RefreshState>();
        const auto inputs =
            refresh.with_store([](const refresh_store::Store& store) { return store.data().inputs; });
        EXPECT_EQ(inputs.size(), 3U);
        for (std::size_t i = 1; i < std::min<std::size_t>(inputs.size(), 3); ++i) {
            SCOPED_TRACE(inputs[i].id);
            EXPECT_EQ(inputs[i].sid, op.target_sid);
            EXPECT_TRUE(support::wait_until([&] {
                return refresh.with_store([&](const refresh_store::Store& store) {
                    return store.data().inputs[i].state;
                }) == refresh_store::InputState::completed;
            }));
        }
        EXPECT_EQ(from.state(), session::State::exited);
        EXPECT_EQ(context_refresh::successor(refresh, from.sid), op.target_sid);
        const auto row =
            app->state<SessionsState>().index.with([&](const journal::Index& index) { return *index.get(from.sid); });
        EXPECT_EQ(row.continued_in, op.target_sid);
        std::vector<std::string> actions;
        for (const auto& request : platform.requests())
            if (request.path() == refresh_path) actions.push_back(Json::parse(request.body).at("action"));
        EXPECT_EQ(actions, (std::vector<std::string>{"prepare", "promote"}));
        return live_session(op.target_sid);
    }
    refresh_store::Operation saved(const std::string& id) {
        return app->state<context_refresh::RefreshState>().with_store([&](const refresh_store::Store& store) {
            for (const auto& op : store.data().operations)
                if (op.operation == id) return op;
            return refresh_store::Operation{};
        });
    }
    static std::string record(const refresh_store::Operation& op, std::string_view phase, std::uint64_t expires) {
        const Json refresh{{"version", 1},
                           {"operation", op.operation},
                           {"source_sid", op.source_sid},
                           {"target_sid", op.target_sid},
                           {"agent", op.agent},
                           {"ownership_epoch", op.source.ownership_epoch},
                           {"phase", phase},
                           {"expires", expires}};
        return Json{{"data", {{"refresh", refresh}}}}.dump();
    }
    static session::TurnOrigin owner(std::string id) {
        return session::TurnOrigin{.kind = session::TurnOrigin::OwnerInput{.input = std::move(id)}};
    }
    static Json text(std::string words) { return Json::array({{{"type", "text"}, {"text", std::move(words)}}}); }

    // Where the Claude source's first turn waits for the test's go-ahead.
    std::filesystem::path go_file() const { return home / "go"; }

    static Json scenario_json(const std::string& engine, const std::filesystem::path& go) {
        const auto used = [](int tokens) {
            return Json{{"update", {{"sessionUpdate", "usage_update"}, {"used", tokens}, {"size", 1'000'000}}}};
        };
        // Read afresh by each adapter process: the source and the successor
        // each begin with the first prompt's usage reports.
        Json scenario{{"sessions", {"acp-1"}},
                      {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})},
                      {"prompts", Json::array({{{"steps", Json::array({used(300'000)})}, {"stopReason", "end_turn"}},
                                               {{"stopReason", "end_turn"}},
                                               {{"stopReason", "end_turn"}}})}};
        if (engine == "grok") return scenario;
        // Claude runs the agent's "ask" preference as its "default" mode.
        const auto modes = Json::parse(R"([{"id": "mode", "category": "mode", "currentValue": "default",
            "options": [{"value": "default"}, {"value": "auto"}, {"value": "bypassPermissions"}]}])");
        scenario["sessionNew"][0]["result"]["configOptions"] = modes;
        scenario["requests"] = {{"session/set_config_option", {{"result", {{"configOptions", modes}}}}}};
        scenario["prompts"][0]["steps"] =
            Json::array({used(250'000), used(300'000), {{"wait", {{"file", go.string()}}}}});
        return scenario;
    }

    // Opens a refresh of `from` whose preparation and promotion the
    // platform grants, and runs it to its end.
    refresh_store::Operation hand_over(const session::Session& from) {
        refresh_store::Operation op;
        op.operation = rt::random_uuid();
        op.source_sid = from.sid;
        op.target_sid = rt::random_uuid();
        op.group = 5;
        op.agent = 9;
        op.source = *from.summary().agent_provenance;
        op.phase = refresh_store::Phase::preparing;
        op.binding = *context_refresh::binding(*app, op);
        EXPECT_TRUE(app->state<context_refresh::RefreshState>().with_store(
            [&](refresh_store::Store& store) { return store.open_refresh(op); }));
        const auto lease = static_cast<std::uint64_t>(::time(nullptr)) + 3600;
        platform.reply("POST", std::string{refresh_path}, 200, record(op, "standby", lease));
        platform.reply("POST", std::string{refresh_path}, 200, record(op, "promoted", lease));
        context_refresh::kick(*app);
        EXPECT_TRUE(support::wait_until([&] { return saved(op.operation).phase == refresh_store::Phase::complete; },
                                        std::chrono::seconds(90)))
            << saved(op.operation).phase.word(refresh_store::phase_words) << " "
            << saved(op.operation).detail.value_or("");
        return op;
    }
    // The source's first turn has run and put it past the hand-off threshold.
    bool past_threshold(const session::Session& from) {
        return support::wait_until(
            [&] {
                const auto shown = from.summary();
                return shown.state == session::State::waiting &&
                       context_refresh::used_at_least(shown.usage, context_refresh::handoff_threshold);
            },
            std::chrono::seconds(30));
    }

    FailingRenames queue_ops;
    std::string engine;
    support::AdapterScenario scenario;
    support::RecordingStartNotes start_notes;
};

class ClaudeRefreshRun : public RefreshRun {
protected:
    ClaudeRefreshRun() : RefreshRun{"claude-agent"} {}
    void SetUp() override {
        RefreshRun::SetUp();
        if (HasFatalFailure()) return;
        // The supervisor keeps agent 9 ready, so its usage reports may open a refresh.
        auto record = supervisor::Supervisor::initial(false, 2);
        supervisor::PolicyRow row;
        row.agent = 9;
        row.group = 5;
        row.ownership_epoch = 2;
        row.policy = supervisor::Policy::keep_ready;
        record.rows.push_back(row);
        app->manage<supervisor::SupervisorState>(std::move(record), nullptr);
        app->state<supervisor::SupervisorState>().actions = supervisor_actions();
    }
    // Adapters started from now on hand out "acp-2" and report no usage, so
    // the successor's prompts are told from the source's and open nothing.
    void successor_scenario() {
        Json next = scenario_json(engine, go_file());
        next["sessions"] = {"acp-2"};
        next["prompts"][0].erase("steps");
        next["transcript"] = scenario.transcript_path().string();
        support::write_file(scenario.file(), next.dump());
    }
    // The platform grants every preparation and promotes at once, echoing
    // the operation the program made.
    void grant_refreshes() {
        const auto lease = static_cast<std::uint64_t>(::time(nullptr)) + 3600;
        platform.respond("POST", std::string{refresh_path}, [lease](const support::RecordedRequest& request) {
            const auto asked = Json::parse(request.body);
            refresh_store::Operation op;
            op.operation = asked.at("operation").get<std::string>();
            op.source_sid = asked.at("source_sid").get<std::string>();
            op.target_sid = asked.at("target_sid").get<std::string>();
            op.agent = asked.at("agent").get<std::uint64_t>();
            op.source.ownership_epoch = asked.at("ownership_epoch").get<std::uint64_t>();
            const bool promote = asked.at("action") == "promote";
            return support::FakeReply{.status = 200, .body = record(op, promote ? "promoted" : "standby", lease)};
        });
    }
};

TEST_F(ClaudeRefreshRun, ItsOwnUsageReportsHandItToAPromotedSuccessor) {
    grant_refreshes();
    auto from = source(engine);
    ASSERT_TRUE(from);
    successor_scenario();
    ASSERT_TRUE(session::Session::prompt_from(from, text("first"), owner("in-0")));
    auto& refresh = app->state<context_refresh::RefreshState>();
    const auto opened = [&] {
        std::vector<refresh_store::Operation> out;
        refresh.with_store([&](const refresh_store::Store& store) {
            for (const auto& op : store.data().operations)
                if (op.source_sid == from->sid) out.push_back(op);
        });
        return out;
    };
    // 250,000 opened the refresh; 300,000 asks for the hand-off while the
    // first turn still runs, so the next inputs wait in the source.
    ASSERT_TRUE(
        support::wait_until([&] { return !opened().empty() && opened()[0].phase == refresh_store::Phase::waiting; },
                            std::chrono::seconds(90)))
        << (opened().empty() ? std::string_view{"none"} : opened()[0].phase.word(refresh_store::phase_words));
    const auto op = opened()[0];
    ASSERT_TRUE(session::Session::prompt_from(from, text("second"), owner("in-1")));
    ASSERT_TRUE(session::Session::prompt_from(from, text("third"), owner("in-2")));
    support::write_file(go_file(), "");

    ASSERT_TRUE(support::wait_until([&] { return saved(op.operation).phase == refresh_store::Phase::complete; },
                                    std::chrono::seconds(90)))
        << saved(op.operation).phase.word(refresh_store::phase_words) << " " << saved(op.operation).detail.value_or("");
    EXPECT_EQ(opened().size(), 1U) << "the second report opens no second operation";
    ASSERT_TRUE(support::wait_until([&] { return prompts("acp-2").size() == 2; }, std::chrono::seconds(30)));
    auto successor = expect_handed_over(*from, op, prompts("acp-2"));
    EXPECT_THAT(prompts("acp-1"), ::testing::ElementsAre("first")) << "nothing reached the source again";
    ASSERT_TRUE(successor);
    close(successor);
}

TEST_F(RefreshRun, TheSuccessorTakesOverAndRunsEachHeldInputOnce) {
    auto from = source();
    ASSERT_TRUE(from);
    ASSERT_TRUE(session::Session::prompt_from(from, text("first"), owner("in-0")));
    ASSERT_TRUE(support::wait_until(
        [&] {
            const auto shown = from->summary();
            return shown.state == session::State::waiting &&
                   context_refresh::used_at_least(shown.usage, context_refresh::handoff_threshold);
        },
        std::chrono::seconds(30)));
    // Inputs that arrive while the hand-off is asked for wait in the source.
    from->request_refresh();
    ASSERT_TRUE(session::Session::prompt_from(from, text("second"), owner("in-1")));
    ASSERT_TRUE(session::Session::prompt_from(from, text("third"), owner("in-2")));

    auto& refresh = app->state<context_refresh::RefreshState>();
    refresh_store::Operation op;
    op.operation = rt::random_uuid();
    op.source_sid = from->sid;
    op.target_sid = rt::random_uuid();
    op.group = 5;
    op.agent = 9;
    op.source = *from->summary().agent_provenance;
    op.phase = refresh_store::Phase::preparing;
    op.binding = *context_refresh::binding(*app, op);
    ASSERT_TRUE(refresh.with_store([&](refresh_store::Store& store) { return store.open_refresh(op); }));
    const auto lease = static_cast<std::uint64_t>(::time(nullptr)) + 3600;
    platform.reply("POST", std::string{refresh_path}, 200, record(op, "standby", lease));
    platform.reply("POST", std::string{refresh_path}, 200, record(op, "promoted", lease));

    context_refresh::kick(*app);
    ASSERT_TRUE(support::wait_until([&] { return saved(op.operation).phase == refresh_store::Phase::complete; },
                                    std::chrono::seconds(90)))
        << saved(op.operation).phase.word(refresh_store::phase_words) << " " << saved(op.operation).detail.value_or("");
    // Each adapter process hands out the scenario's ids from the first, so
    // the prompts are told apart by their order and text.
    ASSERT_TRUE(support::wait_until([&] { return prompts().size() == 3; }, std::chrono::seconds(30)));
    const auto sent = prompts();
    EXPECT_EQ(sent[0], "first");
    auto successor = expect_handed_over(*from, op, {sent.begin() + 1, sent.end()});
    ASSERT_TRUE(successor);
    close(successor);
}

// The person cancels the inputs the source holds for the hand-off while the
// queue file cannot be written, so the queue still has them "queued"; the
// queue is writable again when the hand-off promotes the successor, before
// anything saved the cancellation. The successor never runs them: its first
// prompt is the one sent to it afterwards.
TEST_F(RefreshRun, InputsCancelledBeforeTheirCancellationIsSavedNeverReachTheSuccessor) {
    auto& refresh = app->state<context_refresh::RefreshState>();
    auto from = source();
    ASSERT_TRUE(from);
    ASSERT_TRUE(session::Session::prompt_from(from, text("first"), owner("in-0")));
    ASSERT_TRUE(past_threshold(*from));
    from->request_refresh();
    ASSERT_TRUE(session::Session::prompt_from(from, text("second"), owner("in-1")));
    ASSERT_TRUE(session::Session::prompt_from(from, text("third"), owner("in-2")));

    queue_ops.failing.store(true);
    EXPECT_FALSE(from->cancel());
    queue_ops.failing.store(false);
    const auto healed = refresh.with_store([](refresh_store::Store& store) { return store.recover(); });
    ASSERT_TRUE(healed && *healed);
    const auto saved_state = [&](std::size_t at) {
        return refresh.with_store([&](const refresh_store::Store& store) { return store.data().inputs.at(at); });
    };
    ASSERT_EQ(saved_state(1).state, refresh_store::InputState::queued);

    const auto op = hand_over(*from);
    auto successor = live_session(op.target_sid);
    ASSERT_TRUE(successor);
    ASSERT_TRUE(session::Session::prompt_from(successor, text("fourth"), owner("in-3")));
    ASSERT_TRUE(support::wait_until([&] { return prompts().size() >= 2 && prompts().back().ends_with("fourth"); },
                                    std::chrono::seconds(30)));
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 2U) << ::testing::PrintToString(sent);
    EXPECT_EQ(sent[0], "first");
    EXPECT_NE(sent[1], "fourth") << "the hand-off context goes first";
    for (const std::size_t at : {1U, 2U}) {
        SCOPED_TRACE(at);
        const auto in = saved_state(at);
        EXPECT_EQ(in.state, refresh_store::InputState::cancelled);
        EXPECT_EQ(in.holder(), from->sid);
    }
    close(successor);
}

}  // namespace
}  // namespace corvane::agents::commands
