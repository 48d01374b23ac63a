// Machine presence as the program assembles it: a sign-in starts the beat,
// the registration carries the program's own version, `machine_status`
// answers from the shared state and the real quit sends the offline beat;
// a poll asked for through the gate runs the inbox poll, a beat's
// repository order reaches the owner start-up installed, and the beat
// counts the live sessions through the hook start-up fills; from the
// registration on the beats keep the loop's cadence, and a quit with the
// platform gone logs its failed goodbye once.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/disk/disk.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/poll_gate.h"
#include "agents/orders/worker.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include "app/config.h"
#include "app/router.h"
#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/identity.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "shutdown/shutdown.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "local_call.h"
#include "program.h"

namespace corvane {
namespace {

using json = nlohmann::ordered_json;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

constexpr std::string_view register_path = "/api/corvane/machine/register";
constexpr std::string_view heartbeat_path = "/api/corvane/machine/heartbeat";
constexpr std::string_view inbox_path = "/api/corvane/desktop/agent/inbox";

class MachinePresence : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        platform_.reply("POST", std::string{register_path}, 200,
                        R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        platform_.reply("POST", std::string{heartbeat_path}, 200, R"({"status":true,"data":{}})");
        platform_.reply("POST", std::string{heartbeat_path}, 200, R"({"status":true})");
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        // The free-space watch reads the volume through setup's reader.
        params.read_disk = [](const std::filesystem::path&) {
            return std::optional<agents::disk::Reading>{{.free_bytes = 80'000'000'000, .total_bytes = 2'000'000'000'000}};
        };
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        app_ = &program_->app();
    }
    void TearDown() override { program_.reset(); }

    json status() {
        json answer;
        bool answered = false;
        auto invocation = test::local_call("machine_status", json::object(), "main", [&](bool ok, json value) {
            EXPECT_TRUE(ok);
            answer = std::move(value);
            answered = true;
        });
        EXPECT_EQ(app::router::route(*app_, invocation), framework::Handled::yes);
        EXPECT_TRUE(answered);  // a synchronous command answers before the router returns
        return answer;
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }

    // This thread is the GUI thread: the beat's window facts and the quit's
    // page hooks wait on it, so every wait below runs its loop.
    support::TempDir home_{"corvane-machine"};
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
};

TEST_F(MachinePresence, ASignedInProgramRegistersBeatsAndSaysGoodbyeAtQuit) {
    EXPECT_EQ(status(), nullptr);
    // The free-space watch reads the volume from start-up; a beat carries its reading.
    ASSERT_TRUE(support::pump_until([&] { return app_->state<agents::disk::DiskState>().latest().has_value(); }));
    auth::set_session(*app_, auth::Session{.token = "t-1", .user = json{{"id", 7}}});
    ASSERT_TRUE(support::pump_until([&] { return sent(register_path).size() == 1; }));
    const std::string uid = support::read_file(home_ / "data" / "machine_uid");
    EXPECT_EQ(uid.size(), 36u);
    EXPECT_EQ(support::read_file(home_ / "data" / "machine_uid.bak"), uid);
    EXPECT_EQ(sent(register_path)[0].body, machine::register_body(uid, program_->context().version).dump());

    machine::kick_now(*app_);
    // The windows' own focus changes may kick further beats.
    ASSERT_TRUE(support::pump_until([&] { return !sent(heartbeat_path).empty(); }));
    EXPECT_TRUE(sent(heartbeat_path)[0].body.starts_with(R"({"uid":")" + uid + R"(","status":"online","headless":false,)"));
    EXPECT_EQ(json::parse(sent(heartbeat_path)[0].body)["disk"],
              json::parse(R"({"free_bytes":80000000000,"total_bytes":2000000000000})"));
    ASSERT_TRUE(support::pump_until([&] { return status() == json::parse(R"({"id":41,"name":"desk","presence":"connected"})"); }));

    // The quit's own kicks beat no more once it said goodbye; a beat under
    // way may still land after it.
    const std::string offline = R"({"uid":")" + uid + R"(","status":"offline","headless":false})";
    const auto offline_beats = [&] {
        return std::ranges::count_if(sent(heartbeat_path), [&](const auto& beat) { return beat.body == offline; });
    };
    shutdown::request(*app_, shutdown::ExitPlan::exit_with(0));
    ASSERT_TRUE(support::pump_until([&] {
        return offline_beats() == 1 && app_->state<shutdown::ShutdownState>().phase() == shutdown::Phase::exiting;
    }));
    for (const auto& beat : sent(heartbeat_path)) {
        if (beat.body == offline) continue;
        EXPECT_TRUE(beat.body.starts_with(R"({"uid":")" + uid + R"(","status":"online",)")) << beat.body;
    }
}

// The lane cancel sits below the inbox poll and reaches it through the
// gate, whose start start-up hands in.
TEST_F(MachinePresence, APollAskedForThroughTheGateFetchesTheInbox) {
    auth::set_session(*app_, auth::Session{.token = "t-1", .user = json{{"id", 7}}});
    ASSERT_TRUE(support::pump_until([&] { return sent(register_path).size() == 1; }));
    agents::inbox::request_poll(*app_);
    ASSERT_TRUE(support::pump_until([&] {
        return !sent(inbox_path).empty() && !app_->state<agents::inbox::InboxState>().poll_gate.running();
    }));
}

// The repository orders' owner sits above the orders' table, so start-up
// installs it: a repository with no folder here is measured, not refused.
TEST_F(MachinePresence, ABeatsRepositoryOrderReachesItsOwner) {
    auth::set_session(*app_, auth::Session{.token = "t-1", .user = json{{"id", 7}}});
    ASSERT_TRUE(support::pump_until([&] { return sent(register_path).size() == 1; }));
    const std::string uid = support::read_file(home_ / "data" / "machine_uid");
    platform_.reply("POST", std::string{agents::orders::result_path}, 200, "{}");
    const agents::orders::Order usage{.id = 9, .kind = agents::orders::order_kind_of("repo_usage"), .args = json{{"repository", "o/n"}}};
    agents::orders::on_beat(*app_, {usage}, app_->state<auth::AuthState>().context().value());
    ASSERT_TRUE(support::pump_until([&] {
        return !sent(agents::orders::result_path).empty() &&
               agents::orders::orders_state(*app_).worker.available() == 1;
    }));
    EXPECT_EQ(sent(agents::orders::result_path)[0].body,
              R"({"uid":")" + uid + R"(","id":9,"ok":false,"error":"no_folder"})");
}

// The beat sits below the sessions, so start-up hands it their count, which
// sets how soon it re-reports after a suspend: ended sessions do not count.
TEST_F(MachinePresence, TheBeatCountsTheLiveSessionsOfTheAgentSide) {
    const auto& live_sessions = app_->state<machine::MachineState>().owners().live_sessions;
    ASSERT_TRUE(live_sessions);
    EXPECT_EQ(live_sessions(), 0u);

    agents::session::SessionSummary running;
    running.sid = "s1";
    running.engine = "codex";
    running.profile = "default";
    running.cwd = "/w";
    running.anchor = agents::session::SessionAnchor{agents::session::SessionAnchor::Item{1, 2}};
    running.state = agents::session::State::running;
    auto ended = running;
    ended.sid = "s2";
    ended.state = agents::session::State::exited;
    auto& sessions = app_->state<agents::SessionsState>().sessions;
    sessions.with([&](auto& map) {
        map[running.sid] = support::live_session(running);
        map[ended.sid] = support::live_session(ended);
    });
    EXPECT_EQ(live_sessions(), 1u);
    sessions.with([](auto& map) { map.clear(); });
}

// The platform's clock on what the program sends: when the registration
// and each beat arrived. The registration sets the least interval, 5 s.
class BeatCadence : public ::testing::Test {
protected:
    using Steady = std::chrono::steady_clock;

    void SetUp() override {
        support::use_private_homes(home_.path());
        platform_->respond("POST", std::string{register_path}, [this](const support::RecordedRequest&) {
            note(registered_);
            return support::FakeReply{
                .body = R"({"status":true,"data":{"machine":{"id":41,"name":"desk"},"heartbeat_interval":5}})"};
        });
        platform_->respond("POST", std::string{heartbeat_path}, [this](const support::RecordedRequest&) {
            note(beats_);
            return support::FakeReply{.body = R"({"status":true,"data":{}})"};
        });
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_->origin();
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        app_ = &program_->app();
    }
    void TearDown() override { program_.reset(); }

    void note(std::vector<Steady::time_point>& times) {
        std::lock_guard held{mutex_};
        times.push_back(Steady::now());
    }
    [[nodiscard]] std::vector<Steady::time_point> beats() const {
        std::lock_guard held{mutex_};
        return beats_;
    }
    [[nodiscard]] std::vector<Steady::time_point> registrations() const {
        std::lock_guard held{mutex_};
        return registered_;
    }

    // This thread is the GUI thread, as in MachinePresence.
    support::TempDir home_{"corvane-cadence"};
    mutable std::mutex mutex_;
    std::vector<Steady::time_point> registered_;  // guarded by mutex_
    std::vector<Steady::time_point> beats_;       // guarded by mutex_
    // Gone when a test ends it: the program then cannot connect.
    std::unique_ptr<support::FakePlatform> platform_ = std::make_unique<support::FakePlatform>();
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
};

// Whatever asks for a beat once the computer is registered (the sign-in,
// the registration, the windows' focus, the readiness refresh, a beat at
// once), the platform gets one beat, then one per interval: never two
// closer than the loop's 5 s.
TEST_F(BeatCadence, OneBeatAfterTheRegistrationThenOnePerInterval) {
    using namespace std::chrono_literals;
    auth::set_session(*app_, auth::Session{.token = "t-1", .user = json{{"id", 7}}});
    ASSERT_TRUE(support::pump_until([&] { return registrations().size() == 1; }));
    ASSERT_TRUE(support::pump_until([&] { return !beats().empty(); }, std::chrono::seconds{60}));
    machine::kick_now(*app_);
    // Two intervals past the first beat, and the beat after them.
    ASSERT_TRUE(support::pump_until([&] { return beats().size() >= 3; }, std::chrono::seconds{60}));
    const auto times = beats();
    const auto ms = [](Steady::duration gap) { return std::chrono::duration_cast<std::chrono::milliseconds>(gap).count(); };
    // The loop starts its beats 5 s apart; what a beat gathers before it
    // posts can take a while on a busy computer, so the posts are held to
    // half the gap, far from the burst of two posts milliseconds apart.
    constexpr auto min_gap = 2500ms;
    EXPECT_LT(times[0] - registrations()[0], 30s) << ms(times[0] - registrations()[0]) << " ms";
    for (std::size_t at = 1; at < times.size(); ++at)
        EXPECT_GE(times[at] - times[at - 1], min_gap) << "beat " << at << " came " << ms(times[at] - times[at - 1])
                                                      << " ms after the one before";
}

// The platform is gone by the quit: its goodbye fails, which the quit
// expects, and says so once; no task's end is an error.
TEST_F(BeatCadence, AQuitWithThePlatformGoneLogsOneWarningForItsGoodbye) {
    auto& logs = support::LogCapture::install();
    auth::set_session(*app_, auth::Session{.token = "t-1", .user = json{{"id", 7}}});
    ASSERT_TRUE(support::pump_until([&] { return !beats().empty(); }, std::chrono::seconds{60}));
    platform_.reset();
    logs.clear();
    shutdown::request(*app_, shutdown::ExitPlan::exit_with(0));
    ASSERT_TRUE(support::pump_until(
        [&] { return app_->state<shutdown::ShutdownState>().phase() == shutdown::Phase::exiting; }));
    program_.reset();

    const auto lines = logs.take();
    std::vector<std::string> goodbyes;
    for (const auto& line : lines) {
        EXPECT_NE(line.level, log::Level::error) << line.target << ": " << line.message;
        EXPECT_EQ(line.message.find("multiple exceptions"), std::string::npos) << line.message;
        if (line.message.find("goodbye") != std::string::npos) goodbyes.push_back(line.message);
    }
    ASSERT_EQ(goodbyes.size(), 1u) << ::testing::PrintToString(goodbyes);
    EXPECT_TRUE(goodbyes[0].starts_with("machine: goodbye beat failed: heartbeat request failed: ")) << goodbyes[0];
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& line) {
        return line.level == log::Level::warn && line.message == goodbyes[0];
    }));
}

}  // namespace
}  // namespace corvane
