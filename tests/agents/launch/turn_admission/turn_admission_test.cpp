/*
 * Runs the turn admission decision after an optional engine refusal inside a real application,
 * with the questions it puts to its neighbours recorded and answered by the fixture. A test writes
 * engine rows, bindings and blocked models first, then calls admit, which drives the coroutine on
 * the runtime and hands back either a block or nothing. Agent sessions also fetch their settings
 * from the fake platform, and a live session talks to a scripted adapter process so that model
 * changes can be read from its transcript. Recordings build up within a test, so loops over cases
 * clear what they compare per case.
 */
#include "agents/launch/turn_admission/turn_admission.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/launch/owned/owned_launch.h"
#include "agents/engines/adapters.h"
#include "agents/engines/status.h"
#include "agents/engines/gate/gate.h"
#include "agents/connection/group_probe.h"
#include "agents/runtime/limits/capacity_queue.h"
#include "agents/runtime/state/state.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/recording_sink.h"
#include "support/recording_turn_notes.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using engines::Billing;
using engines::EngineId;
using session::SessionAnchor;
using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Json = nlohmann::ordered_json;

// The initialiser runs at namespace scope, before main starts the tests. Nothing reads the
// reference afterwards, hence the attribute.
[[maybe_unused]] auto& display_environment = support::add_display_environment();

constexpr std::string_view settings_path = "/api/corvane/workspace/agent";
constexpr std::uint64_t group_id = 5;
constexpr std::uint64_t agent_id = 9;

// Puts the result of a task inside an optional, which callers take off again by dereferencing what
// run_task returns. For an admission the value is then an optional within an optional: the outer
// one comes from here, the inner one says whether the turn is blocked.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Every field is filled with a fixed value, so comparing a result with this one shows that the
// refusal came back whole and not merely with the same reason.
AvailabilityBlock quota_block() {
    return AvailabilityBlock{.reason = AdmissionReason::quota, .retry_at = 1'900'000'000, .detail = "out of quota",
                             .blocking_windows = {"five_hour"}};
}

// The ids here have to agree with the rest of the fixture: owner 7 is the signed-in user, and
// epoch 2 and the group are those used by provenance() and bind().
Json agent_doc(bool allow_paid_usage = true, bool sleeping = false) {
    Json doc{{"id", agent_id},
             {"is_owner", true},
             {"owner", {{"id", 7}}},
             {"engine", "claude-agent"},
             {"ownership_epoch", 2},
             {"allow_paid_usage", allow_paid_usage},
             {"workspace", {{"id", group_id}}}};
    // The key is left out altogether for an agent that is awake, so the ordinary cases also cover
    // a document without it.
    if (sleeping) doc["sleeping"] = true;
    return doc;
}
std::string settings_reply(Json doc) { return Json{{"status", true}, {"data", std::move(doc)}}.dump(); }

// One admission question as the neighbour saw it.
struct Asked {
    std::optional<std::string> model;
    bool allow_paid_usage = false;
    std::optional<Billing> billing;
    // Only the number of limit entries is kept, which is enough to tell an admission with a
    // remembered usage read (1) from one without (0).
    std::size_t limits = 0;
    // Memberwise equality lets a whole list of questions be compared with the expected one, which
    // checks their number and order too.
    friend bool operator==(const Asked&, const Asked&) = default;
};

// A real application with the agents state and a signed-in session against
// the fake platform; engine rows and limits written by hand; admission and
// capacity models scripted per test.
class TurnAdmissionTest : public ::testing::Test {
protected:
    // Builds the application in dependency order: the runtime comes first because the agents
    // state, both clients and the later states are made from it. The ASSERT lines leave this
    // function early, so later members may be unset when TearDown runs.
    void SetUp() override {
        testing::become_subreaper();
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        // The configuration variable is set before the application exists, so a lookup made from
        // here on finds the temporary directory and not the user's own.
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        shellenv::ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = std::string{home.path()}};
        // The capture function holds its own copy of the environment, because it can be called
        // long after the local variable has gone out of scope.
        app->manage<AgentsState>(Stores{.data_dir = home / "data", .home = home.path()},
                                 StateDeps{.runtime = &runtime, .capture = [env] { return env; }});
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(
            platform.origin(),
            auth::AuthDeps{.client = std::move(*client), .store = [] { return auth::CredsStore::file; }});
        // User 7 is the owner named by agent_doc() and provenance(). With another id here the
        // agent cases would describe somebody else's agent.
        auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        auto shared = machine::shared_client(runtime);
        ASSERT_TRUE(shared);
        app->manage<report::ReportState>();
        app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
        // Usage reads for Claude end in read_usage(), so a test can count them and knows the
        // billing and the window they return.
        app->manage<CapacitySeams>(CapacitySeams{.claude_usage = [this](usage::ClaudeUsageAsk) {
            return read_usage();
        }});

        // Stands in for the admission check. It notes the question and then refuses only if the
        // model has an entry in blocked; a question without a model is admitted. The lock is
        // needed because the call comes from the runtime's workers while the test thread owns the
        // fixture.
        neighbours.admission = [this](const PreparedNeighbours::AdmissionAsk& ask) -> std::optional<AvailabilityBlock> {
            std::lock_guard lock{mutex};
            asked.push_back({ask.model, ask.allow_paid_usage, ask.billing, ask.limits.size()});
            if (ask.model)
                if (auto found = blocked.find(*ask.model); found != blocked.end()) return found->second;
            return std::nullopt;
        };
        // Notes the current model and the binding's setting, then returns candidates unchanged.
        // The order a test gives them is therefore the order in which they are offered for a
        // switch.
        neighbours.capacity_models = [this](const usage::Entries&, const std::optional<std::string>& model,
                                            const std::optional<std::vector<std::string>>& setting, std::int64_t) {
            std::lock_guard lock{mutex};
            models_asked.emplace_back(model, setting);
            return candidates;
        };
        neighbours.notes = notes.notes();
    }
    // Connections are dropped first, because the adapter process groups are expected to be gone
    // right after. The sessions are cleared next, and the runtime is shut down last, while the
    // members its tasks may refer to still exist.
    void TearDown() override {
        // SetUp may have failed before the application was made, and then there is no state to
        // clean up.
        if (!app) return;
        for (const auto& session : opened) {
            if (auto slot = session->conn.try_lock()) (*slot)->reset();
        }
        for (const pid_t group : groups) EXPECT_TRUE(testing::group_gone(group));
        state().sessions.with([](auto& sessions) { sessions.clear(); });
        app->state<rt::Runtime>().shutdown();
    }

    AgentsState& state() { return app->state<AgentsState>(); }

    // Gives one subscription read with a single window at 97 percent use. Each call raises the
    // counter, so a test can tell a new read from a reused one.
    boost::asio::awaitable<usage::Read> read_usage() {
        ++usage_reads;
        usage::Probed probed;
        probed.billing = Billing::subscription;
        probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 97.0}}}, {"at", 1}});
        co_return probed;
    }

    // Writes a row with one default account for the engine. The old row of that engine is removed
    // before the new one is appended, so repeated calls never leave two, and the newest row is at
    // the back of the list.
    void account_row(EngineId engine, Billing billing, std::string signed_in = "yes") {
        engines::ProfileReadiness account;
        account.id = "default";
        account.label = "Default";
        // Not ready, so no capacity check is queued unless a test asks for one.
        account.ready = false;
        account.billing = billing;
        account.signed_in = engines::SignedIn{.state = std::move(signed_in), .method = std::nullopt};
        engines::EngineReadiness row;
        row.id = engine;
        row.profiles.push_back(std::move(account));
        state().engines.with([&](std::vector<engines::EngineReadiness>& rows) {
            std::erase_if(rows, [&](const engines::EngineReadiness& r) { return r.id == engine; });
            rows.push_back(std::move(row));
        });
    }

    // Summaries, live sessions and bindings all take their provenance from here, so they describe
    // the same agent under the same owner and epoch.
    session::AgentProvenance provenance() const {
        return session::AgentProvenance{.ownership_epoch = 2, .origin = platform.origin(), .owner = 7};
    }
    // Appends a binding without looking for an earlier one, so a test calls it once. The fallbacks
    // stay empty, which leaves the capacity models as the only alternatives the binding lists.
    void bind(std::optional<std::vector<std::string>> capacity_models) {
        const auto p = provenance();
        state().profiles.with([&](profiles::Profiles& registry) {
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

    // Describes a session anchored to an item, with no agent behind it. The sid is the key under
    // which the tests register their live session, and the model is the one a switch starts from.
    static session::SessionSummary item_summary(std::string engine) {
        session::SessionSummary s;
        s.sid = "s1";
        s.engine = std::move(engine);
        s.profile = "default";
        s.model = "opus";
        s.anchor.kind = SessionAnchor::Item{.group = group_id, .id = 40};
        return s;
    }
    // Starts from the item summary and replaces the anchor, then adds the provenance. Everything
    // else is equal, so a different outcome between the two kinds comes from the agent.
    session::SessionSummary agent_summary(std::string engine = "claude-agent") const {
        auto s = item_summary(std::move(engine));
        s.anchor.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id};
        s.agent_provenance = provenance();
        return s;
    }

    // A live Claude agent session registered under "s1", connected to the
    // scripted adapter, which answers every model change with `set_answer`.
    std::shared_ptr<session::Session> live(Json set_answer,
                                           std::optional<model_selection::Selection> selection = std::nullopt) {
        // The scenario is stored in the fixture before it is started, since its transcript is read
        // later by models_sent(). Appending to a deque leaves references to the earlier elements
        // valid.
        scenarios.emplace_back(Json{{"requests", {{"session/set_config_option", std::move(set_answer)}}}});
        session::SessionSetup setup;
        setup.sid = "s1";
        setup.engine = EngineId::claude;
        setup.profile = "default";
        setup.anchor.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id};
        setup.provenance = provenance();
        setup.model = "opus";
        setup.start_selection = std::move(selection);
        auto made = support::make_session(std::move(setup));
        auto session = made.session;
        sinks.push_back(made.sink);
        // No session is opened over the protocol in this helper, so the adapter's session id is
        // filled in by hand.
        session->inner.with([](session::Inner& in) { in.acp_session_id = "acp-1"; });

        auto argv = scenarios.back().argv();
        acp::SpawnSpec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                            .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = home.path()};
        // The receiving end is kept in the fixture, so the channel still has a reader after this
        // function returns.
        auto [sender, receiver] = acp::event_channel();
        receivers.push_back(std::move(receiver));
        auto& runtime = app->state<rt::Runtime>();
        auto connected = *support::run_task(runtime, boxed(acp::connect(spec, sender)), std::chrono::seconds{30});
        EXPECT_TRUE(connected) << connected.error();
        // When the connection fails, the session is returned without being registered, and the
        // expectation above has already failed the test.
        if (!connected) return session;
        // The group has to be noted before the connection is moved into the session's slot below;
        // TearDown uses it to check that no adapter process is left.
        groups.push_back(connected->tree().group());
        EXPECT_TRUE(support::run_task(runtime, connected->initialize(), std::chrono::seconds{30}));
        if (auto slot = session->conn.try_lock()) (*slot)->emplace(std::move(*connected));
        opened.push_back(session);
        state().sessions.with([&](auto& sessions) { sessions.insert_or_assign("s1", session); });
        return session;
    }
    // Collects the value of every model change the adapters received, scenario by scenario and in
    // the order of arrival. A request without a value shows up as an empty string instead of being
    // skipped.
    std::vector<std::string> models_sent() const {
        std::vector<std::string> out;
        for (const auto& scenario : scenarios)
            for (const auto& entry : scenario.transcript())
                if (entry.value("received", "") == "session/set_config_option")
                    out.push_back(entry["params"].value("value", ""));
        return out;
    }

    // Runs one admission to its end and waits at most 30 seconds. Paid use is off unless a test
    // asks for it, so a true flag seen by the neighbour must have come from somewhere else.
    std::optional<AvailabilityBlock> admit(session::SessionSummary summary, std::optional<AvailabilityBlock> incoming,
                                           bool allow_paid_usage = false) {
        return *support::run_task(app->state<rt::Runtime>(),
                                  boxed(turn_admission_after_refusal(*app, std::move(summary), std::move(incoming),
                                                                     allow_paid_usage, neighbours)),
                                  std::chrono::seconds{30});
    }

    // Members are destroyed in reverse order, so the directories and the fake platform declared
    // before the application outlive it.
    support::TempDir home{"corvane-turn-admission"};
    support::TempDir config_home{"corvane-turn-admission-config"};
    support::FakePlatform platform;
    std::unique_ptr<framework::App> app;
    TurnAdmissionNeighbours neighbours;
    support::RecordingTurnNotes notes;
    // The counter is raised on a runtime thread and read by the test thread, hence the atomic.
    std::atomic<int> usage_reads{0};

    // Tests read and clear the guarded lists without the lock, which holds only because they do so
    // between admissions, after admit has returned.
    std::mutex mutex;
    std::vector<Asked> asked;                  // guarded by mutex
    std::map<std::string, AvailabilityBlock> blocked;  // by model; set before asking
    std::vector<std::string> candidates;       // set before asking
    std::vector<std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>>>
        models_asked;  // guarded by mutex

    std::deque<support::AdapterScenario> scenarios;
    std::vector<acp::EventReceiver> receivers;
    std::vector<std::shared_ptr<support::RecordingSink>> sinks;
    std::vector<std::shared_ptr<session::Session>> opened;
    std::vector<pid_t> groups;
};

// Three account situations are set up: codex signed in with an API key, gemini signed out, and
// grok with no row at all. That last case is still asked about, with unknown billing.
TEST_F(TurnAdmissionTest, ASessionWithoutAnAgentIsJudgedHereWithTheCallersFlag) {
    account_row(EngineId::codex, Billing::api_key);
    account_row(EngineId::gemini, Billing::subscription, "no");
    struct Case {
        const char* name;
        std::string engine;
        std::optional<AvailabilityBlock> incoming;
        bool allow_paid_usage;
        std::optional<AvailabilityBlock> want;
        std::vector<Asked> asked;
    };
    const AvailabilityBlock signed_out{
        .reason = AdmissionReason::signed_out,
        .detail = "This AI account is signed out on this computer. Sign it in, then ask again."};
    // The two quota cases differ in the engine. For codex the refusal passed in comes back after
    // the question was admitted; for cursor the result is empty and the neighbour is not asked at
    // all.
    const Case cases[] = {
        {"admitted", "codex", std::nullopt, true, std::nullopt, {{"opus", true, Billing::api_key, 0}}},
        {"the engine's refusal stands once admitted", "codex", quota_block(), false, quota_block(),
         {{"opus", false, Billing::api_key, 0}}},
        {"signed out without a refusal", "gemini", std::nullopt, false, signed_out, {}},
        {"no account row", "grok", std::nullopt, false, std::nullopt, {{"opus", false, Billing::unknown, 0}}},
        {"an engine this program does not know", "cursor", quota_block(), false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        EXPECT_EQ(admit(item_summary(c.engine), c.incoming, c.allow_paid_usage), c.want);
        EXPECT_EQ(asked, c.asked);
    }
    // Sessions anchored to an item are decided without the platform: no settings request was sent
    // in any case, and so no status was noted.
    EXPECT_TRUE(platform.requests().empty());
    EXPECT_TRUE(notes.statuses().empty());
}

// A session with a workload policy can run on two models. The summary names only opus, so
// opus-deep can be found only through the registered session's start selection.
TEST_F(TurnAdmissionTest, ABlockedDeepWorkModelRefusesTheTurn) {
    account_row(EngineId::claude, Billing::api_key);
    auto selection = model_selection::Selection::fixed("mapping", "opus", std::nullopt);
    selection.workload = workload::Policy{.version = 1,
                                          .routine = {.model = "opus", .effort = "medium"},
                                          .deep = {.model = "opus-deep", .effort = "high"},
                                          .trigger = "hard",
                                          .max_turns = 3,
                                          .artifact = nullptr};
    // This session has no connection. Registering it under the summary's sid is enough, because
    // only its selection is needed.
    session::SessionSetup setup;
    setup.sid = "s1";
    setup.start_selection = selection;
    auto made = support::make_session(std::move(setup));
    state().sessions.with([&](auto& sessions) { sessions.insert_or_assign("s1", made.session); });
    const AvailabilityBlock deep_blocked{.reason = AdmissionReason::quota, .detail = "deep model spent"};
    blocked["opus-deep"] = deep_blocked;

    EXPECT_EQ(admit(item_summary("claude-agent"), std::nullopt), deep_blocked);
    // The assertion stops the test here if a question is missing, since the next lines index the
    // list.
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked[0].model, "opus");
    EXPECT_EQ(asked[1].model, "opus-deep");

    // The session's own model blocked: that answer stands, the deep model is not asked.
    asked.clear();
    // The entry for opus-deep is still in place, so both models are blocked now. One question and
    // the quota answer show that the check ends at the first block.
    blocked["opus"] = quota_block();
    EXPECT_EQ(admit(item_summary("claude-agent"), std::nullopt), quota_block());
    EXPECT_EQ(asked.size(), 1U);
}

// For an agent the platform is asked before the neighbour. Four of the five cases end there with a
// block, and only the one with usable settings reaches the admission question.
TEST_F(TurnAdmissionTest, AnAgentsPlatformSettingsDecideFirst) {
    account_row(EngineId::claude, Billing::api_key);
    const std::string owner_only = "Only this agent’s current owner can start it. Reload Agents.";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<AvailabilityBlock> want;
        bool admission_asked;
    };
    // A 403 and a 200 whose status is false lead to the same owner text, while a 503 counts as
    // unreachable. The sleeping case has valid settings and is still refused.
    const Case cases[] = {
        {"settings allow paid usage", 200, settings_reply(agent_doc(true)), std::nullopt, true},
        {"forbidden", 403, Json{{"status", false}}.dump(),
         AvailabilityBlock{.reason = AdmissionReason::lookup_failed, .detail = owner_only}, false},
        {"status false", 200, Json{{"status", false}, {"data", agent_doc()}}.dump(),
         AvailabilityBlock{.reason = AdmissionReason::lookup_failed, .detail = owner_only}, false},
        {"unreachable", 503, "",
         AvailabilityBlock{.reason = AdmissionReason::unreachable, .detail = std::string{unreachable_settings_text}},
         false},
        {"sleeping", 200, settings_reply(agent_doc(false, true)),
         AvailabilityBlock{.reason = AdmissionReason::sleeping,
                           .detail = "This agent is sleeping right now. Wake it before starting new work."},
         false},
    };
    std::vector<int> statuses;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        platform.reply("GET", std::string{settings_path}, c.status, c.body);
        statuses.push_back(c.status);
        // The caller passes false here while the document of the first case says true, so the flag
        // the neighbour sees reveals which of the two was used.
        EXPECT_EQ(admit(agent_summary(), std::nullopt, false), c.want);
        EXPECT_EQ(!asked.empty(), c.admission_asked);
        if (c.admission_asked) {
            // The agent's own flag, not the caller's.
            EXPECT_TRUE(asked.at(0).allow_paid_usage);
        }
    }
    const auto sent = platform.requests();
    // One request per case means that the settings are fetched again for every admission, and that
    // a failed fetch is not repeated.
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_EQ(sent[0].target, "/api/corvane/workspace/agent?group=5&id=9");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    // Statuses are noted for failures as well as successes: 200, 403, 200, 503, 200.
    EXPECT_EQ(notes.statuses(), statuses);
}

TEST_F(TurnAdmissionTest, AFreshCapacityReadReachesTheAdmission) {
    account_row(EngineId::claude, Billing::subscription);
    // The row is copied after ready has been set, so the tools and the sign-in subject below are
    // derived from the same state that the admission finds.
    const auto row = state().engines.with([](std::vector<engines::EngineReadiness>& rows) {
        rows.back().profiles[0].ready = true;
        return rows.back();
    });
    // The account's sign-in was just checked, so the check reads usage only.
    const auto& claude = engines::spec(EngineId::claude);
    const auto tools = engines::Tools::of(row);
    const auto subject = engines::sign_in_subject(
        claude, tools, engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter));
    static_cast<void>(
        state().gate.start(gate::Cell{.profile = "default", .kind = gate::Kind::sign_in, .engine = EngineId::claude},
                           gate::Force::no, subject, gate::Keep::no, gate::Timed::yes));
    const auto summary = item_summary("claude-agent");
    // The turn is admitted although the window read stands at 97 percent, because the verdict
    // belongs to the scripted neighbour, which has no blocked model here.
    EXPECT_EQ(admit(summary, std::nullopt), std::nullopt);
    EXPECT_EQ(usage_reads.load(), 1);
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].limits, 1U);  // the read's window, remembered before the question

    // A read younger than 120 s is used as it is.
    EXPECT_EQ(admit(summary, std::nullopt), std::nullopt);
    EXPECT_EQ(usage_reads.load(), 1);
}

// Follows a whole switch: the refusal comes in, the candidates are asked for, the adapter accepts
// the first, and the turn is admitted with the session on its new model.
TEST_F(TurnAdmissionTest, AQuotaRefusedClaudeSubscriptionAgentMovesToItsFirstCapacityModel) {
    account_row(EngineId::claude, Billing::subscription);
    bind(std::vector<std::string>{"sonnet", "haiku"});
    candidates = {"sonnet", "haiku"};
    // The adapter's answer names sonnet as the current value, which confirms the change. An answer
    // that still named opus would count as a candidate that did not take.
    const Json options = Json::array({Json{{"id", "model"},
                                           {"name", "Model"},
                                           {"type", "select"},
                                           {"currentValue", "sonnet"},
                                           {"options", Json::array({Json{{"value", "opus"}, {"name", "opus"}},
                                                                    Json{{"value", "sonnet"}, {"name", "sonnet"}}})}}});
    auto session = live(Json{{"result", {{"configOptions", options}}}});
    platform.reply("GET", std::string{settings_path}, 200, settings_reply(agent_doc()));

    EXPECT_EQ(admit(agent_summary(), quota_block()), std::nullopt);
    // Haiku was offered too but never sent, because the first candidate already succeeded.
    EXPECT_EQ(models_sent(), std::vector<std::string>{"sonnet"});
    EXPECT_EQ(session->summary().model, "sonnet");
    ASSERT_EQ(models_asked.size(), 1U);
    EXPECT_EQ(models_asked[0].first, "opus");
    EXPECT_EQ(models_asked[0].second, (std::vector<std::string>{"sonnet", "haiku"}));
    // A successful switch is noted once, under the agent's id.
    EXPECT_EQ(notes.attempts(), (std::vector<std::pair<std::uint64_t, bool>>{{agent_id, true}}));
    std::vector<std::string> moves;
    // The sink receives other lines as well, so only those about a capacity move are compared,
    // with their exact payload.
    for (const auto& line : sinks.back()->lines())
        if (line.kind == "model_capacity") moves.push_back(line.payload.dump());
    EXPECT_EQ(moves, std::vector<std::string>{R"({"from":"opus","to":"sonnet","reason":"quota"})"});
}

// Each case changes one condition of the switch, either the engine, the billing or the binding,
// and expects the refusal back untouched.
TEST_F(TurnAdmissionTest, OnlyAClaudeSubscriptionAgentWithABindingSwitches) {
    bind(std::vector<std::string>{"sonnet"});
    candidates = {"sonnet"};
    struct Case {
        const char* name;
        EngineId engine;
        Billing billing;
        bool bound = true;
    };
    const Case cases[] = {
        {"api key", EngineId::claude, Billing::api_key},
        {"unknown billing", EngineId::claude, Billing::unknown},
        {"third party", EngineId::claude, Billing::third_party},
        {"codex", EngineId::codex, Billing::subscription},
        {"gemini", EngineId::gemini, Billing::subscription},
        {"grok", EngineId::grok, Billing::subscription},
        {"no binding", EngineId::claude, Billing::subscription, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the bindings is not undone, so the case without one has to stay last in the
        // table.
        if (!c.bound) state().profiles.with([](profiles::Profiles& registry) { registry.agent_bindings.clear(); });
        account_row(c.engine, c.billing);
        platform.reply("GET", std::string{settings_path}, 200, settings_reply(agent_doc()));
        EXPECT_EQ(admit(agent_summary(std::string{engines::wire_name(c.engine)}), quota_block()), quota_block());
    }
    // Checked once after the loop, since these lists are never cleared: no case got as far as
    // asking for candidates.
    EXPECT_TRUE(models_asked.empty());
    EXPECT_TRUE(notes.attempts().empty());
}

TEST_F(TurnAdmissionTest, FailedSwitchesKeepTheBlockOrStopWithTheirText) {
    account_row(EngineId::claude, Billing::subscription);
    bind(std::vector<std::string>{"sonnet", "haiku"});
    // A reply without an error whose current value is still opus. The request worked but the model
    // did not change, so the next candidate is tried.
    const Json kept_opus = Json{
        {"result",
         {{"configOptions", Json::array({Json{{"id", "model"},
                                             {"name", "Model"},
                                             {"type", "select"},
                                             {"currentValue", "opus"},
                                             {"options", Json::array({Json{{"value", "opus"}, {"name", "opus"}}})}}})}}}};
    struct Case {
        const char* name;
        std::optional<Json> answer;  // none: the session is not live
        std::optional<AvailabilityBlock> want;
        std::vector<std::string> sent;
    };
    // A model that did not change leads on to haiku and finally back to the quota block. An error
    // reply stops at sonnet and replaces the block with the adapter's own message and code.
    // Without a live session nothing is sent and the block stays.
    const Case cases[] = {
        {"every candidate kept the old model", kept_opus, quota_block(), {"sonnet", "haiku"}},
        {"the first switch failed otherwise", Json{{"error", {{"code", -32603}, {"message", "boom"}}}},
         AvailabilityBlock{.reason = AdmissionReason::setup_incomplete, .detail = "set option: boom (-32603)"},
         {"sonnet"}},
        {"the session is gone", std::nullopt, quota_block(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        candidates = {"sonnet", "haiku"};
        // Old scenarios would add their requests to models_sent(), and an old session under s1
        // would still be found in the case that needs none.
        scenarios.clear();
        state().sessions.with([](auto& sessions) { sessions.clear(); });
        if (c.answer) live(*c.answer);
        platform.reply("GET", std::string{settings_path}, 200, settings_reply(agent_doc()));
        EXPECT_EQ(admit(agent_summary(), quota_block()), c.want);
        EXPECT_EQ(models_sent(), c.sent);
    }
    // A switch that failed leaves no note, unlike the successful one.
    EXPECT_TRUE(notes.attempts().empty());
}

}  // namespace
}  // namespace corvane::agents::commands
