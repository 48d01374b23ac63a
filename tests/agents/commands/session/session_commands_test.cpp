// The page commands on sessions against the real agents state and sign-in
// state: visibility by anchor and sign-in, the commit fence, history read
// back from a transcript file, and live sessions started over the scripted
// adapter for the prompt, the permission answer and the option change.

#include "agents/commands/session/session_commands.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/session/frame.h"
#include "agents/runtime/state/session_list.h"
#include "agents/commands/sink/sink.h"
#include "agents/connection/group_probe.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "agents/recovery/journal/transcript.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using session::SessionAnchor;

[[maybe_unused]] auto& display_environment = support::add_display_environment();

constexpr std::string_view api = "https://api.corvane.example";
constexpr std::uint64_t owner = 7;

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

const SessionAnchor item{.kind = SessionAnchor::Item{.group = 1, .id = 2}};
const SessionAnchor agent{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
const SessionAnchor my_agent{.kind = SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};

session::AgentProvenance provenance(std::uint64_t user = owner, std::string origin = std::string{api}) {
    return session::AgentProvenance{.ownership_epoch = 1, .origin = std::move(origin), .owner = user};
}

Json model_option(const char* current) {
    return {{"id", "model"}, {"name", "Model"}, {"type", "select"}, {"currentValue", current},
            {"options", Json::array({{{"value", "m1"}, {"name", "m1"}}, {{"value", "m2"}, {"name", "m2"}}})}};
}
Json mode_option(const char* current) {
    return {{"id", "mode"}, {"name", "Mode"}, {"category", "mode"}, {"type", "select"}, {"currentValue", current},
            {"options", Json::array({{{"value", "ask"}, {"name", "Ask"}}, {{"value", "auto"}, {"name", "Auto"}}})}};
}
Json start_options() { return Json::array({model_option("m1"), mode_option("ask")}); }

class SessionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
        app_->manage<auth::AuthState>(std::string{api});
        Stores stores{.data_dir = data_};
        stores.refresh = context_refresh::RefreshState::load(data_ / "agents" / "context_refresh.json");
        app_->manage<AgentsState>(std::move(stores), StateDeps{.runtime = &runtime()});
    }
    void TearDown() override {
        if (!app_) return;
        for (auto& live : started_) support::run_task(runtime(), live->close(), 20s);
        runtime().shutdown();
    }

    rt::Runtime& runtime() { return app_->state<rt::Runtime>(); }
    AgentsState& state() { return app_->state<AgentsState>(); }
    auth::AuthState& auth() { return app_->state<auth::AuthState>(); }

    void sign_in(std::uint64_t user) {
        auth::set_session(auth(), auth::Session{.token = "t" + std::to_string(user), .user = {{"id", user}}});
    }
    void sign_out() { auth::set_session(auth(), std::nullopt); }

    // A row of the session index, as a stopped session leaves it.
    void index(const std::string& sid, const SessionAnchor& anchor,
               std::optional<session::AgentProvenance> from = std::nullopt, std::uint64_t started = 100,
               bool standby = false) {
        journal::IndexEntry entry;
        entry.sid = sid;
        entry.engine = "codex";
        entry.cwd = folder_.path().string();
        entry.anchor = session::to_json(anchor);
        entry.state = "exited";
        entry.started = started;
        if (from) entry.agent_provenance = session::to_json(*from);
        if (standby) entry.set_extra("refresh_standby", true);
        state().index.with([&](journal::Index& loaded) { loaded.upsert(std::move(entry)); });
    }

    // A live session over the scripted adapter, registered as a start does.
    std::shared_ptr<session::Session> start(const std::string& sid, const support::AdapterScenario& scenario,
                                            SessionAnchor anchor = item,
                                            std::optional<session::AgentProvenance> from = std::nullopt,
                                            std::chrono::nanoseconds option_budget = 15s,
                                            std::shared_ptr<session::SessionSink> own_sink = nullptr) {
        auto argv = scenario.argv();
        session::StartSpec spec;
        spec.sid = sid;
        spec.engine = engines::EngineId::codex;
        spec.profile = "p";
        spec.cwd = folder_.path();
        spec.anchor = std::move(anchor);
        spec.agent_provenance = std::move(from);
        spec.spawn = {.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}},
                      .cwd = folder_.path()};
        spec.runtime = &runtime();
        spec.budgets.commands = 100ms;
        spec.budgets.connection.close = 500ms;
        spec.budgets.connection.set_option = option_budget;
        std::shared_ptr<support::RecordingSink> recording;
        if (!own_sink) {
            recording = std::make_shared<support::RecordingSink>();
            sinks_[sid] = recording;
            own_sink = recording;
        }
        auto result =
            *support::run_task(runtime(), boxed(session::Session::try_start_typed(std::move(spec), own_sink)), 30s);
        if (!result) throw std::runtime_error("start failed: " + result.error().text());
        auto live = *result;
        if (recording) recording->watch(live);
        started_.push_back(live);
        state().sessions.with([&](auto& map) { map.insert_or_assign(sid, live); });
        return live;
    }

    static Json scenario_json(Json prompts = Json::array(), Json requests = Json::object()) {
        return Json{{"sessions", {"acp-1"}},
                    {"sessionNew", Json::array({{{"result", {{"configOptions", start_options()}}}}})},
                    {"prompts", std::move(prompts)},
                    {"requests", std::move(requests)}};
    }
    static support::AdapterScenario scenario(Json prompts = Json::array(), Json requests = Json::object()) {
        return support::AdapterScenario{scenario_json(std::move(prompts), std::move(requests))};
    }

    std::vector<journal::JournalLine> lines(const std::string& sid, std::string_view kind) {
        std::vector<journal::JournalLine> out;
        for (auto& line : sinks_.at(sid)->lines())
            if (line.kind == kind) out.push_back(line);
        return out;
    }

    std::expected<Json, std::string> list() { return support::run_task(runtime(), agent_session_list(*app_)); }
    std::expected<Json, std::string> history(const std::string& sid, std::optional<std::uint64_t> after = {}) {
        return support::run_task(runtime(), agent_session_history(*app_, sid, after));
    }
    std::expected<Json, std::string> set_option(const std::string& sid, const std::string& id, Json value) {
        return *support::run_task(runtime(), boxed(agent_session_set_option(*app_, sid, id, std::move(value))), 30s);
    }

    static std::vector<std::string> sids(const Json& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.at("sid").get<std::string>());
        return out;
    }

    support::TempDir home_{"corvane-session-commands"};
    std::filesystem::path data_ = home_.path() / "data";
    support::TempDir folder_{"corvane-session-commands-cwd"};
    std::unique_ptr<framework::App> app_;
    std::map<std::string, std::shared_ptr<support::RecordingSink>> sinks_;
    std::vector<std::shared_ptr<session::Session>> started_;
};

TEST_F(SessionCommandsTest, OwnedSessionsAreSeenOnlyByTheirOwnerAndStandbysByNobody) {
    index("item", item, std::nullopt, 100);
    index("new", SessionAnchor{.kind = SessionAnchor::NewTask{}}, std::nullopt, 101);
    index("persona", SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "ann"}}, std::nullopt, 102);
    index("mine", my_agent, provenance(), 103);
    index("agent", agent, provenance(), 104);
    index("bare", agent, std::nullopt, 105);  // an agent's session without provenance
    index("other", agent, provenance(8), 106);
    index("elsewhere", agent, provenance(owner, "https://other.example"), 107);
    index("standby", item, std::nullopt, 108, /*standby=*/true);

    struct Case {
        const char* name;
        std::optional<std::uint64_t> user;
        std::vector<std::string> listed;  // newest first
    };
    const Case cases[] = {
        {"signed out", std::nullopt, {"persona", "new", "item"}},
        {"the owner", owner, {"agent", "mine", "persona", "new", "item"}},
        {"another user", 8, {"other", "persona", "new", "item"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.user) {
            sign_in(*c.user);
        } else {
            sign_out();
        }
        auto listed = list();
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(sids(*listed), c.listed);
        for (const char* sid : {"item", "mine", "agent", "bare", "other", "elsewhere"}) {
            SCOPED_TRACE(sid);
            const bool shown = std::ranges::find(c.listed, sid) != c.listed.end();
            auto visible = require_visible_sid(*app_, sid);
            EXPECT_EQ(visible.has_value(), shown);
            if (!shown) {
                EXPECT_EQ(visible.error(), other_sign_in);
            }
            auto read = history(sid);
            if (shown) {
                EXPECT_EQ(read, Json::array());
            } else {
                EXPECT_EQ(read.error(), other_sign_in);
            }
        }
    }
    // The standby and a session nobody knows are both unknown; a visible one
    // that only the index holds is not live.
    EXPECT_EQ(history("standby").error(), unknown_session);
    EXPECT_EQ(history("nobody").error(), unknown_session);
    EXPECT_EQ(session(*app_, "item").error(), unknown_session);
    EXPECT_EQ(session(*app_, "nobody").error(), unknown_session);
}

TEST_F(SessionCommandsTest, CommandContextFencesOnlyOwnedSessions) {
    session::SessionSummary open;
    open.anchor = item;
    session::SessionSummary owned;
    owned.anchor = agent;
    owned.agent_provenance = provenance();

    auto none = command_context(*app_, open);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(command_context(*app_, owned).error(), "sign in to choose or start an agent account");
    sign_in(8);
    EXPECT_EQ(command_context(*app_, owned).error(), other_sign_in);
    sign_in(owner);
    auto context = command_context(*app_, owned);
    ASSERT_TRUE(context && *context);
    EXPECT_EQ((*context)->user_id, owner);
    EXPECT_TRUE(commit_fence(*app_, *context));

    // A sign-in change after the context was taken refuses the reply.
    sign_in(owner);
    EXPECT_EQ(command_response(*app_, *context, 5).error(), "sign-in changed — reload Agents and try again");
    EXPECT_EQ(command_response(*app_, std::nullopt, 5), 5);

    // Another commit holding the lock past the wait refuses it too.
    auto current = command_context(*app_, owned);
    ASSERT_TRUE(current && *current);
    std::promise<void> holding;
    std::promise<void> release;
    std::thread committer{[&] {
        static_cast<void>(auth().fenced(**current, 1s, [&] {
            holding.set_value();
            release.get_future().wait();
            return std::expected<void, std::string>{};
        }));
    }};
    holding.get_future().wait();
    EXPECT_EQ(commit_fence(*app_, *current, 20ms).error(), "another change is being committed — try again");
    release.set_value();
    committer.join();
    EXPECT_TRUE(commit_fence(*app_, *current, 20ms));
}

TEST_F(SessionCommandsTest, HistoryReadsLinesAfterTheGivenNumberAndSkipsBrokenOnes) {
    index("s", item);
    const auto path = journal::journal_path(data_, "s");
    EXPECT_EQ(path, data_ / "agents" / "journals" / "s.jsonl");
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream file{path};
        file << R"({"seq":1,"at":10,"kind":"state","payload":{"state":"starting"}})" << "\n"
             << R"({"seq":2,"at":11,"kind":"prompt","payl)" << "\n"
             << R"({"seq":3,"at":12,"kind":"update","payload":{"text":"hi"}})" << "\n"
             << R"({"seq":4,"at":13,"kind":"state","payload":null})" << "\n";
    }
    struct Case {
        std::optional<std::uint64_t> after;
        std::vector<std::uint64_t> seqs;
    };
    for (const auto& c : {Case{std::nullopt, {1, 3, 4}}, Case{1, {3, 4}}, Case{3, {4}}, Case{4, {}}}) {
        SCOPED_TRACE(c.after.value_or(0));
        auto read = history("s", c.after);
        ASSERT_TRUE(read) << read.error();
        std::vector<std::uint64_t> seqs;
        for (const auto& line : *read) seqs.push_back(line.at("seq").get<std::uint64_t>());
        EXPECT_EQ(seqs, c.seqs);
    }
    EXPECT_EQ(history("s", 2)->at(0).dump(), R"({"seq":3,"at":12,"kind":"update","payload":{"text":"hi"}})");
    std::filesystem::remove(path);
    EXPECT_EQ(history("s"), Json::array());
}

TEST_F(SessionCommandsTest, PromptChecksAttachmentsAndIdentityThenQueuesAsTheOwnersInput) {
    support::AdapterScenario adapter = scenario(Json::array({{{"steps", Json::array()}}, {{"steps", Json::array()}}}));
    auto live = start("s", adapter);
    support::TempDir files{"corvane-attach"};
    const auto note = files.path() / "note.txt";
    std::ofstream{note} << "hello";
    const auto relative = std::filesystem::relative(note);
    ASSERT_TRUE(std::filesystem::is_regular_file(relative));

    struct Refused {
        const char* name;
        std::vector<std::string> paths;
        std::optional<std::string> input;
        std::string message;
    };
    const Refused refused[] = {
        {"a folder", {note.string(), files.path().string()}, std::nullopt,
         "attachment " + files.path().string() + " is not a file"},
        {"a missing file", {(files.path() / "gone").string()}, std::nullopt,
         "attachment " + (files.path() / "gone").string() + " is not a file"},
        // Names the file from this process's folder, which is not the person's.
        {"a relative path", {relative.string()}, std::nullopt, "attachment " + relative.string() + " is not a file"},
        {"a word as identity", {}, "nope", std::string{invalid_input_id}},
        {"a cut identity", {}, "0e0f4a5c-1b2c-4d3e-8f90", std::string{invalid_input_id}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<Attachment> attachments;
        for (const auto& path : c.paths) attachments.push_back(Attachment{path});
        auto answer = agent_session_prompt(*app_, "s", "hi", attachments, c.input);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
    }
    EXPECT_TRUE(lines("s", "prompt").empty());

    // The page's identity travels in the form it was sent.
    const std::string upper = "{0E0F4A5C-1B2C-4D3E-8F90-A1B2C3D4E5F6}";
    auto answer = agent_session_prompt(*app_, "s", "look", std::vector<Attachment>{{note.string()}}, upper);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->sid, "s");
    auto prompts = lines("s", "prompt");
    ASSERT_EQ(prompts.size(), 1u);
    const session::TurnOrigin sent{session::TurnOrigin::OwnerInput{upper}};
    ASSERT_TRUE(support::wait_until([&] { return !sinks_["s"]->receipts().empty(); }, 10s));
    EXPECT_EQ(sinks_["s"]->receipts().front().origin, sent);
    EXPECT_EQ(prompts[0].payload["blocks"].size(), 2u);
    EXPECT_EQ(prompts[0].payload["blocks"][0], (Json{{"type", "text"}, {"text", "look"}}));

    // Without one the identity is a fresh lower-case hyphenated UUID.
    ASSERT_TRUE(support::wait_until([&] { return !live->busy(); }, 10s));
    ASSERT_TRUE(agent_session_prompt(*app_, "s", "again", std::nullopt, std::nullopt));
    prompts = lines("s", "prompt");
    ASSERT_EQ(prompts.size(), 2u);
    ASSERT_TRUE(support::wait_until([&] { return sinks_["s"]->receipts().size() >= 2; }, 10s));
    const auto last = sinks_["s"]->receipts().back().origin;
    ASSERT_NE(last.owner_input(), nullptr);
    const auto fresh = last.owner_input()->input;
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_TRUE(is_uuid_text(fresh));
    EXPECT_TRUE(std::ranges::none_of(fresh, [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }));
    EXPECT_EQ(prompts[1].payload["blocks"].size(), 1u);
}

TEST_F(SessionCommandsTest, UuidFormsAreTheStandardOnes) {
    for (const char* text : {"0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6", "0E0F4A5C1B2C4D3E8F90A1B2C3D4E5F6",
                             "{0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6}", "urn:uuid:0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6"})
        EXPECT_TRUE(is_uuid_text(text)) << text;
    for (const char* text : {"", "nope", "0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f", "0e0f4a5c1b2c-4d3e-8f90-a1b2c3d4e5f6x",
                             "{0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6", "0e0f4a5g-1b2c-4d3e-8f90-a1b2c3d4e5f6"})
        EXPECT_FALSE(is_uuid_text(text)) << text;
}

TEST_F(SessionCommandsTest, PromptGoesToTheRefreshSuccessorAndRefusesWhatIsNotLive) {
    auto source_adapter = scenario();
    auto successor_adapter = scenario(Json::array({{{"steps", Json::array()}}}));
    start("old", source_adapter);
    start("new", successor_adapter);
    index("stopped", item);
    auto saved = state().refresh->with_store([](refresh_store::Store& store) {
        return store.commit([](refresh_store::Data& data) {
            refresh_store::Operation operation;
            operation.operation = "op-1";
            operation.source_sid = "old";
            operation.target_sid = "new";
            operation.phase = "complete";
            data.operations.push_back(std::move(operation));
        });
    });
    ASSERT_TRUE(saved) << saved.error();

    auto answer = agent_session_prompt(*app_, "old", "go on", std::nullopt, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->sid, "new");
    EXPECT_EQ(lines("new", "prompt").size(), 1u);
    EXPECT_TRUE(lines("old", "prompt").empty());

    EXPECT_EQ(agent_session_prompt(*app_, "stopped", "x", std::nullopt, std::nullopt).error(), unknown_session);
    EXPECT_EQ(agent_session_prompt(*app_, "nobody", "x", std::nullopt, std::nullopt).error(), unknown_session);
}

TEST_F(SessionCommandsTest, APermissionIsAnsweredOnceWithAnOfferedOption) {
    const Json options = Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                      {{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}}});
    const Json ask = {{"permission", {{"toolCall", {{"toolCallId", "t1"}}}, {"options", options}}}};
    auto adapter = scenario(Json::array({{{"steps", Json::array({ask})}}}));
    auto live = start("s", adapter);
    ASSERT_TRUE(agent_session_prompt(*app_, "s", "work", std::nullopt, std::nullopt));
    // The ask is journalled after the summary counts it.
    ASSERT_TRUE(support::wait_until(
        [&] { return live->summary().pending_permissions == 1 && !lines("s", "permission").empty(); }, 10s));
    const auto request_id = lines("s", "permission").at(0).payload["request_id"].get<std::string>();

    EXPECT_EQ(agent_session_permission(*app_, "s", request_id, "maybe").error(), "unknown option");
    EXPECT_EQ(live->summary().pending_permissions, 1u);
    auto answered = agent_session_permission(*app_, "s", request_id, "allow");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->pending_permissions, 0u);
    EXPECT_EQ(agent_session_permission(*app_, "s", request_id, "allow").error(), "unknown permission request");
    EXPECT_EQ(agent_session_permission(*app_, "nobody", request_id, "allow").error(), unknown_session);

    const auto answers = lines("s", "answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].payload, (Json{{"request_id", request_id}, {"option_id", "allow"}}));
    ASSERT_TRUE(support::wait_until([&] {
        for (const auto& entry : adapter.transcript())
            if (entry.value("answered", "") == "session/request_permission")
                return entry["result"] == Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}};
        return false;
    }, 10s));
}

TEST_F(SessionCommandsTest, SetOptionSendsOnlyBooleansAndStringsAndKeepsTheListOnFailure) {
    const Json changed = Json::array({model_option("m2"), mode_option("ask")});
    auto adapter = scenario(Json::array(), {{"session/set_config_option", {{"result", {{"configOptions", changed}}}}}});
    auto live = start("s", adapter);

    EXPECT_EQ(set_option("s", "model", 3).error(), "unsupported option value 3");
    EXPECT_EQ(set_option("s", "model", nullptr).error(), "unsupported option value null");
    EXPECT_EQ(set_option("nobody", "model", "m2").error(), unknown_session);

    auto set = set_option("s", "model", "m2");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, changed);
    EXPECT_EQ(live->summary().model, "m2");
    const auto config = lines("s", "config");
    ASSERT_FALSE(config.empty());
    EXPECT_EQ(config.back().payload, (Json{{"config_id", "model"}, {"config_options", changed}}));

    // A pinned permission mode may only be set to its own value.
    live->inner.with([](session::Inner& in) {
        in.applied_permission = permission_preference::AppliedPermission{
            .option = std::pair<std::string, std::string>{"mode", "ask"},
            .preference = permission_preference::PermissionPreference::ask};
    });
    EXPECT_EQ(set_option("s", "mode", "auto").error(),
              "Change this agent’s permission preference in Agent settings, then restart it.");
}

TEST_F(SessionCommandsTest, AnEngineThatStaysSilentLeavesTheOptionsAsTheyWere) {
    auto adapter = scenario(Json::array(), {{"session/set_config_option", {{"hang", true}}}});
    auto live = start("s", adapter, item, std::nullopt, 200ms);
    const auto model = live->summary().model;
    EXPECT_EQ(set_option("s", "model", "m2").error(), "set option: Internal error (-32603)");
    EXPECT_EQ(live->summary().config_options, start_options());
    EXPECT_EQ(live->summary().model, model);
}

TEST_F(SessionCommandsTest, OwnedLiveSessionsAnswerOnlyTheirOwner) {
    auto adapter = scenario();
    auto live = start("s", adapter, agent, provenance());
    EXPECT_EQ(agent_session_prompt(*app_, "s", "x", std::nullopt, std::nullopt).error(), other_sign_in);
    EXPECT_EQ(agent_session_permission(*app_, "s", "r", "o").error(), other_sign_in);
    EXPECT_EQ(set_option("s", "model", "m2").error(), other_sign_in);
    sign_in(8);
    EXPECT_EQ(set_option("s", "model", "m2").error(), other_sign_in);
    sign_in(owner);
    EXPECT_EQ(agent_session_permission(*app_, "s", "r", "o").error(), "unknown permission request");
    EXPECT_EQ(live_adapters(*app_), std::vector<pid_t>{live->root_pid()});
}

// The sink marks a line private to its owner from the start's provenance
// and recovery version, the frame from the anchor; for every anchor kind a
// start gives, both name the same sessions, and what the sink wrote to the
// transcript is what history reads back.
TEST_F(SessionCommandsTest, EventsAndTheFrameAgreeOnWhoOwnsASession) {
    struct Event {
        std::string sid;
        Json payload;
    };
    auto events = std::make_shared<std::vector<Event>>();
    auto events_mutex = std::make_shared<std::mutex>();
    const auto emitted = [events, events_mutex](const std::string& sid) {
        std::lock_guard lock{*events_mutex};
        std::vector<Json> out;
        for (const auto& event : *events)
            if (event.sid == sid) out.push_back(event.payload);
        return out;
    };
    struct Case {
        const char* sid;
        SessionAnchor anchor;
    };
    const Case cases[] = {
        {"item", item},
        {"new", SessionAnchor{.kind = SessionAnchor::NewTask{}}},
        {"discuss", SessionAnchor{.kind = SessionAnchor::Discuss{}}},
        {"persona", SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "ann"}}},
        {"mine", my_agent},
        {"agent", agent},
    };
    sign_in(owner);
    std::vector<std::unique_ptr<support::AdapterScenario>> adapters;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        const bool owned = c.anchor.private_to_owner();
        commands::SinkSetup setup;
        setup.data_dir = data_;
        // As a start gives them: provenance for owned anchors, a recovery
        // version for a platform agent's.
        if (owned) setup.agent_provenance = provenance();
        setup.recovery_version = c.anchor.is_agent() ? 1 : 0;
        setup.emit = [events, events_mutex](const std::string& event, const Json& payload) {
            if (event == "agent:update") {
                std::lock_guard lock{*events_mutex};
                events->push_back(Event{payload.at("sid").get<std::string>(), payload});
            }
            return std::expected<void, std::string>{};
        };
        auto sink = std::make_shared<WebViewSink>(*app_, std::move(setup));
        EXPECT_EQ(sink->is_private_to_owner(), owned);
        adapters.push_back(std::make_unique<support::AdapterScenario>(scenario_json()));
        auto live = start(c.sid, *adapters.back(), c.anchor, owned ? std::optional{provenance()} : std::nullopt, 15s,
                          sink);

        ASSERT_TRUE(support::wait_until([&] { return !emitted(c.sid).empty(); }, 10s));
        for (const auto& event : emitted(c.sid)) EXPECT_EQ(event.at("private_to_owner"), owned);
        const auto summary = live->summary();
        EXPECT_TRUE(visible_under(summary, auth().context().value()));
        auth::AuthContext stranger = auth().context().value();
        stranger.user_id = 8;
        EXPECT_EQ(visible_under(summary, stranger), !owned);
        EXPECT_EQ(visible_under(summary, std::nullopt), !owned);

        const auto shown = emitted(c.sid);
        auto read = history(c.sid);
        ASSERT_TRUE(read) << read.error();
        ASSERT_GE(read->size(), shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ((*read)[i].at("seq"), shown[i].at("seq"));
    }
}

// An agent's session holds its inputs in the durable queue: once an input
// has left the session's own queue, that queue decides what a resent
// identity means.
TEST_F(SessionCommandsTest, TheDurableQueueDecidesAResentIdentity) {
    sign_in(owner);
    SinkSetup setup;
    setup.data_dir = data_;
    setup.agent_provenance = provenance();
    setup.recovery_version = 1;
    setup.emit = [](const std::string&, const Json&) { return std::expected<void, std::string>{}; };
    auto sink = std::make_shared<WebViewSink>(*app_, std::move(setup));
    ASSERT_TRUE(sink->is_durable());
    auto adapter = scenario(Json::array({{{"steps", Json::array()}}, {{"steps", Json::array()}}}));
    auto live = start("s", adapter, agent, provenance(), 15s, sink);
    const auto prompts = [&] {
        auto read = history("s");
        std::size_t count = 0;
        for (const auto& line : read.value()) count += line.at("kind") == "prompt" ? 1 : 0;
        return count;
    };

    const std::optional<std::string> identity{"0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6"};
    ASSERT_TRUE(agent_session_prompt(*app_, "s", "same", std::nullopt, identity));
    ASSERT_TRUE(support::wait_until([&] { return !live->busy(); }, 10s));
    EXPECT_EQ(prompts(), 1u);

    auto repeat = agent_session_prompt(*app_, "s", "same", std::nullopt, identity);
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(prompts(), 1u);
    EXPECT_EQ(agent_session_prompt(*app_, "s", "other", std::nullopt, identity).error(),
              "An input identity was reused with different content.");
    EXPECT_EQ(prompts(), 1u);
}

}  // namespace
}  // namespace corvane::agents::commands
