/*
 * Builds a whole application for a test: private home and program folders, a task runtime, a
 * sign-in against the fake platform, the agents state, and start services overlaid with recording
 * doubles. A test writes an engine script, queues platform replies, and drives a start through one
 * of the start helpers, which wait for its result. Scripts log their runs into the home folder and
 * the platform keeps its requests, so the counting helpers read evidence left by the start rather
 * than asking it. TearDown stops the runtime before it drains the main loop, and the app outlives
 * both steps.
 */
#pragma once

// A real application around one prepared start: the agents state over a
// fake grok program on a private PATH whose "agent stdio" runs the scripted
// adapter, a signed-in fake platform, and recording doubles for the start's
// neighbours.

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/launch/attempts/admitted_start.h"
#include "agents/launch/owned/owned_launch.h"
#include "agents/launch/spawn/prepared_session.h"
#include "agents/launch/spawn/start_services.h"
#include "agents/runtime/init/init.h"
#include "agents/engines/adapters.h"
#include "agents/engines/descriptors.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/state.h"
#include "agents/connection/process.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "framework/window.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/recording_broker.h"
#include "support/recording_refusals.h"
#include "support/recording_start_services.h"
#include "support/tasks.h"

namespace corvane::agents::commands {

class PreparedSessionTest : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;

    // The order matters: homes are redirected before anything looks for a file, and the runtime is
    // managed before the states that keep a pointer to it. A failed assertion here skips the test
    // body, but TearDown still runs.
    void SetUp() override {
        support::use_private_homes(home.path());
        program("node", "echo v22.3.0\n");
        framework::AccessList access;
        // The grants name the window "main", so open_page has to use that label for its page to
        // reach these commands.
        for (const char* command : {"report", "plugin:event|listen", "plugin:event|unlisten"})
            access.allow(command,
                         framework::Grant{.windows = {"main"}, .webviews = {}, .context = framework::LocalContext{}});
        auto created = framework::App::create(framework::AppConfig{.access = std::move(access),
                                                                   .content_security_policy = "default-src 'self'",
                                                                   .asset_root = "/corvane/agents-test"});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // Collects what the page reports. The value is kept as JSON text, so a test can search it
        // for a session id without knowing its shape. Other commands are left unhandled.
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
        app->manage<auth::AuthState>(platform.origin(), auth::AuthDeps{.runtime = &runtime,
                                                                       .client = std::move(*client),
                                                                       .store = [] { return auth::CredsStore::file; }});
        // User 7 is also the owner in agent_launch's document and in the lane proof test; changing
        // one without the others makes those starts belong to somebody else.
        auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        // The private folder comes first, so the fake "grok" and "node" hide installed ones, while
        // the system folders still supply the shell and python. The capture hook copies this
        // value, which therefore may end with SetUp.
        shellenv::ShellEnv env{.path = {bin.path(), "/usr/bin", "/bin"}, .home = std::string{home.path()}};
        app->manage<AgentsState>(Stores{.data_dir = home / "data", .home = home.path()},
                                 StateDeps{.runtime = &runtime, .capture = [env] { return env; }});
        auto shared = machine::shared_client(runtime);
        ASSERT_TRUE(shared);
        app->manage<report::ReportState>();
        app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
        // Usage probes from the refresh side do nothing here, so what a test finds in the doubles'
        // probe list comes from the start itself.
        app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [](framework::App&) {}});
        app->manage<StartServices>();
        // Start-up's hooks go in first and the doubles second, so whatever the doubles set is what
        // the start finds.
        set_start_hooks(*app, app->state<StartServices>());
        doubles.install(app->state<StartServices>());
    }
    // Without an app there is nothing to stop. Once it exists, the first assertion that can fail
    // comes after the runtime was managed, so the lookup below finds it.
    void TearDown() override {
        if (!app) return;
        app->state<rt::Runtime>().shutdown();
        // Work the start queued for the main loop names this app: run it
        // while the app still exists.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Writes the program into the private folder and has its runs logged to "runs", the log that
    // adapter_runs reads. Using a name again replaces the earlier script, as claude_adapter does
    // with "node".
    void program(const std::string& name, const std::string& body) {
        support::write_logged_script(bin / name, name, body, home / "runs");
    }
    // grok signed in, whose protocol side is the scripted adapter.
    void grok_adapter(const support::AdapterScenario& scenario) {
        // This file's presence is what passes for a sign-in; a test that omits it gets the "not
        // signed in" refusal.
        std::filesystem::create_directories(home / ".grok");
        std::ofstream{home / ".grok" / "auth.json"} << "{}";
        const auto argv = scenario.argv();
        std::string exec = "exec";
        // Single quotes hand each word to the adapter unchanged by the shell, so a word must not
        // contain a single quote itself.
        for (const auto& word : argv) exec += " '" + word + "'";
        // "version" prints and exits 0, "agent" turns the shell into the adapter through exec, so
        // the process id stays the same, and other arguments exit 1.
        program("grok",
                "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n"
                "[ \"$1\" = agent ] && " +
                    exec + "\nexit 1\n");
    }

    // Claude Code as its installed adapter carries it, signed in; "node"
    // runs the scripted adapter whatever entry it is given.
    void claude_adapter(const support::AdapterScenario& scenario) {
        const auto& claude = engines::spec(engines::EngineId::claude);
        // The folder is derived from the pinned install version, so the fake install follows when
        // the pin changes.
        const auto adapter =
            engines::adapter_dir_version(home / "data" / "adapters", claude, claude.pinned_install_version());
        const auto dist = adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist";
        std::filesystem::create_directories(dist);
        // An empty entry file is enough: the "node" written below does not read it.
        support::write_file(dist / "index.js", "");
        std::filesystem::create_directories(engines::bundled_claude(adapter).parent_path());
        // The pattern '--version '* ends in a space because "$1 $2" with a lone argument expands
        // to "--version " with a trailing space. "auth status" matches exactly, and other calls
        // fall through to exit 1.
        support::write_script(engines::bundled_claude(adapter),
                              "case \"$1 $2\" in\n"
                              "  '--version '*) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                              "  'auth status') echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"email\":"
                              "\"ada@example.com\"}'; exit 0;;\n"
                              "esac\nexit 1\n");
        std::string exec = "exec";
        for (const auto& word : scenario.argv()) exec += " '" + word + "'";
        // Replaces the plain "node" from SetUp. It still answers --version, since a run that
        // became the adapter at that question would not print a version.
        program("node", "[ \"$1\" = --version ] && { echo v22.3.0; exit 0; }\n" + exec + "\n");
    }

    static StartRequest persona_start() {
        StartRequest request;
        request.engine = "grok";
        request.anchor.kind = session::SessionAnchor::Persona{.group = 3, .persona = "writer"};
        return request;
    }
    // The smallest script for a start that succeeds: one session id and one answer to the
    // new-session call, with no options to choose from.
    static Json adapter_ok() {
        return Json{{"sessions", {"acp-1"}},
                    {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})}};
    }
    static constexpr const char* good_grant =
        R"({"status":true,"data":{"ownership_epoch":0,"token":"gt","group":{"name":"g1"},"actions":["read"],"server":{"url":"https://mcp"}}})";

    // The shared pointer is copied inside `with`, so the session stays valid for the caller after
    // it leaves the map. The result is null for an id that is not live, which includes a standby.
    std::shared_ptr<session::Session> live_session(const std::string& sid) {
        return app->state<AgentsState>().sessions.with([&](auto& live) -> std::shared_ptr<session::Session> {
            const auto found = live.find(sid);
            return found == live.end() ? nullptr : found->second;
        });
    }
    // Closes the session and waits until its adapter group is gone.
    void close(const std::shared_ptr<session::Session>& session) {
        // Read before closing, while the session still has its process. Signal 0 delivers nothing
        // and just tests whether the group exists. The check for a positive number matters: with 0
        // the call would test the test program's own group, which is still there, and the wait
        // would run out.
        const pid_t group = session->root_pid();
        support::run_task(app->state<rt::Runtime>(), session->close(), std::chrono::seconds(20));
        if (group > 0) {
            EXPECT_TRUE(support::wait_until([&] { return ::kill(-group, 0) != 0; }));
        }
    }
    // No adapter of this test's is left running.
    bool adapters_gone() {
        for (const pid_t group : agents::process::recorded_groups())
            if (::kill(-group, 0) == 0) return false;
        return true;
    }

    // The platform's agent 9 of workspace 5 on grok's shared account, and
    // its binding in the accounts registry.
    AgentLaunch agent_launch() {
        const Json doc{{"id", 9},          {"is_owner", true},     {"owner", {{"id", 7}}},
                       {"engine", "grok"}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}}};
        platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
        auto lookup = support::run_task(app->state<rt::Runtime>(), lookup_agent_launch(*app, 5, 9));
        // Thrown because gtest's fatal assertions work only in functions that return void; the
        // same goes for the other helpers that throw.
        if (!lookup) throw std::runtime_error(lookup.error());
        AgentLaunch launch{.auth = lookup->auth,
                           .agent = lookup->agent,
                           .binding = {},
                           .folder_key = lookup->agent.key,
                           .worker = std::nullopt,
                           .settings = lookup->settings};
        launch.binding.set_key(lookup->agent.key);
        launch.binding.engine = "grok";
        launch.binding.profile = "default";
        app->state<AgentsState>().profiles.with(
            [&](profiles::Profiles& registry) { registry.agent_bindings.push_back(launch.binding); });
        return launch;
    }
    // Group 5 and agent 9 must match the document in agent_launch and the reservation key in
    // start_agent.
    static StartRequest agent_start() {
        StartRequest request;
        request.engine = "grok";
        request.profile = "default";
        request.automatic = true;
        request.anchor.kind = session::SessionAnchor::Agent{.group = 5, .agent = 9};
        return request;
    }
    // Agent 9 running on its bound account through the admitted start, as
    // the source of a hand-off.
    std::shared_ptr<session::Session> source(std::string engine = "grok") {
        auto& state = app->state<AgentsState>();
        StartRequest request = agent_start();
        request.engine = std::move(engine);
        // The same epoch as the platform document in agent_launch carries.
        request.ownership_epoch = 2;
        auto permit = state.reservations->acquire(request.anchor, std::nullopt, state.sessions);
        EXPECT_TRUE(permit);
        auto started = support::run_task(app->state<rt::Runtime>(),
                                         start_session_admitted(*app, std::move(request), StartSeed{}, std::nullopt,
                                                                std::move(*permit)),
                                         std::chrono::seconds(90));
        if (!started) throw std::runtime_error("the source did not start: " + started.error());
        return live_session(started->sid);
    }
    // Starts the task and polls its future from the pumped main loop, whereas start() waits
    // through run_task. A test with an open page needs this one.
    std::expected<session::SessionSummary, model_selection::StartFailure> start_agent(AgentLaunch launch,
                                                                                      StartSeed seed = {}) {
        // The main loop keeps running, so an open page takes what it is sent.
        auto started =
            support::start(app->state<rt::Runtime>(),
                           start_prepared_session(*app, agent_start(), std::move(seed), std::move(launch), std::nullopt,
                                                  ReservationKey{5, 9}, engines::EngineId::grok));
        // A zero wait just asks whether the result is there, so the predicate does not hold up the
        // loop it runs in.
        if (!support::pump_until([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 std::chrono::seconds(60)))
            throw std::runtime_error("the start did not finish");
        return started.get();
    }
    // How often the fake engine was asked to speak the protocol.
    std::size_t adapter_runs() {
        std::size_t runs = 0;
        // The argument after the name tells the runs apart: "grok agent stdio" counts, "grok
        // version" does not. Runs of "node" are not counted either.
        for (const auto& line : support::read_lines(home / "runs"))
            if (line.starts_with("grok agent")) ++runs;
        return runs;
    }
    // Matches by prefix, so a target with a query after the path counts too.
    std::size_t requests_to(std::string_view path) {
        std::size_t count = 0;
        for (const auto& request : platform.requests())
            if (request.target.starts_with(path)) ++count;
        return count;
    }
    // Live sessions plus held standbys; 0 means that a refused start left neither kind behind.
    std::size_t registered() {
        auto& agents = app->state<AgentsState>();
        return agents.sessions.with([](auto& live) { return live.size(); }) +
               agents.refresh->held().size();
    }

    // A page that reports every session list it is sent.
    void open_page() {
        auto window = app->create_window(
            framework::WindowBuilder{.label = "main", .document = framework::Document::asset("page.html")});
        ASSERT_TRUE(window);
        // Waits for the page's own "ready" report, so events sent after this call find it
        // listening.
        ASSERT_TRUE(support::pump_until([&] { return reported("ready") > 0; }));
    }
    std::size_t reported(std::string_view name) const {
        std::size_t count = 0;
        for (const auto& [event, value] : reports)
            if (event == name) ++count;
        return count;
    }

    // A context-refresh successor's seed, preparing `target`.
    static StartSeed standby_seed(const std::string& operation, const std::string& target) {
        refresh_store::Operation prepared;
        prepared.operation = operation;
        prepared.target_sid = target;
        StartSeed seed;
        seed.refresh_launch = context_refresh::Launch{.operation = std::move(prepared)};
        return seed;
    }
    static profiles::Profile account(std::string id, std::filesystem::path folder) {
        profiles::Profile profile;
        // The label copies the id, so it has to be set before the id is moved from.
        profile.label = id;
        profile.id = std::move(id);
        profile.config_dir = std::move(folder);
        return profile;
    }

    static StartRequest item_start() {
        StartRequest request;
        request.engine = "grok";
        request.anchor.kind = session::SessionAnchor::Item{.group = 3, .id = 9};
        return request;
    }

    // Passes an empty seed and no worker; a test that needs a seed calls start_prepared_session
    // itself or goes through start_agent.
    std::expected<session::SessionSummary, model_selection::StartFailure> start(
        StartRequest request, std::optional<ReservationKey> reservation = std::nullopt,
        std::optional<AgentLaunch> launch = std::nullopt) {
        return support::run_task(app->state<rt::Runtime>(),
                                 start_prepared_session(*app, std::move(request), StartSeed{}, std::move(launch),
                                                        std::nullopt, reservation, engines::EngineId::grok),
                                 std::chrono::seconds(60));
    }

    // Members are destroyed in reverse order, so the app goes before the platform it talks to and
    // the folders its states point into. Keep these declared ahead of it.
    support::TempDir home{"corvane-prepared-session"};
    support::TempDir bin{"corvane-bin"};
    support::FakePlatform platform;
    std::unique_ptr<framework::App> app;
    support::RecordingStartServices doubles;
    std::vector<std::pair<std::string, std::string>> reports;  // page reports: name, value as JSON text
};

}  // namespace corvane::agents::commands
