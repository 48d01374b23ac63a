/*
 * Checks the pure decisions about which account a start may use, and what is reported when none
 * will do. They cover choosing and filtering the fallbacks of a binding, finding the backup that
 * the newest session ran on, refusing a backup with too little capacity, and reducing several
 * failures to one block. The functions get their inputs as plain values, so the tests need no
 * runtime, network or fixture. Most are tables in which each row isolates one rule, with a scoped
 * trace naming the row that fails.
 */
#include "agents/commands/launch/owned/start_accounts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "agents/recovery/journal/journal.h"

namespace corvane::agents::commands {
namespace {

using profiles::FallbackAccount;
using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Failure = model_selection::StartFailure;

FallbackAccount backup(std::string engine, std::string profile) {
    return FallbackAccount{.engine = std::move(engine), .profile = std::move(profile)};
}

// Flattens accounts to "engine/profile" in their given order, so that one comparison checks both
// membership and order and a mismatch prints readably.
std::vector<std::string> names(const std::vector<FallbackAccount>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.engine + "/" + b.profile);
    return out;
}

TEST(StartAccounts, LaterFallbacksFollowTheBindingOrder) {
    profiles::AgentBinding binding{.engine = "claude", .profile = "p"};
    for (const char* id : {"a", "b", "c", "d", "e"}) binding.fallbacks.push_back(backup("claude", id));
    // Inserted at the second place, so the order becomes claude/a, codex/b, claude/b, claude/c,
    // claude/d, claude/e. Two entries now share the profile "b" and differ in engine alone.
    binding.fallbacks.insert(binding.fallbacks.begin() + 1, backup("codex", "b"));
    struct Case {
        std::string engine, account;
        std::vector<std::string> want;
    };
    // From the primary the list starts at the top and is cut after four, which drops d and e. From
    // a fallback it starts just behind that entry: claude/b leaves c, d and e, while codex/b still
    // has claude/b ahead of it. The last fallback has nothing behind it, and an account outside
    // the binding, such as codex/p, yields an empty list, not the full one.
    const Case cases[] = {
        {"claude", "p", {"claude/a", "codex/b", "claude/b", "claude/c"}},  // capped at four
        {"claude", "b", {"claude/c", "claude/d", "claude/e"}},           // engine counts
        {"codex", "b", {"claude/b", "claude/c", "claude/d", "claude/e"}},
        {"claude", "e", {}},
        {"claude", "x", {}},
        {"codex", "p", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine + "/" + c.account);
        EXPECT_EQ(names(later_fallbacks(binding, c.engine, c.account)), c.want);
    }
}

// Accounts fall into billing groups: those without a provider, with the anthropic provider or
// without a readiness row count as one group, and third-party accounts are grouped by host.
// Backups outside the primary's group are dropped, and the others keep their order.
TEST(StartAccounts, OnePayerKeepsBackupsBilledLikeThePrimary) {
    const auto account = [](std::string id, std::optional<engines::Provider> provider) {
        engines::ProfileReadiness row;
        row.id = std::move(id);
        row.provider = std::move(provider);
        return row;
    };
    const auto third = [](std::optional<std::string> host) {
        return engines::Provider{.kind = engines::ProviderKind::third_party, .host = std::move(host)};
    };
    // Sized up front because both rows are filled in by index.
    std::vector<engines::EngineReadiness> rows(2);
    rows[0].id = engines::EngineId::claude;
    rows[0].profiles = {account("default", std::nullopt),
                        account("anth", engines::Provider{.kind = engines::ProviderKind::anthropic}),
                        account("h1", third("h.example")), account("h1b", third("h.example")),
                        account("h2", third("other.example")), account("nohost", third(std::nullopt)),
                        account("nohost2", third(std::nullopt))};
    rows[1].id = engines::EngineId::codex;
    rows[1].profiles = {account("default", std::nullopt)};
    // The engine is written "claude-agent" here while the row carries EngineId::claude, so the
    // lookup has to match the two. "missing" has no readiness row on purpose, and "nohost2" is
    // left out of this list, so it can appear as a primary but not as a result.
    const std::vector<FallbackAccount> all{backup("claude-agent", "default"), backup("claude-agent", "anth"),
                                           backup("claude-agent", "h1"),      backup("claude-agent", "h1b"),
                                           backup("claude-agent", "h2"),      backup("claude-agent", "nohost"),
                                           backup("claude-agent", "missing"), backup("codex", "default")};
    struct Case {
        std::string primary;
        std::vector<std::string> want;
    };
    // Changing engine does not by itself change the payer: codex/default stays for the first three
    // primaries. With h1 as primary it goes, as does h2 with its different host, leaving h1 and
    // h1b.
    const Case cases[] = {
        {"default", {"claude-agent/default", "claude-agent/anth", "claude-agent/missing", "codex/default"}},
        {"anth", {"claude-agent/default", "claude-agent/anth", "claude-agent/missing", "codex/default"}},
        {"missing", {"claude-agent/default", "claude-agent/anth", "claude-agent/missing", "codex/default"}},
        {"h1", {"claude-agent/h1", "claude-agent/h1b"}},
        {"nohost2", {"claude-agent/nohost"}},  // absent hosts match as empty texts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary);
        EXPECT_EQ(names(one_payer(rows, "claude-agent", c.primary, all)), c.want);
    }
}

TEST(StartAccounts, AccountHeadroomCopiesTheFigure) {
    // Every field gets a distinct value, so a figure that is lost or swapped while being joined
    // with the account shows up in the comparison.
    const usage::Headroom room{.state = usage::HeadroomState::figure, .remaining = 42.5, .window = "five_hour",
                               .resets_at = 900};
    EXPECT_EQ(account_headroom({"claude", "p"}, room),
              (usage::AccountHeadroom{.engine = "claude", .profile = "p", .state = usage::HeadroomState::figure,
                                      .remaining = 42.5, .window = "five_hour", .resets_at = 900}));
}

// The result is an index into candidates, not a session. It is empty when the newest matching
// session ran on the primary or on an account that is not a candidate.
TEST(StartAccounts, LastCapacityMoveFindsTheNewestSessionsAccount) {
    const auto entry = [](std::uint64_t agent, std::string engine, std::optional<std::string> profile,
                          std::uint64_t started, std::string kind = "agent") {
        journal::IndexEntry e;
        // The sid is built before engine is moved into the entry on the next line; in the other
        // order it would read a moved-from string.
        e.sid = engine + std::to_string(started);
        e.engine = std::move(engine);
        e.profile = std::move(profile);
        e.started = started;
        e.anchor = journal::Json{{"kind", kind}, {"agent", agent}};
        return e;
    };
    const CapacityAccount primary{.engine = "claude", .profile = "p"};
    // "b1" appears under two engines, so matching by profile alone would give index 0 where the
    // tie case expects 2.
    const std::vector<CapacityAccount> candidates{{.engine = "claude", .profile = "b1"},
                                                  {.engine = "claude", .profile = "default"},
                                                  {.engine = "codex", .profile = "b1"}};
    struct Case {
        const char* name;
        std::vector<journal::IndexEntry> entries;
        std::optional<std::size_t> want;
    };
    // In the ignored row the entries started at 50 and 60 would win by time, but one belongs to
    // agent 8 and the other has the kind "persona". That leaves the session on the primary started
    // at 1, hence no move. An entry without a profile counts as "default", which is candidate 1.
    const Case cases[] = {
        {"no sessions", {}, std::nullopt},
        {"newest on a backup", {entry(7, "claude", "b1", 20), entry(7, "claude", "p", 10)}, 0},
        {"newest on the primary", {entry(7, "claude", "b1", 10), entry(7, "claude", "p", 20)}, std::nullopt},
        {"absent account is default", {entry(7, "claude", std::nullopt, 5)}, 1},
        {"a tie goes to the later entry", {entry(7, "claude", "p", 9), entry(7, "codex", "b1", 9)}, 2},
        {"other agent and other kind ignored",
         {entry(7, "claude", "p", 1), entry(8, "claude", "b1", 50), entry(7, "claude", "b1", 60, "persona")},
         std::nullopt},
        {"account not a candidate", {entry(7, "gemini", "b1", 5)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(last_capacity_move(c.entries, 7, primary, candidates), c.want);
    }
}

TEST(StartAccounts, CapacityCandidateRefusalNeedsMoreThanFifteenPercent) {
    // Utilization is the percentage used, so 85 leaves exactly 15.
    const auto used = [](double utilization) {
        return usage::Entries{{"five_hour", journal::Json{{"info", {{"utilization", utilization}}}, {"at", 1}}}};
    };
    const std::optional<usage::LaunchReason> reason = usage::LaunchReason{.kind = usage::LaunchKind::capacity, .outcome = usage::LaunchOutcome::moved};
    const std::optional<FallbackAccount> on_backup = backup("claude", "b1");
    struct Case {
        const char* name;
        usage::Entries limits;
        bool refused;
    };
    // The limit itself is refused: 15 left fails and 15.5 passes. A missing figure is treated like
    // too little capacity, whether there are no entries at all or an entry without utilization.
    const Case cases[] = {
        {"exactly 15 % left", used(85), true},
        {"15.5 % left", used(84.5), false},
        {"plenty left", used(10), false},
        {"no figure at all", {}, true},
        {"entry without utilization", {{"five_hour", journal::Json{{"info", journal::Json::object()}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refusal = capacity_candidate_refusal(reason, on_backup, c.limits, "opus", 100);
        ASSERT_EQ(refusal.has_value(), c.refused);
        // Rows that are allowed have no refusal to look into, and dereferencing an empty optional
        // is undefined.
        if (!refusal) continue;
        EXPECT_EQ(refusal->text(), "the backup account has no usable capacity figure or is at or below 15% remaining");
        EXPECT_EQ(refusal->kind(), model_selection::FailureKind::candidate);
        // The refusal is of the candidate kind and carries neither a block nor a launch reason, so
        // it reads as a verdict on this one backup.
        EXPECT_FALSE(refusal->block() || refusal->launch_reason());
    }
    // Empty limits would be refused above, so these two calls show that the check needs both a
    // launch reason and a backup account; without either one it does not apply.
    EXPECT_FALSE(capacity_candidate_refusal(std::nullopt, on_backup, {}, "opus", 100));
    EXPECT_FALSE(capacity_candidate_refusal(reason, std::nullopt, {}, "opus", 100));
}

// Space is stripped before the limit is applied: " ab " with limit 1 gives "a", whereas cutting
// first would leave a blank. Text with nothing left becomes absent instead of empty, and so does a
// limit of 0.
TEST(StartAccounts, TrimmedCountsCharacters) {
    struct Case {
        std::optional<std::string> text;
        std::size_t limit;
        std::optional<std::string> want;
    };
    // The limit counts characters, not bytes: "é" takes two bytes in UTF-8, so two of them are
    // four bytes and still fit a limit of 2. U+3000 is a space outside ASCII and is trimmed as
    // well.
    const Case cases[] = {
        {std::nullopt, 5, std::nullopt},
        {" ab ", 1, "a"},
        {"   ", 5, std::nullopt},
        {"", 5, std::nullopt},
        {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},  // never cut inside a character
        {"\u3000label\u3000", 10, "label"},
        {"x", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(trimmed(c.text, c.limit), c.want);
    }
}

TEST(StartAccounts, AccountNameOfDefaultLabelAndUnknown) {
    profiles::Profiles registry;
    // The default account is given a label of its own to show that the label is ignored: its name
    // is still "Default". Other accounts use their label, and an unknown account or engine falls
    // back to the id.
    registry.by_engine["claude"] = {profiles::Profile{.id = "default", .label = "Mine"},
                                    profiles::Profile{.id = "w1", .label = "Work"}};
    EXPECT_EQ(account_name(registry, "claude", "default"), "Default");
    EXPECT_EQ(account_name(registry, "claude", "w1"), "Work");
    EXPECT_EQ(account_name(registry, "claude", "gone"), "gone");
    EXPECT_EQ(account_name(registry, "codex", "w1"), "w1");
}

TEST(StartAccounts, StrictSources) {
    for (std::string_view source : {"pin", "mapping", "capacity"}) EXPECT_TRUE(model_selection::Selection::strict(source));
    // The comparison is exact, so "Pin" with a capital letter is not strict, and neither is an
    // empty source.
    for (std::string_view source : {"legacy", "fixed", "", "Pin"}) EXPECT_FALSE(model_selection::Selection::strict(source));
}

// A failure without a block outranks the blocks, and the last such failure gives its text to a
// lookup_failed block. When the given block is signed_out, though, failures of the candidate kind
// do not displace it. With blocked failures alone, a given quota block yields to the last reason
// other than quota, and failing that to the earliest retry time.
TEST(StartAccounts, HandoffFailureBlockPicksTheOneExplanation) {
    const auto block = [](AdmissionReason reason, std::optional<std::int64_t> retry, std::string detail) {
        return AvailabilityBlock{.reason = reason, .retry_at = retry, .detail = std::move(detail)};
    };
    // An admission failure carries its block along, which sets it apart from the candidate and
    // plain failures in the table.
    const auto refused = [](AvailabilityBlock b) { return Failure::admission(std::move(b)); };
    const auto signed_out = block(AdmissionReason::signed_out, std::nullopt, "signed out");
    // The retry at 1200 is later than the 900 used in the tie row, so a failure's earlier time has
    // to replace the given one.
    const auto quota = block(AdmissionReason::quota, 1200, "q0");
    struct Case {
        const char* name;
        AvailabilityBlock given;
        std::vector<Failure> failures;
        AvailabilityBlock want;
    };
    // Two rows show the order at work. After p1, s1 and q1 the answer is s1, the last one not
    // about quota, although q1 comes later and has a retry time. When the given block is sleeping,
    // a quota failure with retry 10 does not replace it.
    const Case cases[] = {
        {"signed out, no failures", signed_out, {}, signed_out},
        {"signed out, candidate failures", signed_out, {Failure::candidate("c1"), Failure::candidate("c2")},
         signed_out},
        {"signed out, a plain failure", signed_out, {Failure::candidate("c1"), Failure{"plain"}},
         block(AdmissionReason::lookup_failed, std::nullopt, "plain")},
        {"last unblocked failure", quota,
         {Failure{"first"}, refused(block(AdmissionReason::quota, 5, "q")), Failure::candidate("second")},
         block(AdmissionReason::lookup_failed, std::nullopt, "second")},
        {"quota without failures", quota, {}, quota},
        {"earliest retry, first on a tie", quota,
         {refused(block(AdmissionReason::quota, 900, "q1")), refused(block(AdmissionReason::quota, 900, "q2"))},
         block(AdmissionReason::quota, 900, "q1")},
        {"no retry times", block(AdmissionReason::quota, std::nullopt, "q0"),
         {refused(block(AdmissionReason::quota, std::nullopt, "q1"))},
         block(AdmissionReason::quota, std::nullopt, "q0")},
        {"last reason other than quota", quota,
         {refused(block(AdmissionReason::paid_usage, std::nullopt, "p1")),
          refused(block(AdmissionReason::signed_out, std::nullopt, "s1")),
          refused(block(AdmissionReason::quota, 10, "q1"))},
         block(AdmissionReason::signed_out, std::nullopt, "s1")},
        {"given block not quota", block(AdmissionReason::sleeping, std::nullopt, "z"),
         {refused(block(AdmissionReason::quota, 10, "q1"))}, block(AdmissionReason::sleeping, std::nullopt, "z")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares whole blocks, so the detail text tells apart candidates with equal reason and
        // time, as with q1 and q2 at 900.
        EXPECT_EQ(handoff_failure_block(c.given, c.failures), c.want);
    }
}

}  // namespace
}  // namespace corvane::agents::commands
