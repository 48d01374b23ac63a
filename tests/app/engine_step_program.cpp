/*
 * Runs the assembled program against a fake platform, with a shell script named node that starts a
 * scripted adapter, and with time that moves only when a test advances it. SetUp lays out the
 * adapter files and the platform's replies before it builds the program; a test then signs in and
 * adds the account the step will use. The scripted prompt pauses on files in ctl_, so the test
 * decides when the answer starts and ends. The part helpers pump until enough parts have reached
 * the platform and note the manual time in arrivals_, from which the test checks the pacing.
 */
#include "engine_step_program.h"

#include <algorithm>
#include <utility>

#include "agents/accounts/profiles/state.h"
#include "agents/connection/engine_step/cleanup.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/state.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/runtime/readiness/refresh.h"
#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "realtime/realtime.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

Json chunk(std::string text) {
    return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
}

}  // namespace

// The scenario's text is built from home_ and ctl_, so both must stay declared ahead of scenario_
// in the class. The prompt waits for the file "speak", sends 20,000 bytes in one update, then
// waits for "end" before it stops with end_turn. The test expects that update relayed as 16,384
// and 3,616 bytes.
EngineStepProgram::EngineStepProgram()
    : logs_{support::LogCapture::install()},
      scenario_{Json{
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
             {"stopReason", "end_turn"}}}}}} {}

EngineStepProgram::~EngineStepProgram() = default;

void EngineStepProgram::SetUp() {
    support::use_private_homes(home_.path());
    install_claude();
    platform_.accept_websocket("/ws/realtime/");
    platform_.reply("POST", "/api/corvane/machine/register", 200,
                    R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
    platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{"go":true}})"});

    auto params = quiet_params(home_.path(), opened_);
    params.api_base = platform_.origin();
    // The program gets a bare pointer; the fixture keeps ownership and decides in TearDown when
    // the clock goes.
    params.clock = clock_.get();
    params.refresh.probe_usage = [](framework::App&) {};
    // bin_ comes first on the path, so its node script is found ahead of one installed in
    // /usr/bin.
    agents::shellenv::ShellEnv env{.path = {bin_.path(), "/usr/bin", "/bin"}, .home = std::string{home_.path()}};
    params.capture = [env] { return env; };
    program_ = std::make_unique<Program>(ProgramOptions{.asset_root = std::string{e2e_pages}}, std::move(params));
    app_ = &program_->app();
}

void EngineStepProgram::TearDown() {
    // Without a program app_ is still null, so a SetUp that stopped early must not go further.
    if (!program_) return;
    if (auto* link = app_->try_state<realtime::RealtimeState>()) realtime::close(*link);
    if (signed_in_) {
        EXPECT_TRUE(logged("realtime: stopped"));
    }
    app_->state<rt::Runtime>().shutdown();
    clock_.reset();
    program_.reset();
}

void EngineStepProgram::sign_in() {
    auth::set_session(*app_, auth::Session{.token = "tok", .user = Json{{"id", user}}});
    signed_in_ = true;
}

bool EngineStepProgram::logged(std::string_view line) {
    return support::pump_until(
        [&] {
            // Taking messages removes them from the capture, so they are kept in seen_. A line
            // drained while waiting for another is still found by a later call, and a line logged
            // before the call counts too. The whole line must match.
            for (auto& taken : logs_.take_messages()) seen_.push_back(std::move(taken));
            return std::ranges::find(seen_, line) != seen_.end();
        },
        wait_bound);
}

void EngineStepProgram::install_claude() {
    const auto& claude = agents::engines::spec(agents::engines::EngineId::claude);
    const auto adapter = agents::engines::adapter_dir_version(home_ / "data" / "adapters", claude,
                                                              claude.pinned_install_version());
    // The entry file can be empty because the node script below ignores its arguments, apart from
    // --version, and runs the scenario's command instead.
    support::write_file(adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js", "");
    fs::create_directories(agents::engines::bundled_claude(adapter).parent_path());
    support::write_script(agents::engines::bundled_claude(adapter), "case \"$1 $2\" in\n"
                          "  '--version '*) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                          "  'auth status') echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}'; exit 0;;\n"
                          "esac\nexit 1\n");
    std::string exec = "exec";
    for (const auto& word : scenario_.argv()) exec += " '" + word + "'";
    // The process id is noted only when node starts inside a step folder, so other starts do not
    // count. exec then keeps that id for the adapter, which lets the test look for its process
    // group afterwards.
    support::write_script(bin_ / "node", "[ \"$1\" = --version ] && { echo v22.3.0; exit 0; }\n"
                                         "case \"$PWD\" in */engine/steps/*) echo $$ >> '" +
                                             (home_ / "step-pids").string() + "';; esac\n" + exec + "\n");
}

// weakly_canonical accepts a path whose last parts do not exist, which matters because the
// constructor asks for this before the program has run.
fs::path EngineStepProgram::scratch() const {
    return fs::weakly_canonical(home_ / "data") / "engine/steps" / step;
}

// Meaningful only after add_account, which fills account_ and with it config_dir.
fs::path EngineStepProgram::transcript() const {
    return account_.config_dir / "projects" / *agents::engine_step::claude_cache_name(scratch().string()) /
           "s-1.jsonl";
}

void EngineStepProgram::add_account() {
    auto added = app_->state<agents::profiles::ProfilesState>().profiles.with([&](agents::profiles::Profiles& accounts) {
        return accounts.add_at_limit(home_ / "data", "claude-agent", "Work", "work", 5,
                                     agents::profiles::Profiles::Limit::skip);
    });
    // A failed assertion here returns only from add_account, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(added) << added.error();
    account_ = *added;
    support::run_task(app_->state<rt::Runtime>(), agents::refresh_engines(*app_, agents::gate::Pass{}), wait_bound);
}

// Reads what the refresh in add_account left behind: an installed adapter, the "work" account
// signed in and a Node.js found. The first Claude row with an installed adapter decides.
bool EngineStepProgram::claude_ready() const {
    return app_->state<agents::engines::EnginesState>().engines.with([](const auto& rows) {
        for (const auto& row : rows) {
            if (row.id != agents::engines::EngineId::claude || row.adapter.installed() == nullptr) continue;
            const auto* account = row.profile("work");
            return account != nullptr && account->signed_in.state == agents::engines::SignedIn::State::yes &&
                   row.node.has_value();
        }
        return false;
    });
}

std::string EngineStepProgram::rows_text() const {
    return app_->state<agents::engines::EnginesState>().engines.with([](const auto& rows) {
        std::string text = std::to_string(rows.size()) + " rows";
        for (const auto& row : rows) {
            text += "\n" + std::string{agents::engines::wire_name(row.id)} + " adapter " +
                    std::to_string(row.adapter.state.index()) + " node " + (row.node ? "yes" : "no");
            for (const auto& account : row.profiles)
                text += " " + account.id + ":" +
                        std::string{agents::engines::signed_in_state_words.to_word(account.signed_in.state)};
        }
        return text;
    });
}

std::vector<support::RecordedRequest> EngineStepProgram::sent(std::string_view path) const {
    std::vector<support::RecordedRequest> out;
    for (auto& request : platform_.requests())
        if (request.path() == path) out.push_back(std::move(request));
    return out;
}

std::vector<Json> EngineStepProgram::parts() const {
    std::vector<Json> bodies;
    for (const auto& request : sent(part_path)) bodies.push_back(Json::parse(request.body));
    return bodies;
}

// Nothing advances the clock here, so a part that arrives needed no further manual time. A timeout
// adds nothing to arrivals_.
bool EngineStepProgram::part_arrived(std::size_t count) {
    if (!support::pump_until([&] { return parts().size() >= count; }, wait_bound)) return false;
    arrivals_.push_back(since_start());
    return true;
}

bool EngineStepProgram::part_in_time(std::size_t count) {
    // Looks before each step, so a part already there is noted at the present instant. The loop
    // makes at most 400 steps of 100 ms; with 20 ms of real waiting at each, it gives up after
    // about 8 s. A part due at 2,000 ms needs at least 20 steps.
    for (auto moved = 0ms; moved < 40s; moved += time_step) {
        if (support::pump_until([&] { return parts().size() >= count; }, 20ms)) {
            arrivals_.push_back(since_start());
            return true;
        }
        clock_->advance(time_step);
    }
    return false;
}

std::chrono::milliseconds EngineStepProgram::since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now() - start_);
}

bool EngineStepProgram::prompted() const {
    // Lines without a "received" key read as an empty string and are passed over.
    for (const auto& line : scenario_.transcript())
        if (line.value("received", "") == "session/prompt") return true;
    return false;
}

std::string EngineStepProgram::scratch_text() const { return scratch().string() + "/"; }

}  // namespace corvane::test
