/*
 * Builds a whole application for each test and offers short makers for the records the tests put
 * into it. build() installs the services in the order of their needs: the runtime first, then the
 * signed-in user, the agents state with the loaded queue, the machine and the supervisor, and last
 * the agent's binding. The makers share one identity, agent 9 in group 3 at epoch 4 under owner 7,
 * so that operations, sessions and binding agree unless a test changes one. Tests write the queue
 * through save() and read it back through saved() and saved_op(), while the fake platform supplies
 * the answers and keeps the requests.
 */
#pragma once

// An application with the agents state on a manual clock and a real input
// queue in a temporary folder, signed in as user 7 against the fake
// platform, with the supervisor's record and the computer's state: what the
// refresh state, its tick, cancellation and launch checks need.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/queue/refresh/context_refresh.h"
#include "agents/runtime/init/init.h"
#include "agents/runtime/state/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/queue/store/refresh_store.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/recording_sink.h"

namespace corvane::agents::context_refresh {

// Serves both as the key for scripted replies and as the exact path that refresh_requests() looks
// for.
inline constexpr std::string_view refresh_path = "/api/corvane/desktop/session/refresh";

class RefreshFixture : public ::testing::Test {
protected:
    // A derived fixture that needs other file operations overrides this and calls build() itself.
    void SetUp() override { build(durable::system_ops()); }
    void TearDown() override {
        // The platform goes first, while the application still exists, and the runtime is shut
        // down after it. The test for `app` covers a build() that stopped before creating one.
        platform.reset();
        if (app) app->state<rt::Runtime>().shutdown();
    }

    std::filesystem::path queue_file() const { return dir / "data" / "agents" / "context_refresh.json"; }

    // `ops` writes the queue file; it outlives the fixture.
    void build(durable::FileOps& ops) {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // Comes before the other services because they are given a pointer to this runtime.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform->origin(),
                                     auth::AuthDeps{.runtime = &runtime,
                                                    .clock = &auth_clock,
                                                    .client = std::move(*client),
                                                    .events = [](std::string, nlohmann::ordered_json) {},
                                                    .store = [] { return auth::CredsStore::file; }});
        // User 7 is also the owner in provenance(); with another id the signed-in user would not
        // own the agent.
        auth::set_session(app->state<auth::AuthState>(),
                          auth::Session{.token = "t-1", .user = nlohmann::ordered_json{{"id", 7}}});
        // Loading reads whatever queue file is there already, so a test that wants a prepared file
        // has to write it before build().
        auto refresh = RefreshState::load(queue_file(), ops);
        // Restart recovery's pass, as start-up gives it to the queue.
        refresh->set_recovery_pass(recovery::pass);
        app->manage<AgentsState>(
            Stores{.data_dir = dir / "data", .home = dir.path(), .refresh = std::move(refresh)},
            StateDeps{.runtime = &runtime, .clock = &clock});
        auto shared = machine::shared_client(runtime);
        ASSERT_TRUE(shared);
        app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
        auto record = supervisor::Supervisor::initial(false, 2);
        supervisor::PolicyRow row;
        // Agent, group and epoch repeat those of bound() and provenance(), so the supervisor's row
        // and the binding speak of the same agent.
        row.agent = 9;
        row.group = 3;
        row.ownership_epoch = 4;
        row.policy = supervisor::Policy::keep_ready;
        record.rows.push_back(row);
        app->manage<supervisor::SupervisorState>(std::move(record), &clock);
        app->state<supervisor::SupervisorState>().actions = supervisor_actions();
        // Has to follow the agents state, since state() looks it up in the application.
        state().profiles.with([&](profiles::Profiles& registry) { registry.agent_bindings.push_back(bound()); });
    }

    AgentsState& state() { return app->state<AgentsState>(); }
    RefreshState& refresh() { return *state().refresh; }
    rt::Runtime& runtime() { return app->state<rt::Runtime>(); }
    // Whole seconds of the manual clock, with any fraction cut off. The clock stands still unless
    // a test moves it, so a time such as now() + 60 can be compared exactly.
    std::uint64_t now() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
    }

    session::AgentProvenance provenance() const {
        return session::AgentProvenance{.ownership_epoch = 4, .origin = platform->origin(), .owner = 7};
    }
    profiles::AgentBinding bound() const {
        return profiles::AgentBinding{.ownership_epoch = 4,
                                      .origin = platform->origin(),
                                      .owner = 7,
                                      .group = 3,
                                      .agent = 9,
                                      .engine = "claude-agent",
                                      .profile = "default"};
    }
    // Goes through the profile's own compact text, so an operation carries the binding in the form
    // the profiles code writes.
    nlohmann::ordered_json binding_json() const {
        return nlohmann::ordered_json::parse(profiles::compact_text(bound()));
    }

    // Makes an operation of the shared identity. The phase is given as its word, and a test passes
    // another agent, such as 11, to get an operation that is not agent 9's.
    refresh_store::Operation operation(std::string id, std::string source, std::string target, std::string phase,
                                       std::uint64_t agent = 9) const {
        refresh_store::Operation op;
        op.operation = std::move(id);
        op.source_sid = std::move(source);
        op.target_sid = std::move(target);
        op.group = 3;
        op.agent = agent;
        op.source = provenance();
        op.binding = binding_json();
        op.phase = std::move(phase);
        return op;
    }
    // Replaces both lists in one commit. Leaving out `inputs` therefore empties the saved inputs;
    // it does not keep them.
    void save(std::vector<refresh_store::Operation> operations, std::vector<refresh_store::Input> inputs = {}) {
        auto written = refresh().with_store([&](refresh_store::Store& store) {
            return store.commit([&](refresh_store::Data& data) {
                data.operations = std::move(operations);
                data.inputs = std::move(inputs);
            });
        });
        ASSERT_TRUE(written) << written.error();
    }
    // Returns a copy, so what a test holds does not change when a pass writes the queue later.
    refresh_store::Data saved() {
        return refresh().with_store([](const refresh_store::Store& store) { return store.data(); });
    }
    refresh_store::Operation saved_op(const std::string& id) {
        // The loop runs over a member of a temporary, which keeps the whole copy alive until the
        // loop ends.
        for (auto& op : saved().operations)
            if (op.operation == id) return op;
        // An ASSERT cannot be used in a function that returns a value. The test is marked as
        // failed and goes on with an empty operation.
        ADD_FAILURE() << "no operation " << id;
        return {};
    }

    static session::SessionSummary summary(std::string sid, session::State state = session::State::running) {
        session::SessionSummary s;
        s.sid = std::move(sid);
        s.engine = "claude-agent";
        s.profile = "default";
        s.cwd = "/w";
        // Group 3 and agent 9 again, so the session belongs to the agent that operation() names by
        // default.
        s.anchor = session::SessionAnchor{session::SessionAnchor::Agent{3, 9}};
        s.state = state;
        s.started = 100;
        return s;
    }
    // Fills in the shared provenance only where the summary has none, so a test can pass a foreign
    // one. The session is stored under its sid and takes the place of an earlier one with the same
    // sid.
    std::shared_ptr<session::Session> add(session::SessionSummary s) {
        if (!s.agent_provenance) s.agent_provenance = provenance();
        auto object = support::live_session(s);
        state().sessions.with([&](auto& map) { map[s.sid] = object; });
        return object;
    }

    // Keeps the order in which the platform lists its requests.
    std::vector<support::RecordedRequest> refresh_requests() const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform->requests())
            if (request.path() == refresh_path) out.push_back(request);
        return out;
    }
    // A matching platform record of `op` in the given phase.
    static std::string record(const refresh_store::Operation& op, std::string_view phase,
                              std::optional<double> expires = std::nullopt) {
        // The ids, agent and epoch are copied from `op`, so the record matches that operation and
        // a test varies the phase alone.
        nlohmann::ordered_json refresh{{"version", 1},
                                       {"operation", op.operation},
                                       {"source_sid", op.source_sid},
                                       {"target_sid", op.target_sid},
                                       {"agent", op.agent},
                                       {"ownership_epoch", op.source.ownership_epoch},
                                       {"phase", phase}};
        // Without a value the key is left out altogether, not written as null.
        if (expires) refresh["expires"] = *expires;
        return nlohmann::ordered_json{{"data", {{"refresh", refresh}}}}.dump();
    }

    // Declared first and so destroyed last: the folder with the queue file is still there while
    // the application is taken down.
    support::TempDir dir{"corvane-refresh"};
    // Held by pointer so that TearDown can destroy it ahead of the other members.
    std::unique_ptr<support::FakePlatform> platform = std::make_unique<support::FakePlatform>();
    std::unique_ptr<framework::App> app;
    // Declared after the application, so they go before its runtime does.
    rt::ManualClock auth_clock;
    rt::ManualClock clock;
};

}  // namespace corvane::agents::context_refresh
