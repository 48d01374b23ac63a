/*
 * Checks how a finished session is turned into the start of its successor. continuation_start
 * takes the old summary, its index entry, the account registry and an optional account choice, and
 * returns either a refusal text or a pair of launch request and seed. The account decides what is
 * carried over: on the same account the old conversation is loaded, on another one only its sid
 * and the reason for the change go along. The remaining tests cover the helpers around it, which
 * restore a held continuation, remember an engine's handshake and look up a recovery prompt.
 */
#include "agents/commands/launch/owned/continuation_start.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/init/states.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/session/records/session.h"
#include "rt/runtime.h"
#include "support/core.h"

namespace corvane::agents::commands {
namespace {

using Json = nlohmann::ordered_json;
using session::SessionAnchor;

// The refusals are compared as whole strings, so the dash and the curly apostrophe must match the
// code's text byte for byte.
const std::string continuation_foreign =
    "this agent conversation belongs to a different sign-in or has unknown origin — start afresh in Agents";
const std::string choice_changed = "this agent’s account choice changed — reconcile it in Agents and start afresh";

// Two accounts on one engine, so that a test can move a session from "w1" to "w2". The labels
// differ from the ids because messages to the user show the labels.
profiles::Profiles registry() {
    profiles::Profiles out;
    out.by_engine["codex"] = {profiles::Profile{.id = "w1", .label = "Work"},
                              profiles::Profile{.id = "w2", .label = "Home"}};
    return out;
}

// The session being continued. It carries a conversation id and launch settings, so a test can see
// which of them reach the new request. It has no provenance and no runtime selection until a test
// adds them.
session::SessionSummary summary(SessionAnchor anchor, std::string profile = "w1") {
    session::SessionSummary s;
    s.sid = "old";
    s.engine = "codex";
    s.profile = std::move(profile);
    s.cwd = "/work/repo";
    s.additional_dirs = {"/work/docs"};
    s.anchor = std::move(anchor);
    s.model = "gpt-5";
    s.effort = "high";
    s.workflow = "review";
    s.acp_session_id = "acp-1";
    s.config_options = Json();
    return s;
}

// The label and the custom label differ, so a mix-up shows: the first goes to the request and the
// second to the seed.
journal::IndexEntry entry() {
    journal::IndexEntry e;
    e.sid = "old";
    e.label = "Label";
    e.custom_label = "Mine";
    return e;
}

// The anchor decides which proofs are needed. The discussion continues without provenance, while
// the agent and the "my-agent" persona are refused without it.
const SessionAnchor discuss{SessionAnchor::Discuss{.group = 5}};
const SessionAnchor agent{SessionAnchor::Agent{.group = 5, .agent = 9}};
const SessionAnchor my_agent{SessionAnchor::Persona{.group = 5, .persona = "my-agent"}};
const session::AgentProvenance continuation_provenance{.ownership_epoch = 2, .origin = "https://corvane.test", .owner = 7};

// Gives one refusal per row. Where a row could be read in two ways, the expected text shows which
// check answers first.
TEST(ContinuationStart, RefusesInItsOrder) {
    // Takes the summary by value, so the caller's copy keeps its missing provenance.
    auto with_provenance = [](session::SessionSummary s) {
        s.agent_provenance = continuation_provenance;
        return s;
    };
    // The default account of this engine has been converted to the isolated account "w1". A
    // session that ran on "default" must then get the advice about isolation, not the general text
    // about a changed choice.
    auto isolated_default = registry();
    isolated_default.default_conversions["codex"] = "w1";
    auto bad_lane = entry();
    // A string where a proof object belongs. The summary used with it has a well-formed proof, so
    // the refusal comes from what the entry kept.
    bad_lane.set_extra("personal_lane", "not a proof");
    auto proof = summary(my_agent);
    // The provenance and the lane proof name the same origin and owner 7, which makes this the
    // matching pair that the rows below vary.
    proof.agent_provenance = session::AgentProvenance{.ownership_epoch = 0, .origin = "https://corvane.test", .owner = 7};
    proof.personal_lane = personal_jobs::to_json(personal_jobs::LaneProof{
        .scope = {"https://corvane.test", 7, "m-1"}, .host_epoch = 1, .lane = "quick", .config_revision = 1, .policy = "ask"});
    // Owner 8 in the provenance against owner 7 in the lane's scope: both parts are well formed,
    // but they no longer belong together.
    auto foreign_proof = proof;
    foreign_proof.agent_provenance->owner = 8;
    struct Case {
        const char* name;
        session::SessionSummary summary;
        journal::IndexEntry entry;
        profiles::Profiles registry;
        std::optional<std::string> account;
        std::string want;
    };
    // An agent or a private lane may not move to "w2", although that account exists. A discussion
    // may move, so its rows fail on accounts that are not set up: "w9" was chosen, while "gone" is
    // the session's own, and the two texts differ.
    const Case cases[] = {
        {"agent without provenance", summary(agent), entry(), registry(), std::nullopt, continuation_foreign},
        {"my agent without provenance", summary(my_agent), entry(), registry(), std::nullopt, continuation_foreign},
        {"malformed kept lane proof", proof, bad_lane, registry(), std::nullopt,
         "The saved private lane proof is incomplete; start it from ReDezidid settings."},
        {"isolated default, not a choice change", with_provenance(summary(agent, "default")), entry(),
         isolated_default, std::nullopt,
         "This Default account was made isolated. Choose its isolated account in AI capacity."},
        {"agent moves account", with_provenance(summary(agent)), entry(), registry(), "w2", choice_changed},
        {"lane proof moves account", proof, entry(), registry(), "w2", choice_changed},
        {"lane proof of another owner", foreign_proof, entry(), registry(), std::nullopt,
         "This private lane has no current owner launch proof."},
        {"unknown chosen account", summary(discuss), entry(), registry(), "w9",
         "that account (w9) is not set up on this computer for codex"},
        {"own account gone", summary(discuss, "gone"), entry(), registry(), std::nullopt,
         "the account this session ran on (gone) is no longer set up on this computer — start a new session on "
         "another account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = continuation_start(c.summary, c.entry, c.registry, c.account);
        // Must be an ASSERT, because calling error() on a result that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
    }
}

// A discussion recorded on "w1" is continued on "w2". The spaces around the choice are trimmed
// before the lookup.
TEST(ContinuationStart, AnotherAccountLoadsNothingAndSaysWhy) {
    auto result = continuation_start(summary(discuss), entry(), registry(), " w2 ");
    ASSERT_TRUE(result) << result.error();
    // These names refer into result, so result has to outlive them.
    const auto& [request, seed] = *result;
    EXPECT_EQ(request.profile, "w2");
    EXPECT_EQ(request.engine, "codex");
    EXPECT_EQ(request.anchor, discuss);
    EXPECT_EQ(request.cwd, "/work/repo");
    EXPECT_EQ(request.additional_dirs, std::vector<std::filesystem::path>{"/work/docs"});
    EXPECT_EQ(request.model, "gpt-5");
    EXPECT_EQ(request.effort, "high");
    EXPECT_EQ(request.label, "Label");
    EXPECT_EQ(request.workflow, "review");
    // None of the launch permissions or special modes is inherited; the new request starts with
    // all of them off.
    EXPECT_FALSE(request.automatic || request.allow_spent || request.allow_paid_usage || request.mode ||
                 request.invocation);
    // The conversation id is left out of continue_from, so nothing is loaded under the other
    // account. The detail gives the reason with the labels, Work to Home, not the ids.
    ASSERT_TRUE(seed.continue_from);
    EXPECT_EQ(*seed.continue_from,
              (session::ContinueFrom{.sid = "old", .detail = "the account changed: Work → Home"}));
    EXPECT_EQ(seed.custom_label, "Mine");
    EXPECT_FALSE(seed.selection_confirmed);
    EXPECT_EQ(seed.capacity_retries, 0u);
    EXPECT_FALSE(seed.handoff || seed.backup || seed.held_continuation || seed.launch_reason);
    // The holder exists but is empty: this step pins no sign-in or binding.
    ASSERT_TRUE(seed.launch_authority);
    EXPECT_FALSE(seed.launch_authority->get());
}

// Stays on the same account and compares a selection that the index entry marks as confirmed with
// one that it does not.
TEST(ContinuationStart, SameAccountLoadsTheConversationAndCarriesAConfirmedSelection) {
    auto s = summary(agent);
    s.agent_provenance = continuation_provenance;
    // The selection differs from the summary's own gpt-5 and high, so the request shows which of
    // the two sources was used.
    s.runtime_selection = Json{{"source", "pin"}, {"requested_model", "gpt-5.1"}, {"requested_effort", "low"}};
    auto confirmed = entry();
    // This flag in the entry is what lets the recorded selection win over the summary's model and
    // effort.
    confirmed.set_extra("continuation_selection_confirmed", true);

    // An empty or blank choice counts as no choice, so the session keeps its account "w1" and is
    // not refused as a change.
    for (const char* blank : {"", "   "}) {
        auto result = continuation_start(s, confirmed, registry(), std::string{blank});
        ASSERT_TRUE(result) << result.error();
        const auto& [request, seed] = *result;
        EXPECT_EQ(request.profile, "w1");
        // The epoch comes from the session's provenance, which the seed carries on as well.
        EXPECT_EQ(request.ownership_epoch, 2u);
        EXPECT_EQ(request.model, "gpt-5.1");
        EXPECT_EQ(request.effort, "low");
        // Now the conversation id is present and the detail is empty, the reverse of a change of
        // account.
        EXPECT_EQ(*seed.continue_from, (session::ContinueFrom{.sid = "old", .acp_session_id = "acp-1"}));
        EXPECT_EQ(seed.agent_provenance, continuation_provenance);
        EXPECT_TRUE(seed.selection_confirmed);
    }

    // Not confirmed on record: the summary's own model and effort.
    auto result = continuation_start(s, entry(), registry(), std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first.model, "gpt-5");
    EXPECT_EQ(result->first.effort, "high");
}

// Without a runtime selection, the options the engine echoed back decide whether the selection
// counts as confirmed.
TEST(ContinuationStart, EchoedOptionsConfirmALooseSelection) {
    // Turns a short map into the engine's option list. The id "model" gets the category "model"
    // and other ids get "thought_level", so "reasoning" is recognised as the effort by its
    // category.
    const auto options = [](Json values) {
        Json list = Json::array();
        for (auto& [id, value] : values.items())
            list.push_back(Json{{"id", id}, {"category", id == "model" ? "model" : "thought_level"},
                                {"currentValue", value}});
        return list;
    };
    struct Case {
        const char* name;
        Json config_options;
        std::optional<std::string> effort;
        bool confirmed;
    };
    // A non-empty model must be echoed, and if an effort was recorded, a non-empty effort as well.
    // With "high" recorded, a model alone is not enough, while model and reasoning together are.
    // With no effort recorded, the model alone will do.
    const Case cases[] = {
        {"model only, no effort recorded", options(Json{{"model", "gpt-5"}}), std::nullopt, true},
        {"empty model", options(Json{{"model", ""}}), std::nullopt, false},
        {"effort recorded, no effort option", options(Json{{"model", "gpt-5"}}), "high", false},
        {"effort recorded and echoed", options(Json{{"model", "gpt-5"}, {"reasoning", "high"}}), "high", true},
        {"effort recorded, echoed empty", options(Json{{"model", "gpt-5"}, {"reasoning", ""}}), "high", false},
        {"no options", Json(), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Discussions need no provenance, so these rows differ in nothing but the options and the
        // effort.
        auto s = summary(discuss);
        s.config_options = c.config_options;
        s.effort = c.effort;
        auto result = continuation_start(s, entry(), registry(), std::nullopt);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->second.selection_confirmed, c.confirmed);
    }
}

// A held continuation returns only if the new selection has a deep work policy and asks for the
// same model and effort as the held one.
TEST(ContinuationStart, HeldContinuationOnlyForTheSameDeepWorkModel) {
    using model_selection::Selection;
    const HeldContinuation held{.from = {.sid = "old", .acp_session_id = "acp-1"}, .model = "m", .effort = "high"};
    // Matches the held model "m" and effort "high". The policy added next is the one difference
    // from the plain selection in the second row.
    auto deep = Selection::fixed("pin", "m", "high");
    deep.workload = workload::Policy{};
    struct Case {
        const char* name;
        std::optional<Selection> selection;
        bool restored;
    };
    const Case cases[] = {
        {"same model with deep work", deep, true},
        {"no deep work", Selection::fixed("pin", "m", "high"), false},
        {"other effort", [&] { auto s = deep; s.requested_effort = "low"; return s; }(), false},
        {"no selection", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSeed seed;
        seed.held_continuation = held;
        // The fallback that must survive when the held continuation does not fit.
        seed.continue_from = session::ContinueFrom{.sid = "earlier"};
        restore_workload_continuation(seed, c.selection);
        // The held continuation is used up either way, so it cannot be applied a second time. Only
        // continue_from shows whether it was restored.
        EXPECT_FALSE(seed.held_continuation);
        EXPECT_EQ(seed.continue_from->sid, c.restored ? "old" : "earlier");
    }
}

// Covers the helpers that work on shared state: what an engine's handshake leaves behind, and the
// prompt for a session that does not exist.
TEST(ContinuationStart, HandshakeAndRecoveryPromptOnTheState) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    support::TempDir dir;
    AgentsState state{{.data_dir = dir.path()}};
    SessionsState sessions{dir.path(), state.clock(), journal::Index{}};
    engines::EnginesState engine_state;
    engines::EngineReadiness codex_row;
    codex_row.id = engines::EngineId::codex;
    codex_row.label = "Codex";

    auto s = summary(discuss);
    // An empty capabilities object tells nothing about the engine, so no row is added for it.
    s.capabilities = Json::object();
    remember_handshake(engine_state, engines::EngineId::codex, codex_row, s);
    EXPECT_TRUE(engine_state.engines.copy().empty());

    s.capabilities = Json{{"loadSession", true}};
    remember_handshake(engine_state, engines::EngineId::codex, codex_row, s);
    // A second handshake of the same engine with the opposite value must overwrite the first row,
    // not add another.
    s.capabilities = Json{{"loadSession", false}};
    remember_handshake(engine_state, engines::EngineId::codex, codex_row, s);
    const auto rows = engine_state.engines.copy();
    ASSERT_EQ(rows.size(), 1u);
    // The table started empty, so the label can only come from the row passed in with the
    // handshake.
    EXPECT_EQ(rows[0].label, "Codex");
    EXPECT_EQ(rows[0].capabilities, (Json{{"loadSession", false}}));

    // An unknown sid gives an empty result.
    EXPECT_FALSE(recovery_prompt(sessions, "missing", "resume"));
}

}  // namespace
}  // namespace corvane::agents::commands
