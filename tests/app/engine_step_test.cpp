// An engine step as the program assembles it: the platform announces it on
// the realtime link, and the step is claimed, run on the scripted adapter
// behind an installed Claude adapter, relayed in paced parts and cleaned up.
// The agent side runs on a manual clock that the test moves, so no part can
// come early.

#include <signal.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/cleanup.h"
#include "agents/engines/adapters.h"
#include "agents/engines/descriptors.h"
#include "agents/runtime/state/state.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/accounts/profiles/profiles.h"
#include "app/setup.h"
#include "auth/state.h"
#include "realtime/realtime.h"
#include "support/tasks.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "support/acp_peer.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "program.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] auto& display_environment = support::add_display_environment();

const std::string step = "0123456789abcdef0123456789abcdef";
constexpr std::string_view claim_path = "/api/corvane/desktop/engine/step";
constexpr std::string_view part_path = "/api/corvane/desktop/engine/step/part";
constexpr std::uint64_t user = 7;
// A bound on each wait, not a budget: a loaded machine runs the program slowly.
constexpr std::chrono::seconds wait_bound{90};
constexpr std::chrono::milliseconds time_step{100};

Json chunk(std::string text) {
    return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
}

class EngineStepProgram : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        install_claude();
        platform_.accept_websocket("/ws/realtime/");
        platform_.reply("POST", "/api/corvane/machine/register", 200,
                        R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{"go":true}})"});

        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        params.clock = clock_.get();
        params.refresh.probe_usage = [](framework::App&) {};
        agents::shellenv::ShellEnv env{.path = {bin_.path(), "/usr/bin", "/bin"}, .home = std::string{home_.path()}};
        params.capture = [env] { return env; };
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        app_ = &program_->app();
    }
    // The link's task ends on its own once closed, as at quit. Tasks asleep
    // on the manual clock are out of the runtime's reach: the runtime stops
    // first, then the clock lets them go into its stopped queue, then the
    // program goes.
    void TearDown() override {
        if (!program_) return;
        if (auto* link = app_->try_state<realtime::RealtimeState>()) realtime::close(*link);
        if (signed_in_) {
            EXPECT_TRUE(logged("realtime: stopped"));
        }
        app_->state<rt::Runtime>().shutdown();
        clock_.reset();
        program_.reset();
    }

    void sign_in() {
        auth::set_session(*app_, auth::Session{.token = "tok", .user = Json{{"id", user}}});
        signed_in_ = true;
    }
    [[nodiscard]] bool logged(std::string_view line) {
        return support::pump_until(
            [&] {
                for (auto& taken : logs_.take_messages()) seen_.push_back(std::move(taken));
                return std::ranges::find(seen_, line) != seen_.end();
            },
            wait_bound);
    }

    // The adapter install as the program lays it out, its Claude Code signed
    // in; Node.js on the path starts the scripted adapter in its place and
    // notes the id of each started in a step folder.
    void install_claude() {
        const auto& claude = agents::engines::spec(agents::engines::EngineId::claude);
        const auto adapter = agents::engines::adapter_dir_version(home_ / "data" / "adapters", claude,
                                                                  claude.pinned_install_version());
        support::write_file(adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js", "");
        fs::create_directories(agents::engines::bundled_claude(adapter).parent_path());
        support::write_script(agents::engines::bundled_claude(adapter), "case \"$1 $2\" in\n"
                              "  '--version '*) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                              "  'auth status') echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}'; exit 0;;\n"
                              "esac\nexit 1\n");
        std::string exec = "exec";
        for (const auto& word : scenario_.argv()) exec += " '" + word + "'";
        support::write_script(bin_ / "node", "[ \"$1\" = --version ] && { echo v22.3.0; exit 0; }\n"
                                             "case \"$PWD\" in */engine/steps/*) echo $$ >> '" +
                                                 (home_ / "step-pids").string() + "';; esac\n" + exec + "\n");
    }

    [[nodiscard]] fs::path scratch() const { return fs::weakly_canonical(home_ / "data") / "engine/steps" / step; }
    [[nodiscard]] fs::path transcript() const {
        return account_.config_dir / "projects" / *agents::engine_step::claude_cache_name(scratch().string()) /
               "s-1.jsonl";
    }
    // A Claude account of its own, as every Claude account is, and the
    // readiness pass that finds it signed in.
    void add_account() {
        auto added = app_->state<agents::AgentsState>().profiles.with([&](agents::profiles::Profiles& accounts) {
            return accounts.add_at_limit(home_ / "data", "claude-agent", "Work", "work", 5,
                                         agents::profiles::Profiles::Limit::skip);
        });
        ASSERT_TRUE(added) << added.error();
        account_ = *added;
        support::run_task(app_->state<rt::Runtime>(), agents::refresh_engines(*app_, agents::gate::Pass{}), wait_bound);
    }

    [[nodiscard]] bool claude_ready() const {
        return app_->state<agents::AgentsState>().engines.with([](const auto& rows) {
            for (const auto& row : rows) {
                if (row.id != agents::engines::EngineId::claude || row.adapter.installed() == nullptr) continue;
                const auto* account = row.profile("work");
                return account != nullptr && account->signed_in.state == "yes" && row.node.has_value();
            }
            return false;
        });
    }
    [[nodiscard]] std::string rows_text() const {
        return app_->state<agents::AgentsState>().engines.with([](const auto& rows) {
            std::string text = std::to_string(rows.size()) + " rows";
            for (const auto& row : rows) {
                text += "\n" + std::string{agents::engines::wire_name(row.id)} + " adapter " +
                        std::to_string(row.adapter.state.index()) + " node " + (row.node ? "yes" : "no");
                for (const auto& account : row.profiles) text += " " + account.id + ":" + account.signed_in.state;
            }
            return text;
        });
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }
    [[nodiscard]] std::vector<Json> parts() const {
        std::vector<Json> bodies;
        for (const auto& request : sent(part_path)) bodies.push_back(Json::parse(request.body));
        return bodies;
    }
    // Waits for the `count`th part with the clock standing still; notes the
    // manual instant it was seen at.
    [[nodiscard]] bool part_arrived(std::size_t count) {
        if (!support::pump_until([&] { return parts().size() >= count; }, wait_bound)) return false;
        arrivals_.push_back(since_start());
        return true;
    }
    // Moves the clock in small steps until the `count`th part arrives. Other
    // tasks sleep on the same clock, so a step may land while the relay is
    // between reading the time and going to sleep: a part then comes a
    // step late, never early. The exact instants are the relay's own test's.
    [[nodiscard]] bool part_in_time(std::size_t count) {
        for (auto moved = 0ms; moved < 40s; moved += time_step) {
            if (support::pump_until([&] { return parts().size() >= count; }, 20ms)) {
                arrivals_.push_back(since_start());
                return true;
            }
            clock_->advance(time_step);
        }
        return false;
    }
    [[nodiscard]] std::chrono::milliseconds since_start() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now() - start_);
    }
    [[nodiscard]] bool prompted() const {
        for (const auto& line : scenario_.transcript())
            if (line.value("received", "") == "session/prompt") return true;
        return false;
    }

    support::LogCapture& logs_ = support::LogCapture::install();
    std::vector<std::string> seen_;
    support::TempDir home_{"corvane-step"};
    support::TempDir bin_{"corvane-bin"};
    support::TempDir ctl_{"corvane-ctl"};
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    std::unique_ptr<rt::ManualClock> clock_ = std::make_unique<rt::ManualClock>();
    std::chrono::steady_clock::time_point start_ = clock_->monotonic_now();
    std::vector<std::chrono::milliseconds> arrivals_;
    support::AdapterScenario scenario_{Json{
        {"initialize", {{"agentCapabilities", {{"promptCapabilities", {{"image", false}}}}}}},
        {"sessions", {"s-1"}},
        {"sessionNew",
         {{{"steps",
            {{{"notify",
               {{"method", "_claude/sdkMessage"},
                {"params",
                 {{"sessionId", "s-1"},
                  {"message",
                   {{"type", "system"}, {"subtype", "init"}, {"cwd", scratch_text()}, {"model", "claude-test-1"},
                    {"skills", Json::array()}, {"slash_commands", Json::array()}, {"plugins", Json::array()},
                    {"tools", Json::array()}, {"mcp_servers", Json::array()}}}}}}}}}}}}},
        {"prompts",
         {{{"steps",
            {{{"wait", {{"file", (ctl_ / "speak").string()}}}},
             {{"update", chunk(std::string(20'000, 'a'))}},
             {{"wait", {{"file", (ctl_ / "end").string()}}}}}},
           {"stopReason", "end_turn"}}}}}};
    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
    agents::profiles::Profile account_;
    bool signed_in_ = false;

private:
    [[nodiscard]] std::string scratch_text() const { return scratch().string() + "/"; }
};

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
}  // namespace corvane
