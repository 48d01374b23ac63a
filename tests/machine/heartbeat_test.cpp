// The heartbeat against the fake platform: registration, the beat and its
// answers, the loop's recovery and kicks on a manual clock, the offline beat
// at quit and the hand-out of a reply to recording owners. The person's
// activity comes from scripted idle-monitor and screen-saver services on a
// private session bus.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity/linux.h"
#include "agents/runtime/state/state.h"
#include "agents/inbox/report/report.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "headless/managed.h"
#include "machine/beat.h"
#include "machine/identity.h"
#include "machine/loop.h"
#include "machine/presence.h"
#include "machine/reply.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::machine {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using support::FakeReply;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] auto& display_environment = support::add_display_environment();

const std::string registered = R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})";
const std::string good = R"({"status":true,"data":{}})";
// A guard against a hang only: a 4 MiB answer under the sanitizers on a
// busy machine takes seconds.
constexpr std::chrono::seconds beat_limit{90};

class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        logs.clear();
        idle.reply("GetIdletime", support::DbusReply::value("(uint64 1000,)"));
        saver.reply("GetActive", support::DbusReply::value("(false,)"));
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform->origin(),
                                     auth::AuthDeps{.runtime = &runtime,
                                                    .clock = &auth_clock,
                                                    .client = std::move(*client),
                                                    .events = [](std::string, Json) {},
                                                    .store = [] { return auth::CredsStore::file; }});
        auto shared = shared_client(runtime);
        ASSERT_TRUE(shared);
        app->manage<MachineState>(MachineDeps{.machine_uid = "m-1",
                                              .name = "Computer",
                                              .app_version = "7.7.7-test",
                                              .client = std::move(*shared),
                                              .clock = &clock,
                                              .link = [this]() -> DownSince {
                                                  if (link_up.load()) return std::nullopt;
                                                  return std::chrono::system_clock::time_point{};
                                              },
                                              .owners = owners()});
        app->manage<activity::linux::Probe>();
        app->manage<headless::managed::ManagedGroups>();
    }
    void TearDown() override {
        platform.reset();
        app->state<rt::Runtime>().shutdown();
    }
    virtual Owners owners() { return {}; }

    MachineState& machine() { return app->state<MachineState>(); }
    auth::AuthState& auth() { return app->state<auth::AuthState>(); }
    rt::Runtime& runtime() { return app->state<rt::Runtime>(); }

    void connect_loop() {
        auth().set_hooks(auth::SignInHooks{.machine = [this](bool in) { on_auth_changed(*app, in); }});
    }
    void sign_in(std::string token = "t-1") {
        auth::set_session(auth(), auth::Session{.token = std::move(token), .user = Json{{"id", 7}}});
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform->requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }
    [[nodiscard]] std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : platform->requests()) out.push_back(request.path());
        return out;
    }
    [[nodiscard]] bool beats(std::size_t count) const {
        return support::wait_until([&] { return sent(heartbeat_path).size() == count; });
    }
    // Only the loop sleeps, and for `step`.
    [[nodiscard]] bool asleep_for(std::chrono::nanoseconds step) const {
        return support::wait_until([&] {
            const auto wake = clock.next_wake();
            return clock.sleepers() == 1 && wake && *wake - clock.monotonic_now() == step;
        });
    }
    [[nodiscard]] bool logged(std::string_view message) {
        return support::wait_until([&] {
            for (auto& line : logs.take_messages()) seen.push_back(std::move(line));
            return std::ranges::find(seen, message) != seen.end();
        });
    }
    [[nodiscard]] std::string status_now() {
        const auto status = machine_status(machine());
        return status ? to_json(*status).dump() : "null";
    }

    support::LogCapture& logs = support::LogCapture::install();
    std::vector<std::string> seen;
    support::TempDir dir{"corvane-heartbeat"};
    support::ScriptedService idle{"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                  "org.gnome.Mutter.IdleMonitor"};
    support::ScriptedService saver{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"};
    std::unique_ptr<support::FakePlatform> platform = std::make_unique<support::FakePlatform>();
    std::atomic<bool> link_up{false};
    std::unique_ptr<framework::App> app;
    // After the application, so they go before its runtime does.
    rt::ManualClock auth_clock;
    rt::ManualClock clock;
};

TEST_F(Heartbeat, RegistersOnceThenBeatsAndSaysGoodbyeOffline) {
    platform->reply("POST", std::string{register_path}, 200,
                    R"({"status":true,"data":{"machine":{"id":41,"name":"desk"},"heartbeat_interval":2}})");
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    EXPECT_EQ(status_now(), "null");
    connect_loop();
    sign_in();

    ASSERT_TRUE(support::wait_until([&] { return sent(register_path).size() == 1; }));
    const auto registration = sent(register_path)[0];
    EXPECT_EQ(registration.body, register_body("m-1", "7.7.7-test").dump());
    EXPECT_EQ(registration.header("Authorization"), "Bearer t-1");
    // An interval of 2 acts as 5.
    ASSERT_TRUE(asleep_for(5s));
    EXPECT_EQ(status_now(), R"({"id":41,"name":"desk","presence":"connected"})");

    clock.advance(5s);
    ASSERT_TRUE(beats(1));
    EXPECT_EQ(sent(heartbeat_path)[0].body,
              R"({"uid":"m-1","status":"online","headless":false,"focused":false,"active":true,)"
              R"("socket":{"version":1,"connected":false},"personal_jobs":1})");
    EXPECT_EQ(machine().activity.load(), static_cast<std::uint8_t>(ActivityState::active));
    ASSERT_TRUE(asleep_for(5s));

    std::thread{[this] { goodbye(*app); }}.join();
    ASSERT_EQ(sent(heartbeat_path).size(), 2u);
    EXPECT_EQ(sent(heartbeat_path)[1].body, R"({"uid":"m-1","status":"offline","headless":false})");
    std::thread{[this] { goodbye(*app); }}.join();
    EXPECT_EQ(sent(heartbeat_path).size(), 2u);
    EXPECT_EQ(sent(register_path).size(), 1u);
}

// The quit's own changes kick the loop; once it said goodbye, the loop ends
// rather than tell the platform this computer is online again.
TEST_F(Heartbeat, TheLoopEndsOnceTheGoodbyeWasSent) {
    platform->reply("POST", std::string{register_path}, 200,
                    R"({"status":true,"data":{"machine":{"id":41,"name":"desk"},"heartbeat_interval":5}})");
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    sign_in();
    auto& state = machine();
    state.running = true;
    const std::uint64_t run = ++state.generation;
    auto loop = support::start(runtime(), run_loop(*app, run));
    ASSERT_TRUE(asleep_for(5s));

    kick(*app);
    ASSERT_TRUE(asleep_for(settle_step));
    std::thread{[this] { goodbye(*app); }}.join();
    clock.advance(settle_step);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sent(heartbeat_path).size(), 1u);
    EXPECT_EQ(sent(heartbeat_path)[0].body, R"({"uid":"m-1","status":"offline","headless":false})");
}

TEST_F(Heartbeat, EachAnswerIsAReplyOrATypedFailure) {
    sign_in();
    const std::string limit_body = [] {
        std::string body = R"({"data":{"heartbeat_interval":9}})";
        body.resize(4'194'304, ' ');
        return body;
    }();
    struct Case {
        std::string_view name;
        FakeReply reply;
        std::optional<BeatError> error;
        std::optional<std::uint64_t> interval{};  // of a reply
    };
    const Case cases[] = {
        {"a server error", FakeReply{.status = 500}, BeatError{.text = "heartbeat failed (HTTP 500 Internal Server Error)"}},
        {"plain text", FakeReply{.status = 200, .body = "ok"}, std::nullopt},
        {"an envelope that refuses", FakeReply{.status = 200, .body = R"({"status":false,"data":{"heartbeat_interval":30}})"},
         std::nullopt, 30},
        {"an unknown computer", FakeReply{.status = 404}, BeatError{.kind = BeatError::Kind::not_found}},
        {"an old token", FakeReply{.status = 401}, BeatError{.kind = BeatError::Kind::unauthorized}},
        {"one byte past the limit", FakeReply{.status = 200, .body = limit_body + " "},
         BeatError{.text = "heartbeat request failed: too large: the response body is over 4194304 bytes"}},
        {"the limit itself", FakeReply{.status = 200, .body = limit_body}, std::nullopt, 9},
        {"slow down", FakeReply{.status = 429, .headers = {{"Retry-After", "7"}}},
         BeatError{.text = "heartbeat throttled (HTTP 429)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform->reply("POST", std::string{heartbeat_path}, c.reply);
        const auto outcome = support::run_task(runtime(), beat(*app, BeatStatus::online), beat_limit);
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.error);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().text;
            EXPECT_EQ(outcome->reply.heartbeat_interval, c.interval);
            EXPECT_EQ(outcome->context.token, "t-1");
        }
    }
    EXPECT_TRUE(machine().throttled_for());

    auth::set_session(auth(), std::nullopt);
    const auto before = platform->requests().size();
    const auto signed_out = support::run_task(runtime(), beat(*app, BeatStatus::online), beat_limit);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().text, "sign in to choose or start an agent account");
    EXPECT_EQ(platform->requests().size(), before);
}

TEST_F(Heartbeat, AFailedBeatIsNotedOnceA404RegistersAgainAnd401RefreshesOnce) {
    ASSERT_TRUE(auth::write_stored(auth().creds(), auth::StoredCreds{.refresh_token = "r-1",
                                                                     .api_base = platform->origin(),
                                                                     .email = "ada@example.com"}));
    platform->reply("POST", std::string{register_path}, 200, registered);
    platform->reply("POST", std::string{register_path}, 200, registered);
    for (const int status : {500, 500, 404, 401}) platform->reply("POST", std::string{heartbeat_path}, status);
    platform->reply("POST", std::string{heartbeat_path}, 200, good);
    platform->reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"t-2"}})");
    connect_loop();
    sign_in();

    // Two failures: one line, presence reconnecting.
    for (std::size_t beat = 1; beat <= 2; ++beat) {
        ASSERT_TRUE(asleep_for(10s));
        machine().kick_now();
        ASSERT_TRUE(beats(beat));
    }
    ASSERT_TRUE(asleep_for(10s));
    EXPECT_TRUE(logged("machine: heartbeat failed: heartbeat failed (HTTP 500 Internal Server Error)"));
    EXPECT_EQ(std::ranges::count(seen, "machine: heartbeat failed: heartbeat failed (HTTP 500 Internal Server Error)"), 1);
    EXPECT_EQ(status_now(), R"({"id":41,"name":"desk","presence":"reconnecting"})");

    // 404: registers again at once, then waits for its next beat.
    machine().kick_now();
    ASSERT_TRUE(support::wait_until([&] { return sent(register_path).size() == 2; }));
    ASSERT_TRUE(asleep_for(10s));
    // 401: one refresh, one retry with the new token.
    machine().kick_now();
    ASSERT_TRUE(beats(5));
    ASSERT_TRUE(logged("machine: heartbeat recovered"));
    EXPECT_EQ(paths(), (std::vector<std::string>{std::string{register_path}, std::string{heartbeat_path},
                                                 std::string{heartbeat_path}, std::string{heartbeat_path},
                                                 std::string{register_path}, std::string{heartbeat_path},
                                                 "/api/refresh_token", std::string{heartbeat_path}}));
    EXPECT_EQ(sent(heartbeat_path).back().header("Authorization"), "Bearer t-2");
    EXPECT_EQ(status_now(), R"({"id":41,"name":"desk","presence":"connected"})");
}

TEST_F(Heartbeat, KicksSettleOnTheManualClock) {
    platform->reply("POST", std::string{register_path}, 200, registered);
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    connect_loop();
    sign_in();
    ASSERT_TRUE(asleep_for(10s));
    machine().kick_now();  // at once, whenever the last beat was
    ASSERT_TRUE(beats(1));
    ASSERT_TRUE(asleep_for(10s));

    // One kick, no beat in the last 5 s: 1.5 s after it.
    clock.advance(10s);
    ASSERT_TRUE(asleep_for(10s));
    kick(*app);
    ASSERT_TRUE(asleep_for(1500ms));
    clock.advance(1500ms);
    ASSERT_TRUE(beats(2));
    ASSERT_TRUE(asleep_for(10s));

    // A kick every second: one beat 5 s after the first.
    clock.advance(10s);
    ASSERT_TRUE(asleep_for(10s));
    kick(*app);
    for (int second = 1; second <= 4; ++second) {
        ASSERT_TRUE(asleep_for(1500ms));
        clock.advance(1s);
        ASSERT_TRUE(asleep_for(500ms));
        kick(*app);
    }
    ASSERT_TRUE(asleep_for(1s));
    EXPECT_EQ(sent(heartbeat_path).size(), 2u);
    clock.advance(1s);
    ASSERT_TRUE(beats(3));
    ASSERT_TRUE(asleep_for(10s));

    // Under a contract with the link up a plain kick asks for nothing, and
    // a wake without flags settles 30 s after the last beat.
    machine().set_socket_contract(1);
    link_up = true;
    clock.advance(10s);
    ASSERT_TRUE(asleep_for(10s));
    kick(*app);
    machine().wake();
    for (int step = 0; step < 13; ++step) {  // 19.5 s
        ASSERT_TRUE(asleep_for(1500ms));
        clock.advance(1500ms);
    }
    ASSERT_TRUE(asleep_for(500ms));
    EXPECT_EQ(sent(heartbeat_path).size(), 3u);
    clock.advance(500ms);
    ASSERT_TRUE(beats(4));
}

TEST_F(Heartbeat, AfterASleepOrAnActivityChangeTheBeatComesAtOnce) {
    platform->reply("POST", std::string{register_path}, 200, registered);
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    connect_loop();
    sign_in();
    ASSERT_TRUE(asleep_for(10s));
    machine().kick_now();
    ASSERT_TRUE(beats(1));
    ASSERT_TRUE(asleep_for(10s));

    // Idle now: the next step notices and beats.
    idle.reply("GetIdletime", support::DbusReply::value("(uint64 600000,)"));
    clock.advance(10s);
    ASSERT_TRUE(beats(2));
    EXPECT_EQ(Json::parse(sent(heartbeat_path)[1].body)["active"], false);
    ASSERT_TRUE(asleep_for(10s));

    // Ten minutes asleep in the middle of a step.
    clock.set_wall(clock.wall_now() + 10min);
    clock.advance(10s);
    ASSERT_TRUE(beats(3));
    EXPECT_TRUE(logged("machine: clock advanced 610s across a tick (system slept?) — re-reporting live sessions before "
                       "the next beat"));
}

TEST_F(Heartbeat, SignOutDuringTheRetryWaitSendsNothingMore) {
    platform->reply("POST", std::string{register_path}, 500, "not json");
    sign_in();
    auto& state = machine();
    state.running = true;
    const std::uint64_t run = ++state.generation;
    auto loop = support::start(runtime(), run_loop(*app, run));
    ASSERT_TRUE(asleep_for(register_retry));
    EXPECT_TRUE(logged("machine: register failed: register refused (HTTP 500)"));
    EXPECT_EQ(status_now(), R"({"id":null,"name":"Computer","presence":"reconnecting"})");

    on_auth_changed(*app, false);
    EXPECT_EQ(status_now(), "null");
    clock.advance(register_retry);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent(register_path).size(), 1u);
}

// Records each owner's call, and what the hand-out had already done then.
class Handout : public Heartbeat {
protected:
    Owners owners() override {
        Owners table;
        const auto rows = [](std::size_t count) { return realtime::OwnedRows{.rows = {}, .count = count}; };
        table.routes.readers.parse_stops = [rows](const Json&) { return rows(1); };
        table.routes.readers.parse_park_clears = [rows](const Json&) { return rows(2); };
        table.routes.readers.parse_cancel_requests = [](const Json&) { return std::vector<realtime::RequestId>{5}; };
        table.parse_agent_rows = [rows](const Json& agents) { return rows(agents.size()); };
        table.parse_energy_checks = [](const Json& checks) {
            std::vector<std::any> out;
            for (const auto& check : checks) out.emplace_back(check.dump());
            return out;
        };
        table.parse_report_requests = [rows](const Json&) { return rows(3); };
        table.parse_watch = [rows](const Json&) { return rows(4); };
        table.set_server_words = [this](std::optional<bool> pending) {
            note(fmt::format("words {} contract {} presence {} ceiling {} stopped {}", pending.value_or(false),
                             machine().socket_contract(), machine().presence(),
                             app->state<agents::AgentsState>().agents_max.load(),
                             app->state<agents::report::ReportState>().stopped_work_advertised()));
        };
        table.supervisor_on_beat = [this](const std::optional<realtime::OwnedRows>& agents, const realtime::OwnedRows& stops,
                                          const realtime::OwnedRows& clears) {
            note(fmt::format("supervisor {} {} {} stopped {}", agents ? agents->count : 99, stops.count, clears.count,
                             app->state<agents::report::ReportState>().stopped_work_advertised()));
        };
        table.swap_remote_enforce = [this](bool enforce) {
            note(fmt::format("resources {}", enforce));
            return true;
        };
        table.routes.interrupt_requests = [this](std::vector<realtime::RequestId> ids) {
            note(fmt::format("cancel {}", ids.size()));
        };
        table.dispatch_energy = [this](const std::any& check) { note("energy " + std::any_cast<std::string>(check)); };
        table.answer_reports = [this](const realtime::OwnedRows& asked) { note(fmt::format("reports {}", asked.count)); };
        table.helper_writes = [this](std::uint64_t marker, const auth::AuthContext& context) {
            note(fmt::format("writes {} {}", marker, context.token));
        };
        table.watch = [this](const realtime::OwnedRows& accounts, const auth::AuthContext&) {
            note(fmt::format("watch {}", accounts.count));
        };
        table.orders = [this](std::vector<agents::orders::Order> orders, const auth::AuthContext&) {
            note(fmt::format("orders {} managed {}", orders.size(), headless::managed::list(*app).size()));
        };
        table.inbox_marker = [this](std::uint64_t marker) { note(fmt::format("inbox {}", marker)); };
        return table;
    }
    void note(std::string entry) {
        const std::lock_guard lock{mutex};
        calls.push_back(std::move(entry));
    }

    std::mutex mutex;
    std::vector<std::string> calls;  // guarded by mutex
};

TEST_F(Handout, AGoodReplyReachesItsOwnersInOrder) {
    app->manage<agents::AgentsState>(agents::Stores{.data_dir = dir / "agents", .home = dir.path()},
                                     agents::StateDeps{.runtime = &runtime(), .clock = &clock});
    app->manage<agents::report::ReportState>();
    auto& state = machine();
    state.running = true;
    const std::uint64_t run = ++state.generation;
    state.socket_reported = true;
    const Json data = Json::parse(R"({"heartbeat_interval":20,"inbox":3,"energy_checks":[1,2],"agents":[{},{}],
        "stop":[],"cancel_requests":[5],"agents_max":500,"app_update_requeue":true,"startup_pending":true,
        "stopped_work":true,"contract":{"socket":1},"report":[],"resources_enforce":false,
        "orders":[{"id":1,"kind":"repo_clone"}],"helper_actions":6,"inbox_watch":{},"managed":[9,4]})");
    std::string last_error = "heartbeat failed: earlier";
    const auth::AuthContext context{.user_id = 7, .api_base = platform->origin(), .token = "t-9", .generation = 1};
    dispatch(*app, run, last_error, parse_beat(data, state.owners()), context);

    EXPECT_EQ(calls, (std::vector<std::string>{
                         "words true contract 1 presence connected ceiling 128 stopped false",
                         "supervisor 2 1 2 stopped true",
                         "resources false",
                         "cancel 1",
                         "energy 1",
                         "energy 2",
                         "reports 3",
                         "writes 6 t-9",
                         "watch 4",
                         "orders 1 managed 2",
                         "inbox 3",
                     }));
    EXPECT_TRUE(last_error.empty());
    EXPECT_EQ(state.interval_secs(), 20u);
    EXPECT_EQ(state.socket_interval(), 20u);  // agreed while the link was reported up
    EXPECT_TRUE(app->state<agents::AgentsState>().app_update_requeue.load());
    EXPECT_EQ(headless::managed::list(*app), (std::vector<std::uint64_t>{4, 9}));
    EXPECT_TRUE(logged("resources: Corvane turned resource protection off"));

    // Without `data`: the defaults, and nothing that needs a member.
    calls.clear();
    dispatch(*app, run, last_error, parse_beat(Json{}, state.owners()), context);
    EXPECT_EQ(state.socket_contract(), 0u);
    EXPECT_EQ(state.socket_interval(), 0u);
    EXPECT_EQ(app->state<agents::AgentsState>().agents_max.load(), 0u);
    EXPECT_TRUE(headless::managed::list(*app).empty());
    EXPECT_EQ(calls.front(), "words false contract 0 presence connected ceiling 0 stopped true");
    EXPECT_EQ(calls[1], "supervisor 99 0 0 stopped false");
}

}  // namespace
}  // namespace corvane::machine
