// The start entry and the commands on it against the real agents state,
// sign-in state and launch reservations, with the neighbours that have not
// landed as recording doubles and the launch task's body replaced by a
// probe that records what it was handed and holds its permits as long as a
// test says.

#include "agents/launch/entry/start_entry.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/lanes/lanes.h"
#include "agents/launch/entry/start_commands.h"
#include "agents/launch/spawn/start_services.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_entry.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using session::SessionAnchor;

constexpr std::string_view api = "https://c.example";
constexpr std::uint64_t owner = 42;

const SessionAnchor item{.kind = SessionAnchor::Item{.group = 1, .id = 2}};
const SessionAnchor agent{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
const SessionAnchor my_agent{.kind = SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};

personal_jobs::Config lane_config(bool allow_paid_usage = false) {
    personal_jobs::Config config{.revision = 4, .policy = "ask", .allow_paid_usage = allow_paid_usage, .lanes = {}};
    config.lanes["quick"] = {true, "codex", "default", "gpt-fast", std::nullopt};
    config.lanes["intelligent"] = {true, "codex", "a1", "gpt-deep", "high"};
    config.lanes["deep"] = {true, "codex", "default", "gpt-deep", "high"};
    return config;
}

const personal_jobs::Scope lane_scope{std::string{api}, owner, "m1"};

personal_jobs::LaneProof lane_proof(std::string lane, std::string machine = "m1") {
    return {.scope = {std::string{api}, owner, std::move(machine)},
            .host_epoch = 1,
            .lane = std::move(lane),
            .config_revision = 4,
            .policy = "ask"};
}

StartRequest request_for(const SessionAnchor& anchor, bool automatic = false) {
    StartRequest request;
    request.engine = "codex";
    request.anchor = anchor;
    request.automatic = automatic;
    return request;
}

StartRequest quick_lane_request() {
    StartRequest request = request_for(my_agent, true);
    request.profile = "default";
    request.model = "gpt-fast";
    return request;
}

// The launch task's stand-in: records what it was handed, holds its
// permits until released when asked to, and answers a session or throws.
struct Probe {
    std::mutex mutex;
    std::vector<StartRequest> requests;  // guarded by mutex
    std::vector<StartSeed> seeds;        // guarded by mutex
    std::vector<bool> had_lane;          // guarded by mutex
    std::optional<rt::OneshotReceiver<int>> hold;
    std::promise<void> entered;
    bool held = false;
    bool fail = false;
    session::State state = session::State::running;
    std::optional<std::string> detail;

    [[nodiscard]] std::size_t calls() {
        std::lock_guard lock{mutex};
        return requests.size();
    }
};

boost::asio::awaitable<StartResult> probe_body(Probe* probe, StartRequest request, StartSeed seed,
                                               std::optional<personal_jobs::LaunchPermit> lane,
                                               launch::Permit permit) {
    {
        std::lock_guard lock{probe->mutex};
        probe->requests.push_back(request);
        probe->seeds.push_back(seed);
        probe->had_lane.push_back(lane.has_value());
    }
    if (probe->hold) {
        // Only the first start waits; later ones run through.
        auto hold = std::move(*probe->hold);
        probe->hold.reset();
        probe->entered.set_value();
        static_cast<void>(co_await hold.receive());
    }
    if (probe->fail) throw std::runtime_error("the launch broke");
    static_cast<void>(permit);
    session::SessionSummary summary;
    summary.sid = "new";
    summary.engine = request.engine;
    summary.anchor = request.anchor;
    summary.state = probe->state;
    summary.detail = probe->detail;
    co_return summary;
}

class StartEntryTest : public ::testing::Test {
public:
    void SetUp() override {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
        app_->manage<auth::AuthState>(std::string{api});
        app_->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m1"});
        Stores stores{.data_dir = data_.path()};
        stores.refresh = context_refresh::RefreshState::load(data_.path() / "agents" / "context_refresh.json");
        app_->manage<AgentsState>(std::move(stores), StateDeps{.runtime = &runtime()});

        StartServices& services = start_services(*app_);
        services.park = park_.get();
        services.refreshes = refreshes_.get();
        services.supervisor = gate_.get();
        save_config(lane_config());
        services.admitted = [probe = probe_.get()](framework::App&, StartRequest request, StartSeed seed,
                                                   std::optional<personal_jobs::LaunchPermit> lane,
                                                   launch::Permit permit) {
            return probe_body(probe, std::move(request), std::move(seed), std::move(lane), std::move(permit));
        };
    }
    void TearDown() override {
        if (app_) runtime().shutdown();
    }

    rt::Runtime& runtime() { return app_->state<rt::Runtime>(); }
    AgentsState& state() { return app_->state<AgentsState>(); }
    StartServices& services() { return start_services(*app_); }
    void save_config(personal_jobs::Config config) { support::save_lane_config(data_.path(), lane_scope, std::move(config)); }
    void break_store() { support::write_file(personal_jobs::Store::path_of(data_.path(), lane_scope), "{"); }
    // No permit holds the lane: one can be taken (and is dropped at once).
    bool lane_free(const std::string& lane) { return personal_jobs::reserve(state(), lane_proof(lane)).has_value(); }
    void sign_in(std::optional<std::uint64_t> user = owner) {
        Json who = Json::object();
        if (user) who["id"] = *user;
        auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = who});
    }

    StartResult start(StartRequest request, StartSeed seed = {}) {
        return support::run_task(runtime(), start_session(*app_, std::move(request), std::move(seed)));
    }
    static std::string text_of(const StartResult& result) { return result ? "started " + result->sid : result.error(); }

    // An ended session as the index keeps it.
    void index(const std::string& sid, const SessionAnchor& anchor, std::string word = "exited",
               std::optional<session::AgentProvenance> from = std::nullopt) {
        journal::IndexEntry entry;
        entry.sid = sid;
        entry.engine = "codex";
        entry.cwd = data_.path().string();
        entry.anchor = session::to_json(anchor);
        entry.state = std::move(word);
        entry.started = 100;
        if (from) entry.agent_provenance = session::to_json(*from);
        state().index.with([&](journal::Index& loaded) { loaded.upsert(std::move(entry)); });
    }
    std::optional<std::string> continued_in(const std::string& sid) {
        return state().index.with([&](journal::Index& loaded) -> std::optional<std::string> {
            const auto* entry = loaded.get(sid);
            return entry != nullptr ? entry->continued_in : std::nullopt;
        });
    }
    std::string index_file() {
        std::ifstream in{state().index_path()};
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    support::TempDir data_;
    std::unique_ptr<framework::App> app_;
    std::shared_ptr<support::CallLog> log_ = std::make_shared<support::CallLog>();
    std::shared_ptr<support::RecordingPark> park_ = std::make_shared<support::RecordingPark>(log_);
    std::shared_ptr<support::RecordingRefreshes> refreshes_ = std::make_shared<support::RecordingRefreshes>(log_);
    std::shared_ptr<support::LoggedGate> gate_ = std::make_shared<support::LoggedGate>(log_);
    std::unique_ptr<Probe> probe_ = std::make_unique<Probe>();
};

TEST_F(StartEntryTest, RefusesWithTheFirstFailingCheckAndReservesNothing) {
    struct Case {
        std::string_view name;
        StartRequest request;
        std::optional<std::optional<std::uint64_t>> signed_in;  // none: signed out; inner none: no user id
        std::optional<session::AgentProvenance> provenance;
        std::optional<personal_jobs::LaneProof> proof;
        std::function<void(StartEntryTest&)> arrange;
        std::string_view text;
        std::vector<std::string> calls;
    };
    const auto other = [](std::string origin, std::uint64_t user) {
        return session::AgentProvenance{.ownership_epoch = 3, .origin = std::move(origin), .owner = user};
    };
    const auto none = [](StartEntryTest&) {};
    const std::string_view park_text = parked_text;
    const Case cases[] = {
        {"private start signed out", request_for(my_agent), std::nullopt, {}, {}, none,
         "sign in to choose or start an agent account", {}},
        {"private start without a user", request_for(my_agent), std::optional<std::uint64_t>{}, {}, {}, none,
         "Sign in to start your private My Agent", {}},
        {"another server's conversation", request_for(my_agent), owner, other("https://d.example", owner), {}, none,
         different_sign_in, {}},
        {"another person's conversation", request_for(my_agent), 8, other(std::string{api}, owner), {}, none,
         different_sign_in, {}},
        {"lane proof of another computer", quick_lane_request(), owner, {}, lane_proof("quick", "m2"), none,
         lane_scope_changed, {}},
        {"lane store needs recovery", quick_lane_request(), owner, {}, lane_proof("quick"),
         [](StartEntryTest& t) { t.break_store(); }, personal_jobs::recovery_read, {}},
        {"parked automatic start", request_for(agent, true), {}, {}, {},
         [](StartEntryTest& t) { t.park_->parked.insert("agent:9"); }, park_text, {"park agent:9 automatic"}},
        {"context refresh under way", request_for(agent), {}, {}, {},
         [](StartEntryTest& t) { t.refreshes_->pending = {9}; }, refresh_pending_text,
         {"park agent:9 manual", "refreshes"}},
        {"no supervisor yet", request_for(agent), {}, {}, {},
         [](StartEntryTest& t) { t.services().supervisor = nullptr; }, agents_not_ready,
         {"park agent:9 manual", "refreshes"}},
        {"supervisor refuses", request_for(agent, true), {}, {}, {},
         [](StartEntryTest& t) { t.gate_->refusal = "This agent was stopped."; }, "This agent was stopped.",
         {"park agent:9 automatic", "refreshes", "supervisor 9 automatic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh set of neighbours.
        park_->parked.clear();
        refreshes_->pending.clear();
        gate_->refusal.reset();
        save_config(lane_config());
        services().supervisor = gate_.get();
        log_ = std::make_shared<support::CallLog>();
        park_->log = refreshes_->log = gate_->log = log_;
        if (c.signed_in)
            sign_in(*c.signed_in);
        else
            auth::set_session(app_->state<auth::AuthState>(), std::nullopt);
        c.arrange(*this);

        StartSeed seed;
        seed.agent_provenance = c.provenance;
        seed.lane_proof = c.proof;
        EXPECT_EQ(text_of(start(c.request, seed)), c.text);
        EXPECT_EQ(log_->lines(), c.calls);
        EXPECT_EQ(probe_->calls(), 0u);
        EXPECT_TRUE(state().reservations->pending_agents().empty());
        EXPECT_TRUE(lane_free("quick"));
    }
}

TEST_F(StartEntryTest, AManualStartClearsTheParkThatRefusedAnAutomaticOne) {
    park_->parked.insert("agent:9");
    EXPECT_EQ(text_of(start(request_for(agent, true))), parked_text);
    // A hand-off counts as automatic too.
    StartSeed handoff;
    handoff.handoff = true;
    EXPECT_EQ(text_of(start(request_for(agent), handoff)), parked_text);
    EXPECT_EQ(text_of(start(request_for(agent))), "started new");
    EXPECT_EQ(text_of(start(request_for(agent, true))), "started new");
    EXPECT_EQ(log_->lines(), (std::vector<std::string>{
                                 "park agent:9 automatic", "park agent:9 automatic", "park agent:9 manual", "refreshes",
                                 "supervisor 9 manual", "park agent:9 automatic", "refreshes", "supervisor 9 automatic"}));
}

TEST_F(StartEntryTest, OneStartOfAnAgentAtATime) {
    auto [release, hold] = rt::oneshot<int>();
    probe_->hold.emplace(std::move(hold));
    auto entered = probe_->entered.get_future();
    auto first = support::start(runtime(), start_session(*app_, request_for(agent), StartSeed{}));
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(state().reservations->pending_agents(), (std::set<launch::AgentKey>{{1, 9}}));

    EXPECT_EQ(text_of(support::run_task(runtime(), agent_session_start(*app_, request_for(agent)))),
              "this agent is already starting or running");
    // Other anchors reserve nothing and run beside it.
    EXPECT_EQ(text_of(start(request_for(item))), "started new");

    static_cast<void>(release.send(1));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(first.get()), "started new");
    EXPECT_TRUE(state().reservations->pending_agents().empty());
    EXPECT_EQ(probe_->calls(), 2u);
}

TEST_F(StartEntryTest, ALaunchTaskThatBreaksIsReportedAndFreesTheAgent) {
    probe_->fail = true;
    EXPECT_EQ(text_of(start(request_for(agent))), launch_lost);
    EXPECT_TRUE(state().reservations->pending_agents().empty());
    probe_->fail = false;
    EXPECT_EQ(text_of(start(request_for(agent))), "started new");
}

TEST_F(StartEntryTest, APrivateStartTakesItsSignInsProvenanceAndHoldsItsLane) {
    sign_in();
    auto [release, hold] = rt::oneshot<int>();
    probe_->hold.emplace(std::move(hold));
    auto entered = probe_->entered.get_future();
    StartSeed seed;
    seed.lane_proof = lane_proof("quick");
    auto first = support::start(runtime(), start_session(*app_, quick_lane_request(), seed));
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(lane_free("quick"));

    EXPECT_EQ(text_of(start(quick_lane_request(), seed)), personal_jobs::lane_busy);
    // Another lane is its own reservation; a private conversation without a lane needs none.
    StartSeed deep;
    deep.lane_proof = lane_proof("deep");
    StartRequest deep_request = quick_lane_request();
    deep_request.model = "gpt-deep";
    deep_request.effort = "high";
    EXPECT_EQ(text_of(start(deep_request, deep)), "started new");
    EXPECT_EQ(text_of(start(request_for(my_agent))), "started new");

    static_cast<void>(release.send(1));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(first.get()), "started new");
    EXPECT_TRUE(lane_free("quick"));
    EXPECT_TRUE(lane_free("deep"));

    std::lock_guard lock{probe_->mutex};
    ASSERT_EQ(probe_->seeds.size(), 3u);
    const session::AgentProvenance mine{.ownership_epoch = 0, .origin = std::string{api}, .owner = owner};
    for (const auto& handed : probe_->seeds) EXPECT_EQ(handed.agent_provenance, mine);
    EXPECT_EQ(probe_->had_lane, (std::vector<bool>{true, true, false}));
}

TEST_F(StartEntryTest, ALaneJobStartsOnItsConfiguredLane) {
    sign_in();
    struct Case {
        bool owner_flag;
        bool config_allows;
        bool paid;
    };
    for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(fmt::format("owner {} config {}", c.owner_flag, c.config_allows));
        save_config(lane_config(c.config_allows));
        EXPECT_EQ(text_of(support::run_task(runtime(), start_personal_lane(*app_, lane_proof("deep"), 5, c.owner_flag))),
                  "started new");
        std::lock_guard lock{probe_->mutex};
        const StartRequest& made = probe_->requests.back();
        EXPECT_EQ(made.label, "ReDezidid \u00b7 deep");
        EXPECT_EQ(made.allow_paid_usage, c.paid);
        EXPECT_TRUE(made.automatic);
        EXPECT_EQ(made.anchor, (SessionAnchor{.kind = SessionAnchor::Persona{.group = 5, .persona = "my-agent"}}));
        EXPECT_EQ(made.profile, "default");
        EXPECT_EQ(made.model, "gpt-deep");
        EXPECT_EQ(made.effort, "high");
        EXPECT_EQ(probe_->seeds.back().lane_proof, lane_proof("deep"));
    }
    EXPECT_EQ(text_of(support::run_task(runtime(), start_personal_lane(*app_, lane_proof("spare"), 5, true))),
              lane_not_configured);
    break_store();
    EXPECT_EQ(text_of(support::run_task(runtime(), start_personal_lane(*app_, lane_proof("deep"), 5, true))),
              personal_jobs::recovery_read);
}

TEST_F(StartEntryTest, ContinueLinksTheEndedSessionUnlessTheNewOneFailed) {
    index("live", item, "running");
    index("old", item);
    const auto run = [&](std::string sid, std::optional<bool> paid = std::nullopt) {
        return text_of(support::run_task(runtime(), agent_session_continue(*app_, std::move(sid), std::nullopt, paid)));
    };
    EXPECT_EQ(run("live"), still_running);
    EXPECT_EQ(run("gone"), "unknown session");
    EXPECT_EQ(probe_->calls(), 0u);

    probe_->state = session::State::failed;
    EXPECT_EQ(run("old"), "started new");
    EXPECT_EQ(continued_in("old"), std::nullopt);

    probe_->state = session::State::running;
    EXPECT_EQ(run("old", true), "started new");
    EXPECT_EQ(continued_in("old"), "new");
    const Json saved = Json::parse(index_file());
    ASSERT_EQ(saved.at("sessions").size(), 2u);
    EXPECT_EQ(saved.at("sessions").at(1).value("continued_in", ""), "new");

    std::lock_guard lock{probe_->mutex};
    ASSERT_EQ(probe_->requests.size(), 2u);
    EXPECT_FALSE(probe_->requests[0].allow_paid_usage);
    EXPECT_TRUE(probe_->requests[1].allow_paid_usage);
    EXPECT_FALSE(probe_->requests[1].automatic);
    ASSERT_TRUE(probe_->seeds[1].continue_from);
    EXPECT_EQ(probe_->seeds[1].continue_from->sid, "old");
}

TEST_F(StartEntryTest, ARestartAfterAResourceStopIsAnAutomaticContinuation) {
    const auto restart = [&](std::string sid) {
        auto done = support::run_task(runtime(), continue_for_resources(*app_, std::move(sid), "memory"));
        return done ? fmt::format("{} prompted {}", done->new_sid, done->prompted) : done.error();
    };
    index("live", item, "waiting");
    index("old", item);
    EXPECT_EQ(restart("gone"), "unknown session");
    EXPECT_EQ(restart("live"), still_running);

    // The restart is automatic even though a person started the stopped
    // session, so its park holds.
    index("stopped", agent, "exited", session::AgentProvenance{.ownership_epoch = 1, .origin = std::string{api}, .owner = owner});
    park_->parked.insert("agent:9");
    EXPECT_EQ(restart("stopped"), parked_text);
    EXPECT_EQ(log_->lines(), (std::vector<std::string>{"park agent:9 automatic"}));
    EXPECT_EQ(probe_->calls(), 0u);

    probe_->state = session::State::failed;
    probe_->detail = "the adapter exited";
    EXPECT_EQ(restart("old"), "the adapter exited");
    probe_->detail.reset();
    EXPECT_EQ(restart("old"), continuation_down);
    EXPECT_EQ(continued_in("old"), std::nullopt);

    // No live session takes the prompt here; the link is written anyway.
    probe_->state = session::State::running;
    EXPECT_EQ(restart("old"), "new prompted false");
    EXPECT_EQ(continued_in("old"), "new");
    std::lock_guard lock{probe_->mutex};
    EXPECT_TRUE(probe_->requests.back().automatic);
}

}  // namespace
}  // namespace corvane::agents::commands
