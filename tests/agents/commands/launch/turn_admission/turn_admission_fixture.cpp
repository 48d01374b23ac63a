/*
 * Sets up the app that turn-admission tests run in and supplies their test data. SetUp registers
 * the runtime and the states, signs in user 7, and installs neighbours that log each question and
 * answer from the fixture's blocked and candidates members. The helpers then add account rows, an
 * agent binding and session summaries whose ids, owner and epoch agree with each other. TearDown
 * closes the connections before it checks that their processes are gone, and stops the runtime
 * last.
 */
#include "agents/commands/launch/turn_admission/turn_admission_fixture.h"

#include <cstdlib>

#include "agents/accounts/profiles/state.h"
#include "agents/connection/group_probe.h"
#include "agents/engines/state.h"
#include "agents/inbox/report/report.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include <boost/asio/awaitable.hpp>
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::commands {

using engines::Billing;
using engines::EngineId;
using session::SessionAnchor;
using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Json = nlohmann::ordered_json;

// The blocking window has the same name, "five_hour", as the limit that read_usage reports.
AvailabilityBlock quota_block() {
    return AvailabilityBlock{.reason = AdmissionReason::quota, .retry_at = 1'900'000'000, .detail = "out of quota",
                             .blocking_windows = {"five_hour"}};
}

// Owner 7 and epoch 2 must stay equal to those in provenance() and to the signed-in user of SetUp,
// or the document would describe an agent owned by someone else.
Json agent_doc(bool allow_paid_usage, bool sleeping) {
    Json doc{{"id", agent_id},
             {"is_owner", true},
             {"owner", {{"id", 7}}},
             {"engine", "claude-agent"},
             {"ownership_epoch", 2},
             {"allow_paid_usage", allow_paid_usage},
             {"workspace", {{"id", group_id}}}};
    // The key is written only when true, so an awake agent is described by its absence and not by
    // false.
    if (sleeping) doc["sleeping"] = true;
    return doc;
}

// Wraps the document in the reply's envelope, with the payload under "data", and returns it as
// text.
std::string settings_reply(Json doc) { return Json{{"status", true}, {"data", std::move(doc)}}.dump(); }

TurnAdmissionTest::TurnAdmissionTest() = default;
TurnAdmissionTest::~TurnAdmissionTest() = default;

void TurnAdmissionTest::SetUp() {
    // On Linux a subreaper becomes the parent of its orphaned descendants, so processes left
    // behind by a session come to this test process. It has to be set before any of them start.
    testing::become_subreaper();
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    // Comes first because the states and HTTP clients below are built on this runtime.
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    // A fixed environment keeps the search path independent of the machine. The capture lambda
    // below holds a copy, because it can be called after SetUp has returned.
    shellenv::ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = std::string{home.path()}};
    manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                  StateDeps{.runtime = &runtime, .capture = [env] { return env; }});
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app->manage<auth::AuthState>(
        platform.origin(),
        auth::AuthDeps{.client = std::move(*client), .store = [] { return auth::CredsStore::file; }});
    // The session is set directly, without a sign-in exchange.
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
    auto shared = machine::shared_client(runtime);
    ASSERT_TRUE(shared);
    app->manage<report::ReportState>();
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
    app->manage<CapacitySeams>(CapacitySeams{.claude_usage = [this](usage::ClaudeUsageAsk) {
        return read_usage();
    }});

    // The question is logged before it is answered, so refused asks are recorded too. Only a model
    // found in blocked is refused; an ask without a model is admitted. The lock is needed because
    // the runtime has two worker threads that may call this while a test uses the same members.
    neighbours.admission = [this](const PreparedNeighbours::AdmissionAsk& ask) -> std::optional<AvailabilityBlock> {
        std::lock_guard lock{mutex};
        asked.push_back({ask.model, ask.allow_paid_usage, ask.billing, ask.limits.size()});
        if (ask.model)
            if (auto found = blocked.find(*ask.model); found != blocked.end()) return found->second;
        return std::nullopt;
    };
    // Returns candidates as they are, whatever model or setting was asked for. The entries and the
    // time are ignored.
    neighbours.capacity_models = [this](const usage::Entries&, const std::optional<std::string>& model,
                                        const std::optional<std::vector<std::string>>& setting, std::int64_t) {
        std::lock_guard lock{mutex};
        models_asked.emplace_back(model, setting);
        return candidates;
    };
    neighbours.notes = notes.notes();
}

void TurnAdmissionTest::TearDown() {
    // GoogleTest runs TearDown even when an assertion in SetUp has failed, and then there may be
    // no app.
    if (!app) return;
    for (const auto& session : opened) {
        // A connection whose lock is held elsewhere is skipped instead of waited for, so teardown
        // cannot hang here.
        if (auto slot = session->conn.try_lock()) (*slot)->reset();
    }
    // Must follow the resets above, since the process groups are expected to end with their
    // connections.
    for (const pid_t group : groups) EXPECT_TRUE(testing::group_gone(group));
    sessions().sessions.with([](auto& sessions) { sessions.clear(); });
    app->state<rt::Runtime>().shutdown();
}

AgentsState& TurnAdmissionTest::state() { return app->state<AgentsState>(); }
SessionsState& TurnAdmissionTest::sessions() { return app->state<SessionsState>(); }

// Reports a subscription with 97 percent of the five-hour window used. The body runs only once the
// coroutine is awaited, so usage_reads counts reads that really started.
boost::asio::awaitable<usage::Read> TurnAdmissionTest::read_usage() {
    ++usage_reads;
    usage::Probed probed;
    probed.billing = Billing::subscription;
    probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 97.0}}}, {"at", 1}});
    co_return probed;
}

// The signed_in word must be one the word table knows, because value() throws on an unknown one.
void TurnAdmissionTest::account_row(EngineId engine, Billing billing, std::string signed_in) {
    engines::ProfileReadiness account;
    account.id = "default";
    account.label = "Default";
    // Not ready, so no capacity check is queued unless a test asks for one.
    account.ready = false;
    account.billing = billing;
    account.signed_in =
        engines::SignedIn{.state = engines::signed_in_state_words.from_word(signed_in).value(), .method = std::nullopt};
    engines::EngineReadiness row;
    row.id = engine;
    row.profiles.push_back(std::move(account));
    app->state<engines::EnginesState>().engines.with([&](std::vector<engines::EngineReadiness>& rows) {
        // The engine's earlier row is removed first, so a second call replaces the account instead
        // of adding a duplicate.
        std::erase_if(rows, [&](const engines::EngineReadiness& r) { return r.id == engine; });
        rows.push_back(std::move(row));
    });
}

session::AgentProvenance TurnAdmissionTest::provenance() const {
    return session::AgentProvenance{.ownership_epoch = 2, .origin = platform.origin(), .owner = 7};
}

// Adds a binding and does not replace one, so a second call leaves two for the same agent.
void TurnAdmissionTest::bind(std::optional<std::vector<std::string>> capacity_models) {
    const auto p = provenance();
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        registry.agent_bindings.push_back(profiles::AgentBinding{.ownership_epoch = p.ownership_epoch,
                                                                 .origin = p.origin,
                                                                 .owner = p.owner,
                                                                 .group = group_id,
                                                                 .agent = agent_id,
                                                                 .engine = "claude-agent",
                                                                 .profile = "default",
                                                                 .fallbacks = {},
                                                                 .capacity_models = std::move(capacity_models)});
    });
}

session::SessionSummary TurnAdmissionTest::item_summary(std::string engine) {
    session::SessionSummary s;
    s.sid = "s1";
    s.engine = std::move(engine);
    s.profile = "default";
    s.model = "opus";
    s.anchor.kind = SessionAnchor::Item{.group = group_id, .id = 40};
    return s;
}

// Reuses the item summary and changes only the anchor and the provenance. Both kinds therefore
// share the sid "s1", which matters if one test registers both.
session::SessionSummary TurnAdmissionTest::agent_summary(std::string engine) const {
    auto s = item_summary(std::move(engine));
    s.anchor.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id};
    s.agent_provenance = provenance();
    return s;
}

}  // namespace corvane::agents::commands
