/*
 * Tests the decisions made about a prepared start before its session launches: who may hold a
 * reservation, how failures are classified and noted, when sign-in is probed again, whether a
 * mapped selection still holds, and when a capacity model takes over. Most tests walk a table of
 * cases and run one function on each row. The failure builders work from a context that
 * refusal_context makes out of start_facts, and this context carries the recorder that collects
 * noted refusals. The recorder keeps them in call order, which one test uses to pair notes with
 * rows.
 */
#include "agents/commands/launch/prepared/prepared_start.h"

#include <gtest/gtest.h>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "support/recording_refusals.h"

namespace corvane::agents::commands {
namespace {

using model_selection::FailureKind;
using session::SessionAnchor;
using supervisor::Reason;
using Refusal = support::RecordingRefusals::Refusal;

// Group 3 and agent 7 are the numbers that the reservation keys and noted refusals below are
// compared with.
StartRequest agent_request(std::optional<std::string> profile = std::nullopt) {
    StartRequest request;
    request.engine = "claude-agent";
    request.profile = std::move(profile);
    request.anchor.kind = SessionAnchor::Agent{.group = 3, .agent = 7};
    return request;
}

// An agent start needs a key equal to its own group and number: {3, 7} passes, while no key, {3,
// 8} and {4, 7} fail, so both halves count. An item start is the reverse: it passes without a key
// and fails with {3, 7}, although its own group and id are also 3 and 7.
TEST(PreparedStart, ReservationBelongsToAgentStartsOnly) {
    const SessionAnchor agent{.kind = SessionAnchor::Agent{.group = 3, .agent = 7}};
    const SessionAnchor item{.kind = SessionAnchor::Item{.group = 3, .id = 7}};
    const SessionAnchor discuss{.kind = SessionAnchor::Discuss{.group = 3, .seed = std::nullopt}};
    struct Case {
        SessionAnchor anchor;
        std::optional<ReservationKey> reservation;
        bool passes;
    };
    const Case cases[] = {
        {agent, ReservationKey{3, 7}, true}, {agent, std::nullopt, false}, {agent, ReservationKey{3, 8}, false},
        {agent, ReservationKey{4, 7}, false}, {item, std::nullopt, true},  {item, ReservationKey{3, 7}, false},
        {discuss, ReservationKey{3, 7}, false},
    };
    for (const auto& c : cases) {
        const auto step = check_reservation(c.anchor, c.reservation);
        EXPECT_EQ(step.has_value(), c.passes);
        if (!step) {
            EXPECT_EQ(step.error().text(), reservation_mismatch_text);
            EXPECT_EQ(step.error().kind(), FailureKind::plain);
        }
    }
}

// The failure is built the same way in each case and only the note varies. A note needs an agent
// anchor and a seed without refresh_launch.
TEST(PreparedStart, RefusalsAreNotedOnlyForLoudAgentStartsUnderTheDefaultName) {
    StartSeed standby;
    // Merely holding a refresh_launch, even a default one, is enough to keep the refusal quiet.
    standby.refresh_launch.emplace();
    StartRequest item = agent_request();
    item.anchor = SessionAnchor{.kind = SessionAnchor::Item{.group = 3, .id = 7}};
    struct Case {
        StartRequest request;
        const StartSeed* seed;
        // A note holds the agent number, the reason, and the engine with its account. A request
        // without a profile is noted under "default", one for "work" under that name.
        std::vector<Refusal> want;
    };
    const StartSeed plain_seed;
    const Case cases[] = {
        {agent_request(), &plain_seed, {{7, Reason::signed_out, std::pair{"claude-agent", "default"}}}},
        {agent_request("work"), &plain_seed, {{7, Reason::signed_out, std::pair{"claude-agent", "work"}}}},
        {agent_request(), &standby, {}},
        {item, &plain_seed, {}},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so an empty want shows that this case noted nothing.
        support::RecordingRefusals notes;
        const auto context = refusal_context(start_facts(c.request, *c.seed, std::nullopt), &notes);
        const auto failure =
            token_failure(context, {engines::TokenProblem::missing, std::string{token_missing_text}});
        // Being quiet affects only the record: the failure is still a candidate when nothing was
        // noted.
        EXPECT_EQ(failure.kind(), FailureKind::candidate);
        EXPECT_EQ(notes.refusals, c.want);
    }
}

// Each builder returns a failure and also notes a refusal through the shared context, so filling
// the table is itself the action under test.
TEST(PreparedStart, EachAccountCheckHasItsReasonKindAndText) {
    engines::EngineReadiness row;
    row.id = engines::EngineId::claude;
    struct Case {
        const char* name;
        model_selection::StartFailure failure;
        Reason reason;
        FailureKind kind;
        std::string text;
    };
    support::RecordingRefusals notes;
    const auto context = refusal_context(start_facts(agent_request(), StartSeed{}, std::nullopt), &notes);
    // Elements of a braced list are evaluated in order, so note i belongs to row i. A failure
    // built on this context outside the table would shift that pairing.
    const Case cases[] = {
        {"token missing", token_failure(context, {engines::TokenProblem::missing, std::string{token_missing_text}}),
         Reason::signed_out, FailureKind::candidate, std::string{token_missing_text}},
        {"token unreadable", token_failure(context, {engines::TokenProblem::unreadable, "keyring unreadable"}),
         Reason::unknown, FailureKind::plain, "keyring unreadable"},
        {"no engine row", missing_row_failure(context), Reason::unknown, FailureKind::plain,
         std::string{no_engine_row_text}},
        // The row lists no such account: a binding fault, not the account's.
        {"readiness", readiness_failure(context, row, "default", "gone"), Reason::binding, FailureKind::plain, "gone"},
        {"launch", launch_failure(context, "no adapter"), Reason::adapter, FailureKind::candidate, "no adapter"},
    };
    // The loop indexes the notes by row, so a missing note has to stop the test here.
    ASSERT_EQ(notes.refusals.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(notes.refusals[i].reason, cases[i].reason);
        EXPECT_EQ(cases[i].failure.kind(), cases[i].kind);
        EXPECT_EQ(cases[i].failure.text(), cases[i].text);
    }
}

// The split agrees with the table above, where signed_out and adapter give candidate failures and
// binding and unknown give plain ones.
TEST(PreparedStart, OnlyAccountReasonsOfReadinessAreCandidates) {
    for (auto reason : {Reason::signed_out, Reason::quota, Reason::paid_usage, Reason::adapter, Reason::engine_blocked})
        EXPECT_TRUE(readiness_candidate(reason)) << supervisor::wire_word(reason);
    for (auto reason : {Reason::owner_mismatch, Reason::binding, Reason::unknown, Reason::keychain_locked,
                        Reason::setup_incomplete})
        EXPECT_FALSE(readiness_candidate(reason)) << supervisor::wire_word(reason);
}

// Only "yes" and "no" settle the matter. An account absent from the row counts as not yet known,
// like "stalled" and "unknown", rather than as signed out.
TEST(PreparedStart, AnUnsettledSignInEarnsOneMoreProbe) {
    struct Case {
        std::optional<std::string> state;  // none: the account is not listed
        bool again;
    };
    const Case cases[] = {{"stalled", true}, {"unknown", true}, {std::nullopt, true}, {"yes", false}, {"no", false}};
    for (const auto& c : cases) {
        engines::EngineReadiness row;
        if (c.state) {
            engines::ProfileReadiness account;
            account.id = "work";
            // value() throws for a word that is not in the table, so a misspelt case fails instead
            // of testing a default state.
            account.signed_in.state = engines::signed_in_state_words.from_word(*c.state).value();
            row.profiles.push_back(std::move(account));
        }
        EXPECT_EQ(needs_second_probe(row, "work"), c.again) << c.state.value_or("missing");
    }
    // With no rows there is nothing to point at, so a caller has to test the result for null.
    EXPECT_EQ(engine_row({}, engines::EngineId::claude), nullptr);
}

// The account's provider matters only for a selection that came from the mapping. No selection
// passes even with a null account, and a fixed one passes even with a host that cannot be mapped.
TEST(PreparedStart, AMappedSelectionMustStillMapTheSameWay) {
    const auto mapped = [](std::string target) {
        model_selection::Selection s{.source = "mapping"};
        s.mapping_target = std::move(target);
        return std::optional{s};
    };
    engines::ProfileReadiness anthropic;
    anthropic.provider.emplace();
    anthropic.provider->kind = engines::ProviderKind::anthropic;
    // Only the host is filled in and kind keeps its default, which the last check below expects to
    // be unmappable.
    engines::ProfileReadiness unknown_host;
    unknown_host.provider.emplace();
    unknown_host.provider->host = "llm.example";

    EXPECT_TRUE(check_mapping(std::nullopt, "claude-agent", nullptr));
    EXPECT_TRUE(check_mapping(model_selection::Selection::fixed("fixed", "m", std::nullopt), "claude-agent",
                              &unknown_host));
    EXPECT_TRUE(check_mapping(mapped("claude-agent"), "claude-agent", &anthropic));

    // The selection was mapped to "zai", but an anthropic provider maps to "claude-agent", as the
    // passing case above shows, so the start is refused.
    const auto changed = check_mapping(mapped("zai"), "claude-agent", &anthropic);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), provider_changed_text);
    EXPECT_EQ(changed.error().kind(), FailureKind::plain);

    const auto unmappable = check_mapping(mapped("claude-agent"), "claude-agent", &unknown_host);
    ASSERT_FALSE(unmappable);
    // The recorded target equals the engine here, yet the start is refused because the provider
    // gives no target to compare. The text must therefore differ from the one for a changed
    // provider.
    EXPECT_NE(unmappable.error().text(), provider_changed_text);
    EXPECT_EQ(unmappable.error().kind(), FailureKind::plain);
}

// A switch needs the claude engine, subscription billing, a quota block and a position inside the
// list. Each unchanged row breaks exactly one of these four.
TEST(PreparedStart, AQuotaBlockedSubscriptionMovesToTheCapacityModelAtItsRetry) {
    const std::vector<std::string> models{"m-small", "m-smaller"};
    const usage::AvailabilityBlock quota{.reason = usage::AdmissionReason::quota, .detail = "out of quota"};
    struct Case {
        const char* name;
        engines::EngineId engine;
        std::optional<engines::Billing> billing;
        usage::AdmissionReason reason;
        // An index into models: 0 picks "m-small", 1 picks "m-smaller", and 2 is past the two
        // entries.
        std::uint64_t position;
        std::optional<std::string> want;  // the new model; none: unchanged
    };
    const Case cases[] = {
        {"first", engines::EngineId::claude, engines::Billing::subscription, usage::AdmissionReason::quota, 0,
         "m-small"},
        {"second retry", engines::EngineId::claude, engines::Billing::subscription, usage::AdmissionReason::quota, 1,
         "m-smaller"},
        {"past the list", engines::EngineId::claude, engines::Billing::subscription, usage::AdmissionReason::quota, 2,
         std::nullopt},
        {"api key", engines::EngineId::claude, engines::Billing::api_key, usage::AdmissionReason::quota, 0,
         std::nullopt},
        {"no billing", engines::EngineId::claude, std::nullopt, usage::AdmissionReason::quota, 0, std::nullopt},
        {"other engine", engines::EngineId::codex, engines::Billing::subscription, usage::AdmissionReason::quota, 0,
         std::nullopt},
        {"paid usage", engines::EngineId::claude, engines::Billing::subscription, usage::AdmissionReason::paid_usage,
         0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartRequest request = agent_request();
        request.model = "m-big";
        request.effort = "high";
        std::optional<model_selection::Selection> selection = model_selection::Selection{.source = "mapping"};
        std::optional<usage::AvailabilityBlock> block = quota;
        block->reason = c.reason;
        std::optional<usage::LaunchReason> reason = usage::LaunchReason{.kind = usage::LaunchKind::capacity};
        // The four values are changed in place, which is why each case builds them anew and the
        // checks read the locals afterwards.
        const bool moved = switch_capacity_model({request, selection, block, reason}, c.engine, c.billing, models,
                                                 c.position);
        EXPECT_EQ(moved, c.want.has_value());
        if (c.want) {
            EXPECT_EQ(request.model, c.want);
            // The effort set for the old model does not carry over to the new one, and the block
            // and launch reason go with the switch.
            EXPECT_EQ(request.effort, std::nullopt);
            EXPECT_EQ(selection, model_selection::Selection::fixed("capacity", c.want, std::nullopt));
            EXPECT_EQ(block, std::nullopt);
            EXPECT_EQ(reason, std::nullopt);
        } else {
            // A false result must mean no partial change, so the old model and effort stay and the
            // block is still in force.
            EXPECT_EQ(request.model, "m-big");
            EXPECT_EQ(request.effort, "high");
            EXPECT_TRUE(block.has_value());
            EXPECT_TRUE(reason.has_value());
        }
    }
}

}  // namespace
}  // namespace corvane::agents::commands
