/*
 * Opens sessions over real child processes and checks what each outcome leaves behind. A
 * successful open installs the connection, its handles and the event pump; a failure before the
 * connection opened leaves none of them; a failed handshake leaves the connection in place, and
 * the teardown has to end it. Process groups are checked by a pid saved beforehand, because the
 * session's own value goes back to 0. The last two tests start no process and run tables of folder
 * and persona names through their validators.
 */
#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "session_lifecycle_fixture.h"
#include "support/acp_peer.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using agents::testing::group_gone;

// An answer shaped like a published adapter's.
const Json published_initialize = Json::parse(R"({
  "agentInfo": {"name": "example-agent", "title": "Example", "version": "0.9.1"},
  "agentCapabilities": {"loadSession": true,
                        "promptCapabilities": {"image": true, "audio": false, "embeddedContext": true},
                        "mcpCapabilities": {"http": true, "sse": false},
                        "sessionCapabilities": {"resume": {}}},
  "authMethods": [{"id": "login", "name": "Log in", "description": "Run the engine's log-in"}],
  "_meta": {"example": {"build": "abc"}}
})");

class SessionOpenTest : public LifecycleTest {};

TEST_F(SessionOpenTest, HandshakeInstallsTheConnectionAndRecordsTheWholeReply) {
    support::AdapterScenario scenario{{{"initialize", published_initialize}}};
    auto session = make();
    auto result = open(*session, OpenArgs{.spec = scripted(scenario)});
    ASSERT_TRUE(result);
    EXPECT_EQ((*result->reply)["agentCapabilities"]["loadSession"], true);
    EXPECT_FALSE(result->live.mute->load());

    // The comparison is on text, so key order counts as well. The reply's agentInfo,
    // agentCapabilities, authMethods and _meta appear as agent, capabilities, auth_methods and
    // meta, with their contents unchanged.
    const auto caps = session->summary().capabilities;
    EXPECT_EQ(caps.dump(),
              R"({"agent":{"name":"example-agent","title":"Example","version":"0.9.1"},)"
              R"("capabilities":{"loadSession":true,"promptCapabilities":{"image":true,"audio":false,"embeddedContext":true},)"
              R"("mcpCapabilities":{"http":true,"sse":false},"sessionCapabilities":{"resume":{}}},)"
              R"("auth_methods":[{"id":"login","name":"Log in","description":"Run the engine's log-in"}],)"
              R"("meta":{"example":{"build":"abc"}}})");
    // The flag follows promptCapabilities.embeddedContext, which is true in this reply; the next
    // test leaves it out and expects false.
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.embedded_context && in.events.has_value(); }));
    EXPECT_TRUE(session->cx());
    EXPECT_TRUE(has_connection(*session));

    // Saved before the teardown, which resets root_pid() to 0; group_gone needs the old value.
    const pid_t group = session->root_pid();
    ASSERT_GT(group, 0);
    // Comparing the whole list also proves that the attach ran exactly once.
    EXPECT_EQ(enforcer.attached(), (std::vector<std::pair<std::string, pid_t>>{{"s1", group}}));
    // Open changes no state, journal line or revision.
    EXPECT_EQ(kinds(), std::vector<std::string>{"state"});
    EXPECT_EQ(session->state(), State::starting);
    EXPECT_EQ(session->summary().revision, 0u);

    run(session->teardown());
    EXPECT_TRUE(group_gone(group));
    EXPECT_EQ(session->root_pid(), 0);
    EXPECT_FALSE(session->cx());
}

TEST_F(SessionOpenTest, AReplyWithoutInfoAndMetaStillHasFourKeys) {
    // agentInfo, authMethods and _meta are missing here. The first and last turn into null, but
    // auth_methods turns into an array, so a reader can walk it without a null check.
    support::AdapterScenario scenario{{{"initialize", {{"agentCapabilities", {{"loadSession", false}}}}}}};
    auto session = make();
    auto live = opened(*session, scripted(scenario));
    const auto caps = session->summary().capabilities;
    ASSERT_TRUE(caps.is_object());
    // Collected in stored order, so the test pins the order of the keys and not just their
    // presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : caps.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "capabilities", "auth_methods", "meta"}));
    EXPECT_TRUE(caps["agent"].is_null());
    EXPECT_TRUE(caps["meta"].is_null());
    EXPECT_TRUE(caps["auth_methods"].is_array());
    EXPECT_FALSE(session->inner.with([](const Inner& in) { return in.embedded_context; }));
    run(session->teardown());
}

// Failures before the connection opened install nothing and leave no process.
// The exiting adapters are handed over once they have ended, so that their
// output has certainly ended before the connection looks at it.
TEST_F(SessionOpenTest, AnAdapterThatCannotStartOrExitsAtOnceLeavesNothing) {
    struct Case {
        const char* name;
        acp::SpawnSpec spec;
        bool exited_first;
        std::string error;
    };
    // The stderr lines are joined with ` | ` in the error, and a silent exit leaves nothing after
    // the colon. For the missing program just the start of the text is compared.
    const Case cases[] = {
        {"exits", raw("echo 'first line' >&2; echo 'second line' >&2; exit 3"), true,
         "adapter connection ended before it opened: first line | second line"},
        {"silent exit", raw("exit 1"), true, "adapter connection ended before it opened: "},
        {"missing", {.program = "/nonexistent/adapter", .cwd = folder.path()}, false, "spawn the child: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make();
        OpenArgs args{.spec = c.spec};
        // Stays 0 where nothing was spawned beforehand; the group check below is skipped for that
        // case.
        pid_t group = 0;
        if (c.exited_first) {
            auto child = acp::spawn(c.spec);
            ASSERT_TRUE(child);
            group = child->id();
            // The outer value says that the query worked, the inner one that the child has ended.
            // Testing the outer one alone would stop the wait while the child still runs.
            ASSERT_TRUE(support::wait_until([&] {
                auto status = child->try_wait();
                return status && status->has_value();
            }));
            args.child.emplace(std::move(*child));
        }
        auto result = open(*session, std::move(args));
        ASSERT_FALSE(result);
        // A connection that did not open reports plain text. The handshake failures in the next
        // test carry a ProtocolError instead, so the alternative held tells the two stages apart.
        const auto* text = std::get_if<std::string>(&result.error());
        ASSERT_NE(text, nullptr);
        if (c.exited_first) {
            EXPECT_EQ(*text, c.error);
            EXPECT_TRUE(group_gone(group));
        } else {
            EXPECT_EQ(text->substr(0, c.error.size()), c.error);
        }
        EXPECT_FALSE(has_connection(*session));
        EXPECT_EQ(session->root_pid(), 0);
        EXPECT_FALSE(session->cx());
        EXPECT_FALSE(session->inner.with([](const Inner& in) { return in.events.has_value(); }));
    }
}

// A failed handshake leaves connection, handles and pump for the caller.
TEST_F(SessionOpenTest, AFailedOrSilentHandshakeKeepsTheConnectionForTheTeardown) {
    // The handshake is answered, but with an error; its code and message must reach the caller
    // unchanged.
    support::AdapterScenario failing{{{"initialize", {{"error", {{"code", -32603}, {"message", "engine broke"}}}}}}};
    struct Case {
        const char* name;
        acp::SpawnSpec spec;
        int code;
        std::string message;
        std::optional<std::string> reason;
        std::chrono::nanoseconds initialize;
    };
    // The failing adapter gets 15 s, so that its answer and not the clock decides the case. The
    // silent one gets 200 ms; `exec` puts sleep in the shell's place, and nothing ever answers.
    // That timeout arrives as an internal error whose data names the reason and the step.
    const Case cases[] = {
        {"error", scripted(failing), -32603, "engine broke", std::nullopt, std::chrono::seconds(15)},
        {"silence", raw("exec sleep 1000"), acp::internal_error, "Internal error", "timeout", 200ms},
    };
    acp::Budgets budgets;
    budgets.close = 200ms;  // the silent one lingers until its group is killed
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The budgets object is shared by the cases, so each one sets its own handshake limit
        // before it opens.
        budgets.initialize = c.initialize;
        auto session = make();
        auto result = open(*session, OpenArgs{.spec = c.spec, .budgets = budgets});
        ASSERT_FALSE(result);
        const auto* error = std::get_if<acp::ProtocolError>(&result.error());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
        // The timeout is the one case with a reason to compare; for the adapter's own error, code
        // and message are enough.
        if (c.reason) {
            ASSERT_TRUE(error->data);
            EXPECT_EQ((**error->data)["reason"], *c.reason);
            EXPECT_EQ((**error->data)["what"], "initialize");
        }
        EXPECT_TRUE(has_connection(*session));
        EXPECT_TRUE(session->cx());
        const pid_t group = session->root_pid();
        ASSERT_GT(group, 0);
        run(session->teardown());
        EXPECT_TRUE(group_gone(group));
    }
}

TEST_F(SessionOpenTest, AFailingOrHungAttachOnlyWarns) {
    support::AdapterScenario scenario{{}};
    {
        enforcer.refusal = "no pool here";
        auto session = make();
        // The refusal must not fail the open: opened() throws if it does.
        auto live = opened(*session, scripted(scenario));
        // Read straight after the open, so the warning has to be logged by the time open returns.
        const auto logged = messages();
        EXPECT_NE(std::find(logged.begin(), logged.end(), "resources: session s1 runs outside the pool (no pool here)"),
                  logged.end());
        run(session->teardown());
    }
    {
        // The attach is still hanging when open has finished.
        enforcer.refusal.reset();
        enforcer.hang = true;
        auto session = make("s2");
        // The bound limits how long open waits for the attach, not the attach itself, which is
        // still blocked in the enforcer afterwards. The same 100 ms shows up in the warning.
        auto result = open(*session, OpenArgs{.spec = scripted(scenario), .attach_bound = 100ms});
        ASSERT_TRUE(result);
        EXPECT_TRUE(session->cx());
        const auto logged = messages();
        EXPECT_NE(std::find(logged.begin(), logged.end(),
                            "resources: session s2 runs outside the pool (the attach did not finish within 100 ms)"),
                  logged.end());
        // Lets the blocked attach return before the session is torn down.
        enforcer.unhang();
        run(session->teardown());
    }
}

TEST_F(SessionOpenTest, AHandedOverChildIsAdoptedAndASecondOpenReplacesTheFirst) {
    support::AdapterScenario scenario{{}};
    auto session = make();
    auto first = opened(*session, scripted(scenario));
    // Saved now, because root_pid() names the second group once the next open is through.
    const pid_t first_group = session->root_pid();
    // Given up, as a start gives up a connection it replaces: its exit must
    // not fail the session that moved on.
    first.live.mute->store(true);

    auto child = acp::spawn(scripted(scenario));
    ASSERT_TRUE(child);
    // Set on the child before the move, so the mark travels with it into the open.
    child->set_skip_attach(true);
    const pid_t second_group = child->id();
    // The program in the spec does not exist, so success proves that the open used the child and
    // did not spawn from the spec.
    auto result = open(*session, OpenArgs{.spec = {.program = "/nonexistent/adapter", .cwd = folder.path()}, .child = std::move(*child)});
    ASSERT_TRUE(result);
    EXPECT_EQ(session->root_pid(), second_group);
    // No teardown ran in between: the second open itself got rid of the first group.
    EXPECT_TRUE(group_gone(first_group));
    // The mark kept the handed-over child out of the attach.
    EXPECT_EQ(enforcer.attached().size(), 1u);

    run(session->teardown());
    EXPECT_TRUE(group_gone(second_group));
}

TEST_F(SessionOpenTest, ThePumpCompletesFencesAndStoresTheEnginesCommands) {
    const Json commands = Json::array({{{"name", "review"}, {"description", "Review the change"}}});
    // The commands come as an update while the adapter serves the new-session call, so that call
    // has to be made before there is anything for the pump to store.
    support::AdapterScenario scenario{{
        {"sessionNew",
         {{{"steps", {{{"update", {{"sessionUpdate", "available_commands_update"}, {"availableCommands", commands}}}}}}}}},
    }};
    auto session = make();
    auto live = opened(*session, scripted(scenario));
    // The session is a parameter and not a capture: the coroutine's frame then holds its own
    // reference and does not depend on the lambda object staying alive.
    auto created = support::run_task(runtime, boxed([](Session& s) -> boost::asio::awaitable<bool> {
        auto slot = co_await s.conn.lock();
        auto answer = co_await (*slot)->new_session(s.cwd);
        co_return answer.has_value();
    }(*session)));
    // Both checks are needed, since an optional holding false still converts to true.
    ASSERT_TRUE(created && *created);

    // Events are handled in order: once the fence is through, the commands are in.
    auto [done, through] = rt::oneshot<std::monostate>();
    ASSERT_TRUE(live.live.events.send(acp::Drain{std::move(done)}));
    EXPECT_TRUE(support::run_task(runtime, through.receive()));
    EXPECT_EQ(session->summary().available_commands, commands);

    // Muted, the pump passes everything over: the fence's signal is dropped.
    live.live.mute->store(true);
    // A fresh pair, because the first sender was moved into its event. Dropping this sender ends
    // the wait with an empty result, so receive() does not block.
    auto [muted, never] = rt::oneshot<std::monostate>();
    ASSERT_TRUE(live.live.events.send(acp::Drain{std::move(muted)}));
    EXPECT_FALSE(support::run_task(runtime, never.receive()));
    run(session->teardown());
}

TEST(SessionChecks, WorkingFolder) {
    support::TempDir home{"corvane-home"};
    const auto repo = home.path() / "repo";
    std::filesystem::create_directories(repo);
    support::write_file(home.path() / "notes.txt", "x");
    // Gives the home folder a second name: `home-link` differs from it as text but leads to the
    // same place, so a plain comparison of strings would let it through.
    std::filesystem::create_directory_symlink(home.path(), home.path() / "home-link");
    // The temporary folder's own path may contain links, so the expected value is resolved as
    // well.
    const auto canonical_repo = std::filesystem::canonical(repo);
    const std::string home_text = home.path().string();

    struct Case {
        std::string folder;
        std::expected<std::filesystem::path, std::string> result;
    };
    // Errors about a missing or non-directory path quote the folder as it was given, while a
    // success returns the resolved path: `home-link/repo/` loses both the link and the trailing
    // slash.
    const Case cases[] = {
        {"", std::unexpected(std::string{"choose a repository folder"})},
        {"/", std::unexpected(std::string{"the filesystem root cannot be a session folder"})},
        {home_text, std::unexpected(std::string{"your home folder cannot be a session folder — pick a repository inside it"})},
        {home_text + "/home-link",
         std::unexpected(std::string{"your home folder cannot be a session folder — pick a repository inside it"})},
        {home_text + "/notes.txt", std::unexpected(home_text + "/notes.txt is not a directory")},
        {home_text + "/missing", std::unexpected(home_text + "/missing does not exist")},
        {home_text + "/home-link/repo/", canonical_repo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(validate_cwd(c.folder, home_text), c.result);
    }
    // A home folder that cannot be resolved is passed over.
    EXPECT_EQ(validate_cwd(repo.string(), "/nonexistent/home"), canonical_repo);
}

TEST(SessionChecks, PersonaName) {
    struct Case {
        std::string name;
        bool valid;
    };
    // Together the rows pin 1 to 40 characters, a lowercase letter first, then lowercase letters,
    // digits, `-` and `_`. Forty x's pass and 41 fail. `2agent` and `_agent` fail for their first
    // character alone, as `my-agent_2` has both characters further on.
    const Case cases[] = {
        {"a", true},
        {"my-agent_2", true},
        {std::string(40, 'x'), true},
        {"", false},
        {std::string(41, 'x'), false},
        {"Agent", false},
        {"2agent", false},
        {"_agent", false},
        {"agent.name", false},
        {"agënt", false},
        {"agent name", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_persona(c.name), c.valid);
    }
}

}  // namespace
}  // namespace corvane::agents::session::testing
