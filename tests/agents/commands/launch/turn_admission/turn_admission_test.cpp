/*
 * Checks who decides whether a turn may start, and what is asked before the answer. A session
 * without an agent is judged from its account row, while an agent's settings are fetched from the
 * platform first and can end the matter before admission is asked. A quota refusal of a Claude
 * subscription agent with a capacity binding may instead be lifted by moving its live session to
 * another model. The tests write rows and scripted replies, call `admit`, then compare the
 * returned block with the recorded calls. Where cases share a fixture, records compared per case
 * are cleared between them.
 */
#include "agents/commands/launch/turn_admission/turn_admission.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/state.h"
#include "agents/engines/status/status.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/turn_admission/turn_admission_fixture.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "support/recording_sink.h"
#include "support/recording_turn_notes.h"
#include "agents/runtime/state/state.h"

namespace corvane::agents::commands {
namespace {

using engines::Billing;
using engines::EngineId;
using session::SessionAnchor;
using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Json = nlohmann::ordered_json;

TEST_F(TurnAdmissionTest, ASessionWithoutAnAgentIsJudgedHereWithTheCallersFlag) {
    account_row(EngineId::codex, Billing::api_key);
    // Signed out, so the gemini case must be refused without the admission being asked.
    account_row(EngineId::gemini, Billing::subscription, "no");
    struct Case {
        const char* name;
        std::string engine;
        std::optional<AvailabilityBlock> incoming;
        bool allow_paid_usage;
        std::optional<AvailabilityBlock> want;
        std::vector<Asked> asked;
    };
    const AvailabilityBlock signed_out{
        .reason = AdmissionReason::signed_out,
        .detail = "This AI account is signed out on this computer. Sign it in, then ask again."};
    // The second case is admitted by the neighbour, yet the quota block passed in is still
    // returned: admission does not cancel an engine's refusal. With "cursor" the opposite holds,
    // as the incoming block is dropped and nothing is asked. "grok" has no row, so its question
    // carries Billing::unknown.
    const Case cases[] = {
        {"admitted", "codex", std::nullopt, true, std::nullopt, {{"opus", true, Billing::api_key, 0}}},
        {"the engine's refusal stands once admitted", "codex", quota_block(), false, quota_block(),
         {{"opus", false, Billing::api_key, 0}}},
        {"signed out without a refusal", "gemini", std::nullopt, false, signed_out, {}},
        {"no account row", "grok", std::nullopt, false, std::nullopt, {{"opus", false, Billing::unknown, 0}}},
        {"an engine this program does not know", "cursor", quota_block(), false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Questions pile up in the shared fixture, so each case starts from an empty list.
        asked.clear();
        EXPECT_EQ(admit(item_summary(c.engine), c.incoming, c.allow_paid_usage), c.want);
        EXPECT_EQ(asked, c.asked);
    }
    // Without an agent there are no settings to fetch, so no case may have reached the platform or
    // noted a status.
    EXPECT_TRUE(platform.requests().empty());
    EXPECT_TRUE(notes.statuses().empty());
}

TEST_F(TurnAdmissionTest, ABlockedDeepWorkModelRefusesTheTurn) {
    account_row(EngineId::claude, Billing::api_key);
    auto selection = model_selection::Selection::fixed("mapping", "opus", std::nullopt);
    // The routine model equals the session's own "opus", so "opus-deep" is the one further model
    // to ask about.
    selection.workload = workload::Policy{.version = 1,
                                          .routine = {.model = "opus", .effort = "medium"},
                                          .deep = {.model = "opus-deep", .effort = "high"},
                                          .trigger = "hard",
                                          .max_turns = 3,
                                          .artifact = nullptr};
    // No adapter is started: the start selection of a registered session is enough for the deep
    // model to be found.
    session::SessionSetup setup;
    setup.sid = "s1";
    setup.start_selection = selection;
    auto made = support::make_session(std::move(setup));
    sessions().sessions.with([&](auto& sessions) { sessions.insert_or_assign("s1", made.session); });
    const AvailabilityBlock deep_blocked{.reason = AdmissionReason::quota, .detail = "deep model spent"};
    blocked["opus-deep"] = deep_blocked;

    // "opus" has no entry in `blocked` and passes, then "opus-deep" is refused, and that refusal
    // becomes the answer for the whole turn.
    EXPECT_EQ(admit(item_summary("claude-agent"), std::nullopt), deep_blocked);
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked[0].model, "opus");
    EXPECT_EQ(asked[1].model, "opus-deep");

    // The session's own model blocked: that answer stands, the deep model is not asked.
    asked.clear();
    // Both models are blocked now. Getting the quota block back, not "deep model spent", shows
    // that the first refusal wins.
    blocked["opus"] = quota_block();
    EXPECT_EQ(admit(item_summary("claude-agent"), std::nullopt), quota_block());
    EXPECT_EQ(asked.size(), 1U);
}

TEST_F(TurnAdmissionTest, AnAgentsPlatformSettingsDecideFirst) {
    account_row(EngineId::claude, Billing::api_key);
    // Compared character by character, including the typographic apostrophe.
    const std::string owner_only = "Only this agent’s current owner can start it. Reload Agents.";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<AvailabilityBlock> want;
        bool admission_asked;
    };
    // A 403 and a 200 whose body says status false give the same owner-only text, so the HTTP
    // status alone does not decide. A 503 becomes `unreachable`. Of these replies only the first
    // lets the question go on to admission.
    const Case cases[] = {
        {"settings allow paid usage", 200, settings_reply(agent_doc(true)), std::nullopt, true},
        {"forbidden", 403, Json{{"status", false}}.dump(),
         AvailabilityBlock{.reason = AdmissionReason::lookup_failed, .detail = owner_only}, false},
        {"status false", 200, Json{{"status", false}, {"data", agent_doc()}}.dump(),
         AvailabilityBlock{.reason = AdmissionReason::lookup_failed, .detail = owner_only}, false},
        {"unreachable", 503, "",
         AvailabilityBlock{.reason = AdmissionReason::unreachable, .detail = std::string{unreachable_settings_text}},
         false},
        {"sleeping", 200, settings_reply(agent_doc(false, true)),
         AvailabilityBlock{.reason = AdmissionReason::sleeping,
                           .detail = "This agent is sleeping right now. Wake it before starting new work."},
         false},
    };
    std::vector<int> statuses;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        platform.reply("GET", std::string{settings_path}, c.status, c.body);
        statuses.push_back(c.status);
        // The caller passes false while the first case's settings say true, so a recorded true can
        // only have come from the agent's settings.
        EXPECT_EQ(admit(agent_summary(), std::nullopt, false), c.want);
        EXPECT_EQ(!asked.empty(), c.admission_asked);
        if (c.admission_asked) {
            // The agent's own flag, not the caller's.
            EXPECT_TRUE(asked.at(0).allow_paid_usage);
        }
    }
    const auto sent = platform.requests();
    // One settings request per case, with no retry after the 503. It is an ASSERT because the
    // lines below index into the list.
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_EQ(sent[0].target, "/api/corvane/workspace/agent?group=5&id=9");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    // Every reply's status is noted in order, refusals included: 200, 403, 200, 503, 200.
    EXPECT_EQ(notes.statuses(), statuses);
}

TEST_F(TurnAdmissionTest, AFreshCapacityReadReachesTheAdmission) {
    account_row(EngineId::claude, Billing::subscription);
    // The lambda returns a copy of the changed row, so it can be used below without holding the
    // engines' lock.
    const auto row = app->state<engines::EnginesState>().engines.with([](std::vector<engines::EngineReadiness>& rows) {
        rows.back().profiles[0].ready = true;
        return rows.back();
    });
    // The account's sign-in was just checked, so the check reads usage only.
    const auto& claude = engines::spec(EngineId::claude);
    const auto tools = engines::Tools::of(row);
    // Built from this row's own tools and the adapter folder under the data directory, so that the
    // recorded check belongs to this installation.
    const auto subject = engines::sign_in_subject(
        claude, tools, engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter));
    static_cast<void>(
        app->state<gate::Gate>().start(gate::Cell{.profile = "default", .kind = gate::Kind::sign_in, .engine = EngineId::claude},
                           gate::Force::no, subject, gate::Keep::no, gate::Timed::yes));
    const auto summary = item_summary("claude-agent");
    // The first question triggers one usage read, and its window is already counted when admission
    // is asked, hence one limit.
    EXPECT_EQ(admit(summary, std::nullopt), std::nullopt);
    EXPECT_EQ(usage_reads.load(), 1);
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].limits, 1U);  // the read's window, remembered before the question

    // A read younger than 120 s is used as it is.
    EXPECT_EQ(admit(summary, std::nullopt), std::nullopt);
    // Still 1: the second question came within the 120 s and made no new read.
    EXPECT_EQ(usage_reads.load(), 1);
}

TEST_F(TurnAdmissionTest, AQuotaRefusedClaudeSubscriptionAgentMovesToItsFirstCapacityModel) {
    account_row(EngineId::claude, Billing::subscription);
    bind(std::vector<std::string>{"sonnet", "haiku"});
    candidates = {"sonnet", "haiku"};
    // The adapter's answer to the model change. `currentValue` is "sonnet", the model asked for,
    // which is what makes the switch count as done.
    const Json options = Json::array({Json{{"id", "model"},
                                           {"name", "Model"},
                                           {"type", "select"},
                                           {"currentValue", "sonnet"},
                                           {"options", Json::array({Json{{"value", "opus"}, {"name", "opus"}},
                                                                    Json{{"value", "sonnet"}, {"name", "sonnet"}}})}}});
    auto session = live(Json{{"result", {{"configOptions", options}}}});
    platform.reply("GET", std::string{settings_path}, 200, settings_reply(agent_doc()));

    // The quota block goes in and nothing comes out: the successful switch lifts the refusal.
    EXPECT_EQ(admit(agent_summary(), quota_block()), std::nullopt);
    // "haiku" is also a candidate but is not sent, since the first one worked.
    EXPECT_EQ(models_sent(), std::vector<std::string>{"sonnet"});
    EXPECT_EQ(session->summary().model, "sonnet");
    ASSERT_EQ(models_asked.size(), 1U);
    EXPECT_EQ(models_asked[0].first, "opus");
    EXPECT_EQ(models_asked[0].second, (std::vector<std::string>{"sonnet", "haiku"}));
    EXPECT_EQ(notes.attempts(), (std::vector<std::pair<std::uint64_t, bool>>{{agent_id, true}}));
    std::vector<std::string> moves;
    for (const auto& line : sinks.back()->lines())
        if (line.kind == "model_capacity") moves.push_back(line.payload.dump());
    // The dump can be compared as text because ordered_json keeps its keys in insertion order. The
    // move is written to the session's sink once.
    EXPECT_EQ(moves, std::vector<std::string>{R"({"from":"opus","to":"sonnet","reason":"quota"})"});
}

TEST_F(TurnAdmissionTest, OnlyAClaudeSubscriptionAgentWithABindingSwitches) {
    // A binding and a candidate are both present, so in the first six cases only the engine or the
    // billing can rule out a switch.
    bind(std::vector<std::string>{"sonnet"});
    candidates = {"sonnet"};
    struct Case {
        const char* name;
        EngineId engine;
        Billing billing;
        bool bound = true;
    };
    // "no binding" has to stay last: it clears the registry's bindings and nothing puts them back.
    const Case cases[] = {
        {"api key", EngineId::claude, Billing::api_key},
        {"unknown billing", EngineId::claude, Billing::unknown},
        {"third party", EngineId::claude, Billing::third_party},
        {"codex", EngineId::codex, Billing::subscription},
        {"gemini", EngineId::gemini, Billing::subscription},
        {"grok", EngineId::grok, Billing::subscription},
        {"no binding", EngineId::claude, Billing::subscription, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bound)
            app->state<profiles::ProfilesState>().profiles.with(
                [](profiles::Profiles& registry) { registry.agent_bindings.clear(); });
        account_row(c.engine, c.billing);
        platform.reply("GET", std::string{settings_path}, 200, settings_reply(agent_doc()));
        EXPECT_EQ(admit(agent_summary(std::string{engines::wire_name(c.engine)}), quota_block()), quota_block());
    }
    // Not even the list of candidates was requested, so these cases end before a switch is
    // considered.
    EXPECT_TRUE(models_asked.empty());
    EXPECT_TRUE(notes.attempts().empty());
}

TEST_F(TurnAdmissionTest, FailedSwitchesKeepTheBlockOrStopWithTheirText) {
    account_row(EngineId::claude, Billing::subscription);
    bind(std::vector<std::string>{"sonnet", "haiku"});
    // A reply without an error that still reports "opus" as current. The request succeeded but the
    // model did not change, so it must not pass for a switch.
    const Json kept_opus = Json{
        {"result",
         {{"configOptions", Json::array({Json{{"id", "model"},
                                             {"name", "Model"},
                                             {"type", "select"},
                                             {"currentValue", "opus"},
                                             {"options", Json::array({Json{{"value", "opus"}, {"name", "opus"}}})}}})}}}};
    struct Case {
        const char* name;
        std::optional<Json> answer;  // none: the session is not live
        std::optional<AvailabilityBlock> want;
        std::vector<std::string> sent;
    };
    // A kept model moves on to the next candidate, so both are sent and the quota block stands. An
    // error reply stops at once: "haiku" is not tried, and the message and code become the detail,
    // "set option: boom (-32603)". Without a live session nothing is sent and the block stands.
    const Case cases[] = {
        {"every candidate kept the old model", kept_opus, quota_block(), {"sonnet", "haiku"}},
        {"the first switch failed otherwise", Json{{"error", {{"code", -32603}, {"message", "boom"}}}},
         AvailabilityBlock{.reason = AdmissionReason::setup_incomplete, .detail = "set option: boom (-32603)"},
         {"sonnet"}},
        {"the session is gone", std::nullopt, quota_block(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        candidates = {"sonnet", "haiku"};
        // `models_sent` walks all scenarios, so older ones would add their requests to this case.
        scenarios.clear();
        // Without this, the last case would still find the session that the previous case
        // registered under "s1".
        sessions().sessions.with([](auto& sessions) { sessions.clear(); });
        if (c.answer) live(*c.answer);
        platform.reply("GET", std::string{settings_path}, 200, settings_reply(agent_doc()));
        EXPECT_EQ(admit(agent_summary(), quota_block()), c.want);
        EXPECT_EQ(models_sent(), c.sent);
    }
    // None of the failures is noted as an attempt, unlike the successful switch in the test above,
    // which leaves one entry for agent 9.
    EXPECT_TRUE(notes.attempts().empty());
}

}  // namespace
}  // namespace corvane::agents::commands
