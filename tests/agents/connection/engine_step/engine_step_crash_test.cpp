// Crash point: a process running an engine step is killed with SIGKILL
// mid-step. Its scratch folder and Claude's transcript stay behind; after a
// restart, the sweep at the next step's start removes the folder once it is
// 600 s old, then the orphaned project folder with the transcript, and
// keeps a younger folder.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/cleanup.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/core.h"

namespace corvane::agents::engine_step {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string killed_step = "0123456789abcdef0123456789abcdef";
const std::string next_step = "11111111111111111111111111111111";
const std::string younger_step = "22222222222222222222222222222222";

Json scenario_for(const fs::path& scratch, Json prompt_steps) {
    const Json init{{"type", "system"},          {"subtype", "init"},        {"cwd", scratch.string()},
                    {"model", "claude-test-1"},  {"skills", Json::array()},  {"slash_commands", Json::array()},
                    {"plugins", Json::array()},  {"tools", Json::array()},   {"mcp_servers", Json::array()}};
    return Json{{"initialize", {{"agentCapabilities", {{"promptCapabilities", {{"image", false}}}}}}},
                {"sessions", {"s-1"}},
                {"sessionNew", {{{"steps", {{{"notify", {{"method", "_claude/sdkMessage"},
                                                         {"params", {{"sessionId", "s-1"}, {"message", init}}}}}}}}}}},
                {"prompts", {{{"steps", std::move(prompt_steps)}, {"stopReason", "end_turn"}}}}};
}

class StepCrash : public ::testing::Test {
protected:
    [[nodiscard]] fs::path steps() const { return fs::weakly_canonical(root_.path()) / "engine/steps"; }
    [[nodiscard]] fs::path project(const std::string& step) const {
        return claude_ / "projects" / *claude_cache_name((steps() / step).string());
    }
    // The probe's arguments up to the adapter: the adapter is a script that
    // notes its process id (its group's) and becomes the scripted adapter.
    [[nodiscard]] std::vector<std::string> probe(const std::string& step, std::int64_t wall,
                                                 const support::AdapterScenario& scenario) const {
        const auto adapter = root_ / ("adapter-" + step);
        std::string exec = "echo $$ > '" + (root_ / ("pid-" + step)).string() + "'\nexec";
        for (const auto& word : scenario.argv()) exec += " '" + word + "'";
        support::write_script(adapter, exec + "\n");
        return {support::built(CORVANE_ENGINE_STEP_PROBE), steps().string(), claude_.path().string(), step, std::to_string(wall),
                adapter.string()};
    }
    [[nodiscard]] static bool prompted(const support::AdapterScenario& scenario) {
        for (const auto& line : scenario.transcript())
            if (line.value("received", "") == "session/prompt") return true;
        return false;
    }
    // The outcome's word of the next step, run after a restart.
    [[nodiscard]] std::string next_run(std::int64_t wall) const {
        const support::AdapterScenario answering{scenario_for(steps() / next_step, Json::array())};
        const auto ran = support::run(support::ChildOptions{.argv = probe(next_step, wall, answering)});
        EXPECT_TRUE(ran.ok()) << ran.err;
        return ran.out;
    }

    support::TempDir root_;
    support::TempDir claude_;
};

TEST_F(StepCrash, TheNextSweepRemovesWhatAKilledStepLeftOnceItIsOld) {
    const support::AdapterScenario working{scenario_for(steps() / killed_step, Json::array({{{"wait", "forever"}}}))};
    {
        support::Child child{support::ChildOptions{.argv = probe(killed_step, 0, working)}};
        ASSERT_TRUE(support::wait_until([&] { return prompted(working); }, std::chrono::seconds{30}));
        // Claude writes the session's transcript while it works.
        support::write_file(project(killed_step) / "s-1.jsonl", "{}\n");
        fs::create_directories(project(killed_step) / "memory");
        child.kill_group();
        ASSERT_TRUE(child.wait(std::chrono::seconds{10}));
    }
    // The orphaned adapter is stopped too, as a restart finds it gone.
    const pid_t adapter = std::stoi(support::read_file(root_ / ("pid-" + killed_step)));
    ::kill(-adapter, SIGKILL);
    ASSERT_TRUE(support::wait_until([&] { return ::kill(-adapter, 0) != 0 && errno == ESRCH; }));
    ASSERT_TRUE(fs::is_directory(steps() / killed_step));
    ASSERT_TRUE(fs::exists(project(killed_step) / "s-1.jsonl"));

    struct stat info {};
    ASSERT_EQ(::lstat((steps() / killed_step).c_str(), &info), 0);
    const std::int64_t modified = info.st_mtim.tv_sec;
    fs::create_directories(steps() / younger_step);
    fs::last_write_time(steps() / younger_step,
                        fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{
                            std::chrono::seconds{modified + 1}}));

    EXPECT_EQ(next_run(modified + 599), "done\n");
    EXPECT_TRUE(fs::is_directory(steps() / killed_step)) << "599 s old: kept";
    EXPECT_TRUE(fs::exists(project(killed_step) / "s-1.jsonl")) << "its scratch folder is still there";

    EXPECT_EQ(next_run(modified + 600), "done\n");
    EXPECT_FALSE(fs::exists(steps() / killed_step));
    EXPECT_FALSE(fs::exists(project(killed_step)));
    EXPECT_TRUE(fs::is_directory(steps() / younger_step));
    EXPECT_FALSE(fs::exists(steps() / next_step)) << "the next step cleaned up after itself";
}

}  // namespace
}  // namespace corvane::agents::engine_step
