/*
 * Runs the real program as a child process in a private home, against a fake platform and with
 * shell scripts standing in for the coding tools. The constructor writes the files, scripts and
 * platform replies that a launch needs, and `start` then points the program at them through its
 * environment. The page is steered over HTTP: `Driver::step` puts a numbered step at `/e2e/next`
 * and waits for a post to `/e2e/report` with the same number. The other readers search those posts
 * again on each call, so they see all that was posted so far. Scripted tools append their process
 * ids to files in the home, from which the destructor kills their groups.
 */
#include "main_road_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/descriptors/descriptors.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/keyring.h"

namespace corvane::test {
namespace {

using Json = nlohmann::ordered_json;

// Objects in one file are initialised in the order they are defined, so this reference is bound
// before the keyring environment below takes it.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

}  // namespace

// Builds one step of a scripted turn. nlohmann reads a braced list of string-first pairs as an
// object, so the doubled outer braces give an object with the single key `update`.
nlohmann::ordered_json chunk(const char* text) {
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

std::filesystem::path program() { return support::binary_dir() / "my-corvane"; }

// Finds the processes of a group by scanning `/proc`. The result is a snapshot: a process may
// start or end while the scan runs, so callers waiting for a group to empty must ask repeatedly.
std::vector<pid_t> live_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc"}) {
        const std::string name = entry.path().filename();
        // Only all-digit names are processes; this also guarantees that `std::stol` below gets a
        // number.
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream stat{entry.path() / "stat"};
        std::string text;
        // A process can end between the directory listing and this read, and is then skipped as
        // already gone.
        if (!std::getline(stat, text)) continue;
        // pid (comm) state ppid pgrp …; comm may hold spaces and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        // For `42 (a (b)) S 1 40` the scan starts after the last parenthesis and yields state `S`,
        // parent 1 and group 40.
        if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
        // A killed process keeps its group until its parent reaps it, so zombies (`Z`) and dead
        // entries (`X`) must not count as live.
        if (pgrp == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

std::vector<Json> Driver::posted() const {
    std::vector<Json> messages;
    for (const auto& request : platform_.requests())
        if (request.method == "POST" && request.path() == "/e2e/report")
            messages.push_back(Json::parse(request.body, nullptr, false));
    return messages;
}

// The count covers the whole test and is not reset when the program starts again, so a caller
// compares it with an earlier count or a known total.
std::size_t Driver::loads() const {
    const auto messages = posted();
    return static_cast<std::size_t>(
        std::ranges::count_if(messages, [](const Json& message) { return message.contains("ready"); }));
}

// A report without an `event` key reads as an empty name and is passed over; one that matches must
// carry `message`, or `at` throws.
std::vector<Json> Driver::events(std::string_view event) const {
    std::vector<Json> found;
    for (const auto& message : posted())
        if (message.value("event", "") == event) found.push_back(message.at("message"));
    return found;
}

// Hands the page one step and blocks until its answer arrives. Returns nothing if `step_limit`
// passes first, so callers check the result before reading it.
std::optional<Json> Driver::step(Json step) {
    const std::uint64_t id = ++next_id_;
    step["id"] = id;
    // The reply is in place before the wait begins, since the answer depends on the page fetching
    // it. The wildcard origin header lets a page of another origin read the body.
    platform_.reply("GET", "/e2e/next",
                    support::FakeReply{.status = 200,
                                       .body = step.dump(),
                                       .headers = {{"Content-Type", "application/json"},
                                                   {"Access-Control-Allow-Origin", "*"}}});
    std::optional<Json> answer;
    // The wait's own result is dropped because `answer` tells the same: it is set exactly when a
    // matching report was found.
    static_cast<void>(support::wait_until(
        [&] {
            // Reports without an id, such as events, read as 0 and so do not match the step's
            // number.
            for (const auto& message : posted())
                if (message.value("id", std::uint64_t{0}) == id) answer = message;
            return answer.has_value();
        },
        step_limit));
    return answer;
}

std::optional<Json> Driver::call(std::string command, Json args) {
    return step(Json{{"command", std::move(command)}, {"args", std::move(args)}});
}

// The second turn's wait of 600000 ms is ten minutes, which keeps it from finishing by itself
// during a normal test.
MainRoadTest::MainRoadTest()
    : MainRoadTest{Json{
          {"sessions", Json::array({"acp-1"})},
          // A new session lists the tools of every MCP server it was given.
          {"mcp", true},
          {"prompts", Json::array({
                          {{"steps", Json::array({chunk("one"), chunk("two")})}, {"stopReason", "end_turn"}},
                          // The second turn is still working when the program is told to end.
                          {{"steps", Json::array({chunk("working"), Json{{"wait", {{"ms", 600000}}}}})},
                           {"stopReason", "end_turn"}},
                      })},
      }} {}

// `claude_scenario_` reads `claude_gate_` while being built. Members are initialised in the order
// the class declares them, so the gate has to be declared before the scenario.
MainRoadTest::MainRoadTest(Json scenario)
    : scenario_{std::move(scenario)},
      claude_scenario_{Json{
          {"prompts", Json::array({{{"steps", Json::array({Json{{"wait", {{"file", claude_gate_.string()}}}},
                                                           chunk("Current session: 100% used\n")})},
                                    {"stopReason", "end_turn"}}})},
      }} {
    for (const char* name : {"data", "config", "cache", "work", "bin", ".grok"})
        std::filesystem::create_directories(home_ / name);
    // Signed in to grok: the files its readiness reads.
    support::write_file(home_ / ".grok" / "auth.json", "{}");
    // A folder picked earlier for workspace 3, as a page's folder must be.
    support::write_file(data_folder() / "agents" / "repos.json",
                        Json{{"version", 1},
                             {"mappings",
                              {{"workspace:3", Json::array({Json{{"path", (home_ / "work").string()},
                                                                 {"name", "work"},
                                                                 {"last_used", 1}}})}}}}
                            .dump());
    // grok where `npm install -g` puts it; its protocol side is the
    // scripted adapter, and it notes its process (its own group).
    std::string exec = "exec";
    // Single quotes carry spaces and `$` through the shell unchanged, so a word must not contain a
    // single quote itself.
    for (const auto& word : scenario_.argv()) exec += " '" + word + "'";
    // codex, signed out; its app-server answers a sign-in with a device
    // code, notes its process (its own group) and then waits.
    std::filesystem::create_directories(home_ / "codex-server");
    std::filesystem::copy_file(support::source_dir() / "tests" / "agents" / "signin" / "login" / "app_server.py",
                               home_ / "codex-server" / "app_server.py");
    support::write_file(home_ / "codex-server" / "app_server.json",
                        Json{{"answer", {{"id", 2}, {"result", {{"verificationUrl", "https://auth.example/device"},
                                                                {"userCode", "WXYZ-0042"}}}}}}
                            .dump());
    // Each known call ends in its own block by `exit` or `exec`; anything else falls through to
    // `exit 1`. `$$` is written before `exec`, which keeps the process id, so the noted number is
    // that of the running server and not of a finished shell.
    support::write_script(usr_local_bin_ / "codex",
                          "[ \"$1\" = --version ] && { echo 'codex-cli 0.5.1'; exit 0; }\n"
                          "[ \"$1 $2\" = 'login status' ] && { echo 'Not logged in'; exit 1; }\n"
                          "[ \"$1\" = app-server ] && { echo $$ >> '" + servers_file().string() +
                              "'; exec python3 '" + (home_ / "codex-server" / "app_server.py").string() + "'; }\n"
                          "exit 1\n");
    // `>>` adds a line per launch, so `adapter_groups` sees the adapters of a restarted program as
    // well as the first ones.
    support::write_script(usr_local_bin_ / "grok",
                          "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n"
                          "[ \"$1\" = agent ] && { echo $$ >> '" + adapters_file().string() + "'; " + exec + "; }\n"
                          "exit 1\n");
    // The person's default browser: it notes the page and, as the
    // platform's page would once the person signed in, hands the sign-in
    // link to the program the way the desktop does, as a second launch.
    const auto browser = home_ / "bin" / "browser";
    support::write_script(browser, "printf '%s\\n' \"$1\" >> '" + (home_ / "opened").string() + "'\n"
                                   "exec '" + program().string() + "' 'corvane://auth?code=e2e-code'\n");
    // This folder is the `applications` directory under the `XDG_DATA_HOME` that `start` sets,
    // where desktop entries are looked up. `%u` is replaced by the one address being opened, which
    // reaches the script as `$1`.
    support::write_file(home_ / "data" / "applications" / "e2e-browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + browser.string() +
                            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    // The names here must equal the file name of the desktop entry above, or the links would not
    // resolve to the scripted browser.
    support::write_file(home_ / "config" / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                        "x-scheme-handler/https=e2e-browser.desktop\n");

    platform_.reply("POST", "/api/corvane/machine/register", 200,
                    R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
    platform_.reply("POST", "/api/auth/exchange", 200,
                    Json{{"status", true},
                         {"data",
                          {{"access_token", "access-1"},
                           {"refresh_token", "refresh-1"},
                           {"user", {{"id", 7}, {"email", "ada@example.com"}}}}}}
                        .dump());
}

// The program goes first, so that it cannot launch another tool after the process files have been
// read. A negative id makes `kill` signal the whole group, which includes children the tools
// started.
MainRoadTest::~MainRoadTest() {
    program_.reset();
    // A failed test leaves no adapter or app-server behind.
    for (pid_t group : adapter_groups()) ::kill(-group, SIGKILL);
    // `std::stoi` throws on an empty line, and an exception leaving a destructor would end the
    // whole test run.
    for (const auto& line : support::read_lines(servers_file()))
        if (!line.empty()) ::kill(-std::stoi(line), SIGKILL);
}

// Can be called again after a program has ended: home, platform and process files stay, so the
// next launch finds the state the last one left. The removed variables could otherwise leak in
// from the shell that runs the tests. `G_RESOURCE_OVERLAYS` makes GLib serve the test page from
// the source tree in place of the resources built into the program.
void MainRoadTest::start() {
    auto env = support::ChildEnvironment::inherited();
    env.set("HOME", home_.path().string())
        .set("XDG_DATA_HOME", (home_ / "data").string())
        .set("XDG_CONFIG_HOME", (home_ / "config").string())
        .set("XDG_CACHE_HOME", (home_ / "cache").string())
        .set("SHELL", shell_)
        .set("MY_CORVANE_API_BASE", platform_.origin())
        .set("MY_CORVANE_UPDATE_URL", platform_.url("/downloads/redezidid/latest.json"))
        .set("G_RESOURCE_OVERLAYS",
             "/corvane/web/redezidid=" + (support::source_dir() / "tests" / "app" / "main_road_page").string())
        .set("NO_AT_BRIDGE", "1")
        .remove("MY_CORVANE_URL")
        .remove("MY_CORVANE_MCP_HANDLE")
        .remove("REDEZIDID_WORK");
    // The daily clean-up runs at start; unless a test wants its stops, it
    // only reports.
    if (housekeeping_dry_run_)
        env.set("REDEZIDID_HOUSEKEEPING_DRY_RUN", "1");
    else
        env.remove("REDEZIDID_HOUSEKEEPING_DRY_RUN");
    if (::geteuid() == 0) env.set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    // The bind mount puts the scripted tools at `/usr/local/bin` inside a private mount namespace,
    // so the computer's own folder is untouched. After `sh -c`, the extra `sh` is `$0`, the tools'
    // folder `$1` and the program `$2`. Each stage replaces itself by exec, so the child's process
    // id ends up being the program's.
    program_ = std::make_unique<support::Child>(support::ChildOptions{
        .argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                 "mount --bind \"$1\" /usr/local/bin && exec \"$2\"", "sh", usr_local_bin_.path().string(),
                 program().string()},
        .environment = std::move(env),
        .stdout_mode = support::ChildStream::null,
        .stderr_file = home_ / "stderr"});
}

// The count is taken before the launch, so a restart waits for a new load: with one load seen
// earlier, it needs the second. A failed assertion only leaves this function, so the caller has to
// check for fatal failures itself.
void MainRoadTest::start_page() {
    const auto before = driver_.loads();
    start();
    ASSERT_TRUE(support::wait_until([&] { return driver_.loads() > before; }, start_limit))
        << "the main page never came up; log:\n" << log_text();
}

// Expects exactly one load so far, because the sign-in is awaited as the second. After a restart
// the total could already be past 2, and the wait would time out.
void MainRoadTest::sign_in() {
    const auto signed_in = driver_.step(Json{{"signIn", true}});
    ASSERT_TRUE(signed_in) << log_text();
    EXPECT_EQ(signed_in->at("value"), "done");
    ASSERT_TRUE(support::wait_until([&] { return driver_.loads() == 2; }, step_limit)) << log_text();
}

// Returns the session's id, or an empty string after recording a failure. gtest's `ASSERT_` macros
// need a void function, hence `EXPECT_` with explicit returns. The folder and group 3 match the
// `workspace:3` mapping the constructor wrote.
std::string MainRoadTest::start_grok_session() {
    const Json spec = {{"engine", "grok"},
                       {"cwd", (home_ / "work").string()},
                       {"anchor", {{"kind", "item"}, {"group", 3}, {"id", 9}}},
                       {"allow_paid_usage", true}};
    const auto started = driver_.call("agent_session_start", Json{{"spec", spec}});
    EXPECT_TRUE(started) << log_text();
    if (!started) return {};
    EXPECT_TRUE(started->at("ok")) << started->dump() << "\nlog:\n" << log_text();
    if (!started->at("ok").get<bool>()) return {};
    return started->at("value").at("sid").get<std::string>();
}

// Gives one entry for each codex row reported, repeats included, with null where the row has no
// `login_state`.
std::vector<Json> MainRoadTest::codex_login_states() const {
    std::vector<Json> states;
    for (const auto& message : driver_.events("agent:engines"))
        for (const auto& row : message.at("payload"))
            if (row.value("id", "") == "codex") states.push_back(row.value("login_state", Json{}));
    return states;
}

// A noted process id doubles as a group id because each adapter leads its own group.
std::vector<pid_t> MainRoadTest::adapter_groups() const {
    std::vector<pid_t> groups;
    for (const auto& line : support::read_lines(adapters_file())) groups.push_back(std::stoi(line));
    return groups;
}

// Used in failure messages, which gtest evaluates only when a check fails. The `error_code`
// overloads keep a missing log from throwing, and each post is cut to 300 bytes.
std::string MainRoadTest::log_text() const {
    const auto log = data_folder() / "logs" / "my-corvane.log";
    std::error_code error;
    std::string text = std::filesystem::exists(log, error) ? support::read_file(log) : std::string{};
    if (std::filesystem::exists(home_ / "stderr", error)) text += "stderr:\n" + support::read_file(home_ / "stderr");
    text += "page posted:\n";
    for (const auto& message : driver_.posted()) text += message.dump().substr(0, 300) + "\n";
    return text;
}

// Gives null when the index is not valid JSON, has no `sessions` or does not list the id; parsing
// without exceptions turns bad text into a value that is not an object.
Json MainRoadTest::index_entry(const std::string& sid) const {
    const Json index = Json::parse(support::read_file(data_folder() / "agents" / "index.json"), nullptr, false);
    if (index.is_object() && index.contains("sessions"))
        for (const auto& entry : index.at("sessions"))
            if (entry.value("sid", "") == sid) return entry;
    return nullptr;
}

// Sorted by the number in `seq` instead of by arrival, so posts received as 2, 3, 1 come back as
// 1, 2, 3. Repeated numbers are kept.
std::vector<Json> MainRoadTest::updates(const std::string& sid) const {
    std::vector<Json> lines;
    for (const auto& message : driver_.events("agent:update"))
        if (message.at("payload").value("sid", "") == sid) lines.push_back(message.at("payload"));
    std::ranges::sort(lines, {}, [](const Json& line) { return line.at("seq").get<std::uint64_t>(); });
    return lines;
}

// Searches the whole message text, so it works for both events whatever their shape. True means
// the id was mentioned at some point, not that the session is still listed.
bool MainRoadTest::listed(const std::string& sid) const {
    for (const char* event : {"agent:sessions", "agent:session-changes"})
        for (const auto& message : driver_.events(event))
            if (message.dump().find(sid) != std::string::npos) return true;
    return false;
}

// Lays out an adapter under the pinned version's folder, so the program finds that version already
// in place. Its `index.js` can stay empty because the scripted `node` never opens it.
void MainRoadTest::install_claude() {
    const auto& claude = agents::engines::spec(agents::engines::EngineId::claude);
    const auto adapter = agents::engines::adapter_dir_version(data_folder() / "adapters", claude,
                                                              claude.pinned_install_version());
    support::write_file(adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js", "");
    const auto bundled = agents::engines::bundled_claude(adapter);
    std::filesystem::create_directories(bundled.parent_path());
    // The pattern has a space after `--version` because the two arguments are joined by one: a
    // lone `--version` becomes `--version ` with an empty second part.
    support::write_script(bundled, "case \"$1 $2\" in\n"
                                   "  '--version '*) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                                   "  'auth status') echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}'; exit 0;;\n"
                                   "esac\nexit 1\n");
    std::string exec = "exec";
    for (const auto& word : claude_scenario_.argv()) exec += " '" + word + "'";
    // Any call other than `--version` becomes the scripted adapter, whatever file `node` was asked
    // to run.
    support::write_script(usr_local_bin_ / "node",
                          "[ \"$1\" = --version ] && { echo v22.3.0; exit 0; }\n" + exec + "\n");
}

}  // namespace corvane::test
