#include "agents/session/start/start.h"

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/acp_peer.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using model_selection::FailureKind;
using model_selection::Selection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// What the adapters of a start were started with.
struct Spawned {
    std::mutex mutex;
    std::vector<pid_t> groups;                                          // guarded by mutex
    std::vector<std::vector<std::pair<std::string, std::string>>> envs;  // guarded by mutex
    // Hands the child over only once it has exited, so that its output has
    // ended before the connection looks at it.
    std::atomic<bool> wait_exit{false};
};

// An initialize answer shaped like a published adapter's.
Json published_initialize() {
    return {{"agentInfo", {{"name", "claude-code-acp"}, {"title", "Claude Code"}, {"version", "0.10.2"}}},
            {"agentCapabilities",
             {{"loadSession", true},
              {"promptCapabilities", {{"image", true}, {"audio", false}, {"embeddedContext", true}}},
              {"mcpCapabilities", {{"http", true}, {"sse", true}}}}},
            {"authMethods", Json::array({{{"id", "claude-login"}, {"name", "Log in with Claude Code"},
                                          {"description", "Run `claude /login` in the terminal"}}})}};
}

Json commands_step() {
    return {{"update", {{"sessionUpdate", "available_commands_update"},
                        {"availableCommands", Json::array({{{"name", "init"}, {"description", "d"}}})}}}};
}

Json model_option(const char* current) {
    return {{"id", "model"}, {"name", "Model"}, {"type", "select"}, {"currentValue", current},
            {"options", Json::array({{{"value", "m1"}, {"name", "m1"}}, {{"value", "m2"}, {"name", "m2"}}})}};
}

// A new session that advertises its commands and the model option.
Json new_session_ok() {
    return Json::array(
        {{{"steps", Json::array({commands_step()})}, {"result", {{"configOptions", Json::array({model_option("m1")})}}}}});
}

Json error_step(int code, const char* message) { return {{"error", {{"code", code}, {"message", message}}}}; }

const SessionAnchor agent_anchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};

class SessionStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        logs.clear();
    }

    void TearDown() override {
        if (result_ && *result_) {
            auto session = **result_;
            support::run_task(runtime_, session->close());
        }
        EXPECT_TRUE(all_gone());
    }

    StartSpec spec_for(const support::AdapterScenario& scenario) {
        auto argv = scenario.argv();
        return with_program(argv[0], {argv.begin() + 1, argv.end()});
    }
    StartSpec with_program(std::string program, std::vector<std::string> args) {
        StartSpec spec;
        spec.sid = "s1";
        spec.engine = engines::EngineId::codex;
        spec.profile = "p";
        spec.cwd = repo_.path();
        spec.spawn = {.program = std::move(program), .args = std::move(args),
                      .env = {{"PATH", "/usr/bin:/bin"}, {"CODEX_CONFIG", "old"}, {"LANG", "C"}}, .cwd = repo_.path()};
        auto spawned = spawned_;
        spec.spawner = std::make_shared<const process::SpawnerFn>([spawned](process::Command& command) {
            auto child = process::platform::spawn(command);
            if (!child) return child;
            {
                std::lock_guard lock{spawned->mutex};
                spawned->groups.push_back(child->id());
                spawned->envs.push_back(command.env);
            }
            const pid_t pid = child->id();
            if (spawned->wait_exit) {
                EXPECT_TRUE(support::wait_until([pid] { return !testing::process_running(pid); }, 10s));
            }
            return child;
        });
        spec.budgets.commands = 100ms;
        spec.budgets.connection.initialize = 20s;  // a loaded machine starts node slowly
        spec.budgets.connection.close = 500ms;
        return spec;
    }

    StartResult& start(StartSpec spec) {
        result_ = *support::run_task(runtime_, boxed(Session::try_start_typed(std::move(spec), sink_)), 60s);
        return *result_;
    }

    bool all_gone() {
        std::lock_guard lock{spawned_->mutex};
        for (const pid_t group : spawned_->groups)
            if (!testing::group_gone(group)) return false;
        return true;
    }
    std::size_t spawn_count() {
        std::lock_guard lock{spawned_->mutex};
        return spawned_->groups.size();
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (auto& line : sink_->lines()) {
            out.push_back(line.kind);
            if (line.kind == "state") out.back() += ":" + line.payload["state"].get<std::string>();
        }
        return out;
    }

    support::LogCapture& logs = support::LogCapture::install();
    rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
    support::GitRepo repo_;
    std::shared_ptr<support::RecordingSink> sink_ = std::make_shared<support::RecordingSink>();
    std::shared_ptr<Spawned> spawned_ = std::make_shared<Spawned>();
    std::optional<StartResult> result_;
};

TEST_F(SessionStartTest, AStartReachesWaitingWithItsFirstRecordsInOrder) {
    const auto head = repo_.commit("first");
    const Json set_answer{{"result", {{"configOptions", Json::array({model_option("m1")})}}}};
    support::AdapterScenario scenario{Json{{"initialize", published_initialize()},
                                           {"sessions", {"acp-7"}},
                                           {"sessionNew", new_session_ok()},
                                           {"requests", {{"session/set_config_option", set_answer}}}}};
    auto spec = spec_for(scenario);
    spec.selection = Selection::fixed("fixed", "m1", std::nullopt);
    spec.model = "m1";
    auto& result = start(std::move(spec));
    ASSERT_TRUE(result) << result.error().text();
    const auto summary = (*result)->summary();

    EXPECT_EQ(summary.state, State::waiting);
    EXPECT_EQ((*result)->start_head, head);
    EXPECT_EQ(summary.acp_session_id, "acp-7");
    // The pump journals the engine's first command list as it arrives, on a
    // task of its own, so its line may fall anywhere after the adapter opened.
    auto start_kinds = kinds();
    EXPECT_EQ(std::erase(start_kinds, "update"), 1u);
    EXPECT_THAT(start_kinds, ElementsAre("state:starting", "runtime_selection", "config", "state:waiting"));
    EXPECT_EQ(summary.capabilities,
              (Json{{"agent", published_initialize()["agentInfo"]},
                    {"capabilities", published_initialize()["agentCapabilities"]},
                    {"auth_methods", published_initialize()["authMethods"]},
                    {"meta", nullptr}}));
    EXPECT_EQ(summary.config_options, Json::array({model_option("m1")}));
    // The first summary is published after the first records.
    const auto changes = sink_->changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().seq, 2u);
}

TEST_F(SessionStartTest, ChecksBeforeAnyAdapterLeaveNothingBehind) {
    support::AdapterScenario scenario{{{"sessionNew", new_session_ok()}}};
    {
        auto spec = spec_for(scenario);
        spec.anchor = SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "ann"}};
        spec.permission_preference = permission_preference::PermissionPreference::automatic;
        auto& result = start(std::move(spec));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "Only a named agent can carry an owner permission preference.");
        EXPECT_EQ(result.error().summary(), nullptr);
    }
    sink_->script([](support::RecordingSink::Script& script) {
        script.personal_lane = personal_jobs::LaneProof{.value = {{"policy", "auto"}}};
    });
    for (const auto& effort : {std::optional<std::string>{"low"}, std::optional<std::string>{}}) {
        auto spec = spec_for(scenario);
        spec.anchor = agent_anchor;
        spec.permission_preference = permission_preference::PermissionPreference::automatic;
        spec.model = "m1";
        spec.effort = effort;
        spec.selection = Selection::fixed("capacity", "m1", "high");
        auto& result = start(std::move(spec));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "The private lane must confirm its exact model and captured owner policy.");
    }
    EXPECT_TRUE(sink_->lines().empty());
    EXPECT_EQ(spawn_count(), 0u);
}

// Outside an agent's start the failed session comes back with the
// technical detail; an agent's start fails with the account-level text.
TEST_F(SessionStartTest, ConversationFailuresGiveTheirTextsAndLeaveNoGroup) {
    struct Case {
        const char* name;
        std::optional<Json> scenario;  // none: a shell adapter
        std::string shell;
        std::string detail;  // a prefix of the failed session's detail
        std::string agent_text;
        FailureKind agent_kind = FailureKind::plain;
    };
    const Case cases[] = {
        {"adapter exits", std::nullopt, "echo first >&2; echo second >&2; exit 3",
         "adapter could not start: adapter connection ended before it opened", "the selected agent account could not start"},
        {"initialize never answers", std::nullopt, "echo silent >&2; exec sleep 600", "initialize failed: ",
         "the selected agent account could not initialize"},
        {"sign-in needed", Json{{"sessionNew", {{{"steps", {error_step(-32000, "Authentication required")}}}}}}, "",
         "sign in required — sign in to the engine in a terminal", "the selected agent account needs sign-in",
         FailureKind::candidate},
        {"new fails", Json{{"sessionNew", {{{"steps", {error_step(-32603, "boom")}}}}}}, "",
         "session/new failed: boom (-32603)", "scoped Corvane tools could not initialize for this agent"},
    };
    for (const auto& c : cases) {
        for (const bool agent : {false, true}) {
            SCOPED_TRACE(std::string{c.name} + (agent ? " (agent)" : ""));
            std::optional<support::AdapterScenario> scenario;
            StartSpec spec;
            if (c.scenario) {
                scenario.emplace(*c.scenario);
                spec = spec_for(*scenario);
            } else {
                spec = with_program("/bin/sh", {"-c", c.shell});
            }
            // Only the silent adapter waits out the short budget; a loaded machine may take longer to start the others.
            if (std::string_view{c.name} == "initialize never answers") spec.budgets.connection.initialize = 500ms;
            if (agent) spec.anchor = agent_anchor;
            spawned_->wait_exit = std::string_view{c.name} == "adapter exits";
            sink_->clear();
            auto& result = start(std::move(spec));
            if (agent) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().text(), c.agent_text);
                EXPECT_EQ(result.error().kind(), c.agent_kind);
                ASSERT_NE(result.error().summary(), nullptr);
                EXPECT_EQ(result.error().summary()->state, State::failed);
                EXPECT_EQ(result.error().summary()->detail, c.agent_text == "the selected agent account needs sign-in"
                                                                 ? "sign in required — sign in to the engine in a terminal"
                                                                 : c.agent_text);
            } else {
                ASSERT_TRUE(result) << result.error().text();
                const auto summary = (*result)->summary();
                EXPECT_EQ(summary.state, State::failed);
                EXPECT_THAT(summary.detail.value_or(""), StartsWith(c.detail));
            }
            if (std::string_view{c.name} == "adapter exits" && !agent) {
                EXPECT_THAT(*(*result)->summary().detail, HasSubstr("first | second"));
            }
            if (std::string_view{c.name} == "sign-in needed") {
                const auto ops = sink_->ops();
                const auto refused = std::find(ops.begin(), ops.end(), "account_refused");
                const auto ended = std::find(ops.begin(), ops.end(), "work_ended");
                EXPECT_TRUE(refused < ended);
            }
            TearDown();
            result_.reset();
        }
    }
}

TEST_F(SessionStartTest, ALoadedConversationContinues) {
    const Json loaded{{"result", {{"configOptions", Json::array({model_option("m2")})}}}};
    support::AdapterScenario scenario{
        Json{{"initialize", published_initialize()}, {"requests", {{"session/load", loaded}}}}};
    auto spec = spec_for(scenario);
    spec.continue_from = ContinueFrom{.sid = "old", .acp_session_id = "acp-old", .detail = std::nullopt};
    auto& result = start(std::move(spec));
    ASSERT_TRUE(result) << result.error().text();
    const auto summary = (*result)->summary();
    EXPECT_EQ(summary.acp_session_id, "acp-old");
    EXPECT_EQ(summary.config_options, Json::array({model_option("m2")}));
    ASSERT_TRUE(summary.continued_from);
    EXPECT_EQ(spawn_count(), 1u);
    for (auto& entry : scenario.transcript()) EXPECT_NE(entry.value("received", ""), "session/new");
}

TEST_F(SessionStartTest, AFailedLoadFallsBackToAFreshAdapterUnlessTheSelectionIsStrict) {
    const Json scenario_json{{"initialize", published_initialize()},
                             {"sessionNew", new_session_ok()},
                             {"requests", {{"session/load", {{"error", {{"code", -32603}, {"message", "gone"}}}}}}}};
    for (const char* source : {"fixed", "pin"}) {
        SCOPED_TRACE(source);
        support::AdapterScenario scenario{scenario_json};
        auto spec = spec_for(scenario);
        spec.continue_from = ContinueFrom{.sid = "old", .acp_session_id = "acp-old", .detail = std::nullopt};
        spec.selection = Selection::fixed(source, std::nullopt, std::nullopt);
        spec.restart_hook = std::make_shared<const std::function<std::expected<Restart, std::string>()>>(
            [] { return Restart{.mcp_servers = {}, .codex_config = "fresh"}; });
        auto& result = start(std::move(spec));
        if (std::string_view{source} == "pin") {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), FailureKind::load);
            EXPECT_EQ(result.error().text(), "gone (-32603)");
            EXPECT_EQ(spawn_count(), 1u);
        } else {
            ASSERT_TRUE(result) << result.error().text();
            const auto summary = (*result)->summary();
            EXPECT_EQ(summary.state, State::waiting);
            ASSERT_EQ(spawn_count(), 2u);
            std::lock_guard lock{spawned_->mutex};
            const auto& env = spawned_->envs[1];
            EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                               {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}, {"CODEX_CONFIG", "fresh"}}));
        }
        const auto messages = logs.take_messages();
        EXPECT_THAT(messages, ::testing::Contains("agents: s1 session/load failed: gone (-32603)"));
        TearDown();
        result_.reset();
        std::lock_guard lock{spawned_->mutex};
        spawned_->groups.clear();
        spawned_->envs.clear();
    }
}

TEST_F(SessionStartTest, AnEffortWithoutAnEffortOptionFailsOnlyAStrictStart) {
    const Json options = Json::array({model_option("m1")});
    for (const char* source : {"fixed", "pin"}) {
        SCOPED_TRACE(source);
        const Json set_answer{{"result", {{"configOptions", options}}}};
        support::AdapterScenario scenario{
            Json{{"sessionNew", new_session_ok()}, {"requests", {{"session/set_config_option", set_answer}}}}};
        auto spec = spec_for(scenario);
        spec.model = "m1";
        spec.effort = "high";
        spec.selection = Selection::fixed(source, "m1", "high");
        sink_->clear();
        auto& result = start(std::move(spec));
        Json expected_line{{"config_id", "effort"}, {"requested", "high"}, {"error", "no effort option advertised"}};
        bool journalled = false;
        for (auto& line : sink_->lines()) journalled = journalled || (line.kind == "config" && line.payload == expected_line);
        EXPECT_TRUE(journalled);
        if (std::string_view{source} == "pin") {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), FailureKind::unverified);
            EXPECT_EQ(result.error().text(), "My Corvane could not confirm this effort; no work started.");
        } else {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ((*result)->summary().effort, std::nullopt);
            EXPECT_EQ((*result)->summary().model, "m1");
        }
        TearDown();
        result_.reset();
    }
}

TEST_F(SessionStartTest, ARefusingGateTearsDownBeforeAnyOption) {
    support::AdapterScenario scenario{{{"sessionNew", new_session_ok()}}};
    auto spec = spec_for(scenario);
    spec.model = "m2";
    spec.startup_gate = std::make_shared<const std::function<boost::asio::awaitable<std::optional<std::string>>()>>(
        []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::string{"not now"}; });
    auto& result = start(std::move(spec));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "not now");
    ASSERT_NE(result.error().summary(), nullptr);
    EXPECT_EQ(result.error().summary()->detail, "not now");
    for (auto& entry : scenario.transcript()) EXPECT_NE(entry.value("received", ""), "session/set_config_option");
}

TEST_F(SessionStartTest, ADroppedStartLeavesNoAdapter) {
    support::AdapterScenario scenario{{{"sessionNew", {{{"steps", {{{"wait", {{"ms", 600000}}}}}}}}}}};
    auto spec = spec_for(scenario);
    auto clock = std::make_shared<rt::SystemClock>();
    auto dropped = [](StartSpec spec, std::shared_ptr<SessionSink> sink,
                      std::shared_ptr<rt::SystemClock> clock) -> boost::asio::awaitable<bool> {
        auto raced = co_await rt::timeout(*clock, 1s, Session::try_start_typed(std::move(spec), std::move(sink)));
        co_return !raced.has_value();
    };
    EXPECT_TRUE(support::run_task(runtime_, dropped(std::move(spec), sink_, clock), 20s));
    EXPECT_EQ(spawn_count(), 1u);
}

}  // namespace
}  // namespace corvane::agents::session
