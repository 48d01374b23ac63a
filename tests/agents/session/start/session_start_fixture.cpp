/*
 * Supplies scripted engine replies and start specs, runs a start to its result and checks that no
 * adapter process group outlives it. A spec's spawner wraps the platform's spawn and records each
 * child's id and environment in the shared Spawned record, which the counting and cleanup checks
 * read under its mutex. start keeps the outcome in result_, where TearDown finds the session to
 * close before it looks at the groups.
 */
#include "agents/session/start/session_start_fixture.h"

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/signin/local_secrets/released/released.h"
#include "support/acp_peer.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

}  // namespace

// Json::array is spelled out for lists because nlohmann reads a brace list made only of pairs that
// begin with a string as an object.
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

Json new_session_ok() {
    return Json::array(
        {{{"steps", Json::array({commands_step()})}, {"result", {{"configOptions", Json::array({model_option("m1")})}}}}});
}

Json error_step(int code, const char* message) { return {{"error", {{"code", code}, {"message", message}}}}; }

// The extern declaration in the header gives this const external linkage, so the test files can
// use it.
const SessionAnchor agent_anchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};

SessionStartTest::SessionStartTest() = default;
SessionStartTest::~SessionStartTest() = default;

void SessionStartTest::SetUp() {
    // Orphaned descendants of an adapter are then reparented to this process instead of init.
    agents::testing::become_subreaper();
    logs.clear();
}

void SessionStartTest::TearDown() {
    // The first test asks whether a start ran, the second whether it succeeded. After a failed
    // start there is nothing to close, but the groups are still checked.
    if (result_ && *result_) {
        auto session = **result_;
        support::run_task(runtime_, session->close());
    }
    EXPECT_TRUE(all_gone());
    local_secrets::released::end_all();
}

StartSpec SessionStartTest::spec_for(const support::AdapterScenario& scenario) {
    auto argv = scenario.argv();
    return with_program(argv[0], {argv.begin() + 1, argv.end()});
}

StartSpec SessionStartTest::with_program(std::string program, std::vector<std::string> args) {
    StartSpec spec;
    // Tests rely on this id, in the expected log line and when registering a session's secret.
    spec.sid = "s1";
    spec.engine = engines::EngineId::codex;
    spec.profile = "p";
    spec.cwd = repo_.path();
    spec.spawn = {.program = std::move(program), .args = std::move(args),
                  .env = {{"PATH", "/usr/bin:/bin"}, {"CODEX_CONFIG", "old"}, {"LANG", "C"}}, .cwd = repo_.path()};
    // The spawner captures the shared record and not the fixture, so the record lives as long as
    // any spec copy holding the spawner.
    auto spawned = spawned_;
    spec.spawner = std::make_shared<const process::SpawnerFn>([spawned](process::Command& command) {
        auto child = process::platform::spawn(command);
        // A failed spawn is passed on unrecorded, so spawn_count counts only children that really
        // started.
        if (!child) return child;
        {
            // Released before the wait below, which can last 10 s and would otherwise block
            // spawn_count and all_gone.
            std::lock_guard lock{spawned->mutex};
            spawned->groups.push_back(child->id());
            spawned->envs.push_back(command.env);
        }
        const pid_t pid = child->id();
        if (spawned->wait_exit) {
            EXPECT_TRUE(support::wait_until([pid] { return !agents::testing::process_running(pid); }, 10s));
        }
        return child;
    });
    spec.budgets.commands = 100ms;
    spec.budgets.connection.initialize = 20s;  // a loaded machine starts node slowly
    spec.budgets.connection.close = 500ms;
    return spec;
}

StartResult& SessionStartTest::start(StartSpec spec) {
    // Overwrites the previous outcome without closing its session, so a test that loops over
    // successful starts calls TearDown in between.
    result_ = *support::run_task(runtime_, boxed(Session::try_start_typed(std::move(spec), sink_)), 60s);
    return *result_;
}

bool SessionStartTest::all_gone() {
    std::lock_guard lock{spawned_->mutex};
    for (const pid_t group : spawned_->groups)
        if (!agents::testing::group_gone(group)) return false;
    return true;
}

std::size_t SessionStartTest::spawn_count() {
    std::lock_guard lock{spawned_->mutex};
    return spawned_->groups.size();
}

std::vector<std::string> SessionStartTest::kinds() const {
    std::vector<std::string> out;
    for (auto& line : sink_->lines()) {
        out.push_back(line.kind);
        // A state record carries its value, for example "state:waiting"; other records give the
        // bare kind.
        if (line.kind == "state") out.back() += ":" + line.payload["state"].get<std::string>();
    }
    return out;
}

}  // namespace corvane::agents::session::testing
