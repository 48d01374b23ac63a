/*
 * Builds one application per test from the agents', auth and machine states and signs it in
 * against the fake platform, while the Claude usage read and the clock stay in the test's hands.
 * SetUp manages the runtime first, because the sign-in client and the later states are made from
 * it, then connects the owners table, then adds the engine row, the agent's binding and the
 * session. The constants written by `bind` are the ones the wire half puts into its claims, so a
 * claim matches its binding until a test changes a field. Tests steer a run through `held` and
 * `clock` and read its result from the ledger or the recorded requests.
 */
#include "energy_fixture.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/capacity/energy/energy.h"
#include "agents/capacity/state.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/engines/status/status.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "agents/supervisor/beat.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/log_capture.h"

namespace corvane::agents::energy::testing {
namespace {

namespace asio = boost::asio;
using engines::EngineId;

// The coroutine takes the shared pointer by value, so its frame keeps the switch alive while it is
// suspended. The count goes up before any waiting, which lets a test see that a read has begun
// while it is still held.
asio::awaitable<usage::Read> held_usage(std::shared_ptr<HeldUsage> held, usage::ClaudeUsageAsk) {
    ++held->reads;
    // Subscribing comes before looking at the current value, so an opening sent between the two
    // steps still shows up as a change.
    auto open = held->open.subscribe();
    // `open` starts as true, so a test that never closes it gets its reading at once. An empty
    // result from `changed` ends the loop as well, so the read does not wait for a value that
    // cannot come.
    if (!open.current())
        while (auto value = co_await open.changed())
            if (*value) break;
    usage::Probed probed;
    // The window resets one hour after the start, 1700000000 + 3600 = 1700003600, the number the
    // tests expect in the completion body.
    probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 42}, {"resetsAt", start_secs + 3600}}},
                                                 {"at", start_secs}});
    co_return probed;
}

}  // namespace

// Set before SetUp creates the application, so code that looks up the config directory lands in
// the temporary one. `home` is a member and therefore exists before this body runs.
EnergyTest::EnergyTest() { ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
// Defined here because the header only forward-declares `App`, and destroying the `unique_ptr`
// needs the complete type.
EnergyTest::~EnergyTest() = default;

void EnergyTest::SetUp() {
    logs = &support::LogCapture::install();
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app->manage<auth::AuthState>(platform.origin(),
                                 auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                .store = [] { return auth::CredsStore::file; }});
    // The owners table as setup connects it.
    supervisor::connect(*app, owners);
    // Both connects run before the machine state is given the table, and `beat` and `push` later
    // deliver their checks through the same member.
    connect(*app, owners);
    app->manage<machine::MachineState>(machine::MachineDeps{
        .machine_uid = "m-1", .client = machine::shared_client(runtime).value(), .owners = owners});
    shellenv::ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = std::string{home.path()}};
    manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                  StateDeps{.runtime = &runtime, .capture = [env] { return env; }, .clock = &clock});
    // The lambda keeps its own reference to the switch, so the seam does not depend on the
    // fixture's pointer staying put.
    app->manage<CapacitySeams>(CapacitySeams{
        .claude_usage = [held = held](usage::ClaudeUsageAsk ask) { return held_usage(held, std::move(ask)); },
        .clock = &clock});
    claude_row();
    bind(agent, "claude-agent", "default");
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "energy-token-1", .user = {{"id", owner}}});
}

// The runtime is shut down while the clock still exists, since the states hold a plain pointer to
// it.
void EnergyTest::TearDown() { app->state<rt::Runtime>().shutdown(); }

AgentsState& EnergyTest::state() { return app->state<AgentsState>(); }
capacity::CapacityState& EnergyTest::capacity_state() { return app->state<capacity::CapacityState>(); }
SessionsState& EnergyTest::sessions() { return app->state<SessionsState>(); }

void EnergyTest::claude_row() {
    engines::ProfileReadiness account;
    account.id = "default";
    account.label = "Default";
    account.ready = true;
    account.billing = engines::Billing::subscription;
    account.signed_in = engines::SignedIn{.state = engines::SignedIn::State::yes, .method = std::nullopt};
    engines::EngineReadiness row;
    row.id = EngineId::claude;
    row.label = std::string{engines::spec(EngineId::claude).label};
    row.node = engines::NodeInfo{home / "bin" / "node", "v22.3.0", 22};
    row.adapter = engines::AdapterState{engines::AdapterState::Installed{"1.0.0", home / "bin" / "index.js"}};
    row.profiles = {account};
    // Replaces the whole list, leaving Claude as the sole engine. The test that expects an answer
    // for a missing codex row depends on that.
    app->state<engines::EnginesState>().engines.with([&](auto& rows) { rows = {row}; });
    const auto& claude = engines::spec(EngineId::claude);
    // The tools and the subject are derived from the row just stored, so the gate's entry
    // describes the same node and adapter as the readiness list does.
    const auto tools = engines::Tools::of(row);
    const auto subject = engines::sign_in_subject(
        claude, tools, engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter));
    static_cast<void>(app->state<gate::Gate>().start(
        gate::Cell{.profile = "default", .kind = gate::Kind::sign_in, .engine = EngineId::claude}, gate::Force::no,
        subject, gate::Keep::no, gate::Timed::yes));
}

// Appends without looking for an existing entry, so several agents can be bound side by side, and
// binding one agent twice would leave two entries for it.
void EnergyTest::bind(std::uint64_t who, std::string engine, std::string account) {
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        registry.agent_bindings.push_back(profiles::AgentBinding{.ownership_epoch = epoch,
                                                                 .origin = platform.origin(),
                                                                 .owner = owner,
                                                                 .group = group,
                                                                 .agent = who,
                                                                 .engine = std::move(engine),
                                                                 .profile = std::move(account)});
    });
}

}  // namespace corvane::agents::energy::testing
