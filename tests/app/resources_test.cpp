// Resource protection in the program as its setup assembles it: the Agents
// page's two commands from a real page, the mode file and the runner's
// reconfiguration, and the heartbeat's report and switch.

#include <algorithm>

#include "agents/resources/linux/platform/linux_platform.h"
#include "app/setup.h"
#include "auth/state.h"
#include "machine/presence.h"
#include "shell_fixture.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace corvane::test {
namespace {

// A computer without cgroup v2: the memory priority alone is offered.
std::string controls_without_cgroup_v2() {
    // Ten entries, the pool before the session for each control. The test compares the dumped
    // text, so the order of the loops and of the keys is part of the expectation.
    Json controls = Json::array();
    for (const char* control : {"memory", "cpu", "processes", "io", "disk_space"})
        for (const char* level : {"pool", "session"}) {
            const std::string_view name{control};
            Json line{{"control", control}, {"level", level}};
            // Memory for a session is the one entry that is offered, and it carries no reason.
            if (name == "memory" && std::string_view{level} == "session") {
                line["state"] = "best_effort";
            } else {
                line["state"] = "unavailable";
                // Memory for the pool and both process entries blame the missing cgroup v2; cpu,
                // io and disk_space get the other reason at both levels.
                line["reason"] = name == "memory" || name == "processes" ? "no_cgroup_v2" : "not_offered_by_os";
            }
            controls.push_back(std::move(line));
        }
    return controls.dump();
}

// Runs the shell fixture's program against a fake platform and a made-up cgroup tree, and collects
// log lines across waits.
class ResourcesProgram : public ShellCommandsTest {
protected:
    app::SetupParams params() override {
        auto params = ShellCommandsTest::params();
        params.api_base = platform_.origin();
        return params;
    }
    // The platform reads a cgroup root without cgroup v2, whatever this computer has.
    void SetUp() override {
        ShellCommandsTest::SetUp();
        // The root exists but stays empty, and the other three paths are not created. This comes
        // before the test's start(), so the program finds the replaced paths from its first
        // reading.
        std::filesystem::create_directories(home_ / "cgroup");
        agents::resources::linux::platform::set_paths({.cgroup_root = home_ / "cgroup",
                                                       .own_cgroup = home_ / "cgroup/self",
                                                       .block = home_ / "cgroup/block",
                                                       .oomd = home_ / "cgroup/oomd"});
    }
    // The index nth counts the reports for this command from zero, refused ones included: a second
    // call of the same command must pass 1.
    const Report& call(std::string_view command, Json arguments, std::size_t nth) {
        // The nested Json::array() calls matter: the JSON library would turn a plain braced list
        // of a string and a value into an object member, while the page expects a list of
        // [command, arguments] pairs.
        main_window().evaluate_script("testCalls(" + Json::array({Json::array({command, arguments})}).dump() + ")");
        return await("main", command, nth);
    }
    // Waits for a log line, as the program wrote it.
    bool logged(std::string_view message) {
        // Taking the lines empties the capture, so they are kept in seen_. A line that arrived
        // during an earlier wait is therefore still found by a later one.
        return support::pump_until([&] {
            for (const auto& line : logs_.take()) seen_.push_back(line.message);
            return std::ranges::find(seen_, message) != seen_.end();
        });
    }
    // Counts among the lines that logged() has collected so far; it does not fetch new ones.
    std::size_t count(std::string_view message) const { return std::ranges::count(seen_, message); }

    support::FakePlatform platform_;
    std::vector<std::string> seen_;
};

// Follows one mode switch through the page's reply, the saved file and the runner's log lines.
TEST_F(ResourcesProgram, ThePageReadsTheReportAndSwitchesTheMode) {
    start();
    await("main", "ready");
    ASSERT_TRUE(logged("resources: personal mode, watching"));
    ASSERT_TRUE(logged("resources: processes (session): unavailable (no_cgroup_v2)"));
    // Gives a line's position, or the size of seen_ when it is absent. In the chain below an
    // absent line on the left fails its comparison, and the final line was already waited for, so
    // the chain proves both presence and order.
    const auto at = [&](std::string_view line) { return std::ranges::find(seen_, line) - seen_.begin(); };
    EXPECT_LT(at("resources: memory priority (session): best_effort"), at("resources: memory (pool): unavailable (no_cgroup_v2)"));
    EXPECT_LT(at("resources: memory (pool): unavailable (no_cgroup_v2)"),
              at("resources: processes (pool): unavailable (no_cgroup_v2)"));
    EXPECT_LT(at("resources: processes (pool): unavailable (no_cgroup_v2)"),
              at("resources: processes (session): unavailable (no_cgroup_v2)"));
    const std::string personal = R"({"mode":"personal","mechanism":"cgroup","controls":)" +
                                 controls_without_cgroup_v2() + R"(,"admission":{"open":true}})";
    const auto& report = call("agent_resources", Json::object(), 0);
    ASSERT_TRUE(report.ok) << report.value.dump();
    // Works on a copy, because detail is checked for presence alone and then removed before the
    // exact comparison.
    auto shown = report.value;
    ASSERT_TRUE(shown.contains("detail")) << shown.dump();
    shown.erase("detail");
    EXPECT_EQ(shown.dump(), personal);

    // Mode names are matched with their case: "Dedicated" is refused, and the refusal must leave
    // no mode file behind.
    const auto& refused = call("agent_resources_set_mode", Json{{"mode", "Dedicated"}}, 0);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "unknown mode: choose personal or dedicated");
    EXPECT_FALSE(std::filesystem::exists(home_ / "data/agents/resources.json"));

    // This is report 1 of the command, since the refused call above was report 0.
    const auto& switched = call("agent_resources_set_mode", Json{{"mode", "dedicated"}}, 1);
    ASSERT_TRUE(switched.ok) << switched.value.dump();
    EXPECT_EQ(switched.value["mode"], "dedicated");
    // Compares the whole file, down to the two-space indent and the missing final newline.
    EXPECT_EQ(support::read_file(home_ / "data/agents/resources.json"),
              "{\n  \"version\": 1,\n  \"mode\": \"dedicated\",\n  \"enforce\": true\n}");
    EXPECT_TRUE(logged("resources: mode dedicated"));
    EXPECT_TRUE(logged("resources: dedicated mode, watching"));
}

TEST_F(ResourcesProgram, OnlineBeatsCarryTheReportAndRepliesSwitchProtection) {
    // Registration gets its own reply with a machine id; other requests fall through to the
    // default reply set next.
    platform_.reply("POST", "/api/corvane/machine/register", 200,
                    R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
    // Every beat is answered "off" until the runner has seen it; beats may
    // come on their own as well as from the kicks.
    platform_.set_default_reply(
        support::FakeReply{.status = 200, .body = R"({"status":true,"data":{"resources_enforce":false}})"});
    start();
    ASSERT_TRUE(logged("resources: personal mode, watching"));
    auth::set_session(*app_, auth::Session{.token = "t-1", .user = Json{{"id", 7}}});
    machine::kick_now(*app_);
    ASSERT_TRUE(logged("resources: Corvane turned resource protection off"));
    ASSERT_TRUE(logged("resources: personal mode, off (the switch)"));
    // The new reply leaves resources_enforce out altogether, and an absent key lifts the switch
    // just as it was never set.
    platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
    machine::kick_now(*app_);
    ASSERT_TRUE(logged("resources: Corvane allows resource protection again"));
    ASSERT_TRUE(logged("resources: personal mode, watching"));
    // Several beats may have been answered "off", yet the runner must have been reconfigured for
    // it once.
    EXPECT_EQ(count("resources: personal mode, off (the switch)"), 1u);

    // Shows that at least one online beat was examined; without it the loop would pass on a
    // platform that received none.
    bool stamped = false;
    for (const auto& request : platform_.requests()) {
        if (request.path() != "/api/corvane/machine/heartbeat") continue;
        const auto body = Json::parse(request.body);
        // Beats with another status are passed over, as the report is demanded of online ones.
        if (body["status"] != "online") continue;
        ASSERT_TRUE(body.contains("resources")) << request.body;
        EXPECT_TRUE(body["resources"]["mechanism"] == "cgroup" || body["resources"]["mechanism"] == "none")
            << request.body;
        stamped = true;
    }
    EXPECT_TRUE(stamped);
}

}  // namespace
}  // namespace corvane::test
