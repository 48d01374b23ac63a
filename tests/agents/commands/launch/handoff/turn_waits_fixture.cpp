/*
 * Builds a signed-in application over temporary directories and gives the turn-wait tests short
 * calls into its sinks. A test sets `usage_answer` or `admission_answer`, then asks through
 * `admit` or `capacity_failed`, which run the sink's coroutine on the runtime and wait up to 30
 * seconds. The usage read and the admission hook installed in `SetUp` answer from the fixture's
 * members, which is why those are atomic, locked or set before asking. The runtime is created
 * before the states and clients that use it, and shut down in `TearDown` while the members still
 * exist.
 */
#include "agents/commands/launch/handoff/turn_waits_fixture.h"

#include <chrono>
#include <cstdlib>
#include <expected>

#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/state.h"
#include "agents/engines/status/status.h"
#include "agents/inbox/report/report.h"
#include "agents/commands/launch/handoff/turn_waits.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/init/init.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include <boost/asio/awaitable.hpp>
#include "agents/init/states.h"
#include "agents/session/records/session.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::commands {

using engines::EngineId;
using session::SessionAnchor;
using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Gives a task without a result a value to return, so that a helper that waits for a result can
// run it. An exception from the task passes through, and `true` is then not reached.
boost::asio::awaitable<bool> boxed_void(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

AvailabilityBlock quota_block() {
    return AvailabilityBlock{.reason = AdmissionReason::quota, .retry_at = 1'900'000'000, .detail = "out of quota",
                             .blocking_windows = {"five_hour"}};
}

// Has the same reason as `quota_block` but no retry time and no windows, so the detail is what
// tells the two apart.
AvailabilityBlock fresh_block() {
    return AvailabilityBlock{.reason = AdmissionReason::quota, .detail = std::string{fresh_allowance_missing}};
}

// The ids and the epoch have to agree with `provenance` and `agent_summary`: owner 7, epoch 2,
// agent 9 in group 5. If one side changes alone, the settings describe another agent than the
// session does.
std::string settings_reply() {
    Json doc{{"id", agent_id},           {"is_owner", true},           {"owner", {{"id", 7}}},
             {"engine", "claude-agent"}, {"ownership_epoch", 2},       {"allow_paid_usage", false},
             {"workspace", {{"id", group_id}}}};
    return Json{{"status", true}, {"data", std::move(doc)}}.dump();
}

// Defined here because the header only declares `framework::App`, and destroying the `unique_ptr`
// to it needs the complete type.
TurnWaitsTest::TurnWaitsTest() = default;
TurnWaitsTest::~TurnWaitsTest() = default;

void TurnWaitsTest::SetUp() {
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    // Comes first among the managed states, since the agent states, both clients and the tests'
    // tasks are given this runtime.
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    shellenv::ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = std::string{home.path()}};
    manage_states(*app,
        Stores{.data_dir = home / "data",
               .home = home.path(),
               .refresh = context_refresh::RefreshState::load(home / "data" / "agents" / "context_refresh.json")},
                             StateDeps{.runtime = &runtime, .capture = [env] { return env; }, .clock = &clock});
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app->manage<auth::AuthState>(
        platform.origin(),
        auth::AuthDeps{.client = std::move(*client), .store = [] { return auth::CredsStore::file; }});
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
    auto shared = machine::shared_client(runtime);
    ASSERT_TRUE(shared);
    app->manage<report::ReportState>();
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
    // The usage read is bound to this fixture, and the waits use the same manual clock as the
    // states, so time passes for both when a test moves it.
    app->manage<CapacitySeams>(CapacitySeams{
        .claude_usage = [this](usage::ClaudeUsageAsk) { return read_usage(); }, .clock = &clock});
    install_sink_waits(*app, recovery::before_ack);
    set_start_hooks(*app, start_services(*app));
    // Replaces the admission hook after the start hooks are set. It records what each ask allows
    // and returns the prepared answer; an empty answer means there is no block.
    start_services(*app).neighbours.admission =
        [this](const PreparedNeighbours::AdmissionAsk& ask) -> std::optional<AvailabilityBlock> {
        std::lock_guard lock{mutex};
        paid_asked.push_back(ask.allow_paid_usage);
        return admission_answer;
    };
    // Answers the paths for which a test has scripted no reply of its own.
    platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
}

void TurnWaitsTest::TearDown() {
    // A failed assertion in `SetUp` can leave `app` empty, and `TearDown` runs even then.
    if (!app) return;
    // Sessions are dropped while the runtime still works. Shutting it down here, before the
    // members are destroyed, keeps its workers from using the clock or the mutex after they are
    // gone.
    sessions().sessions.with([](auto& sessions) { sessions.clear(); });
    app->state<rt::Runtime>().shutdown();
}

AgentsState& TurnWaitsTest::state() { return app->state<AgentsState>(); }
SessionsState& TurnWaitsTest::sessions() { return app->state<SessionsState>(); }

TurnGuards& TurnWaitsTest::guards() { return app->state<TurnGuards>(); }

rt::Runtime& TurnWaitsTest::runtime() { return app->state<rt::Runtime>(); }

boost::asio::awaitable<usage::Read> TurnWaitsTest::read_usage() {
    // Counted before the answer is chosen, so failed and hanging reads count too. A hanging read
    // resumes once the manual clock has moved 24 hours, and then returns the ordinary reading.
    ++usage_reads;
    if (usage_answer == Usage::failed) co_return std::unexpected(std::string{"usage endpoint down"});
    if (usage_answer == Usage::hangs) co_await clock.sleep(24h);
    usage::Probed probed;
    probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 40.0}}}, {"at", 1}});
    co_return probed;
}

void TurnWaitsTest::claude_account() {
    engines::ProfileReadiness account;
    account.id = "default";
    account.label = "Default";
    account.ready = true;
    account.signed_in = engines::SignedIn{.state = engines::SignedIn::State::yes, .method = std::nullopt};
    engines::EngineReadiness row;
    row.id = EngineId::claude;
    row.node = engines::NodeInfo{home / "node", "v22.3.0", 22};
    row.adapter = engines::AdapterState{engines::AdapterState::Installed{"1.0.0", home / "index.js"}};
    row.profiles.push_back(std::move(account));
    const auto& claude = engines::spec(EngineId::claude);
    // The sign-in subject is worked out from the same row that is published below, so the row has
    // to be complete here and may be moved away only at the end.
    const auto tools = engines::Tools::of(row);
    const auto subject = engines::sign_in_subject(
        claude, tools, engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter));
    static_cast<void>(app->state<gate::Gate>().start(
        gate::Cell{.profile = "default", .kind = gate::Kind::sign_in, .engine = EngineId::claude}, gate::Force::no,
        subject, gate::Keep::no, gate::Timed::yes));
    app->state<engines::EnginesState>().engines.with([&](std::vector<engines::EngineReadiness>& rows) { rows.push_back(std::move(row)); });
}

session::AgentProvenance TurnWaitsTest::provenance() const {
    return session::AgentProvenance{.ownership_epoch = 2, .origin = platform.origin(), .owner = 7};
}
session::SessionSummary TurnWaitsTest::item_summary(std::string engine) {
    session::SessionSummary s;
    s.sid = "s1";
    s.engine = std::move(engine);
    s.profile = "default";
    s.model = "opus";
    s.anchor.kind = SessionAnchor::Item{.group = group_id, .id = 40};
    return s;
}
session::SessionSummary TurnWaitsTest::agent_summary(std::string engine) const {
    auto s = item_summary(std::move(engine));
    s.anchor.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id};
    s.agent_provenance = provenance();
    return s;
}

std::shared_ptr<WebViewSink> TurnWaitsTest::sink() { return sink(SinkSetup{}); }

std::shared_ptr<WebViewSink> TurnWaitsTest::sink(SinkSetup setup) {
    // Overwrites these two fields whatever the caller put in them; the rest of the setup is kept.
    // Emitting succeeds and drops the event.
    setup.data_dir = home / "data";
    setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
    return std::make_shared<WebViewSink>(*app, std::move(setup));
}
std::optional<AvailabilityBlock> TurnWaitsTest::admit(WebViewSink& with, session::SessionSummary summary) {
    // `boxed` adds one optional layer for the task runner and the star removes it, so an empty
    // result means admitted.
    return *support::run_task(runtime(), boxed(with.admit(std::move(summary))), 30s);
}

std::optional<AvailabilityBlock> TurnWaitsTest::capacity_failed(session::SessionSummary summary) {
    // Uses a new sink for each call. The temporary lives to the end of the full expression, and so
    // until the coroutine has finished.
    return *support::run_task(runtime(), boxed(sink()->capacity_failed(std::move(summary))), 30s);
}

std::vector<support::RecordedRequest> TurnWaitsTest::requests_to(std::string_view path) const {
    std::vector<support::RecordedRequest> out;
    // Moving entries out relies on `requests()` returning a list of its own; otherwise a second
    // call would find emptied requests.
    for (auto& request : platform.requests())
        if (request.path() == path) out.push_back(std::move(request));
    return out;
}

}  // namespace corvane::agents::commands
