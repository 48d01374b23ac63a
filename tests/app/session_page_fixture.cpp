/*
 * Sets up a signed-in program with a scripted engine and lets a test start a session from the main
 * page. The base fixture's start() calls params() while it builds the program, so the scenario,
 * the engine scripts and the captured path exist before anything runs. start_session() then makes
 * the page listen, sets the workspace folder and sends the start, in that order. From there the
 * page's reports, gathered by the base fixture, are the one source that updates(), listed(),
 * journalled() and journal_lines() read, so a test pumps until they show what it waits for.
 */
#include "session_page_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "agents/disk/repos/repos_state.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "app/setup.h"
#include "auth/state.h"
#include "rt/runtime.h"
#include "support/tasks.h"

namespace corvane::test {
namespace {

Json chunk(const char* text) {
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

}  // namespace

app::SetupParams SessionStartPageTest::params() {
    // The scenario has to exist before adapter_command() is called below, because that reads its
    // argv. first_turn() is virtual and runs long after construction, so a derived test's turn is
    // the one scripted here.
    scenario_.emplace(Json{{"sessions", Json::array({"acp-1"})}, {"prompts", Json::array({first_turn()})}});
    auto params = ShellCommandsTest::params();
    params.api_base = platform_.origin();
    std::filesystem::create_directories(home_ / ".grok");
    std::ofstream{home_ / ".grok" / "auth.json"} << "{}";
    // With `version` the script prints a version and exits 0. With `agent` it becomes the adapter
    // through exec, so the last line is reached for other arguments and fails them.
    support::write_logged_script(bin_ / "grok", "grok",
                                 "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n"
                                 "[ \"$1\" = agent ] && " + adapter_command() + "\nexit 1\n",
                                 home_ / "runs");
    support::write_logged_script(bin_ / "node", "node", "echo v22.3.0\n", home_ / "runs");
    // The scripts' folder comes first in the path, so these grok and node win over installed ones.
    // The lambda holds its own copy of the environment, as it is called after this function has
    // returned.
    agents::shellenv::ShellEnv env{.path = {bin_.path(), "/usr/bin", "/bin"}, .home = std::string{home_.path()}};
    params.capture = [env] { return env; };
    return params;
}

void SessionStartPageTest::start() {
    ShellCommandsTest::start();
    // A failed ASSERT in the base start() returns from that function alone, so control still gets
    // here, with app_ null.
    if (app_ != nullptr) auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
}

void SessionStartPageTest::TearDown() {
    if (!app_) return;
    // Looping over a copy keeps the loop off the shared map while the closes run. Each close gets
    // up to 20 seconds.
    auto sessions = app_->state<agents::SessionsState>().sessions.copy();
    for (auto& [sid, live] : sessions) support::run_task(app_->state<rt::Runtime>(), live->close(), std::chrono::seconds(20));
    // The close's publication must not outlive the states it reads.
    app_->state<rt::Runtime>().shutdown();
}

std::vector<Json> SessionStartPageTest::updates(const std::string& sid) const {
    std::vector<Json> lines;
    // The name is tested first because other reports need not have a payload, and at() throws on a
    // missing key.
    for (const auto& report : reports_)
        if (report.name == "event:agent:update" && report.value.at("payload").at("sid") == sid)
            lines.push_back(report.value.at("payload"));
    return lines;
}

bool SessionStartPageTest::listed(const std::string& sid) const {
    for (const auto& report : reports_) {
        if (report.name != "event:agent:sessions" && report.name != "event:agent:session-changes") continue;
        // Searching the dumped text finds the id at whatever depth the two events carry it.
        if (report.value.dump().find(sid) != std::string::npos) return true;
    }
    return false;
}

Json SessionStartPageTest::first_turn() const {
    return {{"steps", Json::array({chunk("one"), chunk("two")})}, {"stopReason", "end_turn"}};
}

std::string SessionStartPageTest::start_session() {
    start();
    framework::Window& main = main_window();
    static_cast<void>(await("main", "ready"));
    // The page must be listening before the session starts, or its first events would be lost.
    // ADD_FAILURE is used since ASSERT macros cannot return from a function that yields a value.
    for (const char* event : {"agent:sessions", "agent:session-changes", "agent:update"}) {
        main.evaluate_script(fmt::format("testListen('{}')", event));
        if (!await("main", fmt::format("listen:{}", event)).ok) ADD_FAILURE() << event;
    }
    // Picked through the repository picker, as a page's folder must be.
    std::filesystem::create_directories(home_ / "work");
    app_->state<agents::repos::ReposState>().repos.with(
        [&](agents::repos::Repos& repos) { static_cast<void>(repos.set_at("workspace:3", home_ / "work", 1)); });
    // No billing is known for a grok account, so the person allows paid
    // usage, or the start is refused before the adapter runs.
    start_called_ = std::chrono::steady_clock::now();
    // Group 3 is the number in the "workspace:3" key set above, and start_spec() names the same
    // work folder.
    call("agent_session_start", {{"spec", start_spec({{"kind", "item"}, {"group", 3}, {"id", 9}})}});
    const Report& started = await("main", "agent_session_start");
    if (!started.ok) throw std::runtime_error("start: " + started.value.dump());
    return started.value.at("sid").get<std::string>();
}

Json SessionStartPageTest::start_spec(Json anchor) const {
    return {{"engine", "grok"},
            {"cwd", (home_ / "work").string()},
            {"anchor", std::move(anchor)},
            {"allow_paid_usage", true}};
}

std::string SessionStartPageTest::adapter_command() const { return "exec " + adapter_words(); }

std::string SessionStartPageTest::adapter_words() const {
    std::string words;
    // For argv {node, a.mjs} this gives 'node' 'a.mjs'. Quotes inside a word are not escaped, so
    // words must not contain a single quote.
    for (const auto& word : scenario_->argv()) words += (words.empty() ? "'" : " '") + word + "'";
    return words;
}

std::vector<Json> SessionStartPageTest::journal_lines(const std::string& sid, std::string_view kind) const {
    std::vector<Json> lines;
    for (const auto& line : updates(sid))
        if (line.at("kind") == kind) lines.push_back(line);
    // Arrival order can differ from journal order. The sort comes before the next loop because
    // that loop drops seq, keeping the payload alone.
    std::ranges::sort(lines, {}, [](const Json& line) { return line.at("seq").get<std::uint64_t>(); });
    for (auto& line : lines) line = Json(line.at("payload"));
    return lines;
}

void SessionStartPageTest::call(const char* command, Json args) {
    // Sends the call and returns at once; the reply comes later as a report named after the
    // command. The arrays are spelled out because nested braces of a string and a value would
    // become a JSON object.
    main_window().evaluate_script("testCalls(" + Json::array({Json::array({command, std::move(args)})}).dump() + ")");
}

bool SessionStartPageTest::journalled(const std::string& sid, std::string_view kind) const {
    for (const auto& line : updates(sid))
        if (line.at("kind") == kind) return true;
    return false;
}

}  // namespace corvane::test
