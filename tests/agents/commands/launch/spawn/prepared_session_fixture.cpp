/*
 * Builds a whole application for tests that start agent sessions, with private home folders, shell
 * scripts in place of engine programs and recording doubles for start services. SetUp creates the
 * app and then its states, the runtime before those that are given its address; TearDown stops the
 * runtime and drains the main loop while the app still exists. The adapter helpers write scripts
 * into a folder that comes first on the captured path. The other helpers build requests and
 * accounts, open the page, or look at what a start left behind, such as adapter runs, platform
 * requests and live sessions.
 */
#include "agents/commands/launch/spawn/prepared_session_fixture.h"

#include <signal.h>

#include <fstream>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/connection/process/process.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/inbox/report/report.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/init/init.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/records/session.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "framework/window.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/recording_start_services.h"

namespace corvane::agents::commands {

// The reference is bound from the owning pointer, so owned_doubles_ has to be initialised before
// doubles.
PreparedSessionTest::PreparedSessionTest()
    : owned_doubles_{std::make_unique<support::RecordingStartServices>()}, doubles{*owned_doubles_} {}

PreparedSessionTest::~PreparedSessionTest() = default;

void PreparedSessionTest::SetUp() {
    // The private homes are in place before the application and its states are created.
    support::use_private_homes(home.path());
    program("node", "echo v22.3.0\n");
    // The grants name the window label "main", the one open_page uses, so its page may report and
    // listen for events.
    framework::AccessList access;
    for (const char* command : {"report", "plugin:event|listen", "plugin:event|unlisten"})
        access.allow(command, framework::Grant{.windows = {"main"}, .webviews = {}, .context = framework::LocalContext{}});
    auto created = framework::App::create(framework::AppConfig{.access = std::move(access),
                                                               .content_security_policy = "default-src 'self'",
                                                               .asset_root = "/corvane/agents-test"});
    ASSERT_TRUE(created);
    app = std::move(*created);
    // A report is kept as its name and the JSON text of its value, so a string value keeps its
    // quotes. Commands other than "report" are declined, and at() throws when the name or value is
    // missing.
    app->set_command_handler([this](framework::Invocation& call) {
        if (call.command != "report") return framework::Handled::no;
        reports.emplace_back(call.arguments.at("name").get<std::string>(), call.arguments.at("value").dump());
        call.reply.resolve(nullptr);
        return framework::Handled::yes;
    });
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    // The origin is that of the test platform, whose received requests requests_to counts, and the
    // store callback picks the file store.
    app->manage<auth::AuthState>(platform.origin(), auth::AuthDeps{.runtime = &runtime,
                                                                   .client = std::move(*client),
                                                                   .store = [] { return auth::CredsStore::file; }});
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
    // With bin first, a script from program wins over a system program of the same name, while the
    // other folders still supply shell tools. The capture callback below holds its own copy and
    // returns this fixed environment.
    shellenv::ShellEnv env{.path = {bin.path(), "/usr/bin", "/bin"}, .home = std::string{home.path()}};
    manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                  StateDeps{.runtime = &runtime, .capture = [env] { return env; }});
    auto shared = machine::shared_client(runtime);
    ASSERT_TRUE(shared);
    app->manage<report::ReportState>();
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
    app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [](framework::App&) {}});
    app->manage<StartServices>();
    // The doubles are installed last, so they win wherever both calls set the same service.
    set_start_hooks(*app, app->state<StartServices>());
    doubles.install(app->state<StartServices>());
}

void PreparedSessionTest::TearDown() {
    // The app is null if SetUp stopped before creating it, since gtest runs TearDown even after a
    // fatal failure there.
    if (!app) return;
    // Stopping the runtime first keeps its threads from adding work during the drain. The loop
    // below does not block and ends once no source is ready.
    app->state<rt::Runtime>().shutdown();
    // Work the start queued for the main loop names this app: run it
    // while the app still exists.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs are logged to one shared file, which adapter_runs reads. Writing a name again replaces its
// script, as claude_adapter does with the node from SetUp.
void PreparedSessionTest::program(const std::string& name, const std::string& body) {
    support::write_logged_script(bin / name, name, body, home / "runs");
}

// The script answers "version" itself, becomes the scenario's peer for "agent", and exits with 1
// for other words. Using exec lets the peer take over the shell's process, so no shell stays
// between it and the launcher.
void PreparedSessionTest::grok_adapter(const support::AdapterScenario& scenario) {
    std::filesystem::create_directories(home / ".grok");
    std::ofstream{home / ".grok" / "auth.json"} << "{}";
    const auto argv = scenario.argv();
    std::string exec = "exec";
    // Single quotes keep spaces and shell characters intact, so a word must not contain a single
    // quote itself.
    for (const auto& word : argv) exec += " '" + word + "'";
    program("grok",
            "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n"
            "[ \"$1\" = agent ] && " +
                exec + "\nexit 1\n");
}

// Lays out an adapter folder for the pinned version. The node script drops the arguments it is
// given and runs the scenario's peer instead, so an empty index.js is enough.
void PreparedSessionTest::claude_adapter(const support::AdapterScenario& scenario) {
    const auto& claude = engines::spec(engines::EngineId::claude);
    const auto adapter =
        engines::adapter_dir_version(home / "data" / "adapters", claude, claude.pinned_install_version());
    const auto dist = adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist";
    std::filesystem::create_directories(dist);
    support::write_file(dist / "index.js", "");
    std::filesystem::create_directories(engines::bundled_claude(adapter).parent_path());
    // With "--version" alone the second argument is empty, so the joined text ends in a space,
    // which is why that pattern has one. Other arguments exit with 1.
    support::write_script(engines::bundled_claude(adapter),
                          "case \"$1 $2\" in\n"
                          "  '--version '*) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                          "  'auth status') echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"email\":"
                          "\"ada@example.com\"}'; exit 0;;\n"
                          "esac\nexit 1\n");
    std::string exec = "exec";
    for (const auto& word : scenario.argv()) exec += " '" + word + "'";
    program("node", "[ \"$1\" = --version ] && { echo v22.3.0; exit 0; }\n" + exec + "\n");
}

// Names no account, and a persona takes no agent reservation, unlike agent_start.
StartRequest PreparedSessionTest::persona_start() {
    StartRequest request;
    request.engine = "grok";
    request.anchor.kind = session::SessionAnchor::Persona{.group = 3, .persona = "writer"};
    return request;
}

// One session id and one sessionNew result with an empty option list.
PreparedSessionTest::Json PreparedSessionTest::adapter_ok() {
    return Json{{"sessions", {"acp-1"}}, {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})}};
}

// Gives null for an unknown sid. The shared pointer is copied out, so the session outlives its
// removal from the map.
std::shared_ptr<session::Session> PreparedSessionTest::live_session(const std::string& sid) {
    return app->state<SessionsState>().sessions.with([&](auto& live) -> std::shared_ptr<session::Session> {
        const auto found = live.find(sid);
        return found == live.end() ? nullptr : found->second;
    });
}

// Signal 0 only tests for existence, and the negative id addresses the whole process group, so a
// surviving child of an adapter counts too. With no recorded groups the answer is true.
bool PreparedSessionTest::adapters_gone() {
    for (const pid_t group : agents::process::recorded_groups())
        if (::kill(-group, 0) == 0) return false;
    return true;
}

StartRequest PreparedSessionTest::agent_start() {
    StartRequest request;
    request.engine = "grok";
    request.profile = "default";
    request.automatic = true;
    request.anchor.kind = session::SessionAnchor::Agent{.group = 5, .agent = 9};
    return request;
}

// Counts only lines that begin with "grok agent", so version checks in the same log are left out.
std::size_t PreparedSessionTest::adapter_runs() {
    std::size_t runs = 0;
    for (const auto& line : support::read_lines(home / "runs"))
        if (line.starts_with("grok agent")) ++runs;
    return runs;
}

// Matches by prefix, so a query string or a longer path is counted too.
std::size_t PreparedSessionTest::requests_to(std::string_view path) {
    std::size_t count = 0;
    for (const auto& request : platform.requests())
        if (request.target.starts_with(path)) ++count;
    return count;
}

// Adds live sessions to those held for a context refresh, so zero means that a start left neither
// behind.
std::size_t PreparedSessionTest::registered() {
    return app->state<SessionsState>().sessions.with([](auto& live) { return live.size(); }) +
           app->state<context_refresh::RefreshState>().held().size();
}

// Returns once the page has reported "ready" through the handler from SetUp. A failed ASSERT
// leaves only this function, so the calling test goes on unless it checks for it.
void PreparedSessionTest::open_page() {
    auto window = app->create_window(
        framework::WindowBuilder{.label = "main", .document = framework::Document::asset("page.html")});
    ASSERT_TRUE(window);
    ASSERT_TRUE(support::pump_until([&] { return reported("ready") > 0; }));
}

std::size_t PreparedSessionTest::reported(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& [event, value] : reports)
        if (event == name) ++count;
    return count;
}

// A set refresh_launch is what makes the start a standby one.
StartSeed PreparedSessionTest::standby_seed(const std::string& operation, const std::string& target) {
    refresh_store::Operation prepared;
    prepared.operation = operation;
    prepared.target_sid = target;
    StartSeed seed;
    seed.refresh_launch = context_refresh::Launch{.operation = std::move(prepared)};
    return seed;
}

profiles::Profile PreparedSessionTest::account(std::string id, std::filesystem::path folder) {
    profiles::Profile profile;
    // The label is copied before the id is moved from; in the other order it could end up empty.
    profile.label = id;
    profile.id = std::move(id);
    profile.config_dir = std::move(folder);
    return profile;
}

StartRequest PreparedSessionTest::item_start() {
    StartRequest request;
    request.engine = "grok";
    request.anchor.kind = session::SessionAnchor::Item{.group = 3, .id = 9};
    return request;
}

}  // namespace corvane::agents::commands
