// One private job end to end through the program as it assembles itself:
// an enabled "quick" lane on a fake grok (the scripted adapter behind a
// grok program on the captured path) against the fake platform. The page's
// save asks for the poll whose pass starts the lane session, claims the job
// and hands it over; the session's hooks get the ACK and record the
// dispatch before the engine sees the prompt; the finished turn asks for
// the poll that posts the result, the platform echoes it and the receipt
// goes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/broker/take_over.h"
#include "agents/personal_jobs/lane_road.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/commands/launch/entry/start_entry.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "app/local_call.h"
#include "app/program.h"
#include "app/router.h"
#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::personal_jobs::testing {
namespace {

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();
// The engine's tool configuration runs this executable as the broker's
// client, as it runs the program; that run ends here.
[[maybe_unused]] const bool broker_client = (broker::take_over_if_broker(), true);

class LanesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        engine_.install(home_.path(), bin_.path());
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = road_.origin();
        shellenv::ShellEnv env{.path = {bin_.path(), "/usr/bin", "/bin"}, .home = std::string{home_.path()}};
        params.capture = [env] { return env; };
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        auth::set_session(app(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        road_.serve(app().state<machine::MachineState>().machine_uid());
    }
    void TearDown() override {
        if (!program_) return;
        for (auto& [sid, live] : app().state<SessionsState>().sessions.copy())
            support::run_task(app().state<rt::Runtime>(), live->close(), std::chrono::seconds(20));
        program_.reset();
    }
    framework::App& app() { return program_->app(); }
    Scope scope() { return Scope{road_.origin(), 7, app().state<machine::MachineState>().machine_uid()}; }

    support::TempDir home_{"lanes-e2e"};
    support::TempDir bin_{"corvane-bin"};
    RoadPlatform road_;
    RoadEngine engine_;
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
};

TEST_F(LanesEndToEnd, AClaimedJobRunsInItsLaneOnceAndItsResultIsSettled) {
    std::optional<bool> saved;
    auto invocation = test::local_call(
        "my_agent_lanes_set",
        Json{{"source", {{"ownership_epoch", 0}, {"origin", road_.origin()}, {"owner", 7}}},
             {"config", to_json(road_config())},
             {"expected", 0}},
        "main", [&](bool ok, Json) { saved = ok; });
    ASSERT_EQ(app::router::route(app(), invocation), framework::Handled::yes);
    ASSERT_TRUE(support::pump_until([&] { return saved.has_value(); }));
    ASSERT_TRUE(*saved);
    const auto settled = [&] {
        const auto receipts = with_store(app(), scope(), [](Store& store) { return store.receipts(); });
        return road_.echoed() && receipts && receipts->empty();
    };
    ASSERT_TRUE(support::pump_until(settled, std::chrono::seconds(120)));

    EXPECT_EQ(engine_.prompts_seen(), 1u);
    const auto posted = road_.bodies(result_path);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].at("state"), "completed");
    EXPECT_EQ(posted[0].at("text"), road_answer);
    EXPECT_EQ(posted[0].at("binding").at("job"), road_job);

    // The lane's session works in the lane's own folder.
    const auto live = app().state<SessionsState>().sessions.copy();
    ASSERT_EQ(live.size(), 1u);
    const auto& cwd = live.begin()->second->cwd;
    EXPECT_EQ(cwd.filename(), "quick");
    EXPECT_EQ(cwd.parent_path().filename(), std::to_string(road_epoch));
    EXPECT_EQ(cwd.parent_path().parent_path().filename(), "lanes");

    // A second start of the running lane is refused.
    const LaneProof proof{.scope = scope(), .host_epoch = road_epoch, .lane = "quick", .config_revision = 1,
                          .policy = "full"};
    const auto again = support::run_task(app().state<rt::Runtime>(),
                                         commands::start_personal_lane(app(), proof, 5, true), std::chrono::seconds(20));
    EXPECT_EQ(again, std::unexpected(std::string{"This private lane is already starting or running."}));
}

}  // namespace
}  // namespace corvane::agents::personal_jobs::testing
