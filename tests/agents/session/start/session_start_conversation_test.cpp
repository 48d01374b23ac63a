// A start's conversation with the engine: its failures, a loaded
// conversation, the fallback from a failed load and the effort option.

#include "agents/session/start/start.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/start/session_start_fixture.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "support/acp_peer.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;
using model_selection::FailureKind;
using model_selection::Selection;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Outside an agent's start the failed session comes back with the
// technical detail; an agent's start fails with the account-level text.
TEST_F(SessionStartTest, ConversationFailuresGiveTheirTextsAndLeaveNoGroup) {
    // Each case runs twice, once as a plain session and once with agent_anchor. The plain run is
    // checked against detail, the agent run against agent_text and agent_kind.
    struct Case {
        const char* name;
        std::optional<Json> scenario;  // none: a shell adapter
        std::string shell;
        std::string detail;  // a prefix of the failed session's detail
        std::string agent_text;
        FailureKind agent_kind = FailureKind::plain;
    };
    // Cases without a scenario run shell under /bin/sh and the others leave it empty. The exec in
    // the silent case makes sleep replace the shell, so the process id the spawner recorded is the
    // one that sleeps.
    const Case cases[] = {
        {"adapter exits", std::nullopt, "echo first >&2; echo second >&2; exit 3",
         "adapter could not start: adapter connection ended before it opened", "the selected agent account could not start"},
        {"initialize never answers", std::nullopt, "echo silent >&2; exec sleep 600", "initialize failed: ",
         "the selected agent account could not initialize"},
        {"sign-in needed", Json{{"sessionNew", {{{"steps", {error_step(-32000, "Authentication required")}}}}}}, "",
         "sign in required — sign in to the engine in a terminal", "the selected agent account needs sign-in",
         FailureKind::candidate},
        {"new fails", Json{{"sessionNew", {{{"steps", {error_step(-32603, "boom")}}}}}}, "",
         "session/new failed: boom (-32603)", "scoped Corvane tools could not initialize for this agent"},
    };
    for (const auto& c : cases) {
        for (const bool agent : {false, true}) {
            SCOPED_TRACE(std::string{c.name} + (agent ? " (agent)" : ""));
            std::optional<support::AdapterScenario> scenario;
            StartSpec spec;
            if (c.scenario) {
                scenario.emplace(*c.scenario);
                spec = spec_for(*scenario);
            } else {
                spec = with_program("/bin/sh", {"-c", c.shell});
            }
            // Only the silent adapter waits out the short budget; a loaded machine may take longer to start the others.
            if (std::string_view{c.name} == "initialize never answers") spec.budgets.connection.initialize = 500ms;
            if (agent) spec.anchor = agent_anchor;
            // Written on each pass, so the true of the first case does not carry over to the later
            // ones. With it set, both stderr lines are out and the process is gone before the
            // session sees the child, which makes the reported text the same on every run.
            spawned_->wait_exit = std::string_view{c.name} == "adapter exits";
            // One sink serves all eight starts, four cases run twice, so what an earlier pass
            // recorded is dropped first.
            sink_->clear();
            // The reference points into result_ and stays valid until the reset at the end of this
            // pass.
            auto& result = start(std::move(spec));
            if (agent) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().text(), c.agent_text);
                EXPECT_EQ(result.error().kind(), c.agent_kind);
                ASSERT_NE(result.error().summary(), nullptr);
                EXPECT_EQ(result.error().summary()->state, State::failed);
                // The summary's detail repeats the error text except when sign-in is needed: there
                // the error says only that the account needs it, while the detail keeps the
                // instruction to use a terminal.
                EXPECT_EQ(result.error().summary()->detail, c.agent_text == "the selected agent account needs sign-in"
                                                                 ? "sign in required — sign in to the engine in a terminal"
                                                                 : c.agent_text);
            } else {
                ASSERT_TRUE(result) << result.error().text();
                const auto summary = (*result)->summary();
                EXPECT_EQ(summary.state, State::failed);
                EXPECT_THAT(summary.detail.value_or(""), StartsWith(c.detail));
            }
            // The adapter's stderr lines reach the detail joined by " | ", so the two echoes read
            // "first | second". Only the plain run can show them, because the agent run's detail
            // is the account-level text.
            if (std::string_view{c.name} == "adapter exits" && !agent) {
                EXPECT_THAT(*(*result)->summary().detail, HasSubstr("first | second"));
            }
            if (std::string_view{c.name} == "sign-in needed") {
                const auto ops = sink_->ops();
                // The refusal has to be recorded before the end of the work. A missing
                // account_refused gives ops.end(), which is not below any iterator of ops, so the
                // check fails then too.
                const auto refused = std::find(ops.begin(), ops.end(), "account_refused");
                const auto ended = std::find(ops.begin(), ops.end(), "work_ended");
                EXPECT_TRUE(refused < ended);
            }
            // Called by hand to close this pass's session and check its process group before the
            // next start replaces result_.
            TearDown();
            // Comes after TearDown, which reaches the session through result_. Once it is empty,
            // the TearDown that gtest runs at the end has no session to close a second time.
            result_.reset();
        }
    }
}

TEST_F(SessionStartTest, ALoadedConversationContinues) {
    // The load reply names m2 as current where new_session_ok names m1, so finding m2 in the
    // summary shows that the options came from session/load.
    const Json loaded{{"result", {{"configOptions", Json::array({model_option("m2")})}}}};
    // published_initialize has loadSession set to true, the capability by which an ACP agent says
    // that it accepts session/load.
    support::AdapterScenario scenario{
        Json{{"initialize", published_initialize()}, {"requests", {{"session/load", loaded}}}}};
    auto spec = spec_for(scenario);
    spec.continue_from = ContinueFrom{.sid = "old", .acp_session_id = "acp-old", .detail = std::nullopt};
    auto& result = start(std::move(spec));
    ASSERT_TRUE(result) << result.error().text();
    const auto summary = (*result)->summary();
    // The continued session keeps the engine's old conversation id instead of getting a new one.
    EXPECT_EQ(summary.acp_session_id, "acp-old");
    EXPECT_EQ(summary.config_options, Json::array({model_option("m2")}));
    ASSERT_TRUE(summary.continued_from);
    EXPECT_EQ(spawn_count(), 1u);
    // Entries without a "received" member yield the empty string and pass, so only a session/new
    // that reached the adapter fails this.
    for (auto& entry : scenario.transcript()) EXPECT_NE(entry.value("received", ""), "session/new");
}

TEST_F(SessionStartTest, AFailedLoadFallsBackToAFreshAdapterUnlessTheSelectionIsStrict) {
    // Both adapters of the fallback run this same scenario: session/load is answered with an
    // error, and session/new is there for the second one to succeed with.
    const Json scenario_json{{"initialize", published_initialize()},
                             {"sessionNew", new_session_ok()},
                             {"requests", {{"session/load", {{"error", {{"code", -32603}, {"message", "gone"}}}}}}}};
    // The two passes differ only in the selection's source. "pin" is the strict one and must stop
    // at the failed load, while "fixed" may go on with a new conversation.
    for (const char* source : {"fixed", "pin"}) {
        SCOPED_TRACE(source);
        support::AdapterScenario scenario{scenario_json};
        auto spec = spec_for(scenario);
        spec.continue_from = ContinueFrom{.sid = "old", .acp_session_id = "acp-old", .detail = std::nullopt};
        spec.selection = Selection::fixed(source, std::nullopt, std::nullopt);
        // Supplies the configuration for the second adapter. "fresh" differs from the "old" that
        // with_program puts in the environment, so the check below can tell which one was used.
        spec.restart_hook = std::make_shared<const std::function<std::expected<Restart, std::string>()>>(
            [] { return Restart{.mcp_servers = {}, .codex_config = "fresh"}; });
        auto& result = start(std::move(spec));
        if (std::string_view{source} == "pin") {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), FailureKind::load);
            EXPECT_EQ(result.error().text(), "gone (-32603)");
            EXPECT_EQ(spawn_count(), 1u);
        } else {
            ASSERT_TRUE(result) << result.error().text();
            const auto summary = (*result)->summary();
            EXPECT_EQ(summary.state, State::waiting);
            // An assertion rather than an expectation, because envs[1] below would be out of range
            // after a single spawn.
            ASSERT_EQ(spawn_count(), 2u);
            // Held only to the end of this branch. TearDown locks the same mutex through all_gone,
            // and a std::mutex must not be locked twice by one thread.
            std::lock_guard lock{spawned_->mutex};
            const auto& env = spawned_->envs[1];
            // The comparison depends on order. The first environment was PATH, CODEX_CONFIG=old,
            // LANG; for the restart the old entry is gone from the middle and CODEX_CONFIG=fresh
            // stands at the end, with no duplicate left.
            EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                               {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}, {"CODEX_CONFIG", "fresh"}}));
        }
        // The failed load is logged in both passes, whether or not a fallback follows. Taking the
        // messages here keeps the first pass's line from satisfying the second.
        const auto messages = logs.take_messages();
        EXPECT_THAT(messages, ::testing::Contains("agents: s1 session/load failed: gone (-32603)"));
        TearDown();
        result_.reset();
        // Locked only after TearDown has released it. Emptying both lists makes the next pass
        // count its spawns from zero and find its own second adapter at envs[1].
        std::lock_guard lock{spawned_->mutex};
        spawned_->groups.clear();
        spawned_->envs.clear();
    }
}

TEST_F(SessionStartTest, AnEffortWithoutAnEffortOptionFailsOnlyAStrictStart) {
    // The engine advertises a model option and nothing for effort, in its first reply and again
    // after the model is set, so the requested "high" has nowhere to go.
    const Json options = Json::array({model_option("m1")});
    for (const char* source : {"fixed", "pin"}) {
        SCOPED_TRACE(source);
        const Json set_answer{{"result", {{"configOptions", options}}}};
        support::AdapterScenario scenario{
            Json{{"sessionNew", new_session_ok()}, {"requests", {{"session/set_config_option", set_answer}}}}};
        auto spec = spec_for(scenario);
        spec.model = "m1";
        spec.effort = "high";
        spec.selection = Selection::fixed(source, "m1", "high");
        sink_->clear();
        auto& result = start(std::move(spec));
        // The payload is compared whole, so a missing or additional member fails the match. Both
        // passes must journal this line, including the one that goes on.
        Json expected_line{{"config_id", "effort"}, {"requested", "high"}, {"error", "no effort option advertised"}};
        bool journalled = false;
        for (auto& line : sink_->lines()) journalled = journalled || (line.kind == "config" && line.payload == expected_line);
        EXPECT_TRUE(journalled);
        if (std::string_view{source} == "pin") {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), FailureKind::unverified);
            EXPECT_EQ(result.error().text(), "My Corvane could not confirm this effort; no work started.");
        } else {
            ASSERT_TRUE(result) << result.error().text();
            // The summary reports no effort rather than the requested "high", since none was
            // applied, while the model that could be set stays.
            EXPECT_EQ((*result)->summary().effort, std::nullopt);
            EXPECT_EQ((*result)->summary().model, "m1");
        }
        TearDown();
        result_.reset();
    }
}

// Engine JSON the session keeps and shows (the handshake's capabilities,
// the options and modes of the conversation's reply, its command list and a
// usage update's meta) holds a known value hidden, the session's own short
// ones too; the members and the identifiers beside it stay as the engine
// sent them.
TEST_F(SessionStartTest, EngineJsonTheSessionKeepsHidesAKnownValue) {
    const std::string token = "ghp_R7tWq2ZyX9mKd4LpV8sN";
    // Registers the value as known before the start, so it is already recognised when the
    // adapter's first answer arrives.
    local_secrets::hide(token);
    const std::string pin = "4242";  // the starting session's ("s1"), forgotten at the tear-down
    // The id must match the sid that with_program sets, because the value is registered for that
    // session.
    local_secrets::released::add("s1", pin);
    Json initialize = published_initialize();
    // Only the title is changed. The agent's name stays as published and serves below as the part
    // that must come through untouched.
    initialize["agentInfo"]["title"] = "Claude Code for " + token + " " + pin;
    Json option = model_option("m1");
    option["name"] = "Model of " + token + " " + pin;
    const Json commands{
        {"update",
         {{"sessionUpdate", "available_commands_update"},
          {"availableCommands", Json::array({{{"name", "init"}, {"description", "uses " + token + " " + pin}}})}}}};
    const Json usage{{"update",
                      {{"sessionUpdate", "usage_update"},
                       {"used", 1},
                       {"size", 10},
                       {"_meta", {{"account", token + " " + pin}}}}}};
    const Json modes{{"currentModeId", "ask"},
                     {"availableModes", Json::array({{{"id", "ask"}, {"name", "Ask " + token + " " + pin}}})}};
    support::AdapterScenario scenario{
        Json{{"initialize", initialize},
             {"sessionNew", Json::array({{{"steps", {commands, usage}},
                                          {"result", {{"configOptions", Json::array({option})}, {"modes", modes}}}}})}}};
    auto& result = start(spec_for(scenario));
    ASSERT_TRUE(result) << result.error().text();
    const auto& session = *result;
    // The updates may be handled after the start has returned. Usage is scripted behind the
    // command list, so the test waits for it before reading either.
    ASSERT_TRUE(support::wait_until([&] { return session->summary().usage.has_value(); }));

    const auto summary = session->summary();
    // Each hidden value gets its own marker, so two values separated by a space become two markers
    // separated by a space.
    EXPECT_EQ(summary.capabilities["agent"]["title"], "Claude Code for [secret hidden] [secret hidden]");
    EXPECT_EQ(summary.capabilities["agent"]["name"], "claude-code-acp");
    EXPECT_EQ(summary.capabilities["modes"]["availableModes"][0],
              (Json{{"id", "ask"}, {"name", "Ask [secret hidden] [secret hidden]"}}));
    EXPECT_EQ(summary.config_options[0]["name"], "Model of [secret hidden] [secret hidden]");
    EXPECT_EQ(summary.config_options[0]["id"], "model");
    EXPECT_EQ(summary.available_commands,
              Json::array({{{"name", "init"}, {"description", "uses [secret hidden] [secret hidden]"}}}));
    EXPECT_EQ(summary.usage->at("meta"), (Json{{"account", "[secret hidden] [secret hidden]"}}));
    // Searches the whole serialised summary, so the token is also caught in a field that the
    // checks above do not name.
    EXPECT_THAT(to_json(summary).dump(), Not(HasSubstr(token)));
}

}  // namespace
}  // namespace corvane::agents::session::testing
