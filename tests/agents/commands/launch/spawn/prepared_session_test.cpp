/*
 * Drives prepared starts through the real application and checks what a successful one leaves in
 * the session maps, the journal, the repository list and the recording doubles. The tests first
 * install a fake engine and set the platform's replies, then start, and read the state while the
 * session is live. A session that came up is closed through the fixture, which waits for its
 * process group, so that no adapter outlives its test. The first test is the exception: it is
 * refused before a grant is asked for, and so has nothing to close.
 */
#include "agents/commands/launch/spawn/prepared_session_fixture.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/disk/repos/repos.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/marked/marked.h"
#include "agents/recovery/marked/proc.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_start_services.h"

namespace corvane::agents::commands {
namespace {

TEST_F(PreparedSessionTest, ARefusalBeforeTheGrantLeavesNothingToUndo) {
    // This program prints a version and ends with status 1 whatever it is asked, so it never gives
    // a sign-in. No grant reply is set up, as the start should not get that far.
    program("grok", "[ \"$1\" = version ] && echo 'grok 1.2.0'\nexit 1\n");
    const auto refused = start(item_start());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Grok is not signed in \u2014 Open Terminal and run `grok login`");
    EXPECT_EQ(refused.error().kind(), model_selection::FailureKind::candidate);
    EXPECT_TRUE(doubles.broker.registered.empty());
    EXPECT_TRUE(app->state<SessionsState>().unpublished.snapshot().empty());
}

TEST_F(PreparedSessionTest, APersonaStartRegistersTheLiveSession) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start(persona_start());
    ASSERT_TRUE(started) << started.error().text();
    // On a mismatch the session's detail is printed, which tells more than the state alone.
    EXPECT_EQ(started->state, session::State::waiting) << started->detail.value_or("");
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    // One grant was registered and none revoked: a session that is live keeps its grant.
    ASSERT_EQ(doubles.broker.registered.size(), 1U);
    EXPECT_TRUE(doubles.broker.revoked.empty());
    // Placed in its scope by the gate, before the child ran.
    EXPECT_EQ(doubles.enforcer.prepared, (std::vector{resources::Slot{started->sid, 4096}}));
    // Live now: no longer held as a start.
    EXPECT_TRUE(app->state<SessionsState>().unpublished.snapshot().empty());
    // The shared account is never probed for usage at start.
    EXPECT_TRUE(doubles.probes.empty());
    close(live);
}

TEST_F(PreparedSessionTest, TheAdapterCarriesTheWorkTagLastAndItsWorkIsLive) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    // The protocol side without a shell in between, which would reorder the
    // environment it hands on.
    std::string argv = "[";
    // Builds a Python list literal, so the words a and b become ["a", "b", ], where Python accepts
    // the trailing comma. The words are quoted but not escaped, so they must not contain quotes or
    // backslashes.
    for (const auto& word : scenario.argv()) argv += "\"" + word + "\", ";
    argv += "]";
    // Written after grok_adapter so that this script is the grok that stands on the private path.
    // It replaces itself through exec, which keeps the process id, so the session's root process
    // is the adapter itself.
    const auto program = bin / "grok";
    support::write_file(program, "#!/usr/bin/python3\n"
                                 "import os, sys\n"
                                 "if sys.argv[1:2] == [\"version\"]: print(\"grok 1.2.0\"); sys.exit(0)\n"
                                 // Python adds LC_CTYPE to its own environment; the
                                 // adapter gets the one this script was given.
                                 "env = dict(e.split(b\"=\", 1) for e in open(\"/proc/self/environ\", \"rb\").read().split(b\"\\0\") if e)\n"
                                 "if sys.argv[1:2] == [\"agent\"]: os.execvpe(" + argv + "[0], " + argv + ", env)\n"
                                 "sys.exit(1)\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start(persona_start());
    ASSERT_TRUE(started) << started.error().text();
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    // The kernel shows the environment as it was handed over at exec, in its order and with NUL
    // between the entries. That makes the position of the last variable something the test can
    // check.
    const auto environ =
        marked::split_nul(support::read_file("/proc/" + std::to_string(live->root_pid()) + "/environ"));
    ASSERT_FALSE(environ.empty());
    EXPECT_EQ(environ.back(), "REDEZIDID_WORK=" + started->sid);
    EXPECT_TRUE(marked::works().all().contains(started->sid));
    // The index traces a session back to the root of its work. This one continues no other, so the
    // answer is its own id.
    const auto work = app->state<SessionsState>().index.with([&](const journal::Index& index) {
        return marked::root_of(index.sessions, started->sid);
    });
    EXPECT_EQ(work, started->sid);
    close(live);
    // Its work ended with it.
    EXPECT_TRUE(support::wait_until([&] { return !marked::works().all().contains(started->sid); }));
}

// A server the session's work left running is stopped when the session
// ends, and the platform hears of the ended session once.
TEST_F(PreparedSessionTest, AnEndedSessionsStoppedWorkIsReported) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start(persona_start());
    ASSERT_TRUE(started) << started.error().text();
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    const auto folder = home / "work";
    std::filesystem::create_directories(folder);
    // The work is recorded with its folder before the server starts, and the server runs in that
    // same folder.
    marked::works().begin(started->sid, started->sid, folder);
    support::TempDir server_bin;
    // The copy is named node because the stopped work is counted by kind, and the final check
    // expects the kind "node".
    std::filesystem::copy_file(support::built(CORVANE_MARKED_SERVER), server_bin / "node");
    auto environment = support::ChildEnvironment::inherited();
    // The tag in its environment ties the server to the session's work, although this test and not
    // the adapter is its parent.
    environment.set(std::string{marked::work_variable}, started->sid);
    support::Child server{support::ChildOptions{
        .argv = {(server_bin / "node").string()}, .environment = environment, .working_dir = folder}};
    // The server must be up before the session closes, otherwise there might be nothing to stop.
    ASSERT_EQ(server.read_line(std::chrono::seconds(10)), "ready");

    close(live);
    // Gathers the session ids from the report requests so far; it is called anew for each look, as
    // more may arrive.
    const auto reports = [&] {
        std::vector<std::string> sids;
        for (const auto& request : platform.requests())
            if (request.path() == "/api/corvane/desktop/session/report")
                sids.push_back(Json::parse(request.body).at("sid").get<std::string>());
        return sids;
    };
    // The session's live changes are reported too; the end carries what was stopped.
    ASSERT_TRUE(support::wait_until([&] { return live->summary().stopped_work.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(support::wait_until([&] { return !reports().empty(); }, std::chrono::seconds(30)));
    for (const auto& sid : reports()) EXPECT_EQ(sid, started->sid);
    // One server was started, under the name node, which gives a count of 1 and the same 1 under
    // its kind.
    EXPECT_EQ(live->summary().stopped_work->dump(), R"({"count":1,"kinds":{"node":1}})");
}

TEST_F(PreparedSessionTest, AnItemStartIsRecordedInItsRepository) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    // The temporary folder may be reached through a symbolic link. Resolving it first gives one
    // spelling of the path for the equality check below.
    const auto repository = std::filesystem::canonical(home.path()) / "code" / "app";
    std::filesystem::create_directories(repository);
    auto& folders = app->state<repos::ReposState>();
    // The repository is known beforehand with a last use of 1, so any real time set by the start
    // is greater and shows that the entry was touched again.
    folders.repos.with([&](repos::Repos& repos) { static_cast<void>(repos.touch_at(repository, 1)); });
    auto request = item_start();
    request.cwd = repository;
    // No grant: a person's item session starts without brokered tools.
    platform.reply("POST", "/api/corvane/desktop/session/grant", 503, "{}");
    const auto started = start(request);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(live_session(started->sid));
    EXPECT_TRUE(doubles.broker.registered.empty());
    EXPECT_TRUE(folders.repos.with([&](const repos::Repos& repos) { return repos.recent.front().path == repository && repos.recent.front().last_used > 1; }));
    EXPECT_TRUE(app->state<SessionsState>().index.with([&](journal::Index& index) {
        return std::ranges::any_of(index.sessions, [&](const auto& entry) { return entry.sid == started->sid; });
    }));
    close(live_session(started->sid));
}

// The counterpart of the refused agent starts: the same launch with an unchanged binding. The gate
// is checked and later cleared for agent 9, and the tools are waited for under the new session's
// id.
TEST_F(PreparedSessionTest, AnAgentStartPassesTheGateAndRegisters) {
    // The page has to be open before the start to receive the session list, and start_agent pumps
    // the main loop while it waits so that the page can take it.
    open_page();
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start_agent(agent_launch());
    ASSERT_TRUE(started) << started.error().text();
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    EXPECT_EQ(doubles.gate.checked, (std::vector<std::pair<std::uint64_t, bool>>{{9, true}}));
    EXPECT_EQ(doubles.gate.cleared, std::vector<std::uint64_t>{9});
    EXPECT_EQ(doubles.grants.waited, std::vector{started->sid});
    EXPECT_TRUE(doubles.broker.revoked.empty());
    EXPECT_TRUE(doubles.grants.revoked.empty());
    // The pages learn of it.
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& [event, value] : reports)
            if (event == "agent:sessions" && value.find(started->sid) != std::string::npos) return true;
        return false;
    }));
    close(live);
}

TEST_F(PreparedSessionTest, AFencedStandbyWaitsInTheStandbyMap) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    auto seed = standby_seed("op-2", "succ-2");
    const auto started = start_agent(agent_launch(), std::move(seed));
    ASSERT_TRUE(started) << started.error().text();
    // The session runs under the id named in the seed, not under a new one.
    EXPECT_EQ(started->sid, "succ-2");
    // A standby is held in the refresh state and is absent from the live sessions, so this is the
    // handle through which it must be closed.
    const auto standby = app->state<context_refresh::RefreshState>().held("succ-2");
    EXPECT_FALSE(live_session("succ-2"));
    // An ordinary start of agent 9 clears the gate for it; a standby that is waiting leaves the
    // gate as it is.
    EXPECT_TRUE(doubles.gate.cleared.empty());
    EXPECT_TRUE(doubles.probes.empty());
    close(standby);
}

TEST_F(PreparedSessionTest, AnIsolatedAccountIsProbedForUsageOnceStarted) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    const auto folder = home / "grok-work";
    std::filesystem::create_directories(folder);
    std::ofstream{folder / "auth.json"} << "{}";
    // The account must be in the registry before the start, which finds it by the id "work" given
    // in the request.
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        registry.by_engine["grok"].push_back(account("work", folder));
    });
    auto request = persona_start();
    request.profile = "work";
    const auto started = start(request);
    ASSERT_TRUE(started) << started.error().text();
    // Exactly one probe, for the account in its own folder. The persona start above, on the shared
    // account, expects none.
    EXPECT_EQ(doubles.probes,
              (std::vector<std::pair<engines::EngineId, std::string>>{{engines::EngineId::grok, "work"}}));
    close(live_session(started->sid));
}

}  // namespace
}  // namespace corvane::agents::commands
