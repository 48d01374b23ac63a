// The platform's energy checks against the fake platform: the real sign-in,
// machine presence's shared client, the agents state on a manual clock and
// the landed capacity queue over a Claude usage read the test releases.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/energy/energy.h"
#include "agents/runtime/init/init.h"
#include "agents/capacity/energy/check.h"
#include "agents/engines/adapters.h"
#include "agents/engines/status.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/limits/capacity_queue.h"
#include "agents/runtime/state/state.h"
#include "agents/supervisor/beat.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/owners.h"
#include "machine/reply.h"
#include "machine/state.h"
#include "realtime/realtime.h"
#include "realtime/routing.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::agents::energy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using engines::EngineId;
using Json = nlohmann::ordered_json;

[[maybe_unused]] auto& display_environment = support::add_display_environment();

constexpr std::uint64_t owner = 7;
constexpr std::uint64_t agent = 11;
constexpr std::uint64_t group = 5;
constexpr std::uint64_t epoch = 3;
constexpr std::int64_t start_secs = 1'700'000'000;
constexpr std::string_view claim_path = "/api/corvane/desktop/agent/energy/claim";
constexpr std::string_view complete_path = "/api/corvane/desktop/agent/energy/complete";

std::string request_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
std::string envelope(Json data) { return Json{{"status", true}, {"data", std::move(data)}}.dump(); }

// The Claude usage read of the capacity checks, held until the test opens it.
struct HeldUsage {
    std::atomic<int> reads{0};
    rt::Watch<bool> open{true};
};

asio::awaitable<usage::Read> held_usage(std::shared_ptr<HeldUsage> held, usage::ClaudeUsageAsk) {
    ++held->reads;
    auto open = held->open.subscribe();
    if (!open.current())
        while (auto value = co_await open.changed())
            if (*value) break;
    usage::Probed probed;
    probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 42}, {"resetsAt", start_secs + 3600}}},
                                                 {"at", start_secs}});
    co_return probed;
}

class EnergyTest : public ::testing::Test {
protected:
    EnergyTest() { ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }

    void SetUp() override {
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
        connect(*app, owners);
        app->manage<machine::MachineState>(machine::MachineDeps{
            .machine_uid = "m-1", .client = machine::shared_client(runtime).value(), .owners = owners});
        shellenv::ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = std::string{home.path()}};
        app->manage<AgentsState>(Stores{.data_dir = home / "data", .home = home.path()},
                                 StateDeps{.runtime = &runtime, .capture = [env] { return env; }, .clock = &clock});
        app->manage<CapacitySeams>(CapacitySeams{
            .claude_usage = [held = held](usage::ClaudeUsageAsk ask) { return held_usage(held, std::move(ask)); },
            .clock = &clock});
        claude_row();
        bind(agent, "claude-agent", "default");
        auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "energy-token-1", .user = {{"id", owner}}});
    }
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }

    AgentsState& state() { return app->state<AgentsState>(); }

    // A ready Claude engine whose default account's sign-in was just
    // checked, so a capacity check reads its usage at once.
    void claude_row() {
        engines::ProfileReadiness account;
        account.id = "default";
        account.label = "Default";
        account.ready = true;
        account.billing = engines::Billing::subscription;
        account.signed_in = engines::SignedIn{.state = "yes", .method = std::nullopt};
        engines::EngineReadiness row;
        row.id = EngineId::claude;
        row.label = std::string{engines::spec(EngineId::claude).label};
        row.node = engines::NodeInfo{home / "bin" / "node", "v22.3.0", 22};
        row.adapter = engines::AdapterState{engines::AdapterState::Installed{"1.0.0", home / "bin" / "index.js"}};
        row.profiles = {account};
        state().engines.with([&](auto& rows) { rows = {row}; });
        const auto& claude = engines::spec(EngineId::claude);
        const auto tools = engines::Tools::of(row);
        const auto subject = engines::sign_in_subject(
            claude, tools, engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter));
        static_cast<void>(state().gate.start(
            gate::Cell{.profile = "default", .kind = gate::Kind::sign_in, .engine = EngineId::claude}, gate::Force::no,
            subject, gate::Keep::no, gate::Timed::yes));
    }
    void bind(std::uint64_t who, std::string engine, std::string account) {
        state().profiles.with([&](profiles::Profiles& registry) {
            registry.agent_bindings.push_back(profiles::AgentBinding{.ownership_epoch = epoch,
                                                                     .origin = platform.origin(),
                                                                     .owner = owner,
                                                                     .group = group,
                                                                     .agent = who,
                                                                     .engine = std::move(engine),
                                                                     .profile = std::move(account)});
        });
    }

    [[nodiscard]] Json claim(const std::string& request, std::uint64_t who = agent) const {
        return Json{{"request", request},      {"agent", who},         {"group", group},
                    {"owner", owner},          {"ownership_epoch", epoch}, {"source", "configured"},
                    {"sid", nullptr},          {"engine", "claude-agent"}, {"profile", "default"},
                    {"deadline", start_secs + 600}, {"accepts_from", nullptr}};
    }
    void claims(const Json& data) { platform.reply("POST", std::string{claim_path}, 200, envelope(data)); }
    void accepts(bool accepted = true) {
        platform.reply("POST", std::string{complete_path}, 200, envelope(Json{{"accepted", accepted}}));
    }

    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }
    [[nodiscard]] std::optional<RequestState> entry(const std::string& request, std::uint64_t who = agent) {
        const RequestKey key{app->state<auth::AuthState>().generation(), who, request};
        return ledger(*app).with([&](auto& requests, auto&) -> std::optional<RequestState> {
            const auto found = requests.find(key);
            if (found == requests.end()) return std::nullopt;
            return found->second;
        });
    }
    // The outcome and reason words of each complete body, in order.
    [[nodiscard]] std::vector<std::string> outcomes() const {
        std::vector<std::string> out;
        for (const auto& request : sent(complete_path)) {
            const auto body = Json::parse(request.body);
            out.push_back(body["outcome"].get<std::string>() + "/" +
                          (body["reason"].is_null() ? std::string{"-"} : body["reason"].get<std::string>()));
        }
        return out;
    }
    // A heartbeat reply's checks through the beat's reader and entry.
    void beat(const Json& checks) {
        const auto reply = machine::parse_beat(Json{{"energy_checks", checks}}, owners);
        for (const auto& check : reply.energy_checks) owners.dispatch_energy(check);
    }
    // A push through the realtime link's router and its action.
    void push(std::uint64_t who, const std::string& request) {
        const Json frame{{"type", "message"},
                         {"topic", fmt::format("user:{}", owner)},
                         {"data", {{"kind", "persona_agent_energy_requested"}, {"request", request}, {"agent", who}}}};
        const realtime::Ctx ctx{.machine_uid = "m-1", .declared_agents = {static_cast<realtime::AgentId>(who)},
                                .user_id = owner};
        auto effect = realtime::route(frame, ctx, owners.routes.readers);
        ASSERT_TRUE(effect);
        realtime::apply(owners.routes, nullptr, std::move(*effect));
    }

    support::TempDir home{"corvane-energy"};
    support::FakePlatform platform;
    support::LogCapture* logs = nullptr;
    std::shared_ptr<HeldUsage> held = std::make_shared<HeldUsage>();
    machine::Owners owners;
    std::unique_ptr<framework::App> app;
    // Destroyed before the runtime inside `app`, as its sleepers require.
    rt::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{start_secs}}};
};

TEST(PendingChecks, ReadsTheFirst32ElementsThatAreChecks) {
    Json checks = Json::array();
    for (int i = 0; i < 40; ++i) checks.push_back(Json{{"agent", i + 1}, {"request", request_id(i)}});
    checks[2] = "neither";
    checks[3] = Json::array({4, request_id(3)});  // the pair form
    checks[4] = Json::array({5, request_id(4), "extra"});
    checks[5] = Json{{"agent", 0}, {"request", request_id(5)}};
    checks[6] = Json{{"agent", 7}, {"request", "not-a-uuid"}};
    checks[7] = Json{{"agent", -8}, {"request", request_id(7)}};
    checks[8] = Json{{"agent", 9.5}, {"request", request_id(8)}};
    checks[9] = Json{{"agent", 10}, {"request", request_id(9)}, {"note", "unknown keys are fine"}};
    const auto read = parse_pending(Json{{"energy_checks", checks}});
    std::vector<std::uint64_t> agents;
    for (const auto& check : read) agents.push_back(check.agent);
    std::vector<std::uint64_t> expected{1, 2, 4, 10};
    for (std::uint64_t i = 11; i <= 32; ++i) expected.push_back(i);
    EXPECT_EQ(agents, expected);
    EXPECT_EQ(read[2], (Pending{.agent = 4, .request = request_id(3)}));
    EXPECT_TRUE(parse_pending(Json{{"energy_checks", Json{{"agent", 1}}}}).empty());
    EXPECT_TRUE(parse_pending(Json::array()).empty());
}

TEST(ClaimReader, RefusesWrongTypesAndIgnoresUnknownKeys) {
    const Json good = Json::parse(R"({"request":"r","agent":1,"group":2,"owner":3,"ownership_epoch":4,
        "source":"live","sid":"s","engine":"codex","profile":"default","deadline":-5,"accepts_from":6,"extra":[]})");
    auto read = read_claim(good);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (Claim{.request = "r", .agent = 1, .group = 2, .owner = 3, .ownership_epoch = 4,
                            .source = "live", .sid = "s", .engine = "codex", .profile = "default", .deadline = -5,
                            .accepts_from = 6}));
    struct Case {
        const char* key;
        Json value;
        bool reads;
    };
    const Case cases[] = {
        {"sid", nullptr, true},       {"accepts_from", nullptr, true}, {"source", "elsewhere", true},
        {"agent", -1, false},         {"group", 2.5, false},           {"owner", "3", false},
        {"deadline", 1.5, false},     {"sid", 5, false},               {"profile", nullptr, false},
        {"request", Json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.key, c.value.dump()));
        auto changed = good;
        changed[c.key] = c.value;
        EXPECT_EQ(read_claim(changed).has_value(), c.reads);
    }
    auto missing = good;
    missing.erase("deadline");
    EXPECT_EQ(read_claim(missing).error().message, "missing field `deadline`");
    EXPECT_FALSE(read_claim(Json::array()));
}

TEST(Reading, CopiesWhatTheWindowsCarry) {
    engines::EngineReadiness row;
    row.id = EngineId::claude;
    engines::ProfileReadiness work;
    work.id = "work";
    work.billing = engines::Billing::api_key;
    row.profiles = {work};
    usage::Probed probed;
    probed.limits.emplace_back("five_hour", Json::parse(R"({"info":{"utilization":42,"resetsAt":1700003600,
        "status":"allowed","isUsingOverage":false},"at":5})"));
    probed.limits.emplace_back("seven_day", Json::parse(R"({"info":{"utilization":"high"},"at":5})"));
    const auto answer = answer_from(probed, row, "work", "Work", 900);
    EXPECT_EQ(answer.outcome, Outcome::fresh);
    EXPECT_FALSE(answer.reason);
    ASSERT_TRUE(answer.reading);
    EXPECT_EQ(answer.reading->dump(),
              R"({"windows":[{"type":"five_hour","utilization":42.0,"at":900,"resets_at":1700003600,)"
              R"("status":"allowed","is_using_overage":false},{"type":"seven_day","utilization":null,"at":900}],)"
              R"("at":900,"label":"Work","billing_mode":"api"})");

    usage::Probed silent;
    silent.limits.emplace_back("five_hour", Json{{"info", Json::object()}, {"at", 5}});
    const auto unread = answer_from(silent, row, "other", std::nullopt, 900);
    EXPECT_EQ(unread.outcome, Outcome::not_reported);
    EXPECT_EQ(unread.reading->dump(),
              R"({"windows":[{"type":"five_hour","utilization":null,"at":900}],"at":900,"label":null,)"
              R"("billing_mode":"unknown"})");
}

TEST_F(EnergyTest, ACheckByHeartbeatAndPushIsClaimedOnceAndAnAcceptedOneStartsNothing) {
    const auto request = request_id(1);
    held->open.send(false);
    claims(claim(request));
    accepts();
    beat(Json::array({Json{{"agent", agent}, {"request", request}}}));
    ASSERT_TRUE(support::wait_until([&] { return held->reads.load() == 1; }));
    // The same check again while the first run reads.
    push(agent, request);
    beat(Json::array({Json::array({agent, request})}));
    held->open.send(true);
    ASSERT_TRUE(support::wait_until([&] {
        const auto found = entry(request);
        return found && found->claim && found->settled;
    }));
    EXPECT_EQ(sent(claim_path).size(), 1u);
    ASSERT_EQ(sent(complete_path).size(), 1u);
    const auto complete = sent(complete_path)[0];
    EXPECT_EQ(complete.header("Authorization"), "Bearer energy-token-1");
    EXPECT_EQ(sent(claim_path)[0].body, R"({"agent":11,"request":")" + request + R"(","machine_uid":"m-1"})");
    EXPECT_EQ(complete.body,
              R"({"agent":11,"request":")" + request + R"(","machine_uid":"m-1","outcome":"fresh","reason":null,)"
              R"("reading":{"windows":[{"type":"five_hour","utilization":42.0,"at":1700000000,"resets_at":1700003600}],)"
              R"("at":1700000000,"label":"Default","billing_mode":"subscription"}})");
    for (const auto& line : logs->take_messages()) EXPECT_EQ(line.find("energy-token-1"), std::string::npos) << line;

    // Accepted: delivered again before its deadline, nothing runs. A new
    // check posted after it shows the queue of calls in order.
    push(agent, request);
    beat(Json::array({Json{{"agent", agent}, {"request", request}}}));
    const auto next = request_id(2);
    clock.advance(31s);
    claims(claim(next));
    accepts();
    beat(Json::array({Json{{"agent", agent}, {"request", next}}}));
    ASSERT_TRUE(support::wait_until([&] {
        const auto found = entry(next);
        return found && found->claim && found->settled;
    }));
    ASSERT_EQ(sent(claim_path).size(), 2u);
    EXPECT_EQ(Json::parse(sent(claim_path)[1].body)["request"], next);
    EXPECT_EQ(held->reads.load(), 2);
}

TEST_F(EnergyTest, EachLocalFactIsItsOwnAnswer) {
    bind(12, "gemini", "default");
    bind(13, "codex", "default");
    bind(14, "claude-agent", "gone");
    struct Case {
        const char* name;
        std::uint64_t who;
        Json change;
        std::string answer;
    };
    const Case cases[] = {
        {"gemini has no capacity check", 12, Json{{"engine", "gemini"}}, "unsupported/unavailable"},
        {"no codex row", 13, Json{{"engine", "codex"}}, "needs_setup/account_missing"},
        {"an account this computer lacks", 14, Json{{"profile", "gone"}}, "needs_setup/account_missing"},
        {"a binding of another account", agent, Json{{"engine", "codex"}}, "failed/source_changed"},
        {"a live claim without a session", agent, Json{{"source", "live"}}, "failed/source_changed"},
        {"an unknown source word", agent, Json{{"source", "elsewhere"}}, "failed/source_changed"},
        {"a passed deadline", agent, Json{{"deadline", start_secs}}, "failed/source_changed"},
    };
    std::vector<std::string> expected;
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = request_id(n++);
        auto data = claim(request, c.who);
        data.update(c.change);
        claims(data);
        accepts(false);
        ASSERT_TRUE(dispatch(*app, c.who, request));
        expected.push_back(c.answer);
        ASSERT_TRUE(support::wait_until([&] {
            const auto found = entry(request, c.who);
            return found && found->claim && !found->settled;
        }));
        EXPECT_EQ(outcomes(), expected);
    }
    EXPECT_EQ(held->reads.load(), 0);
}

TEST_F(EnergyTest, ClaimsThatFailPostNothing) {
    struct Case {
        const char* name;
        support::FakeReply reply;
    };
    const auto foreign = [&](const char* key, Json value, const std::string& request) {
        auto data = claim(request);
        data[key] = std::move(value);
        return envelope(data);
    };
    int n = 30;
    std::vector<Case> cases;
    // Not refreshed: the platform asks again under the token it knows.
    cases.push_back({"HTTP 401", {.status = 401, .body = R"({"status":false})"}});
    cases.push_back({"status without data", {.status = 200, .body = R"({"status":true})"}});
    cases.push_back({"HTTP 204", {.status = 204}});
    cases.push_back({"status false", {.status = 200, .body = R"({"status":false,"data":{}})"}});
    cases.push_back({"not a claim", {.status = 200, .body = envelope(Json{{"request", "x"}})}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = request_id(n++);
        platform.reply("POST", std::string{claim_path}, c.reply);
        ASSERT_TRUE(dispatch(*app, agent, request));
        ASSERT_TRUE(support::wait_until([&] {
            const auto found = entry(request);
            return found && !found->settled;
        }));
    }
    for (const auto* key : {"owner", "agent", "request"}) {
        SCOPED_TRACE(key);
        const auto request = request_id(n++);
        platform.reply("POST", std::string{claim_path}, 200,
                       foreign(key, std::string_view{key} == "request" ? Json(request_id(99)) : Json(99), request));
        ASSERT_TRUE(dispatch(*app, agent, request));
        ASSERT_TRUE(support::wait_until([&] {
            const auto found = entry(request);
            return found && !found->settled;
        }));
    }
    EXPECT_EQ(sent(claim_path).size(), cases.size() + 3);
    EXPECT_TRUE(sent(complete_path).empty());
    EXPECT_TRUE(sent("/api/refresh_token").empty());
}

TEST_F(EnergyTest, DispatchRefusesBadChecksAndWaitsForASignIn) {
    EXPECT_EQ(dispatch(*app, 0, request_id(1)).error(), DispatchError::invalid);
    EXPECT_EQ(dispatch(*app, agent, "not-a-uuid").error(), DispatchError::invalid);
    auth::set_session(app->state<auth::AuthState>(), std::nullopt);
    EXPECT_EQ(to_message(dispatch(*app, agent, request_id(1)).error()), "Energy check unavailable");
    EXPECT_FALSE(entry(request_id(1)));
    EXPECT_EQ(to_message(DispatchError::invalid), "invalid Energy check");
}

TEST_F(EnergyTest, TwoChecksTenSecondsApartShareOneReadOrCoolDown) {
    held->open.send(false);
    const auto first = request_id(50);
    const auto second = request_id(51);
    const auto third = request_id(52);
    for (const auto& request : {first, second, third}) {
        claims(claim(request));
        accepts();
    }
    ASSERT_TRUE(dispatch(*app, agent, first));
    ASSERT_TRUE(support::wait_until([&] { return held->reads.load() == 1; }));
    clock.advance(10s);
    ASSERT_TRUE(dispatch(*app, agent, second));
    // The read's own limit and the first check's wait sleep on the clock;
    // the second has joined once its wait sleeps there too.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 3; })) << clock.sleepers();
    held->open.send(true);
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 2; }));
    const auto body_of = [&](std::size_t i) {
        auto body = Json::parse(sent(complete_path)[i].body);
        body.erase("request");
        return body;
    };
    EXPECT_EQ(body_of(0), body_of(1));
    EXPECT_EQ(body_of(0)["outcome"], "fresh");
    ASSERT_TRUE(support::wait_until([&] {
        const auto a = entry(first), b = entry(second);
        return a && a->claim && b && b->claim;
    }));

    clock.advance(10s);
    ASSERT_TRUE(dispatch(*app, agent, third));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 3; }));
    EXPECT_EQ(outcomes()[2], "cooldown/busy");
    EXPECT_EQ(held->reads.load(), 1);
}

TEST_F(EnergyTest, ARestartedLiveSessionNoLongerHolds) {
    session::SessionSummary summary;
    summary.sid = "s-1";
    summary.engine = "claude-agent";
    summary.profile = "default";
    summary.state = session::State::running;
    summary.anchor.kind = session::SessionAnchor::Agent{.group = group, .agent = agent};
    summary.agent_provenance =
        session::AgentProvenance{.ownership_epoch = epoch, .origin = platform.origin(), .owner = owner};
    summary.started = 100;
    const auto live = [&](const session::SessionSummary& shown) {
        auto session = support::live_session(shown);
        state().sessions.with([&](auto& sessions) { sessions.insert_or_assign(shown.sid, session); });
    };
    live(summary);
    state().profiles.with([](profiles::Profiles& registry) { registry.agent_bindings.clear(); });

    const auto request = request_id(60);
    auto data = claim(request);
    data["source"] = "live";
    data["sid"] = "s-1";
    for (int i = 0; i < 2; ++i) {
        claims(data);
        accepts(false);
    }
    ASSERT_TRUE(dispatch(*app, agent, request));
    ASSERT_TRUE(support::wait_until([&] {
        const auto found = entry(request);
        return found && found->claim && !found->settled;
    }));
    EXPECT_EQ(entry(request)->claim->started, 100u);
    // Not accepted: the check runs again, and its session started anew since.
    summary.started = 200;
    live(summary);
    ASSERT_TRUE(dispatch(*app, agent, request));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 2; }));
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"fresh/-", "failed/source_changed"}));
    EXPECT_EQ(held->reads.load(), 1);
}

TEST_F(EnergyTest, WhenNoReadMayRunARecentEnoughProbeRecordAnswers) {
    // The gate paces the account's usage checks: one just began.
    state().gate.started(gate::Cell::usage(EngineId::claude, "default"));
    usage::Probed probed;
    probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 7.5}}}, {"at", start_secs - 5}});
    state().probes.with([&](auto& probes) {
        probes.insert_or_assign(agents::AccountKey{"claude-agent", "default"}, std::pair{usage::to_json(probed), start_secs - 5});
    });
    const auto early = request_id(70);
    const auto late = request_id(71);
    auto data = claim(early);
    data["accepts_from"] = start_secs - 10;
    claims(data);
    accepts();
    data = claim(late);
    data["accepts_from"] = start_secs;
    claims(data);
    accepts();
    ASSERT_TRUE(dispatch(*app, agent, early));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 1; }));
    ASSERT_TRUE(dispatch(*app, agent, late));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 2; }));
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"fresh/-", "cooldown/busy"}));
    EXPECT_EQ(Json::parse(sent(complete_path)[0].body)["reading"]["at"], start_secs - 5);
    EXPECT_EQ(held->reads.load(), 0);
}

TEST_F(EnergyTest, APushOverTheRealtimeLinkStartsTheCheck) {
    platform.accept_websocket("/ws/realtime/");
    // The supervisor declares the agents of the beat's policy rows.
    app->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
    app->state<supervisor::SupervisorState>().actions = supervisor_actions();
    app->state<supervisor::SupervisorState>().lock()->rows = {supervisor::PolicyRow{.agent = agent}};
    auto routes = owners.routes;
    rt::ManualClock link_clock;
    realtime::RealtimeState link{realtime::RealtimeDeps{.auth = app->state<auth::AuthState>(),
                                                        .runtime = app->state<rt::Runtime>(),
                                                        .clock = &link_clock,
                                                        .machine = &app->state<machine::MachineState>(),
                                                        .routes = std::move(routes)}};
    realtime::on_auth_changed(link, true);
    ASSERT_TRUE(support::wait_until([&] { return platform.websocket_connections() == 1; }));
    platform.send(support::Frame::text(R"({"type":"auth_required"})"));
    platform.send(support::Frame::text(Json{{"type", "auth_success"}, {"user_id", owner}}.dump()));

    const auto request = request_id(80);
    claims(claim(request));
    accepts();
    const Json frame{{"type", "message"},
                     {"topic", fmt::format("user:{}", owner)},
                     {"data", {{"kind", "persona_agent_energy_requested"}, {"request", request}, {"agent", agent}}}};
    platform.send(support::Frame::text(frame.dump()));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 1; }));
    EXPECT_EQ(outcomes(), std::vector<std::string>{"fresh/-"});
    EXPECT_EQ(Json::parse(sent(claim_path)[0].body)["request"], request);

    // The link's task ends before the runtime does.
    realtime::close(link);
    ASSERT_TRUE(support::wait_until([&] {
        for (const auto& line : logs->take_messages())
            if (line == "realtime: stopped") return true;
        return false;
    }));
}

TEST_F(EnergyTest, AReadThatCannotBeginInTenSecondsIsBusy) {
    // Another capacity check holds the program-wide lock.
    auto running = state().capacity_lock.try_lock();
    ASSERT_TRUE(running);
    const auto request = request_id(90);
    claims(claim(request));
    accepts();
    ASSERT_TRUE(dispatch(*app, agent, request));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(10s);
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 1; }));
    EXPECT_EQ(outcomes(), std::vector<std::string>{"failed/busy"});
    // The queued read is not dropped: it runs once the lock is free.
    running->unlock();
    ASSERT_TRUE(support::wait_until([&] { return held->reads.load() == 1; }));
}

TEST_F(EnergyTest, While128ChecksAreTrackedFurtherOnesAreDroppedUntilTheyExpire) {
    // Claims fail (the platform's 404), so each check stays tracked unclaimed
    // for 120 s.
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(dispatch(*app, agent, request_id(100 + i)));
    ASSERT_TRUE(dispatch(*app, agent, request_id(300)));
    EXPECT_FALSE(entry(request_id(300)));
    ASSERT_TRUE(support::wait_until([&] { return sent(claim_path).size() == 128; }));
    clock.advance(120s);
    ASSERT_TRUE(dispatch(*app, agent, request_id(300)));
    ASSERT_TRUE(support::wait_until([&] {
        const auto found = entry(request_id(300));
        return found && !found->settled;
    }));
    EXPECT_FALSE(entry(request_id(100)));
    EXPECT_EQ(sent(claim_path).size(), 129u);
}

}  // namespace
}  // namespace corvane::agents::energy
