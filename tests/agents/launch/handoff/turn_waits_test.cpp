/*
 * Drives a real sink inside a signed-in application on a fake platform to check what holds a turn
 * back, what follows a capacity failure, how a blocked session ends, how turns and private inputs
 * are acknowledged, and when a replacement is refused. A test first scripts the answers of the
 * guards, the admission hook, the usage read or the platform, then runs a coroutine on the
 * runtime's workers while the test thread waits for its result. Answers are compared as whole
 * values, so an extra field fails as surely as a wrong reason. The recorded requests and counters
 * then show how far the chain got, because an early refusal must leave the later steps unasked.
 */
#include "agents/launch/handoff/turn_waits.h"

#include "agents/launch/handoff/refresh_start.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/session/lane_cancel.h"
#include "agents/commands/sink/sink.h"
#include "agents/launch/spawn/start_services.h"
#include "agents/runtime/init/init.h"
#include "agents/engines/adapters.h"
#include "agents/engines/status.h"
#include "agents/engines/gate/gate.h"
#include "agents/launch/reservations/reservations.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/limits/capacity_queue.h"
#include "agents/runtime/state/state.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using engines::EngineId;
using session::SessionAnchor;
using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Bound at namespace scope so that the call runs during static initialisation, before a test body
// starts; nothing reads the reference afterwards.
[[maybe_unused]] auto& display_environment = support::add_display_environment();

// The anchors, the settings reply and the account binding are all built from these two ids, so
// they name the same agent.
constexpr std::uint64_t group_id = 5;
constexpr std::uint64_t agent_id = 9;

// The outer optional is filled whenever the task returns, so callers dereference it once. When T
// is itself an optional, as with an admission, the inner value keeps its own meaning: empty means
// no block.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
// Gives a void task a value, since an optional of void cannot exist and boxed() would not compile.
// True says only that the task ended without throwing.
boost::asio::awaitable<bool> boxed_void(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

// The blocked-session test looks for these values again: the detail on the session, and the reason
// and retry time in the notices sent to the platform.
AvailabilityBlock quota_block() {
    return AvailabilityBlock{.reason = AdmissionReason::quota, .retry_at = 1'900'000'000, .detail = "out of quota",
                             .blocking_windows = {"five_hour"}};
}
// A typed empty answer, meaning that nothing holds the turn back.
const std::optional<AvailabilityBlock> none{};

// Has no retry time and no blocking windows, so comparing with it also proves that the refusal
// promises neither.
AvailabilityBlock fresh_block() {
    return AvailabilityBlock{.reason = AdmissionReason::quota, .detail = std::string{fresh_allowance_missing}};
}

// Owner 7 and epoch 2 repeat what provenance() returns, so the settings describe the same
// ownership as the session that asks.
std::string settings_reply() {
    Json doc{{"id", agent_id},           {"is_owner", true},           {"owner", {{"id", 7}}},
             {"engine", "claude-agent"}, {"ownership_epoch", 2},       {"allow_paid_usage", false},
             {"workspace", {{"id", group_id}}}};
    return Json{{"status", true}, {"data", std::move(doc)}}.dump();
}

// A signed-in application against the fake platform with the program's
// sink waits installed, a manual clock for the capacity waits, a scripted
// account usage read and a recording admission hook.
class TurnWaitsTest : public ::testing::Test {
protected:
    // The order matters: the configuration directory is redirected before the application is
    // created, and the runtime is managed before the states and clients that are built on it. A
    // failed assertion returns from here at once, which can leave `app` empty for TearDown().
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // Coroutines run on these workers while the test thread blocks on their result, so the
        // fixture's hooks are called from another thread than the one that set them.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        // A fixed search path and a temporary home stand in for the user's own shell environment;
        // the capture callback hands out a copy of this value each time.
        shellenv::ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = std::string{home.path()}};
        app->manage<AgentsState>(
            Stores{.data_dir = home / "data",
                   .home = home.path(),
                   .refresh = context_refresh::RefreshState::load(home / "data" / "agents" / "context_refresh.json")},
                                 StateDeps{.runtime = &runtime, .capture = [env] { return env; }, .clock = &clock});
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(
            platform.origin(),
            auth::AuthDeps{.client = std::move(*client), .store = [] { return auth::CredsStore::file; }});
        // User 7 is also the owner in provenance() and in the lane scopes. Together with the
        // platform's origin this makes the sign-in match them, until a test names another origin.
        auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        auto shared = machine::shared_client(runtime);
        ASSERT_TRUE(shared);
        app->manage<report::ReportState>();
        app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
        // The usage read is replaced by read_usage(), so its result, its failure and its duration
        // are in the test's hands.
        app->manage<CapacitySeams>(CapacitySeams{
            .claude_usage = [this](usage::ClaudeUsageAsk) { return read_usage(); }, .clock = &clock});
        install_sink_waits(*app, recovery::before_ack);
        set_start_hooks(*app, start_services(*app));
        // Stands at the end of the admission chain and adds one entry to paid_asked for each
        // consultation. An empty list therefore proves that an earlier step gave the answer, and
        // the entries show which paid-usage consent arrived.
        start_services(*app).neighbours.admission =
            [this](const PreparedNeighbours::AdmissionAsk& ask) -> std::optional<AvailabilityBlock> {
            // The hook runs on a runtime worker, so the shared list and answer are touched under
            // the lock.
            std::lock_guard lock{mutex};
            paid_asked.push_back(ask.allow_paid_usage);
            return admission_answer;
        };
        // Requests without a scripted reply succeed with empty data, so a test scripts only the
        // replies whose content it depends on.
        platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
    }
    // Sessions are dropped while the runtime still runs, and the runtime is shut down before the
    // fixture's members are destroyed. The clock, the mutex and the scripted answers are declared
    // after `app` and so go before it; work still running then would reach dead members.
    void TearDown() override {
        if (!app) return;
        state().sessions.with([](auto& sessions) { sessions.clear(); });
        app->state<rt::Runtime>().shutdown();
    }

    AgentsState& state() { return app->state<AgentsState>(); }
    TurnGuards& guards() { return app->state<TurnGuards>(); }
    rt::Runtime& runtime() { return app->state<rt::Runtime>(); }

    // `hangs` sleeps on the manual clock, so it lasts until a test advances the time by 24 hours
    // and costs no real waiting.
    enum class Usage { ok, failed, hangs };
    boost::asio::awaitable<usage::Read> read_usage() {
        // Counted before the answer is chosen, so failed and hanging reads count as well as
        // successful ones.
        ++usage_reads;
        if (usage_answer == Usage::failed) co_return std::unexpected(std::string{"usage endpoint down"});
        if (usage_answer == Usage::hangs) co_await clock.sleep(24h);
        usage::Probed probed;
        // One window at 40.0 utilization, which the capacity check takes as an allowance to go on
        // with.
        probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 40.0}}}, {"at", 1}});
        co_return probed;
    }

    // A ready Claude account "default" whose sign-in was just checked, so
    // that a capacity check reads its usage only.
    void claude_account() {
        engines::ProfileReadiness account;
        account.id = "default";
        account.label = "Default";
        account.ready = true;
        account.signed_in = engines::SignedIn{.state = "yes", .method = std::nullopt};
        engines::EngineReadiness row;
        row.id = EngineId::claude;
        row.node = engines::NodeInfo{home / "node", "v22.3.0", 22};
        row.adapter = engines::AdapterState{engines::AdapterState::Installed{"1.0.0", home / "index.js"}};
        row.profiles.push_back(std::move(account));
        const auto& claude = engines::spec(EngineId::claude);
        // The tools and the sign-in subject are worked out from the row while it is still whole,
        // because the last statement moves it into the engine table. Building both from the same
        // row keeps the recorded check tied to the account published there.
        const auto tools = engines::Tools::of(row);
        const auto subject = engines::sign_in_subject(
            claude, tools, engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter));
        static_cast<void>(state().gate.start(
            gate::Cell{.profile = "default", .kind = gate::Kind::sign_in, .engine = EngineId::claude}, gate::Force::no,
            subject, gate::Keep::no, gate::Timed::yes));
        state().engines.with([&](std::vector<engines::EngineReadiness>& rows) { rows.push_back(std::move(row)); });
    }

    // The account binding in the replacement test copies its epoch, origin and owner from here, so
    // a change made here carries over to it.
    session::AgentProvenance provenance() const {
        return session::AgentProvenance{.ownership_epoch = 2, .origin = platform.origin(), .owner = 7};
    }
    // A session anchored to a work item, without agent provenance. Its profile "default" is the id
    // of the account that claude_account() publishes.
    static session::SessionSummary item_summary(std::string engine = "codex") {
        session::SessionSummary s;
        s.sid = "s1";
        s.engine = std::move(engine);
        s.profile = "default";
        s.model = "opus";
        s.anchor.kind = SessionAnchor::Item{.group = group_id, .id = 40};
        return s;
    }
    // Differs from item_summary() in the default engine, the anchor and the provenance, so a
    // different outcome for the same engine comes from the session belonging to an agent.
    session::SessionSummary agent_summary(std::string engine = "claude-agent") const {
        auto s = item_summary(std::move(engine));
        s.anchor.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id};
        s.agent_provenance = provenance();
        return s;
    }

    // The data directory and the emitter are overwritten whatever the caller passed: the directory
    // is the one the application state uses, and emitted events are dropped and reported as
    // delivered.
    std::shared_ptr<WebViewSink> sink(SinkSetup setup = {}) {
        setup.data_dir = home / "data";
        setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
        return std::make_shared<WebViewSink>(*app, std::move(setup));
    }
    // The 30 seconds are real time and bound a stuck task; waits on the manual clock do not use
    // them up.
    std::optional<AvailabilityBlock> admit(WebViewSink& with, session::SessionSummary summary) {
        return *support::run_task(runtime(), boxed(with.admit(std::move(summary))), 30s);
    }

    // The temporary sink lives until the end of the full expression, which includes run_task(), so
    // it outlasts the coroutine that uses it.
    std::optional<AvailabilityBlock> capacity_failed(session::SessionSummary summary) {
        return *support::run_task(runtime(), boxed(sink()->capacity_failed(std::move(summary))), 30s);
    }

    // Keeps the order of arrival. A count taken before an action is therefore the index of the
    // first new request after it.
    std::vector<support::RecordedRequest> requests_to(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }

    support::TempDir home{"corvane-turn-waits"};
    support::TempDir config_home{"corvane-turn-waits-config"};
    support::FakePlatform platform;
    std::unique_ptr<framework::App> app;
    // Destroyed before the runtime inside `app`, as its sleepers require.
    rt::ManualClock clock;
    // Atomic because read_usage() touches both fields on a worker while the test thread sets or
    // reads them.
    std::atomic<int> usage_reads{0};
    std::atomic<Usage> usage_answer{Usage::ok};

    std::mutex mutex;
    std::optional<AvailabilityBlock> admission_answer;  // set before asking
    std::vector<bool> paid_asked;                       // guarded by mutex
};

// The order is the disk floor, then the resource gate, then the account. The first one that holds
// gives the answer and the later ones are not asked.
TEST_F(TurnWaitsTest, TheComputersOwnHoldsComeBeforeTheAccount) {
    struct Case {
        const char* name;
        bool floor_held;
        std::optional<std::uint64_t> free_bytes;
        std::optional<GateAnswer> gate;
        std::string want;
    };
    // The first case closes the gate too, yet the disk text must win. 12,345,678,901 bytes read as
    // 12.3 GB because the figure is in units of 1,000,000,000 bytes; units of 2^30 would give
    // 11.5. A missing sample is written as "unknown", and a gate that closes without a reason
    // falls back to "resources".
    const Case cases[] = {
        {"floor held with a sample", true, 12'345'678'901ULL, GateAnswer{.open = false},
         "this computer is holding new work back (disk 12.3 GB free)"},
        {"floor held without a sample", true, std::nullopt, std::nullopt,
         "this computer is holding new work back (disk unknown GB free)"},
        {"gate closed for CPU", false, 5, GateAnswer{.open = false, .reason = GateClose::cpu_pressure},
         "this computer is holding new work back (cpu_pressure)"},
        {"gate closed without a reason", false, 5, GateAnswer{.open = false},
         "this computer is holding new work back (resources)"},
    };
    // One sink serves all the cases although the guards are replaced between them, so this also
    // checks that they are looked up at each admission and not copied when the sink is built.
    auto with = sink();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int gate_asked = 0;
        guards().disk_floor_held = [&] { return c.floor_held; };
        guards().disk_free = [&] { return c.free_bytes; };
        guards().resource_gate = [&] {
            ++gate_asked;
            // The fallback answer belongs to the case without a gate, where the held floor means
            // that this hook is not called.
            return c.gate.value_or(GateAnswer{});
        };
        EXPECT_EQ(admit(*with, item_summary()),
                  (AvailabilityBlock{.reason = AdmissionReason::resources, .detail = c.want}));
        // Zero calls with the floor held shows that the gate is skipped, not merely overruled.
        EXPECT_EQ(gate_asked, c.floor_held ? 0 : 1);
    }
    // None of the holds reached the account's admission.
    EXPECT_TRUE(paid_asked.empty());
}

// With both guards open the hook's block comes back unchanged, and an empty answer lets the turn
// start. The second sink is built from a default setup, which carries no consent to paid usage,
// hence true and then false.
TEST_F(TurnWaitsTest, WithTheComputerFreeTheAccountsAdmissionIsTheAnswer) {
    guards().disk_floor_held = [] { return false; };
    guards().resource_gate = [] { return GateAnswer{.open = true}; };
    admission_answer = quota_block();
    EXPECT_EQ(admit(*sink({.allow_paid_usage = true}), item_summary()), quota_block());
    admission_answer.reset();
    EXPECT_EQ(admit(*sink(), item_summary()), none);
    EXPECT_EQ(paid_asked, (std::vector<bool>{true, false}));
}

TEST_F(TurnWaitsTest, APrivateLanesPaidUsageIsThePersonsCurrentConsent) {
    // Only the origin varies between lanes; the owner and the machine match the fixture, so a
    // foreign origin alone makes the lane belong to another sign-in.
    const auto lane = [&](std::string origin) {
        return personal_jobs::LaneProof{Json{{"scope", {{"origin", origin}, {"owner", 7}, {"machine_uid", "m-1"}}},
                                             {"host_epoch", 1},
                                             {"lane", "quick"},
                                             {"config_revision", 3},
                                             {"policy", "pol-1"}}};
    };
    const std::string consent_path = "/api/corvane/my-agent";
    // Not allowed by the lane itself: the platform is not asked.
    EXPECT_EQ(admit(*sink({.personal_lane = lane(platform.origin()), .allow_paid_usage = false}), item_summary()),
              none);
    EXPECT_TRUE(requests_to(consent_path).empty());

    // Queued replies for one path are used up in order. Only the boolean true counts as consent:
    // the string "yes" and the failed read both turn paid usage off without blocking the turn.
    platform.reply("GET", consent_path, 200, R"({"status":true,"data":{"agent":{"allow_paid_usage":true}}})");
    platform.reply("GET", consent_path, 200, R"({"status":true,"data":{"agent":{"allow_paid_usage":"yes"}}})");
    platform.reply("GET", consent_path, 500, "{}");
    auto allowed = sink({.personal_lane = lane(platform.origin()), .allow_paid_usage = true});
    // The same sink is asked three times and uses up three replies, so the consent is read again
    // for each admission and not remembered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(*allowed, item_summary()), none);
    // Another sign-in than the lane's: no read, and paid usage is off.
    EXPECT_EQ(admit(*sink({.personal_lane = lane("https://elsewhere.test"), .allow_paid_usage = true}),
                    item_summary()),
              none);
    EXPECT_EQ(requests_to(consent_path).size(), 3U);
    // In order: false from the lane that does not allow it, then true, false and false for the
    // three replies, and false for the lane of another sign-in. As the admission always answers
    // none here, this flag is the only visible difference.
    EXPECT_EQ(paid_asked, (std::vector<bool>{false, true, false, false, false}));
}

TEST_F(TurnWaitsTest, OnlyAnAgentsSessionOnAKnownEngineAsksForAFreshAllowance) {
    // The account is in place so that zero usage reads can be put down to the sessions and not to
    // a missing account. The item's session gets no block at all, while the agent's session on
    // "cursor" gets the block straight away.
    claude_account();
    EXPECT_EQ(capacity_failed(item_summary("claude-agent")), none);
    EXPECT_EQ(capacity_failed(agent_summary("cursor")), fresh_block());
    EXPECT_EQ(usage_reads.load(), 0);
}

// The failed read ends the chain: it is not repeated, the agent's settings are not fetched and the
// admission is not consulted.
TEST_F(TurnWaitsTest, AFailedFreshCheckGivesTheBlockWithoutAskingAgain) {
    claude_account();
    usage_answer = Usage::failed;
    EXPECT_EQ(capacity_failed(agent_summary()), fresh_block());
    EXPECT_EQ(usage_reads.load(), 1);
    EXPECT_TRUE(requests_to("/api/corvane/workspace/agent").empty());
    EXPECT_TRUE(paid_asked.empty());
}

TEST_F(TurnWaitsTest, AfterAFreshAllowanceTheAdmissionsOwnBlockIsTheAnswer) {
    claude_account();
    // With a good usage read the check goes on to fetch the agent's current settings, and only
    // then asks the admission.
    platform.reply("GET", "/api/corvane/workspace/agent", 200, settings_reply());
    // Differs from fresh_block() in reason and detail, so getting it back proves that the answer
    // came from the admission hook.
    const AvailabilityBlock sleeping{.reason = AdmissionReason::sleeping, .detail = "the account sleeps"};
    admission_answer = sleeping;
    EXPECT_EQ(capacity_failed(agent_summary()), sleeping);
    EXPECT_EQ(usage_reads.load(), 1);
    EXPECT_EQ(requests_to("/api/corvane/workspace/agent").size(), 1U);
}

TEST_F(TurnWaitsTest, ACapacityCheckStillRunningAtTheBoundGivesTheBlock) {
    claude_account();
    usage_answer = Usage::hangs;
    // Held by name because the coroutine is still running after the statement that starts it; a
    // temporary sink would be gone by then.
    auto with = sink();
    auto pending = support::start(runtime(), boxed(with->capacity_failed(agent_summary())));
    // The check's own sleep, its body bound and the refusal's wait.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() >= 3; }, 30s));
    // The time moves only once the sleepers are registered, since one that arrived later would
    // count its bound from the advanced time. One second short of the bound the answer must still
    // be open, and the last second must release it.
    clock.advance(fresh_capacity_wait - 1s);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(*pending.get(), fresh_block());
    // The usage read had not answered, so the later step, fetching the settings, must not have
    // begun.
    EXPECT_TRUE(requests_to("/api/corvane/workspace/agent").empty());
}

TEST_F(TurnWaitsTest, ABlockedSessionEndsExitedReportedAndItsRequestsAreTold) {
    const auto anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id}};
    const auto request = [](std::uint64_t number, std::optional<std::string> attempt) {
        return session::QueuedInput{.origin = session::TurnOrigin{.kind = session::TurnOrigin::Request{
                                        .request = number, .attempt = attempt, .action = std::nullopt,
                                        .recovery = std::nullopt}}};
    };
    // The middle input is default-built and comes from no request, so three unsent inputs lead to
    // only two notices.
    const std::vector<session::QueuedInput> unsent{request(11, "a1"), session::QueuedInput{},
                                                   request(12, std::nullopt)};
    // The agent's reservation held by another start: closed in place; free:
    // the hand-off closes and retires it and tells the same requests.
    for (const bool elsewhere : {true, false}) {
        SCOPED_TRACE(elsewhere ? "reservation held elsewhere" : "reservation free");
        const std::string sid = elsewhere ? "s1" : "s2";
        // Declared inside the loop so that the permit lasts through the blocked() call and is
        // given back at the end of the pass. The second pass then finds the reservation free.
        std::optional<launch::Permit> held;
        if (elsewhere) {
            auto taken = state().reservations->acquire(anchor, std::nullopt, state().sessions);
            ASSERT_TRUE(taken);
            held.emplace(std::move(*taken));
        }
        session::SessionSetup setup;
        setup.sid = sid;
        setup.anchor = anchor;
        setup.provenance = provenance();
        auto made = support::make_session(std::move(setup));
        state().sessions.with([&](auto& sessions) { sessions.insert_or_assign(sid, made.session); });
        // The platform keeps the requests of both passes, so the checks below work from these
        // starting counts. In the second pass the first new notice is at index 2.
        const auto reports = requests_to("/api/corvane/desktop/session/report").size();
        const auto notices = requests_to("/api/corvane/desktop/agent/failed").size();

        ASSERT_TRUE(*support::run_task(runtime(), boxed(boxed_void(sink()->blocked(made.session, unsent, quota_block()))),
                                       30s));

        EXPECT_EQ(made.session->state(), session::State::exited);
        EXPECT_EQ(made.session->summary().detail, "out of quota");
        // Checked without waiting: the session report must have been sent by the time blocked()
        // returns, while the notices may follow later.
        EXPECT_EQ(requests_to("/api/corvane/desktop/session/report").size(), reports + 1);
        ASSERT_TRUE(support::wait_until(
            [&] { return requests_to("/api/corvane/desktop/agent/failed").size() >= notices + 2; }));
        const auto sent = requests_to("/api/corvane/desktop/agent/failed");
        // The wait ends at two or more, so the exact count is checked separately and catches a
        // notice for the input that has no request.
        ASSERT_EQ(sent.size(), notices + 2);
        // The notices follow the order of the unsent inputs, so request 11 with its attempt comes
        // first and request 12 second.
        const auto first = Json::parse(sent[notices].body);
        const auto second = Json::parse(sent[notices + 1].body);
        EXPECT_EQ(first.at("request"), 11);
        EXPECT_EQ(first.at("attempt"), "a1");
        EXPECT_EQ(first.at("reason"), "quota");
        EXPECT_EQ(first.at("retry_at"), 1'900'000'000);
        EXPECT_EQ(second.at("request"), 12);
        // Both sessions share one anchor; removing this one leaves the next pass with only its
        // own.
        state().sessions.with([&](auto& sessions) { sessions.erase(sid); });
    }
}

TEST_F(TurnWaitsTest, ADurableSessionsFreshTurnIsCheckedAndRecorded) {
    const auto origin = session::TurnOrigin{.kind = session::TurnOrigin::Request{
                                                .request = 7, .attempt = "a1", .action = std::nullopt, .recovery = std::nullopt}};
    std::vector<std::string> checked;
    // The hook below reads this by reference: a value is recovery's refusal, and empty lets the
    // acknowledgement go on. The test can therefore change the outcome without building a new
    // sink.
    std::optional<session::TurnAckFailure> settled;
    SinkSetup setup{.agent_provenance = provenance(), .recovery_version = 1};
    setup.neighbours.before_ack = [&](const session::AgentProvenance&, const session::TurnOrigin& asked) {
        // Records the attempt asked about, or "owner" when the input does not come from a request,
        // so the list shows both the number and the order of the checks.
        checked.push_back(asked.request() ? asked.request()->attempt.value_or("") : "owner");
        return settled;
    };
    auto with = sink(std::move(setup));
    session::SessionSetup live;
    live.sid = "s1";
    live.anchor.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id};
    live.provenance = provenance();
    auto made = support::make_session(std::move(live));
    state().sessions.with([&](auto& sessions) { sessions.insert_or_assign("s1", made.session); });
    // An empty turn marks a first acknowledgement; a number is a turn the platform has already
    // given.
    const auto ack = [&](session::TurnOrigin asked, std::optional<std::uint64_t> turn) {
        return *support::run_task(runtime(), boxed(with->turn_ack("s1", std::move(asked), turn)), 30s);
    };
    const std::string turn_path = "/api/corvane/desktop/agent/turn";
    const auto running = R"({"status":true,"data":{"request":7,"turn":3,"approve_requests":false,"state":"running"}})";

    // Recovery refuses: its failure is the answer and nothing is posted,
    // also for an owner input.
    settled = session::TurnAckFailure::refusal("already settled");
    EXPECT_EQ(ack(origin, std::nullopt).error(), *settled);
    EXPECT_EQ(ack(session::TurnOrigin{}, std::nullopt).error(), *settled);
    EXPECT_TRUE(requests_to(turn_path).empty());

    // Acknowledged: the saved input records the platform's turn.
    settled.reset();
    // The input is saved before the acknowledgement because the platform's turn is written into
    // that record; without it there would be nothing to update.
    ASSERT_TRUE(*with->accept_input("s1", Json::array({{{"type", "text"}, {"text", "hi"}}}), origin));
    platform.reply("POST", turn_path, 200, running);
    const auto fresh = ack(origin, std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error().message;
    // The turns are copied out inside the callback, so the comparison afterwards does not touch
    // the store. One saved input carrying turn 3 is expected, the number in the reply.
    const auto recorded = state().refresh->with_store([](const refresh_store::Store& store) {
        std::vector<std::optional<std::uint64_t>> turns;
        for (const auto& input : store.data().inputs) turns.push_back(input.acknowledged_turn);
        return turns;
    });
    EXPECT_EQ(recorded, (std::vector<std::optional<std::uint64_t>>{3}));

    // A known turn is acknowledged again without the check or the record.
    platform.reply("POST", turn_path, 200, running);
    const auto again = ack(origin, 3);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->turn, 3U);
    // Three checks for four acknowledgements: two refused, one fresh, and none for the repeat with
    // a known turn. The two posts below are the fresh one and the repeat.
    EXPECT_EQ(checked, (std::vector<std::string>{"a1", "owner", "a1"}));
    EXPECT_EQ(requests_to(turn_path).size(), 2U);
}

// The private-job receipts the lanes recorded, and the ACKs recorded into them.
class LaneReceipts final : public personal_jobs::ReceiptStore {
public:
    explicit LaneReceipts(std::vector<personal_jobs::Receipt> receipts) : receipts_{std::move(receipts)} {}
    // Returns a copy of the whole list whatever the scope, so picking the receipt that fits the
    // input is left to the code under test.
    std::expected<std::vector<personal_jobs::Receipt>, std::string> receipts(const personal_jobs::Scope&) override {
        std::lock_guard lock{mutex_};
        return receipts_;
    }
    std::expected<void, std::string> acknowledge(const personal_jobs::Scope&, const Json& binding,
                                                 const std::string& prompt) override {
        std::lock_guard lock{mutex_};
        // Keeps the length of the prompt and not its text, which is enough to tell the recorded
        // prompts apart. A binding without a job is recorded under an empty name.
        acks_.emplace_back(binding.value("job", ""), prompt.size());
        return {};
    }
    std::vector<std::pair<std::string, std::size_t>> acks() {
        std::lock_guard lock{mutex_};
        return acks_;
    }

private:
    // The store is called from runtime workers and read from the test thread, so the methods lock
    // and hand out copies.
    std::mutex mutex_;
    std::vector<personal_jobs::Receipt> receipts_;                // guarded by mutex_
    std::vector<std::pair<std::string, std::size_t>> acks_;  // guarded by mutex_
};

TEST_F(TurnWaitsTest, APrivateInputIsSentOnlyWithTheConfirmedAuthoritativePrompt) {
    const personal_jobs::LaneProof lane{Json{{"scope", {{"origin", platform.origin()}, {"owner", 7}, {"machine_uid", "m-1"}}},
                                             {"host_epoch", 1},
                                             {"lane", "quick"},
                                             {"config_revision", 3},
                                             {"policy", "pol-1"}}};
    // Ties an input key to session s1. The lane, policy revision and host epoch fields follow the
    // proof above, so a refusal comes from the key, the session or the dispatched flag.
    const auto receipt = [](std::string job, std::string input, bool dispatched) {
        return personal_jobs::Receipt{.job = std::move(job), .revision = 4, .sid = "s1", .input = std::move(input),
                                      .finished = false, .attempt = "att-1", .host_epoch = 1, .lane = "quick",
                                      .config_revision = 3, .dispatched = dispatched};
    };
    LaneReceipts store{{receipt("job-1", "in-1", false), receipt("job-2", "in-2", true)}};
    start_services(*app).receipts = &store;
    const auto owner_input = [](std::string key) {
        return session::TurnOrigin{.kind = session::TurnOrigin::OwnerInput{.input = std::move(key)}};
    };
    auto with = sink({.personal_lane = lane});
    const auto content = Json::array({{{"type", "text"}, {"text", "queued text"}}});
    // "in-3" is accepted like the others but has no receipt, which gives the case of an input
    // without a captured attempt.
    for (const auto* key : {"in-1", "in-2", "in-3"}) ASSERT_TRUE(*with->accept_input("s1", content, owner_input(key)));
    // Queues the same key under session s9, while its receipt names s1.
    auto elsewhere = sink({.personal_lane = lane});
    ASSERT_TRUE(*elsewhere->accept_input("s9", content, owner_input("in-1")));

    const std::string ack_path = "/api/corvane/desktop/my-agent/ack";
    // The job, revision, attempt and policy repeat the receipt and the lane, so only the HTTP
    // status, the prompt and the state can make an acknowledgement fail.
    const auto reply = [&](int status, std::string prompt, std::string state = "running") {
        platform.reply("POST", ack_path, status,
                       Json{{"status", status == 200},
                            {"data",
                             {{"job", "job-1"}, {"revision", 4}, {"attempt", "att-1"}, {"state", state},
                              {"policy", "pol-1"}, {"prompt", std::move(prompt)}}}}
                           .dump());
    };
    // An empty optional in a successful answer means that there is no authoritative prompt to use,
    // as for the sink without a private lane that is asked first below.
    const auto ask = [&](WebViewSink& on, std::string sid, std::string key) {
        return *support::run_task(runtime(), boxed(on.owner_pre_dispatch(std::move(sid), owner_input(std::move(key)))),
                                  30s);
    };
    // Carries a message alone, unlike a failure made by refusal(). Comparing whole failures thus
    // checks the kind as well as the text.
    const auto transient = [](std::string_view text) { return session::TurnAckFailure{.message = std::string{text}}; };

    // Refused before anything is posted.
    EXPECT_EQ(*ask(*sink(), "s1", "in-1"), std::nullopt);
    // Each of these three stops on the local receipt: none for "in-3", one naming another session
    // for s9, and one already dispatched for "in-2".
    EXPECT_EQ(ask(*with, "s1", "in-3").error(), transient("This input has no captured private attempt."));
    EXPECT_EQ(ask(*elsewhere, "s9", "in-1").error(), transient("The private session changed."));
    EXPECT_EQ(ask(*with, "s1", "in-2").error(), transient("This private attempt already ended or was dispatched."));
    EXPECT_TRUE(requests_to(ack_path).empty());

    struct Case {
        const char* name;
        int status;
        std::string prompt;
        std::string state;
        std::expected<std::optional<std::string>, session::TurnAckFailure> want;
    };
    // Exactly at the limit of 32,768 bytes, which is still accepted; one more "p" makes 32,769 and
    // is refused.
    const std::string longest(32'768, 'p');
    // " go " must come back with its spaces, so blankness is judged without trimming the result,
    // and it accounts for the 4 bytes recorded below. Of the failures only the 410 is a refusal;
    // the rest, the 503 included, are of the transient kind.
    const Case cases[] = {
        {"the longest prompt", 200, longest, "running", longest},
        {"waiting for its owner", 200, " go ", "waiting_owner", std::string{" go "}},
        {"a byte too long", 200, longest + "p", "running",
         std::unexpected(transient("The authoritative private prompt is invalid."))},
        {"a blank prompt", 200, " \n\t", "running",
         std::unexpected(transient("The authoritative private prompt is invalid."))},
        {"not running", 200, "go", "queued",
         std::unexpected(transient("The private ACK did not confirm the original attempt and policy."))},
        {"the claim is gone", 410, "go", "running",
         std::unexpected(session::TurnAckFailure::refusal("The private claim is no longer live."))},
        {"the platform is down", 503, "go", "running",
         std::unexpected(transient("The private ACK could not be confirmed; it will be retried."))},
    };
    // The same input can be asked about again in each pass because the store goes on returning its
    // receipt as not dispatched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.status, c.prompt, c.state);
        EXPECT_EQ(ask(*with, "s1", "in-1"), c.want);
    }
    const auto sent = requests_to(ack_path);
    ASSERT_EQ(sent.size(), std::size(cases));
    // These objects keep their insertion order and compare by it, so this fixes the order of the
    // fields sent as well as their values. The binding repeats the receipt and adds the session it
    // belongs to.
    EXPECT_EQ(Json::parse(sent[0].body),
              (Json{{"machine_uid", "m-1"},
                    {"binding",
                     {{"job", "job-1"}, {"revision", 4}, {"attempt", "att-1"}, {"host_epoch", 1}, {"lane", "quick"},
                      {"config_revision", 3}, {"sid", "s1"}}}}));
    // Only the confirmed prompts were recorded.
    EXPECT_EQ(store.acks(), (std::vector<std::pair<std::string, std::size_t>>{{"job-1", 32'768}, {"job-1", 4}}));
    // The services hold a plain pointer to the local store, so it is withdrawn before the store
    // goes out of scope.
    start_services(*app).receipts = nullptr;
}

TEST_F(TurnWaitsTest, AReplacementIsRefusedInStepOrderBeforeAnythingStarts) {
    // Replaces the whole list with one binding for this agent and owner, so nothing is left over
    // from an earlier case.
    const auto binding = [&](std::string profile, std::vector<profiles::FallbackAccount> fallbacks) {
        const auto p = provenance();
        state().profiles.with([&](profiles::Profiles& registry) {
            registry.agent_bindings = {profiles::AgentBinding{.ownership_epoch = p.ownership_epoch,
                                                              .origin = p.origin,
                                                              .owner = p.owner,
                                                              .group = group_id,
                                                              .agent = agent_id,
                                                              .engine = "claude-agent",
                                                              .profile = std::move(profile),
                                                              .fallbacks = std::move(fallbacks),
                                                              .capacity_models = std::nullopt}};
        });
    };
    // The persona keeps its owner evidence and the ownerless copy loses it as well. The copy would
    // fail on both counts, so the reason it gets shows which step comes first.
    auto persona = agent_summary();
    persona.anchor.kind = SessionAnchor::Persona{};
    auto ownerless = persona;
    ownerless.agent_provenance.reset();
    struct Case {
        const char* name;
        std::string main_profile;
        std::vector<profiles::FallbackAccount> fallbacks;
        session::SessionSummary source;
        std::string_view want;
    };
    // Each case passes the steps of those before it and stops at the next. In the last one the
    // source runs on profile "default", which is neither the main account "main" nor the fallback
    // "other".
    const Case cases[] = {
        {"no owner evidence comes first", "", {}, ownerless, refresh_no_owner},
        {"a persona", "", {}, persona, refresh_not_agent},
        {"no binding", "", {}, agent_summary(), refresh_no_binding},
        {"the source's backup was dropped", "main",
         {profiles::FallbackAccount{.engine = "claude-agent", .profile = "other"}}, agent_summary(),
         refresh_account_gone},
    };
    // Taken once for the agent and handed to every case, so no refusal here can come from a
    // reservation that is busy.
    auto permit = state().reservations->acquire(agent_summary().anchor, std::nullopt, state().sessions);
    ASSERT_TRUE(permit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty main profile stands for no binding at all.
        if (c.main_profile.empty())
            state().profiles.with([](profiles::Profiles& registry) { registry.agent_bindings.clear(); });
        else
            binding(c.main_profile, c.fallbacks);
        auto refused = *support::run_task(
            runtime(), boxed(prepare_refresh(context_refresh::Launch{}, *app, c.source, *permit)), 30s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.want);
    }
    // The list covers the whole test, so neither the setup nor any of the refusals contacted the
    // platform.
    EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace corvane::agents::commands
