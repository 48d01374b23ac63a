/*
 * Gives each restart-recovery test an app of its own and fills it in two stages. SetUp adds the
 * runtime, the sign-in and the machine state; boot then seeds the queue file, loads it and hands
 * the agents' states to the app. The builders produce inputs, operations and index rows that carry
 * the same provenance by default, so recovery can match them with each other. The readers look
 * into the loaded store rather than the file, so they need boot to have run.
 */
#include "recovery_fixture.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/init/states.h"
#include "agents/session/records/session.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"

namespace corvane::agents::recovery::testing {

using refresh_store::Input;
using refresh_store::Operation;
using session::AgentProvenance;
using session::SessionAnchor;
using session::TurnOrigin;

// Passing std::nullopt gives a request without an attempt; leaving the argument out gives attempt
// "a1".
TurnOrigin request_origin(std::uint64_t request, std::optional<std::string> attempt) {
    TurnOrigin::Request asked;
    asked.request = request;
    asked.attempt = std::move(attempt);
    return TurnOrigin{std::move(asked)};
}

// Defaulted here and not in the header, because destroying the unique_ptr to App needs the
// complete type, which only this file includes.
RecoveryTest::RecoveryTest() = default;
RecoveryTest::~RecoveryTest() = default;

void RecoveryTest::SetUp() {
    std::filesystem::create_directories(data_dir() / "agents");
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app_ = std::move(*created);
    // The runtime comes first: the sign-in client, the auth state and the machine state below are
    // all built from it.
    app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
    auto client = auth::sign_in_client(runtime());
    ASSERT_TRUE(client);
    app_->manage<auth::AuthState>(platform_.origin(),
                                  auth::AuthDeps{.runtime = &runtime(), .client = std::move(*client)});
    app_->manage<machine::MachineState>(
        machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime()).value()});
    // The signed-in id is the same constant that provenance() uses as default owner, so whatever
    // the builders make belongs to this account unless a test passes another owner.
    auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = {{"id", user}}});
}

void RecoveryTest::TearDown() {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so app_ may still be null
    // here.
    if (app_) runtime().shutdown();
}

void RecoveryTest::boot(const refresh_store::Data& data, std::vector<journal::IndexEntry> rows,
                        durable::FileOps& ops) {
    // Empty data writes no file, which lets a test start from a missing queue. The seeding write
    // does not go through `ops`; only the load below receives it.
    if (!data.inputs.empty() || !data.operations.empty()) {
        auto bytes = refresh_store::encode(data);
        ASSERT_TRUE(bytes);
        // A failed ASSERT leaves boot but not the calling test, and the states below are then not
        // managed.
        ASSERT_TRUE(refresh_store::atomic_write(queue_file(), *bytes));
    }
    Stores stores{.data_dir = data_dir()};
    stores.index.sessions = std::move(rows);
    stores.refresh = context_refresh::RefreshState::load(queue_file(), ops);
    manage_states(*app_, std::move(stores), StateDeps{.runtime = &runtime(), .clock = &clock_});
}

AgentProvenance RecoveryTest::provenance(std::uint64_t epoch, std::uint64_t owner) const {
    return {.ownership_epoch = epoch, .origin = platform_.origin(), .owner = owner};
}

// A new input is held by the session it was sent to: sid and custody_sid start out equal.
Input RecoveryTest::input(std::string sid, TurnOrigin origin, std::string state) const {
    Input in;
    // Taken before origin is moved from below. The result is dereferenced unchecked, so origin
    // must be one that has an id, such as a request origin.
    in.id = *refresh_store::input_id(origin);
    in.sid = sid;
    in.custody_sid = std::move(sid);
    in.source = provenance();
    in.blocks = {Json{{"type", "text"}, {"text", "hi"}}};
    in.origin = std::move(origin);
    in.state = refresh_store::input_state_of(state);
    // Computed last, since the fingerprint covers the blocks and the origin as stored; a test that
    // changes either afterwards has to compute it again.
    in.digest = refresh_store::fingerprint(in.blocks, in.origin);
    return in;
}

journal::IndexEntry RecoveryTest::row(std::string sid, std::string state, std::optional<std::string> stop,
                                      AgentProvenance source) const {
    journal::IndexEntry entry;
    entry.sid = std::move(sid);
    entry.engine = "codex";
    entry.cwd = "/tmp";
    // Group 4 and agent 5 are also what operation() uses, and agent 5 is what rebound() names;
    // change them together.
    entry.anchor = session::to_json(SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = 5}});
    entry.state = session::state_of(state);
    // An empty origin stands for "no source given" and selects the default provenance, so a source
    // without an origin cannot be written to a row.
    entry.agent_provenance = session::to_json(source.origin.empty() ? provenance() : source);
    if (stop) entry.stop = Json{{"reason", *stop}, {"value", nullptr}};
    return entry;
}

// Source, group and agent are fixed to the builders' defaults; a test that needs a foreign
// operation changes the returned value before boot.
Operation RecoveryTest::operation(std::string id, std::string from, std::string to, std::string phase,
                                  bool recovery) const {
    Operation op;
    op.recovery = recovery;
    op.operation = std::move(id);
    op.source_sid = std::move(from);
    op.target_sid = std::move(to);
    op.group = 4;
    op.agent = 5;
    op.source = provenance();
    op.binding = nullptr;
    op.phase = refresh_store::phase_of(phase);
    return op;
}

refresh_store::Data RecoveryTest::queue() {
    // The lambda returns by value, so the caller gets a copy that later changes to the store do
    // not touch.
    return refresh().with_store([](const refresh_store::Store& store) { return store.data(); });
}

// The lookup takes provenance as well as origin: the same request under another epoch or owner is
// a different key.
std::optional<Input> RecoveryTest::saved(const TurnOrigin& origin, const AgentProvenance& source) {
    return refresh().with_store([&](const refresh_store::Store& store) { return store.input(source, origin); });
}

std::optional<Input> RecoveryTest::saved(const TurnOrigin& origin) { return saved(origin, provenance()); }

std::size_t RecoveryTest::reconciles() const {
    std::size_t n = 0;
    // Counts since the platform was started, by path alone, so a test checking for new exchanges
    // compares the count before and after.
    for (const auto& request : platform_.requests()) n += request.path() == reconcile_route ? 1 : 0;
    return n;
}

// Answers for request 9, attempt "a1", so it fits an input made with request_origin(9).
std::string RecoveryTest::receipt(std::string state, std::string bound, std::uint64_t turn, Json interruption) {
    return Json{{"status", true},
                {"data",
                 {{"recovery",
                   {{"turn", turn}, {"request", 9}, {"attempt", "a1"}, {"state", state}, {"bound_sid", bound},
                    {"interruption", std::move(interruption)}}}}}}
        .dump();
}

// The interruption to put in a receipt when a request has moved. Epoch 3 and agent 5 repeat the
// defaults of provenance() and row(); for example, receipt("running", "s2", 1, rebound("s1", "s2",
// 1)) tells of turn 1 moved from s1 to s2.
Json RecoveryTest::rebound(std::string from, std::string to, std::uint64_t turn) {
    return {{"version", 1},        {"request", 9},   {"attempt", "a1"},   {"agent", 5},
            {"ownership_epoch", 3}, {"source_sid", from}, {"machine", 2}, {"turn", turn},
            {"phase", "rebound"},   {"dispatch", "unsent"}, {"target_sid", to}};
}

rt::Runtime& RecoveryTest::runtime() { return app_->state<rt::Runtime>(); }
AgentsState& RecoveryTest::state() { return app_->state<AgentsState>(); }
SessionsState& RecoveryTest::sessions() { return app_->state<SessionsState>(); }
context_refresh::RefreshState& RecoveryTest::refresh() { return app_->state<context_refresh::RefreshState>(); }
std::filesystem::path RecoveryTest::data_dir() const { return home_.path() / "data"; }
std::filesystem::path RecoveryTest::queue_file() const { return data_dir() / "agents" / "context_refresh.json"; }

}  // namespace corvane::agents::recovery::testing
