/*
 * Builds a complete agents state on two temporary directories, so that tests can drive it without
 * the user's own accounts or programs. SetUp creates the app, gives it a runtime and then the
 * states, which take a pointer to that runtime and to the manual clock. The accessors look these
 * states up in the app, and the helpers write the accounts and engine rows that the state would
 * otherwise have to discover. TearDown shuts the runtime down while the clock and directories
 * still exist.
 */
#include "capacity_fixture.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "agents/capacity/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/options/state.h"
#include "agents/engines/state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/log_capture.h"

namespace corvane::agents::testing {

CapacityFixture::CapacityFixture() = default;
CapacityFixture::~CapacityFixture() = default;

void CapacityFixture::SetUp() {
    logs = &support::LogCapture::install();
    std::filesystem::create_directories(home / "data");
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    // The runtime has to be managed before manage_states, because the dependencies below take its
    // address.
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
    shellenv::ShellEnv env{.path = {bin.path(), "/usr/bin", "/bin"}, .home = std::string{home.path()}};
    // The capture returns the hand-made environment by value, so program lookup starts in the
    // private bin directory and then falls back to the system ones.
    manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                  StateDeps{.runtime = &app->state<rt::Runtime>(),
                            .capture = [env] { return env; },
                            .clock = &clock});
    // Drops what was logged while the state was built, so a test reads just the messages it
    // caused.
    logs->clear();
}

void CapacityFixture::TearDown() { app->state<rt::Runtime>().shutdown(); }

// These accessors need the app, which is null until SetUp has run.
AgentsState& CapacityFixture::state() { return app->state<AgentsState>(); }
capacity::CapacityState& CapacityFixture::capacity_state() { return app->state<capacity::CapacityState>(); }
SessionsState& CapacityFixture::sessions() { return app->state<SessionsState>(); }
engines::EnginesState& CapacityFixture::engine_state() { return app->state<engines::EnginesState>(); }
gate::Gate& CapacityFixture::engine_gate() { return app->state<gate::Gate>(); }
options::OptionsState& CapacityFixture::option_state() { return app->state<options::OptionsState>(); }

// Fills the registry alone; the account must also be put on an engine row to be checked.
// Duplicates are not filtered, so a second call with the same id adds a second entry.
void CapacityFixture::add_account(engines::EngineId engine, const std::string& id) {
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        registry.by_engine[std::string{engines::wire_name(engine)}].push_back(
            profiles::Profile{.id = id, .label = id, .config_dir = home / "accounts" / id, .sign_in = std::nullopt});
    });
}

engines::ProfileReadiness CapacityFixture::account(const std::string& id, bool ready, std::string signed_in) {
    engines::ProfileReadiness p;
    p.id = id;
    p.label = id;
    p.ready = ready;
    // `ready` and the sign-in word are set independently. A word the table does not know makes
    // value() throw.
    p.signed_in =
        engines::SignedIn{.state = engines::signed_in_state_words.from_word(signed_in).value(), .method = std::nullopt};
    return p;
}

engines::EngineReadiness CapacityFixture::row(engines::EngineId engine, std::vector<engines::ProfileReadiness> accounts,
                                              std::string adapter_version) {
    engines::EngineReadiness r;
    r.id = engine;
    r.label = std::string{engines::spec(engine).label};
    // Neither path is created here: the row merely claims that Node.js and the adapter exist, and
    // starting them fails. The CLI stays unset, which a codex test has to fill in itself.
    r.node = engines::NodeInfo{bin / "node", "v22.3.0", 22};
    r.adapter = engines::AdapterState{engines::AdapterState::Installed{std::move(adapter_version), bin / "index.js"}};
    r.profiles = std::move(accounts);
    return r;
}

}  // namespace corvane::agents::testing
