// Two programs assembled through the program's own setup, one after the
// other in this one process, each ended while its background work runs: the
// mail watch's worker, a private lane's session, the start-up's clean-up
// pass and, in the run started with --headless, the status writer. Every
// task ends with its program, so nothing of the first reaches the second or
// outlives the state it used.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/broker/take_over.h"
#include "agents/connection/group_probe.h"
#include "agents/disk/sweep/apply/apply.h"
#include "agents/personal_jobs/lane_road.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/mail/watch/workers.h"
#include "agents/runtime/state/sessions.h"
#include "app/local_call.h"
#include "app/program.h"
#include "app/router.h"
#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "flags/flags.h"
#include "headless/indicator.h"
#include "machine/beat.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/random_id.h"
#include "shutdown/shutdown.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/google_account.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace corvane::agents::personal_jobs::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();
// The engine's tool configuration runs this executable as the broker's
// client, as it runs the program; that run ends here.
[[maybe_unused]] const bool broker_client = (broker::take_over_if_broker(), true);

constexpr std::uint64_t owner = 7;
constexpr std::string_view register_path = "/api/corvane/machine/register";
constexpr std::string_view report_path = "/api/corvane/desktop/google/watch/report";
constexpr std::chrono::seconds step_limit{120};

// One program with everything that runs in the background under way.
class Instance {
public:
    Instance() {
        support::use_private_homes(home_.path());
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        runtime_dir_.set("XDG_RUNTIME_DIR", (home_ / "run").string());
        engine_.install(home_.path(), bin_.path());
        fs::create_directories(home_ / "data");
        support::write_file(home_ / "data" / "machine_uid", "uid-1");
        auto& platform = road_.server;
        platform.reply("POST", std::string{register_path}, 200,
                       R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        platform.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
        // Every beat names the account the mail watch polls.
        platform.respond("POST", std::string{machine::heartbeat_path}, [this](const support::RecordedRequest&) {
            const Json data{{"inbox_watch", {{{"local", local_}}}}};
            return support::FakeReply{.status = 200, .body = Json{{"status", true}, {"data", data}}.dump()};
        });
        scenario_.set(
            Json{{"tools", {{"gmail_search", {{"messages", Json::array()}}}, {"calendar_listEvents", Json::array()}}}});

        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = road_.origin();
        // Node.js 22 for the Google extension's stand-in, then grok.
        auto shell = support::node_shell(home_.path());
        shell.path.insert(shell.path.begin() + 1, bin_.path().string());
        params.capture = [shell] { return shell; };
        // The real listings, counted: the start-up pass reads each once.
        params.listings = {.open_files =
                               [this] {
                                   ++lsof_runs_;
                                   return sweep::apply::open_files(sweep::apply::open_files_limit);
                               },
                           .processes =
                               [this] {
                                   ++ps_runs_;
                                   return sweep::apply::processes();
                               }};
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        static_cast<void>(support::connect_google_account(home_ / "data", local_, road_.origin(), owner,
                                                          std::string("k\0y", 3), std::string{support::sample_token},
                                                          support::KeyIn::direct_copy));
        auth::set_session(app(), auth::Session{.token = "tok", .user = {{"id", owner}}});
        road_.serve(app().state<machine::MachineState>().machine_uid());
    }

    framework::App& app() { return program_->app(); }

    // Turns the lanes on and waits until every background part has shown it
    // runs; they all still run when this returns.
    void run_everything(support::LogCapture& logs) {
        std::optional<bool> saved;
        auto invocation =
            test::local_call("my_agent_lanes_set",
                             Json{{"source", {{"ownership_epoch", 0}, {"origin", road_.origin()}, {"owner", owner}}},
                                  {"config", to_json(road_config())},
                                  {"expected", 0}},
                             "main", [&](bool ok, Json) { saved = ok; });
        ASSERT_EQ(app::router::route(app(), invocation), framework::Handled::yes);
        ASSERT_TRUE(support::pump_until([&] { return saved.has_value(); }));
        ASSERT_TRUE(*saved);
        machine::kick_now(app());

        bool cleanup_logged = false;
        const bool headless = headless::flags().headless;
        const auto status = home_ / "run" / "my-corvane" / headless::indicator::status_file;
        ASSERT_TRUE(support::pump_until(
            [&] {
                for (const auto& line : logs.take_messages())
                    if (line.starts_with("agents: cleanup pass (")) cleanup_logged = true;
                // Headless, the watch polls nothing; the status writer runs instead.
                const bool watching = headless ? fs::exists(status) : sent(report_path) > 0;
                return cleanup_logged && watching && road_.echoed();
            },
            step_limit))
            << "clean-up pass " << cleanup_logged << ", lane settled " << road_.echoed();
        EXPECT_EQ(lsof_runs_.load(), 1);
        EXPECT_EQ(ps_runs_.load(), 1);
        if (!headless) {
            EXPECT_TRUE(watch::watched_here(local_, road_.origin(), owner));
        }
        EXPECT_EQ(app().state<SessionsState>().sessions.copy().size(), 1u);
    }

    // Ends the program with its work under way: the quit's agent side stop
    // (which closes the lane's session, as a quit does) on a thread of its
    // own while the loop turns, then the teardown, with everything else
    // still running.
    void end() {
        std::atomic<bool> stopped{false};
        std::jthread quit{[this, &stopped] {
            app().state<shutdown::ShutdownState>().hooks().agents_shutdown(shutdown::StopReason::quit);
            stopped.store(true);
        }};
        EXPECT_TRUE(support::pump_until([&] { return stopped.load(); }, step_limit));
        quit.join();
        program_.reset();
    }

private:
    [[nodiscard]] std::size_t sent(std::string_view path) const {
        std::size_t count = 0;
        for (const auto& request : road_.server.requests())
            if (request.path() == path) ++count;
        return count;
    }

    support::TempDir home_{"program-twice"};
    support::TempDir bin_{"program-twice-bin"};
    support::ScopedEnv runtime_dir_;
    std::string local_ = rt::random_hex();
    RoadPlatform road_;
    RoadEngine engine_;
    support::GoogleScenario scenario_{home_.path()};
    test::OpenedPages opened_;
    std::atomic<int> lsof_runs_{0};
    std::atomic<int> ps_runs_{0};
    std::unique_ptr<test::Program> program_;
};

TEST(ProgramTwice, TheSecondProgramRunsCleanAfterTheFirstEndedWithItsWorkUnderWay) {
    agents::testing::become_subreaper();
    auto& logs = support::LogCapture::install();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        logs.clear();
        Instance instance;
        instance.run_everything(logs);
        instance.end();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace corvane::agents::personal_jobs::testing
