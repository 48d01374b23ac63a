// Resource protection in the program as its setup assembles it: the Agents
// page's two commands from a real page, the mode file and the runner's
// reconfiguration, and the heartbeat's report and switch.

#include <algorithm>

#include "machine/presence.h"
#include "shell_fixture.h"
#include "support/fake_platform.h"

namespace corvane::test {
namespace {

std::string unavailable_controls() {
    Json controls = Json::array();
    for (const char* control : {"memory", "cpu", "processes", "io", "disk_space"})
        for (const char* level : {"pool", "session"})
            controls.push_back(
                Json{{"control", control}, {"level", level}, {"state", "unavailable"}, {"reason", "not_offered_by_os"}});
    return controls.dump();
}

class ResourcesProgram : public ShellCommandsTest {
protected:
    app::SetupParams params() override {
        auto params = ShellCommandsTest::params();
        params.api_base = platform_.origin();
        return params;
    }
    const Report& call(std::string_view command, Json arguments, std::size_t nth) {
        main_window().evaluate_script("testCalls(" + Json::array({Json::array({command, arguments})}).dump() + ")");
        return await("main", command, nth);
    }
    // Waits for a log line, as the program wrote it.
    bool logged(std::string_view message) {
        return support::pump_until([&] {
            for (const auto& line : logs_.take()) seen_.push_back(line.message);
            return std::ranges::find(seen_, message) != seen_.end();
        });
    }
    std::size_t count(std::string_view message) const { return std::ranges::count(seen_, message); }

    support::FakePlatform platform_;
    std::vector<std::string> seen_;
};

TEST_F(ResourcesProgram, ThePageReadsTheReportAndSwitchesTheMode) {
    start();
    await("main", "ready");
    ASSERT_TRUE(logged("resources: personal mode, nothing to watch on this computer"));
    const std::string personal = R"({"mode":"personal","mechanism":"none","controls":)" + unavailable_controls() +
                                 R"(,"admission":{"open":true}})";
    const auto& report = call("agent_resources", Json::object(), 0);
    ASSERT_TRUE(report.ok) << report.value.dump();
    EXPECT_EQ(report.value.dump(), personal);

    const auto& refused = call("agent_resources_set_mode", Json{{"mode", "Dedicated"}}, 0);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "unknown mode: choose personal or dedicated");
    EXPECT_FALSE(std::filesystem::exists(home_ / "data/agents/resources.json"));

    const auto& switched = call("agent_resources_set_mode", Json{{"mode", "dedicated"}}, 1);
    ASSERT_TRUE(switched.ok) << switched.value.dump();
    EXPECT_EQ(switched.value["mode"], "dedicated");
    EXPECT_EQ(support::read_file(home_ / "data/agents/resources.json"),
              "{\n  \"version\": 1,\n  \"mode\": \"dedicated\",\n  \"enforce\": true\n}");
    EXPECT_TRUE(logged("resources: mode dedicated"));
    EXPECT_TRUE(logged("resources: dedicated mode, nothing to watch on this computer"));
}

TEST_F(ResourcesProgram, OnlineBeatsCarryTheReportAndRepliesSwitchProtection) {
    platform_.reply("POST", "/api/corvane/machine/register", 200,
                    R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
    // Every beat is answered "off" until the runner has seen it; beats may
    // come on their own as well as from the kicks.
    platform_.set_default_reply(
        support::FakeReply{.status = 200, .body = R"({"status":true,"data":{"resources_enforce":false}})"});
    start();
    ASSERT_TRUE(logged("resources: personal mode, nothing to watch on this computer"));
    auth::set_session(*app_, auth::Session{.token = "t-1", .user = Json{{"id", 7}}});
    machine::kick_now(*app_);
    ASSERT_TRUE(logged("resources: Corvane turned resource protection off"));
    ASSERT_TRUE(logged("resources: personal mode, off (the switch)"));
    platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
    machine::kick_now(*app_);
    ASSERT_TRUE(logged("resources: Corvane allows resource protection again"));
    ASSERT_TRUE(logged("resources: personal mode, nothing to watch on this computer"));
    EXPECT_EQ(count("resources: personal mode, off (the switch)"), 1u);

    bool stamped = false;
    for (const auto& request : platform_.requests()) {
        if (request.path() != "/api/corvane/machine/heartbeat") continue;
        const auto body = Json::parse(request.body);
        if (body["status"] != "online") continue;
        ASSERT_TRUE(body.contains("resources")) << request.body;
        EXPECT_EQ(body["resources"]["mechanism"], "none");
        stamped = true;
    }
    EXPECT_TRUE(stamped);
}

}  // namespace
}  // namespace corvane::test
