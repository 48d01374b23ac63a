/*
 * Builds a signed-in application around a context refresh queue and offers helpers to fill and
 * read it. `build` creates the states in the order they depend on each other, and `SetUp` runs it
 * with the system's file operations. The helpers describe one agent throughout: agent 9 in group
 * 3, owned by user 7, at ownership epoch 4. The sign-in, the supervisor row, the profile binding,
 * the session summaries and the queue operations have to agree on these numbers, so change them
 * together.
 */
#include "context_refresh_fixture.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/init/init.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/recording_sink.h"

namespace corvane::agents::context_refresh {

// Defined here, where `framework::App` is a complete type; the header just declares it, and the
// `unique_ptr` member needs the full type to delete it.
RefreshFixture::RefreshFixture() = default;
RefreshFixture::~RefreshFixture() = default;

void RefreshFixture::SetUp() { build(durable::system_ops()); }

void RefreshFixture::TearDown() {
    // The fake platform goes before the runtime stops. Helpers that ask it for its origin, such as
    // `provenance` and `bound`, cannot be used after this.
    platform.reset();
    if (app) app->state<rt::Runtime>().shutdown();
}

std::filesystem::path RefreshFixture::queue_file() const { return dir / "data" / "agents" / "context_refresh.json"; }

// A failed ASSERT in here returns from this function alone and can leave `app` null or partly
// filled, which is why `TearDown` tests the pointer.
void RefreshFixture::build(durable::FileOps& ops) {
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    // Sign-in has a clock of its own, so moving `clock` forward in a test does not age the
    // session's sign-in. Events are dropped, and credentials go to a file.
    app->manage<auth::AuthState>(platform->origin(),
                                 auth::AuthDeps{.runtime = &runtime,
                                                .clock = &auth_clock,
                                                .client = std::move(*client),
                                                .events = [](std::string, nlohmann::ordered_json) {},
                                                .store = [] { return auth::CredsStore::file; }});
    // The user id must equal the `owner` in `provenance` and `bound`.
    auth::set_session(app->state<auth::AuthState>(),
                      auth::Session{.token = "t-1", .user = nlohmann::ordered_json{{"id", 7}}});
    // Loaded before the other states because it is handed over to them below. After the move this
    // local is empty, and tests reach the queue through `refresh()`.
    auto refresh = RefreshState::load(queue_file(), ops);
    // Restart recovery's pass, as start-up gives it to the queue.
    refresh->set_recovery_pass(recovery::pass);
    manage_states(*app,
        Stores{.data_dir = dir / "data", .home = dir.path(), .refresh = std::move(refresh)},
        StateDeps{.runtime = &runtime, .clock = &clock});
    auto shared = machine::shared_client(runtime);
    ASSERT_TRUE(shared);
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
    auto record = supervisor::Supervisor::initial(false, 2);
    // Gives the supervisor the same agent, group and epoch that `bound` records for the profile.
    supervisor::PolicyRow row;
    row.agent = 9;
    row.group = 3;
    row.ownership_epoch = 4;
    row.policy = supervisor::Policy::keep_ready;
    record.rows.push_back(row);
    app->manage<supervisor::SupervisorState>(std::move(record), &clock);
    app->state<supervisor::SupervisorState>().actions = supervisor_actions();
    // Has to follow `manage_states`, which sets up the profiles state. The binding uses the fake
    // platform's origin, which differs from fixed text in a test.
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) { registry.agent_bindings.push_back(bound()); });
}

AgentsState& RefreshFixture::state() { return app->state<AgentsState>(); }
SessionsState& RefreshFixture::sessions() { return app->state<SessionsState>(); }
RefreshState& RefreshFixture::refresh() { return app->state<RefreshState>(); }
rt::Runtime& RefreshFixture::runtime() { return app->state<rt::Runtime>(); }
// Whole seconds of the manual clock since its epoch, with fractions cut off; it moves when a test
// moves `clock`.
std::uint64_t RefreshFixture::now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
}

session::AgentProvenance RefreshFixture::provenance() const {
    return session::AgentProvenance{.ownership_epoch = 4, .origin = platform->origin(), .owner = 7};
}

profiles::AgentBinding RefreshFixture::bound() const {
    return profiles::AgentBinding{.ownership_epoch = 4,
                                  .origin = platform->origin(),
                                  .owner = 7,
                                  .group = 3,
                                  .agent = 9,
                                  .engine = "claude-agent",
                                  .profile = "default"};
}

// Goes through the text form that the profiles code writes, so an operation carries the binding
// just as that code would spell it.
nlohmann::ordered_json RefreshFixture::binding_json() const {
    return nlohmann::ordered_json::parse(profiles::compact_text(bound()));
}

// `agent` changes the operation's own field alone: with 10, the group, the source and the binding
// still describe agent 9. That makes an operation that does not fit its binding.
refresh_store::Operation RefreshFixture::operation(std::string id, std::string source, std::string target,
                                                  std::string phase, std::uint64_t agent) const {
    refresh_store::Operation op;
    op.operation = std::move(id);
    op.source_sid = std::move(source);
    op.target_sid = std::move(target);
    op.group = 3;
    op.agent = agent;
    op.source = provenance();
    op.binding = binding_json();
    op.phase = refresh_store::phase_of(phase);
    return op;
}

// Replaces both lists, so leaving out `inputs` clears those saved before. The vectors are moved
// into the store, so the change can be applied once.
void RefreshFixture::save(std::vector<refresh_store::Operation> operations, std::vector<refresh_store::Input> inputs) {
    auto written = refresh().with_store([&](refresh_store::Store& store) {
        return store.commit([&](refresh_store::Data& data) {
            data.operations = std::move(operations);
            data.inputs = std::move(inputs);
        });
    });
    ASSERT_TRUE(written) << written.error();
}

refresh_store::Data RefreshFixture::saved() {
    return refresh().with_store([](const refresh_store::Store& store) { return store.data(); });
}

refresh_store::Operation RefreshFixture::saved_op(const std::string& id) {
    // The loop keeps the temporary copy of the data alive until it ends, and the match is returned
    // as a copy.
    for (auto& op : saved().operations)
        if (op.operation == id) return op;
    // An unknown id marks the test as failed but does not stop it; the caller goes on with an
    // empty operation.
    ADD_FAILURE() << "no operation " << id;
    return {};
}

// Engine, profile and anchor match `bound`. The provenance is left unset for `add` to fill in.
session::SessionSummary RefreshFixture::summary(std::string sid, session::State state) {
    session::SessionSummary s;
    s.sid = std::move(sid);
    s.engine = "claude-agent";
    s.profile = "default";
    s.cwd = "/w";
    s.anchor = session::SessionAnchor{session::SessionAnchor::Agent{3, 9}};
    s.state = state;
    s.started = 100;
    return s;
}

std::shared_ptr<session::Session> RefreshFixture::add(session::SessionSummary s) {
    // A provenance set by the test is kept, so a session of another owner or epoch can be added.
    if (!s.agent_provenance) s.agent_provenance = provenance();
    auto object = support::live_session(s);
    // A second session with the same sid replaces the first in the map.
    sessions().sessions.with([&](auto& map) { map[s.sid] = object; });
    return object;
}

std::vector<support::RecordedRequest> RefreshFixture::refresh_requests() const {
    std::vector<support::RecordedRequest> out;
    for (auto& request : platform->requests())
        if (request.path() == refresh_path) out.push_back(request);
    return out;
}

// Takes the identifying fields from `op` itself, so the record matches it whatever the phase; to
// get a mismatch, pass a changed copy of the operation.
std::string RefreshFixture::record(const refresh_store::Operation& op, std::string_view phase,
                                   std::optional<double> expires) {
    nlohmann::ordered_json refresh{{"version", 1},
                                   {"operation", op.operation},
                                   {"source_sid", op.source_sid},
                                   {"target_sid", op.target_sid},
                                   {"agent", op.agent},
                                   {"ownership_epoch", op.source.ownership_epoch},
                                   {"phase", phase}};
    // Without a value the key is left out entirely, not written as null.
    if (expires) refresh["expires"] = *expires;
    return nlohmann::ordered_json{{"data", {{"refresh", refresh}}}}.dump();
}

}  // namespace corvane::agents::context_refresh
