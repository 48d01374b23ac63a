// An engine step as the program assembles it: the platform announces it on
// the realtime link, and the step is claimed, run on the scripted adapter
// behind an installed Claude adapter, relayed in paced parts and cleaned up.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "machine/state.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "engine_step_program.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST_F(EngineStepProgram, AStepOnTheRealtimeLinkRunsEndToEndAndLeavesNothing) {
    // The link authenticates as soon as it connects, whatever else is under way.
    platform_.send(support::Frame::text(R"({"type":"auth_required"})"));
    platform_.send(support::Frame::text(Json{{"type", "auth_success"}, {"user_id", user}}.dump()));
    sign_in();
    ASSERT_NO_FATAL_FAILURE(add_account());
    ASSERT_TRUE(claude_ready()) << rows_text();
    const std::string uid = app_->state<machine::MachineState>().machine_uid();
    ASSERT_FALSE(uid.empty());
    const Json order{{"step", step},   {"engine", "claude-agent"}, {"profile", "work"}, {"model", "default"},
                     {"system", "s"},  {"prompt", "p"},            {"seconds", 120},       {"answer_max", 32'768}};
    platform_.reply("POST", std::string{claim_path}, 200, Json{{"status", true}, {"data", order}}.dump());

    ASSERT_TRUE(logged("realtime: connected"));
    platform_.send(support::Frame::text(
        Json{{"type", "message"},
             {"topic", "user:7"},
             {"data", {{"kind", "engine_step"}, {"machine_uid", uid}, {"step", step}}}}.dump()));

    ASSERT_TRUE(support::pump_until([&] { return prompted(); }, wait_bound));
    ASSERT_EQ(sent(claim_path).size(), 1U);
    EXPECT_EQ(sent(claim_path)[0].body, (Json{{"machine_uid", uid}, {"step", step}}).dump());
    // Claude writes the session's transcript while it works.
    support::write_file(transcript(), "{}\n");
    fs::create_directories(transcript().parent_path() / "memory");

    // A silence: a keep-alive 2 s after the last part.
    ASSERT_TRUE(part_in_time(1));
    ASSERT_TRUE(part_in_time(2));
    // 20,000 bytes: a full piece at once, the rest 400 ms later.
    support::write_file(ctl_ / "speak", "");
    ASSERT_TRUE(part_arrived(3));
    ASSERT_TRUE(part_in_time(4));
    support::write_file(ctl_ / "end", "");
    ASSERT_TRUE(part_arrived(5));

    const auto bodies = parts();
    ASSERT_EQ(bodies.size(), 5U);
    const auto tagged = [&](Json body) {
        body["machine_uid"] = uid;
        body["step"] = step;
        return body;
    };
    EXPECT_EQ(bodies[0], tagged(Json{{"seq", 1}}));
    EXPECT_EQ(bodies[1], tagged(Json{{"seq", 2}}));
    EXPECT_EQ(bodies[2], tagged(Json{{"seq", 3}, {"text", std::string(16'384, 'a')}}));
    EXPECT_EQ(bodies[3], tagged(Json{{"seq", 4}, {"text", std::string(3'616, 'a')}}));
    EXPECT_EQ(bodies[4], tagged(Json{{"seq", 5}, {"end", {{"stop", "end_turn"}, {"model", "claude-test-1"}}}}));
    ASSERT_EQ(arrivals_.size(), 5U);
    EXPECT_GE(arrivals_[0], 2000ms);
    EXPECT_GE(arrivals_[1], 4000ms) << "2 s after the first, itself sent at 2 s or later";
    EXPECT_GE(arrivals_[3], arrivals_[2] + 400ms) << "the rest waits 400 ms after the piece sent at once";
    EXPECT_EQ(arrivals_[4], arrivals_[3]) << "the end follows the answer at once";

    // Afterwards: no adapter, scratch folder, transcript or its folders.
    const auto pids = support::read_lines(home_ / "step-pids");
    ASSERT_EQ(pids.size(), 1U);
    const pid_t group = std::stoi(pids[0]);
    EXPECT_TRUE(support::pump_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, wait_bound));
    EXPECT_TRUE(support::pump_until([&] { return !fs::exists(transcript().parent_path()); }, wait_bound));
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_TRUE(fs::is_empty(scratch().parent_path()));
    EXPECT_FALSE(fs::exists(home_ / ".cache/claude-cli-nodejs"));
}

}  // namespace
}  // namespace corvane::test
