/*
 * Builds an app with the real agents and sign-in states over a temporary data folder, then lets a
 * test fill it with sessions. `index()` adds the row of a stopped session, while `start()` runs a
 * live one over a scripted adapter and registers it. The command wrappers run the page commands on
 * the app's runtime and wait for the result. Nobody is signed in after SetUp, so a test that needs
 * an owner calls `sign_in()` first.
 */
#include "session_commands_fixture.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/session/session_commands.h"
#include "agents/connection/group_probe.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::commands::testing {
namespace {

using namespace std::chrono_literals;

// Puts the result in an optional for the calls below that run with a time limit; they take it off
// with `*`. The frame owns the task, which does not start before it is awaited.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

}  // namespace

// A const at namespace scope is local to its source file by default. These three can be used from
// the tests because the header declares them `extern` first.
const SessionAnchor item{.kind = SessionAnchor::Item{.group = 1, .id = 2}};
const SessionAnchor agent{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
const SessionAnchor my_agent{.kind = SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};

// The epoch is fixed, so two calls with the same user and origin give equal values. A test can
// therefore call it once for the sink and once for the session.
session::AgentProvenance provenance(std::uint64_t user, std::string origin) {
    return session::AgentProvenance{.ownership_epoch = 1, .origin = std::move(origin), .owner = user};
}

// `current` is not checked against the offered values `m1` and `m2`.
Json model_option(const char* current) {
    return {{"id", "model"}, {"name", "Model"}, {"type", "select"}, {"currentValue", current},
            {"options", Json::array({{{"value", "m1"}, {"name", "m1"}}, {{"value", "m2"}, {"name", "m2"}}})}};
}
Json mode_option(const char* current) {
    return {{"id", "mode"}, {"name", "Mode"}, {"category", "mode"}, {"type", "select"}, {"currentValue", current},
            {"options", Json::array({{{"value", "ask"}, {"name", "Ask"}}, {{"value", "auto"}, {"name", "Auto"}}})}};
}
Json start_options() { return Json::array({model_option("m1"), mode_option("ask")}); }

SessionCommandsTest::SessionCommandsTest() = default;
SessionCommandsTest::~SessionCommandsTest() = default;

void SessionCommandsTest::SetUp() {
    agents::testing::become_subreaper();
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app_ = std::move(*created);
    app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
    // The same origin is the default in `provenance()`. A session with default provenance thus
    // belongs to user 7 signed in here, while one from another origin does not, even with the same
    // user id.
    app_->manage<auth::AuthState>(std::string{api});
    Stores stores{.data_dir = data_};
    stores.refresh = context_refresh::RefreshState::load(data_ / "agents" / "context_refresh.json");
    manage_states(*app_, std::move(stores), StateDeps{.runtime = &runtime()});
}

void SessionCommandsTest::TearDown() {
    // TearDown also runs when SetUp stopped at a failed assertion, and then there may be no app.
    // Otherwise the sessions are closed first, because closing them needs the runtime.
    if (!app_) return;
    for (auto& live : started_) support::run_task(runtime(), live->close(), 20s);
    runtime().shutdown();
}

rt::Runtime& SessionCommandsTest::runtime() { return app_->state<rt::Runtime>(); }
AgentsState& SessionCommandsTest::state() { return app_->state<AgentsState>(); }
SessionsState& SessionCommandsTest::sessions() { return app_->state<SessionsState>(); }
auth::AuthState& SessionCommandsTest::auth() { return app_->state<auth::AuthState>(); }

void SessionCommandsTest::sign_in(std::uint64_t user) {
    // The token follows from the user, `t7` for user 7, so signing the same user in twice sets an
    // identical session. The fence test relies on that still counting as a change.
    auth::set_session(auth(), auth::Session{.token = "t" + std::to_string(user), .user = {{"id", user}}});
}
void SessionCommandsTest::sign_out() { auth::set_session(auth(), std::nullopt); }

void SessionCommandsTest::index(const std::string& sid, const SessionAnchor& anchor,
                                std::optional<session::AgentProvenance> from, std::uint64_t started, bool standby) {
    journal::IndexEntry entry;
    entry.sid = sid;
    entry.engine = "codex";
    entry.cwd = folder_.path().string();
    entry.anchor = session::to_json(anchor);
    entry.state = session::State::exited;
    entry.started = started;
    // Without provenance the row names no owner. For an agent's anchor this means that nobody gets
    // to see it.
    if (from) entry.agent_provenance = session::to_json(*from);
    if (standby) entry.set_extra("refresh_standby", true);
    // Only the index gets the row. No live session is registered, so commands that need one treat
    // the sid as unknown.
    sessions().index.with([&](journal::Index& loaded) { loaded.upsert(std::move(entry)); });
}

std::shared_ptr<session::Session> SessionCommandsTest::start(const std::string& sid,
                                                             const support::AdapterScenario& scenario,
                                                             SessionAnchor anchor,
                                                             std::optional<session::AgentProvenance> from,
                                                             std::chrono::nanoseconds option_budget,
                                                             std::shared_ptr<session::SessionSink> own_sink) {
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
    // Of the budgets set here, this is the one a test chooses, to decide how long an option change
    // may take.
    spec.budgets.connection.set_option = option_budget;
    std::shared_ptr<support::RecordingSink> recording;
    // A recording sink is made and kept by sid only when the test brings none. With a sink of its
    // own there is no entry in `sinks_`, and `lines()` throws for that sid.
    if (!own_sink) {
        recording = std::make_shared<support::RecordingSink>();
        sinks_[sid] = recording;
        own_sink = recording;
    }
    auto result =
        *support::run_task(runtime(), boxed(session::Session::try_start_typed(std::move(spec), own_sink)), 30s);
    // A fatal assertion cannot be used in a function that returns a value, so a failed start ends
    // the test by exception.
    if (!result) throw std::runtime_error("start failed: " + result.error().text());
    auto live = *result;
    // The sink has to exist before the session it is passed to, so it can be given the session
    // only now.
    if (recording) recording->watch(live);
    started_.push_back(live);
    sessions().sessions.with([&](auto& map) { map.insert_or_assign(sid, live); });
    return live;
}

Json SessionCommandsTest::scenario_json(Json prompts, Json requests) {
    // The reply to a new session carries the start options, model `m1` and mode `ask`, so sessions
    // over this script have options that `set_option()` can change.
    return Json{{"sessions", {"acp-1"}},
                {"sessionNew", Json::array({{{"result", {{"configOptions", start_options()}}}}})},
                {"prompts", std::move(prompts)},
                {"requests", std::move(requests)}};
}

support::AdapterScenario SessionCommandsTest::scenario(Json prompts, Json requests) {
    return support::AdapterScenario{scenario_json(std::move(prompts), std::move(requests))};
}

std::vector<journal::JournalLine> SessionCommandsTest::lines(const std::string& sid, std::string_view kind) {
    std::vector<journal::JournalLine> out;
    // Copies the matching lines in the order the sink holds them.
    for (auto& line : sinks_.at(sid)->lines())
        if (line.kind == kind) out.push_back(line);
    return out;
}

std::expected<Json, std::string> SessionCommandsTest::list() {
    return support::run_task(runtime(), agent_session_list(*app_));
}

std::expected<Json, std::string> SessionCommandsTest::history(const std::string& sid,
                                                              std::optional<std::uint64_t> after) {
    return support::run_task(runtime(), agent_session_history(*app_, sid, after));
}

std::expected<Json, std::string> SessionCommandsTest::set_option(const std::string& sid, const std::string& id,
                                                                 Json value) {
    return *support::run_task(runtime(), boxed(agent_session_set_option(*app_, sid, id, std::move(value))), 30s);
}

// Keeps the order of the rows, so a test can check the sorting as well as the choice. A row
// without a sid throws.
std::vector<std::string> SessionCommandsTest::sids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at("sid").get<std::string>());
    return out;
}

}  // namespace corvane::agents::commands::testing
