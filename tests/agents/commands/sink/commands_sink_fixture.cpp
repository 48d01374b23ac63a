/*
 * Builds an application around the agents states, hands out sinks whose events are recorded, and
 * starts sessions against a scripted adapter. The constructor sets up the homes and a default
 * script, and SetUp creates the app and the states that the accessors look up. Sessions made by
 * start() are kept in Parts until TearDown closes them and then shuts the runtime down. Emitted
 * events go into Parts under its mutex, and updates() reads them back as copies.
 */
#include "agents/commands/sink/commands_sink_fixture.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/connection/group_probe.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::commands::testing {
namespace {

// A node adapter under the sanitizers on a loaded machine can take seconds
// to answer; a start that fails here fails the test, so the budget is wide.
constexpr auto initialize_budget = std::chrono::seconds{30};

// Takes the task by value, so it lives in the coroutine's frame until it finishes. The optional
// holds a value whenever the task returns, even when that value is itself a failed start.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

}  // namespace

// Members are destroyed in reverse order, so the sessions are released before the scenario, the
// repository they run in and the home folder.
struct WebViewSinkTest::Parts {
    support::TempDir home{"corvane-sink"};
    support::GitRepo repo;
    std::optional<support::AdapterScenario> scenario;
    std::vector<std::shared_ptr<session::Session>> sessions;
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;  // guarded by mutex
};

// The empty script gives the scenario a value, which start() dereferences without a check, so a
// test that scripts no prompts can still start a session.
WebViewSinkTest::WebViewSinkTest() : logs{support::LogCapture::install()}, parts_{std::make_unique<Parts>()} {
    support::use_private_homes(parts_->home.path());
    script_prompts(Json::array());
}

// Replaces the whole scenario. start() reads it at each call, so the script has to be set before
// the start it is meant for.
void WebViewSinkTest::script_prompts(Json prompts) {
    parts_->scenario.emplace(Json{{"commands", nullptr},
                                  {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})},
                                  {"prompts", std::move(prompts)}});
}

// Defaulted here because the header only declares App and Parts, and unique_ptr needs the complete
// types to delete them.
WebViewSinkTest::~WebViewSinkTest() = default;

void WebViewSinkTest::SetUp() {
    agents::testing::become_subreaper();
    logs.clear();
    // The virtual hooks are called from SetUp, since calls from the base constructor would not
    // reach a derived fixture's overrides.
    auto created = framework::App::create(app_config());
    ASSERT_TRUE(created);
    app_ = std::move(*created);
    // Managed before manage_states, whose StateDeps takes this runtime's address.
    app_->manage<rt::Runtime>(runtime_options());
    app_->manage<auth::AuthState>(std::string{api});
    manage_states(*app_,
        Stores{.data_dir = data_dir(),
               .refresh = context_refresh::RefreshState::load(data_dir() / "agents" / "context_refresh.json",
                                                            queue_ops()),
               .outbox = outbox::Outbox::load(data_dir() / "agents" / "pending_replies.json")},
        StateDeps{.runtime = &runtime()});
}

void WebViewSinkTest::TearDown() {
    // close() runs as a task on the runtime, so it has to come before the shutdown. A session the
    // test has already closed is closed a second time here.
    for (auto& session : parts_->sessions) support::run_task(runtime(), session->close(), 20s);
    runtime().shutdown();
}

framework::AppConfig WebViewSinkTest::app_config() { return {}; }

durable::FileOps& WebViewSinkTest::queue_ops() { return durable::system_ops(); }

rt::RuntimeOptions WebViewSinkTest::runtime_options() {
    return rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"};
}

// Needs only parts_, so SetUp can use it while building the states; the accessors that follow go
// through app_ and need it created.
std::filesystem::path WebViewSinkTest::data_dir() const { return parts_->home.path() / "data"; }
rt::Runtime& WebViewSinkTest::runtime() { return app_->state<rt::Runtime>(); }
AgentsState& WebViewSinkTest::state() { return app_->state<AgentsState>(); }
capacity::CapacityState& WebViewSinkTest::capacity_state() { return app_->state<capacity::CapacityState>(); }
SessionsState& WebViewSinkTest::sessions() { return app_->state<SessionsState>(); }
context_refresh::RefreshState& WebViewSinkTest::refresh() { return app_->state<context_refresh::RefreshState>(); }
auth::AuthState& WebViewSinkTest::auth() { return app_->state<auth::AuthState>(); }

void WebViewSinkTest::sign_in(std::uint64_t user) {
    // sign_in(7) stores the token "t7" and a user whose id is 7, so different users get different
    // tokens.
    auth::set_session(auth(), auth::Session{.token = "t" + std::to_string(user), .user = {{"id", user}}});
}

std::shared_ptr<WebViewSink> WebViewSinkTest::sink(SinkSetup setup) {
    if (setup.data_dir.empty()) setup.data_dir = data_dir();
    // The recorder reports success for every event. It holds a plain pointer to Parts, so a sink
    // must not emit after the fixture is gone.
    if (!setup.emit)
        setup.emit = [parts = parts_.get()](const std::string& event,
                                            const Json& payload) -> std::expected<void, std::string> {
            std::lock_guard lock{parts->mutex};
            parts->events.emplace_back(event, payload);
            return {};
        };
    return std::make_shared<WebViewSink>(*app_, std::move(setup));
}

std::shared_ptr<session::Session> WebViewSinkTest::start(std::shared_ptr<WebViewSink> with,
                                                         session::SessionAnchor anchor,
                                                         std::optional<session::AgentProvenance> provenance,
                                                         std::string sid, std::optional<std::uint64_t> invocation) {
    session::StartSpec spec;
    spec.invocation = invocation;
    spec.sid = std::move(sid);
    spec.engine = engines::EngineId::codex;
    spec.profile = "p";
    spec.cwd = parts_->repo.path();
    spec.anchor = std::move(anchor);
    spec.agent_provenance = std::move(provenance);
    auto argv = parts_->scenario->argv();
    // The first element of argv is the program and the rest are its arguments: {a, b, c} runs a
    // with {b, c}.
    spec.spawn = {.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                  .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = parts_->repo.path()};
    spec.budgets.commands = 100ms;
    spec.budgets.connection.initialize = initialize_budget;
    spec.budgets.connection.close = 500ms;
    spec.runtime = &runtime();
    auto started = *support::run_task(runtime(), boxed(session::Session::try_start_typed(std::move(spec), with)), 30s);
    // The ASSERT_ macros need a function returning void; an exception ends the test too and
    // carries the error's text.
    if (!started) throw std::runtime_error("start failed: " + started.error().text());
    parts_->sessions.push_back(*started);
    return *started;
}

std::vector<Json> WebViewSinkTest::updates() {
    std::lock_guard lock{parts_->mutex};
    std::vector<Json> out;
    // Events are kept in order of arrival and not cleared, so each call returns everything since
    // the fixture was built.
    for (const auto& [event, payload] : parts_->events)
        if (event == "agent:update") out.push_back(payload);
    return out;
}

std::vector<Json> WebViewSinkTest::updates_of(std::string_view kind) {
    std::vector<Json> out;
    // updates() returned copies, so moving out of them leaves the record whole. An update with no
    // kind makes at() throw.
    for (auto& update : updates())
        if (update.at("kind") == kind) out.push_back(std::move(update));
    return out;
}

}  // namespace corvane::agents::commands::testing
