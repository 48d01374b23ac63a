/*
 * Checks how a starting agent is kept on its bound account or moved to a backup, depending on how
 * much capacity each has left. A gate decides whether the choice runs at all; then a pass probes
 * candidates in order, and decide turns the bound headroom and the probed ones into a launch
 * reason or none. apply_choice stores a stay in the seed and turns a move into a refusal of the
 * current attempt, and after_choice refuses an account that is still blocked or too low. Most
 * steps are tested as plain functions over tables, and the coroutine that joins probing and
 * deciding is run at the end with a scripted probe.
 */
#include "agents/commands/launch/prepared/account_choice.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/commands/launch/prepared/account_choice_pass.h"
#include "support/recording_refusals.h"

namespace corvane::agents::commands {
namespace {

using usage::Headroom;
using usage::HeadroomState;
using model_selection::FailureKind;

// Shares are percentages still left, not used. The two constants below carry a state without a
// share.
Headroom figure(double remaining) { return {.state = HeadroomState::figure, .remaining = remaining}; }
const Headroom unknown{.state = HeadroomState::unknown};
const Headroom blocked{.state = HeadroomState::blocked};

// The profile name holds the index, so b2 in an expectation means the third candidate.
std::vector<CapacityAccount> accounts(std::size_t n) {
    std::vector<CapacityAccount> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({.engine = "claude-agent", .profile = "b" + std::to_string(i)});
    return out;
}

// The caller's pass: probe one candidate after another while the pass says
// so; `headrooms` are what each probe would find.
std::vector<Headroom> run_pass(const Headroom& bound, const std::vector<Headroom>& headrooms,
                               std::optional<std::size_t> previous) {
    std::vector<Headroom> probed;
    // The gate comes before the loop: a bound account that is not low and has no earlier move
    // costs no probe at all. In the loop, the number of probes made so far is also the index of
    // the next candidate.
    if (!pass_runs(bound, previous)) return probed;
    while (pass_continues(probed, headrooms.size(), previous)) probed.push_back(headrooms[probed.size()]);
    return probed;
}

TEST(AccountChoice, ThresholdEdges) {
    struct Case {
        Headroom headroom;
        bool eligible, low;
    };
    // The edge at 15 belongs to the low side: 15.0 is low and 15.1 is eligible. The two answers
    // are not opposites, since unknown and blocked are neither. The state is weighed as well as
    // the number, so an unread headroom with 80 left is still not eligible.
    const Case cases[] = {
        {figure(15.0), false, true}, {figure(15.1), true, false}, {figure(0.0), false, true},
        {figure(100.0), true, false}, {unknown, false, false},     {blocked, false, false},
        {{.state = HeadroomState::figure}, false, false},  // a figure without a share
        {{.state = HeadroomState::unread, .remaining = 80.0}, false, false},
    };
    for (const auto& c : cases) {
        // The -1 only labels a failure message for a headroom without a share.
        EXPECT_EQ(eligible(c.headroom), c.eligible) << c.headroom.remaining.value_or(-1);
        EXPECT_EQ(low(c.headroom), c.low) << c.headroom.remaining.value_or(-1);
    }
}

TEST(AccountChoice, ThePassStopsAtTheFirstEligibleUnlessAnEarlierMoveLiesFurther) {
    struct Case {
        const char* name;
        Headroom bound;
        std::vector<Headroom> headrooms;
        std::optional<std::size_t> previous;
        std::size_t probes;
    };
    // In "earlier move ahead" the first candidate has 90 left, but the earlier move went to index
    // 2, so the pass goes on to read that one too and makes 3 probes. In "earlier move behind"
    // index 0 has only 10 left, so the pass continues to the 60 at index 1 and stops after 2.
    const Case cases[] = {
        {"healthy bound", figure(15.1), {figure(90), figure(90)}, std::nullopt, 0},
        {"unknown bound", unknown, {figure(90)}, std::nullopt, 0},
        {"first fallback healthy", figure(15), {figure(90), figure(90), figure(90)}, std::nullopt, 1},
        {"first at 15 %", blocked, {figure(15), figure(40), figure(90)}, std::nullopt, 2},
        {"none eligible", blocked, {unknown, figure(3), unknown}, std::nullopt, 3},
        {"earlier move ahead", figure(80), {figure(90), figure(10), figure(60), figure(90)}, 2, 3},
        {"earlier move behind", blocked, {figure(10), figure(60), figure(90)}, 0, 2},
        {"no fallbacks", blocked, {}, std::nullopt, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(run_pass(c.bound, c.headrooms, c.previous).size(), c.probes) << c.name;
}

TEST(AccountChoice, DecisionByBoundHeadroomAndEarlierMove) {
    struct Case {
        const char* name;
        Headroom bound;
        std::vector<Headroom> probed;
        std::optional<std::size_t> previous;
        std::optional<std::string> outcome;  // none: no launch reason
        std::optional<std::string> chosen;
    };
    // Leaving the bound account and returning to it have different limits. A move starts at 15 or
    // less, but an earlier move is kept until the bound account is back at 30: at 29.9 the agent
    // stays on b1 although b0 is also eligible. The gap keeps an account near one limit from
    // switching at every start. If the earlier target is spent, the bound account is judged
    // afresh: 29.9 is not low and gives no reason, while 10 moves to b0.
    const Case cases[] = {
        {"low bound moves", figure(15), {figure(40)}, std::nullopt, "moved", "b0"},
        {"not low stays silent", figure(15.1), {}, std::nullopt, std::nullopt, std::nullopt},
        {"unread stays silent", {.state = HeadroomState::unread}, {}, std::nullopt, std::nullopt, std::nullopt},
        {"skips a backup at 15 %", figure(5), {figure(15), figure(50)}, std::nullopt, "moved", "b1"},
        {"blocked, no backups", blocked, {}, std::nullopt, "stayed_no_backup", std::nullopt},
        {"blocked, all unknown", blocked, {unknown, unknown}, std::nullopt, "stayed_low", std::nullopt},
        {"move ends at 30 %", figure(30), {figure(50), figure(40)}, 1, std::nullopt, std::nullopt},
        {"move kept at 29.9 %", figure(29.9), {figure(50), figure(40)}, 1, "moved", "b1"},
        {"moved account spent, bound fine", figure(29.9), {figure(50), unknown}, 1, std::nullopt, std::nullopt},
        {"moved account spent, bound low", figure(10), {figure(50), unknown}, 1, "moved", "b0"},
        {"move past the probes", blocked, {figure(50)}, 3, "moved", "b0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four candidates are passed in every case, so the row's probed list makes the difference.
        // With nothing probed a blocked account reports stayed_no_backup, and with only unknown
        // ones it reports stayed_low.
        const Choice choice{.bound = {.engine = "claude-agent", .profile = "main"},
                            .bound_headroom = c.bound,
                            .candidates = accounts(4),
                            .probed = c.probed,
                            .previous_move = c.previous,
                            .now = 1'700'000'000};
        const auto reason = decide(choice);
        ASSERT_EQ(reason.has_value(), c.outcome.has_value());
        // No reason was expected here, as the assertion above has checked, and there is nothing
        // further to read.
        if (!reason) continue;
        EXPECT_EQ(reason->kind, usage::LaunchKind::capacity);
        EXPECT_EQ(reason->outcome.word(usage::launch_outcome_words), *c.outcome);
        EXPECT_EQ(reason->at, 1'700'000'000);
        EXPECT_EQ(reason->primary.profile, "main");
        EXPECT_EQ(reason->primary.state, c.bound.state);
        EXPECT_EQ(reason->chosen ? std::optional{reason->chosen->profile} : std::nullopt, c.chosen);
        ASSERT_EQ(reason->considered.size(), c.probed.size());
        // Each probed headroom is reported in probe order, paired with the candidate at the same
        // index, whether or not it was chosen.
        for (std::size_t i = 0; i < c.probed.size(); ++i) {
            EXPECT_EQ(reason->considered[i].profile, "b" + std::to_string(i));
            EXPECT_EQ(reason->considered[i].state, c.probed[i].state);
            EXPECT_EQ(reason->considered[i].remaining, c.probed[i].remaining);
        }
    }
}

TEST(AccountChoice, OnlyAFreshOwnedAgentStartChooses) {
    const std::optional<usage::AvailabilityBlock> admitted;
    const std::optional<usage::AvailabilityBlock> quota = usage::AvailabilityBlock{};
    const std::optional<usage::AvailabilityBlock> paid =
        usage::AvailabilityBlock{.reason = usage::AdmissionReason::paid_usage};
    // The base gate passes, and each check below changes one field of a copy, so a refusal can be
    // put down to that field. The gate holds a pointer to the block, so the optionals above have
    // to outlive it.
    const ChoiceGate base{.owned_launch = true, .agent_anchor = true, .selection_source = "mapping", .block = &admitted};
    EXPECT_TRUE(choice_runs(base));
    auto with = [&](auto change) {
        ChoiceGate gate = base;
        change(gate);
        return choice_runs(gate);
    };
    // A standing block does not by itself stop the choice, since a blocked account is a reason to
    // look for a backup. A paid usage block does stop it.
    EXPECT_TRUE(with([&](ChoiceGate& g) { g.block = &quota; }));
    EXPECT_FALSE(with([&](ChoiceGate& g) { g.block = &paid; }));
    EXPECT_FALSE(with([](ChoiceGate& g) { g.selection_source = "capacity"; }));
    EXPECT_FALSE(with([](ChoiceGate& g) { g.has_backup = true; }));
    EXPECT_FALSE(with([](ChoiceGate& g) { g.continues_session = true; }));
    EXPECT_FALSE(with([](ChoiceGate& g) { g.owned_launch = false; }));
    EXPECT_FALSE(with([](ChoiceGate& g) { g.agent_anchor = false; }));

    const usage::Entries limits;
    // The block alone makes the headroom blocked; the limits are empty in both calls.
    EXPECT_EQ(bound_headroom(quota, limits, std::nullopt, 0).state, HeadroomState::blocked);
    EXPECT_NE(bound_headroom(admitted, limits, std::nullopt, 0).state, HeadroomState::blocked);
}

TEST(AccountChoice, AMoveRefusesTheAttemptAndAStayReplacesTheSeedReason) {
    // The three calls share this seed and build on each other, so their order matters. The outcome
    // starts as a word of its own, old, to show whether a call has replaced it.
    std::optional<usage::LaunchReason> seed = usage::LaunchReason{.kind = usage::LaunchKind::capacity,
                                                                  .outcome = text::OpenWord<usage::LaunchOutcome>::of(
                                                                      "old", usage::launch_outcome_words)};
    EXPECT_TRUE(apply_choice(std::nullopt, seed));
    EXPECT_EQ(seed->outcome.word(usage::launch_outcome_words), "old");

    EXPECT_TRUE(apply_choice(usage::LaunchReason{.kind = usage::LaunchKind::capacity, .outcome = usage::LaunchOutcome::stayed_low}, seed));
    EXPECT_EQ(seed->outcome, usage::LaunchOutcome::stayed_low);

    const usage::LaunchReason moved{.kind = usage::LaunchKind::capacity, .outcome = usage::LaunchOutcome::moved, .at = 5};
    // A move is not written to the seed. It comes back as a candidate failure that carries the
    // reason, and the seed keeps the stay from the call before.
    const auto refused = apply_choice(moved, seed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "capacity selected another account");
    EXPECT_EQ(refused.error().kind(), FailureKind::candidate);
    EXPECT_EQ(refused.error().launch_reason(), moved);
    EXPECT_EQ(seed->outcome, usage::LaunchOutcome::stayed_low);
}

TEST(AccountChoice, AStandingBlockRefusesEvenWithoutBackups) {
    const std::optional<usage::AvailabilityBlock> block =
        usage::AvailabilityBlock{.reason = usage::AdmissionReason::quota, .retry_at = 99, .detail = "limit reached"};
    const std::optional<usage::AvailabilityBlock> none;
    const std::optional<usage::LaunchReason> reason = usage::LaunchReason{.kind = usage::LaunchKind::capacity, .outcome = usage::LaunchOutcome::moved};
    std::optional<profiles::FallbackAccount> backup{std::in_place};
    backup->engine = "claude-agent";
    backup->profile = "b0";
    const std::optional<usage::LaunchReason> no_reason;
    const std::optional<profiles::FallbackAccount> no_backup;
    const usage::Entries no_limits;

    // The start is refused with or without an agent, but the refusal is noted only when there is
    // an agent to note it for.
    for (std::optional<std::uint64_t> agent : {std::optional<std::uint64_t>{7}, std::optional<std::uint64_t>{}}) {
        support::RecordingRefusals notes;
        const auto refused = after_choice({.notes = &notes, .agent = agent, .engine = "claude-agent",
                                           .account = "default", .block = &block, .launch_reason = &no_reason,
                                           .backup = &no_backup, .limits = &no_limits});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "limit reached");
        EXPECT_EQ(refused.error().kind(), FailureKind::candidate);
        EXPECT_EQ(refused.error().block(), block);
        EXPECT_EQ(notes.admissions.size(), agent ? 1U : 0U);
        if (agent) {
            EXPECT_EQ(notes.admissions[0].account, (std::pair<std::string, std::string>{"claude-agent", "default"}));
        }
    }

    // A backup chosen for capacity with no figure left is refused as low.
    const auto low_backup = after_choice({.engine = "claude-agent", .account = "b0", .block = &none,
                                          .launch_reason = &reason, .backup = &backup, .limits = &no_limits});
    ASSERT_FALSE(low_backup);
    EXPECT_EQ(low_backup.error().text(), low_backup_text);

    // Empty limits are no obstacle here: the missing figure counts against a backup chosen for
    // capacity, not against the bound account.
    EXPECT_TRUE(after_choice({.engine = "claude-agent", .account = "default", .block = &none,
                              .launch_reason = &no_reason, .backup = &no_backup, .limits = &no_limits}));
}

// Answers each candidate's probe from a table and records the order asked.
struct TableProbe final : CandidateProbe {
    std::map<std::string, Headroom> answers;
    std::vector<std::string> asked;
    boost::asio::awaitable<Headroom> probe(const CapacityAccount& candidate) override {
        // The call is recorded before the lookup, so the order is kept even if the lookup fails.
        // at() throws for a profile missing from the table, which makes an unplanned probe
        // visible.
        asked.push_back(candidate.profile);
        co_return answers.at(candidate.profile);
    }
};

TEST(AccountChoice, ThePassProbesInOrderAndDecidesOnWhatItProbed) {
    TableProbe probe;
    // b0 is unknown and b1 has exactly 15, so neither is eligible; b2 with 60 ends the pass. b3 is
    // not asked although it has the most left, because the first eligible candidate wins, not the
    // best.
    probe.answers = {{"b0", unknown}, {"b1", figure(15)}, {"b2", figure(60)}, {"b3", figure(90)}};
    Choice choice{.bound = {.engine = "claude-agent", .profile = "main"},
                  .bound_headroom = blocked,
                  .candidates = accounts(4),
                  .now = 42};
    boost::asio::io_context context;
    // co_spawn only queues the coroutine, and context.run() does the work on this thread. Calling
    // get() before run() would block forever, as no other thread drives the context.
    auto done = boost::asio::co_spawn(context, choose_start_account(choice, probe), boost::asio::use_future);
    context.run();
    const auto reason = done.get();
    EXPECT_EQ(probe.asked, (std::vector<std::string>{"b0", "b1", "b2"}));
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->outcome, usage::LaunchOutcome::moved);
    EXPECT_EQ(reason->chosen->profile, "b2");
    EXPECT_EQ(reason->considered.size(), 3U);

    // The limit of six seconds is exclusive: 5999 ms still counts as fresh, and 6 s does not.
    EXPECT_EQ(probe_freshness(std::chrono::milliseconds{5999}), usage::Fresh::yes);
    EXPECT_EQ(probe_freshness(std::chrono::seconds{6}), usage::Fresh::no);
}

}  // namespace
}  // namespace corvane::agents::commands
