// The start entry over the whole pipeline: item, persona, agent and
// private-lane sessions started on the scripted adapter behind a fake
// engine program, with the signed-in fake platform answering the agent's
// settings and the tool grants.

#include <memory>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/entry/start_commands.h"
#include "agents/commands/launch/entry/start_entry.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/commands/launch/spawn/prepared_session_fixture.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/recording_entry.h"
#include "support/recording_start_services.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Drives the start entry with the scripted adapter and the fake platform in place. A test queues
// the platform's replies first, enters a start, then closes the live session so that no adapter is
// left at its end.
class StartEntryPipelineTest : public PreparedSessionTest {
protected:
    // Blocks until the start has answered, for at most a minute. The default seed carries neither
    // a provenance nor a lane proof, as for an ordinary start.
    StartResult enter(StartRequest request, StartSeed seed = {}) {
        return support::run_task(app->state<rt::Runtime>(), start_session(*app, std::move(request), std::move(seed)),
                                 std::chrono::seconds(60));
    }
    // Checks that the session is live and waiting, then closes it, which adapters_gone() at the
    // end of a test depends on. An ASSERT here leaves only this helper, so the calling test goes
    // on to its next start after a failure.
    void expect_started(const StartResult& started) {
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->state, session::State::waiting) << started->detail.value_or("");
        const auto live = live_session(started->sid);
        ASSERT_TRUE(live);
        close(live);
    }
};

TEST_F(StartEntryPipelineTest, ItemPersonaAndAgentSessionsStart) {
    // One conversation id for each of the three starts below.
    support::AdapterScenario scenario{Json{{"sessions", {"acp-1", "acp-2", "acp-3"}}}};
    grok_adapter(scenario);
    // Each started session takes its own grant for the tools, hence three replies.
    for (int grant = 0; grant < 3; ++grant) platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    // The platform's agent 9 and its binding; the attempt reads the settings again.
    static_cast<void>(agent_launch());
    // The ownership epoch 2 in this document is the one the agent's request carries further down;
    // the two have to agree.
    const Json doc{{"id", 9},           {"is_owner", true},     {"owner", {{"id", 7}}},
                   {"engine", "grok"},  {"ownership_epoch", 2}, {"workspace", {{"id", 5}}}};
    platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());

    // A page's folder is one the repository picker recorded.
    StartRequest item = item_start();
    // The folder is created on disk and also recorded for "workspace:3", since an item start names
    // its folder itself.
    item.cwd = home / "work";
    std::filesystem::create_directories(item.cwd);
    app->state<repos::ReposState>().repos.with(
        [&](repos::Repos& repos) { static_cast<void>(repos.set_at("workspace:3", item.cwd, 1)); });
    expect_started(enter(item));
    expect_started(enter(persona_start()));
    StartRequest agent = agent_start();
    agent.ownership_epoch = 2;
    expect_started(enter(agent));
    // The entry's own check comes first, before the attempt's at the spawn.
    ASSERT_FALSE(doubles.gate.checked.empty());
    EXPECT_EQ(doubles.gate.checked.front(), (std::pair<std::uint64_t, bool>{9, true}));
    EXPECT_EQ(requests_to("/api/corvane/workspace/agent"), 2u);  // the fixture's lookup and the attempt's
    // The agent's reservation lasts only as long as its start and must be gone once the start has
    // answered.
    EXPECT_TRUE(app->state<SessionsState>().reservations->pending_agents().empty());
    EXPECT_TRUE(adapters_gone());
}

// A lane job runs under the lane's exact model and the owner's captured
// policy: Full Access, which grok carries as its process policy.
TEST_F(StartEntryPipelineTest, APrivateLaneStartsUnderItsPinAndPolicy) {
    using permission_preference::PermissionPreference;
    const Json model_option{{"id", "model"},
                            {"name", "Model"},
                            {"type", "select"},
                            {"currentValue", "grok-4"},
                            {"options", Json::array({{{"value", "grok-4"}, {"name", "Grok 4"}}})}};
    // The scripted engine offers "grok-4" as its one model and reports it as current, so the
    // lane's pin names something the engine really has.
    support::AdapterScenario scenario{
        Json{{"sessions", {"acp-1"}},
             {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array({model_option})}}}}})}}};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    // The proof's scope is built from the signed-in context, so it matches the sign-in and leaves
    // the policy as the only thing that can differ.
    const auto context = app->state<auth::AuthState>().context();
    ASSERT_TRUE(context);

    struct Case {
        const char* policy;  // the proof's; the lanes are saved with "full"
        std::optional<PermissionPreference> preference;  // none: refused as a changed configuration
    };
    // The refused case has to come first: its checks for zero sessions and zero adapter runs would
    // fail after a start that had gone through.
    const Case cases[] = {{"ask", std::nullopt}, {"full", PermissionPreference::full}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        // Both passes save the same revision 4 that the proof names. In the first pass the proof
        // says "ask" against the saved "full", which is refused even though the revisions agree;
        // in the second both say "full" and the start goes on.
        personal_jobs::Config config{.revision = 4, .policy = "full", .allow_paid_usage = false, .lanes = {}};
        for (const char* name : {"quick", "intelligent", "deep"})
            config.lanes[name] = {true, "grok", "default", "grok-4", std::nullopt};
        const personal_jobs::LaneProof proof{.scope = {context->api_base, 7, "m-1"},
                                             .host_epoch = 1,
                                             .lane = "quick",
                                             .config_revision = 4,
                                             .policy = c.policy};
        // Saved under the proof's own scope and before the start, which reads the lanes back and
        // compares them with the proof.
        support::save_lane_config(app->state<AgentsState>().data_dir(), proof.scope, config);

        auto started = support::run_task(app->state<rt::Runtime>(), start_personal_lane(*app, proof, 3, false),
                                         std::chrono::seconds(60));
        if (!c.preference) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(),
                      "The private lane configuration changed. No substitute account, model or policy was used.");
            // The refusal comes before a session is registered and before the adapter is run.
            EXPECT_EQ(registered(), 0u);
            EXPECT_EQ(adapter_runs(), 0u);
        } else {
            ASSERT_TRUE(started) << started.error();
            EXPECT_EQ(started->state, session::State::waiting) << started->detail.value_or("");
            const auto live = live_session(started->sid);
            ASSERT_TRUE(live);
            ASSERT_TRUE(live->start_selection);
            // The model was asked for because the lane names it, and the lane gives no effort, so
            // none is requested.
            EXPECT_EQ(live->start_selection->source, "pin");
            EXPECT_EQ(live->start_selection->requested_model, "grok-4");
            EXPECT_EQ(live->start_selection->requested_effort, std::nullopt);
            // The value is copied out under the session's lock, and the checks below then run
            // without holding it.
            const auto applied = live->inner.with([](session::Inner& in) { return in.applied_permission; });
            ASSERT_TRUE(applied);
            EXPECT_EQ(applied->preference, *c.preference);
            close(live);
        }
    }
    EXPECT_TRUE(adapters_gone());
}

// The agent pins Claude's "sonnet" alias and the engine echoes the full
// model name for it: the pin counts as confirmed, so the continuation asks
// for the pin again and resumes the same engine conversation.
TEST_F(StartEntryPipelineTest, APinnedAgentContinuesItsConversationWhenTheEngineEchoesTheFullName) {
    // Builds the engine's option list with a chosen current model. The current value need not be
    // one of the offered ones: the echo below reports "claude-sonnet-4-5" while the offer lists
    // only "opus" and "sonnet", and that mismatch is what the test is about.
    const auto options = [](std::string current) {
        return Json::array({{{"id", "mode"},
                             {"category", "mode"},
                             {"currentValue", "default"},
                             {"options", Json::array({{{"value", "default"}}, {{"value", "bypassPermissions"}}})}},
                            {{"id", "model"},
                             {"name", "Model"},
                             {"type", "select"},
                             {"currentValue", std::move(current)},
                             {"options", Json::array({{{"value", "opus"}, {"name", "Claude Opus 4.1"}},
                                                      {{"value", "sonnet"}, {"name", "Claude Sonnet 4.5"}}})}}});
    };
    // One answer serves both for setting the model and for loading the conversation, so the first
    // start and the continuation each see the full name instead of the alias.
    const Json echoed{{"result", {{"configOptions", options("claude-sonnet-4-5")}}}};
    // loadSession tells the client that an old conversation can be loaded again. A new
    // conversation begins on the model "default", so the pin has to be set by a request, whose
    // answer is the echo.
    Json scenario_json{{"initialize", {{"agentCapabilities", {{"loadSession", true}}}}},
                       {"sessions", {"acp-1"}},
                       {"sessionNew", Json::array({{{"result", {{"configOptions", options("default")}}}}})},
                       {"requests", {{"session/set_config_option", echoed}, {"session/load", echoed}}}};
    support::AdapterScenario scenario{scenario_json};
    claude_adapter(scenario);
    // Answers the platform requests for which no reply of their own is queued.
    platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
    const Json doc{{"id", 9},
                   {"is_owner", true},
                   {"owner", {{"id", 7}}},
                   {"engine", "claude-agent"},
                   {"ownership_epoch", 2},
                   {"workspace", {{"id", 5}}},
                   {"permission_preference", "ask"},
                   {"model_pin", "sonnet"}};
    // The first start and the continuation each read the agent's settings and take a grant, so
    // both replies are queued twice.
    for (int start = 0; start < 2; ++start) {
        platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    }
    // The key has to agree with the settings document and the sign-in in every part: epoch 2,
    // owner 7, group 5 and agent 9. The binding then gives the agent its engine and the "default"
    // profile.
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        profiles::AgentBinding binding;
        binding.set_key({.ownership_epoch = 2, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9});
        binding.engine = "claude-agent";
        binding.profile = "default";
        registry.agent_bindings.push_back(std::move(binding));
    });
    // Reads the confirmation kept in the index entry. A missing entry or field gives a null Json,
    // so comparing with Json(true) fails for "not recorded" as well as for a recorded false.
    const auto confirmed = [&](const std::string& sid) {
        return app->state<SessionsState>().index.with([&](const journal::Index& index) -> Json {
            const auto* entry = index.get(sid);
            const auto* kept = entry != nullptr ? entry->extra_field("continuation_selection_confirmed") : nullptr;
            return kept != nullptr ? *kept : Json();
        });
    };

    StartRequest request = agent_start();
    request.engine = "claude-agent";
    request.ownership_epoch = 2;
    const auto first = enter(std::move(request));
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->state, session::State::waiting) << first->detail.value_or("");
    EXPECT_EQ(first->acp_session_id, "acp-1");
    // The session has to be ended before it is continued, because a continuation of a live one is
    // refused.
    close(live_session(first->sid));
    // The pin "sonnet" was answered with "claude-sonnet-4-5", and the two are taken as the same
    // model; a plain comparison of the texts would have left this unconfirmed.
    EXPECT_EQ(confirmed(first->sid), Json(true));

    // A fresh conversation would be handed another id.
    scenario_json["sessions"] = {"acp-fresh"};
    // The scenario file is written anew from this Json, so the transcript path has to be put into
    // it. Both adapter runs then record to the same place, which the list of opened conversations
    // below relies on.
    scenario_json["transcript"] = scenario.transcript_path().string();
    support::write_file(scenario.file(), scenario_json.dump());
    const auto next = support::run_task(app->state<rt::Runtime>(),
                                        agent_session_continue(*app, first->sid, std::nullopt, std::nullopt),
                                        std::chrono::seconds(60));
    ASSERT_TRUE(next) << next.error();
    ASSERT_EQ(next->state, session::State::waiting) << next->detail.value_or("");
    EXPECT_EQ(next->acp_session_id, "acp-1");
    ASSERT_TRUE(next->continued_from);
    // The new session has an id of its own and points back to the first one; only the engine's
    // conversation id is shared.
    EXPECT_EQ(next->continued_from->sid, first->sid);
    // The agent's own conversations, told from the usage read's by their folder.
    std::vector<std::string> opened;
    // Entries without "received" yield an empty method and are passed over. The parameters are
    // read only after the method has matched, since at() throws when the key is missing.
    for (const auto& message : scenario.transcript()) {
        const auto method = message.value("received", "");
        if ((method == "session/new" || method == "session/load") &&
            message.at("params").value("cwd", "") == first->cwd)
            opened.push_back(method);
    }
    // Exactly one new conversation and one load, in that order: the continuation did not open a
    // fresh conversation before or after loading the old one.
    EXPECT_EQ(opened, (std::vector<std::string>{"session/new", "session/load"}));
    // The load's echo confirms the pin for the new session too, so the confirmation is not lost
    // along the chain of continuations.
    EXPECT_EQ(confirmed(next->sid), Json(true));
    close(live_session(next->sid));
    EXPECT_TRUE(adapters_gone());
}

// The engine refuses with an error quoting a hidden token, at "session/new"
// and at "session/set_config_option": the start's answer (a failed start's
// text, or the failed session's detail), the agent's refusal detail and
// every log line show it hidden.
TEST_F(StartEntryPipelineTest, AnEngineErrorAtTheStartShowsNoHiddenValue) {
    const std::string token = "ghp_R7tWq2ZyX9mKd4LpV8sN";
    // Registered before any start, so the value is already known as hidden when the engine's words
    // first become an answer, a note or a log line.
    local_secrets::hide(token);
    auto& logs = support::LogCapture::install();
    const Json refused{{"code", -32603}, {"message", "bad credential " + token}};
    // A conversation that opens normally and offers no options, so the refusal comes only later,
    // when the model is set.
    const Json fresh = Json::array({{{"result", {{"configOptions", Json::array()}}}}});
    struct Case {
        const char* name;
        Json scenario;
        // Decides how the failure comes back: an agent's start ends in an error, while a persona's
        // start returns a session in the failed state with the text as its detail.
        bool agent;
        std::string answer;  // the failed start's text, or the failed session's detail
        bool logged;         // the engine's words reach the log (hidden)
    };
    // The engine's message keeps its wording and code, and only the token is replaced. An agent
    // refused at "session/new" is answered with a fixed sentence holding none of the engine's
    // words, which is why that case expects nothing in the log.
    const Case cases[] = {
        {"session/new, persona", Json{{"sessionNew", Json::array({{{"steps", {{{"error", refused}}}}}})}}, false,
         "session/new failed: bad credential [secret hidden] (-32603)", true},
        {"session/new, agent", Json{{"sessionNew", Json::array({{{"steps", {{{"error", refused}}}}}})}}, true,
         "scoped Corvane tools could not initialize for this agent", false},
        {"set_config_option, agent",
         Json{{"sessionNew", fresh}, {"requests", {{"session/set_config_option", {{"error", refused}}}}}}, true,
         "set option: bad credential [secret hidden] (-32603)", true},
    };
    platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
    static_cast<void>(agent_launch());
    const Json doc{{"id", 9},          {"is_owner", true},     {"owner", {{"id", 7}}},
                   {"engine", "grok"}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::AdapterScenario scenario{c.scenario};
        grok_adapter(scenario);
        // Queued once per pass, as each pass makes one start. The settings reply is queued for
        // agents only, because a persona's start has no agent whose settings could be read.
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        StartRequest request = persona_start();
        if (c.agent) {
            platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
            request = agent_start();
            request.ownership_epoch = 2;
            request.model = "grok-4";  // asked of the engine once the conversation exists
        }
        // Notes and log lines are cleared for each case, so the checks below judge this start
        // alone and not what an earlier one left behind.
        doubles.notes.details.clear();
        logs.clear();
        const auto started = enter(std::move(request));

        std::string answer;
        if (c.agent) {
            ASSERT_FALSE(started);
            answer = started.error();
            // Noted by the attempt's retirement and again by the start's outcome.
            EXPECT_THAT(doubles.notes.details, AllOf(Not(IsEmpty()), Each(c.answer)));
        } else {
            ASSERT_TRUE(started) << started.error();
            EXPECT_EQ(started->state, session::State::failed);
            answer = started->detail.value_or("");
            // The whole serialized session is searched, since the token could also turn up in a
            // field other than the detail.
            EXPECT_THAT(session::to_json(*started).dump(), Not(HasSubstr(token)));
        }
        EXPECT_EQ(answer, c.answer);
        const auto lines = logs.take_messages();
        // Applies to every case, including the one that expects no engine text in the log.
        for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(token)));
        // Without this a silent log would pass the check above; here the message must have been
        // logged with its token replaced.
        if (c.logged) {
            EXPECT_THAT(lines, Contains(HasSubstr("bad credential [secret hidden]")));
        }
    }
    EXPECT_TRUE(adapters_gone());
}

}  // namespace
}  // namespace corvane::agents::commands
