// The capacity ledger's reservations: reconciled with the engine rows,
// queued and backed off, settled into the snapshot by the test in the
// runner's place, and its waits on a manual clock.

#include "agents/capacity/capacity.h"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "capacity_ledger_support.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::capacity {
namespace {

using namespace std::chrono_literals;
using testing::day;
using testing::Json;
using testing::now;
using testing::probed_with;
using testing::settle;
using testing::window;

engines::EngineReadiness engine_row(engines::EngineId id, std::vector<engines::ProfileReadiness> accounts) {
    engines::EngineReadiness row;
    row.id = id;
    row.profiles = std::move(accounts);
    return row;
}

engines::ProfileReadiness account_row(std::string id, std::string signed_in = "yes",
                                      std::optional<std::string> email = std::nullopt,
                                      std::optional<std::string> method = "claude.ai") {
    engines::ProfileReadiness row;
    row.id = std::move(id);
    row.signed_in = engines::SignedIn{.state = engines::signed_in_state_words.from_word(signed_in).value(),
                                      .method = std::move(method)};
    if (email) {
        row.account = engines::Account{};
        row.account->email = std::move(email);
    }
    return row;
}

TEST(LedgerReconcile, FollowsTheAccountsOnTheRows) {
    Ledger ledger;
    const auto ok = probed_with({{"five_hour", window(10)}});
    for (const auto* key : {"claude-agent/a", "claude-agent/b", "claude-agent/c", "codex/gone"}) settle(ledger, key, now, ok);
    const auto before = ledger.revision;

    // The first sight of an identity is stored silently.
    auto removed = ledger.reconcile({engine_row(engines::EngineId::claude,
                                                {account_row("a", "yes", "Me@Example.com"), account_row("b", "no"),
                                                 account_row("c", "no", std::nullopt, std::nullopt),
                                                 account_row("new", "yes", std::nullopt, "console")})});
    EXPECT_EQ(removed, (std::vector<std::string>{"codex/gone", "claude-agent/b", "claude-agent/c"}));
    EXPECT_EQ(ledger.entries.at("claude-agent/a").identity, "me@example.com|claude.ai");
    EXPECT_TRUE(ledger.snapshot("claude-agent/a").limits);
    // Signed out with limits: reset; a fresh account starts "not_reported".
    EXPECT_FALSE(ledger.snapshot("claude-agent/b").limits);
    EXPECT_EQ(snapshot_words.to_word(ledger.snapshot("claude-agent/b").state), "not_reported");
    EXPECT_EQ(ledger.entries.at("claude-agent/b").identity, "space|claude.ai");
    EXPECT_EQ(ledger.entries.at("claude-agent/new").identity, "space|console");
    EXPECT_EQ(ledger.revision, before + 4);  // one removal, two resets, one new entry

    // A signed-out account with nothing to forget keeps its entry.
    removed = ledger.reconcile({engine_row(engines::EngineId::claude,
                                           {account_row("a", "yes", "other@example.com"), account_row("b", "no"),
                                            account_row("new", "yes", std::nullopt, "console")})});
    EXPECT_EQ(removed, (std::vector<std::string>{"claude-agent/c", "claude-agent/a"}));
    EXPECT_FALSE(ledger.snapshot("claude-agent/a").limits);
    EXPECT_EQ(ledger.entries.at("claude-agent/a").identity, "other@example.com|claude.ai");

    removed = ledger.reconcile({});
    EXPECT_EQ(removed, (std::vector<std::string>{"claude-agent/a", "claude-agent/b", "claude-agent/new"}));
    EXPECT_TRUE(ledger.entries.empty());
}

TEST(LedgerReconcile, AResetWhileCheckingRefusesTheResult) {
    Ledger ledger;
    auto reserved = ledger.reserve("claude-agent/a", true, now, 180);
    ASSERT_TRUE(reserved);
    ASSERT_TRUE(ledger.checking("claude-agent/a", reserved->ticket, now));
    ASSERT_EQ(ledger.reconcile({engine_row(engines::EngineId::claude, {account_row("a", "no")})}),
              std::vector<std::string>{"claude-agent/a"});
    // Until the runner settles it, a new ask joins the old check.
    const auto joined = ledger.reserve("claude-agent/a", true, now, 180);
    ASSERT_TRUE(joined);
    EXPECT_FALSE(joined->sender);
    EXPECT_FALSE(ledger.finish("claude-agent/a", reserved->ticket, probed_with({{"a", window(1)}}), now));
    EXPECT_TRUE(ledger.flights.empty());
    EXPECT_EQ(snapshot_words.to_word(ledger.snapshot("claude-agent/a").state), "not_reported");
}

TEST(LedgerQueue, BacksOffAfterFailuresUnlessAWindowReset) {
    // The last attempt at `now` after `failures`, its window resetting at `reset`.
    const auto failing = [&](std::uint32_t failures, std::optional<std::int64_t> reset = std::nullopt) {
        Ledger ledger;
        const auto key = std::string{"codex/a"};
        settle(ledger, key, now - 10'000,
               probed_with({{"five_hour", window(50, now - 10'000, reset ? Json(*reset) : Json(nullptr))}}));
        auto& entry = ledger.entries.at(key);
        entry.snapshot.last_attempt_at = now;
        entry.failures = failures;
        return ledger;
    };
    struct Case {
        const char* name;
        std::uint32_t failures;
        std::optional<std::int64_t> reset;
        bool force;
        std::int64_t after;
        std::int64_t min_interval;
        bool reserved;
    };
    const Case cases[] = {
        {"no failures, before the interval", 0, std::nullopt, false, 100, 120, false},
        {"no failures, at the interval", 0, std::nullopt, false, 120, 120, true},
        {"three failures, 1,000 s on", 3, std::nullopt, false, 1'000, 120, false},
        {"three failures, 1,440 s on", 3, std::nullopt, false, 1'440, 120, true},
        {"three failures, a window reset since", 3, now + 500, false, 1'000, 120, true},
        {"three failures, the reset not yet come", 3, now + 1'500, false, 1'000, 120, false},
        {"three failures, the reset before the attempt", 3, now - 1, false, 1'000, 120, false},
        {"one failure", 1, std::nullopt, false, 359, 0, false},
        {"forty failures, 2,879 s on", 40, std::nullopt, false, 2'879, 0, false},
        {"forty failures, 2,880 s on", 40, std::nullopt, false, 2'880, 0, true},
        {"forced 1 s on", 3, std::nullopt, true, 1, 120, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ledger = failing(c.failures, c.reset);
        EXPECT_EQ(ledger.reserve("codex/a", c.force, now + c.after, c.min_interval).has_value(), c.reserved);
    }
}

TEST(LedgerQueue, HoldsEighteenAccountsAndOneCheckEach) {
    Ledger ledger;
    for (int i = 0; i < 18; ++i) ASSERT_TRUE(ledger.reserve(fmt::format("codex/{:02}", i), false, now, 180));
    EXPECT_FALSE(ledger.reserve("codex/18", true, now, 180));
    const auto joined = ledger.reserve("codex/00", false, now, 180);
    ASSERT_TRUE(joined);
    EXPECT_FALSE(joined->sender);
    EXPECT_EQ(snapshot_words.to_word(ledger.snapshot("codex/00").state), "queued");
    // An account already in the full ledger gets a check of its own.
    const auto first = ledger.entries.at("codex/01").pending;
    ASSERT_TRUE(first);
    ASSERT_TRUE(ledger.finish("codex/01", *first, std::unexpected(std::string{"x"}), now));
    const auto again = ledger.reserve("codex/01", true, now, 180);
    ASSERT_TRUE(again && again->sender);
}

TEST(LedgerQueue, SettlesOutcomesIntoTheSnapshot) {
    struct Case {
        std::string failure;
        std::string_view sentence;
    };
    const Case sentences[] = {
        {"Read TimeOut", "Capacity check timed out. Try again."},
        {"capacity check timed out", "Capacity check timed out. Try again."},
        {"SPAWN codex: no such file", "Account tools are unavailable. Check Accounts, then try again."},
        {"please sign in; the request timed out", "Capacity check timed out. Try again."},
        {"Unauthorized", "Sign in to this account, then try again."},
        {"server said 500", "The provider could not report capacity. Try again."},
    };
    for (const auto& c : sentences) {
        SCOPED_TRACE(c.failure);
        Ledger ledger;
        settle(ledger, "codex/a", now, std::unexpected(c.failure));
        const auto snapshot = ledger.snapshot("codex/a");
        EXPECT_EQ(capacity::snapshot_words.to_word(snapshot.state), "failed");
        EXPECT_EQ(snapshot.error, c.sentence);
        EXPECT_EQ(ledger.entries.at("codex/a").failures, 1u);
    }

    Ledger ledger;
    const auto key = std::string{"claude-agent/a"};
    settle(ledger, key, now - 8 * day, probed_with({{"five_hour", window(10, now - 8 * day)}}));
    settle(ledger, key, now - 100, probed_with({{"five_hour", window(20, now - 100)}}));
    // Nothing usable: the old limits stay; the probe's own text fails it.
    settle(ledger, key, now, probed_with({{"five_hour", window(120)}}));
    auto snapshot = ledger.snapshot(key);
    EXPECT_EQ(capacity::snapshot_words.to_word(snapshot.state), "not_reported");
    EXPECT_EQ(snapshot.limits->at("five_hour").utilization, 20.0);
    EXPECT_EQ(snapshot.checked_at, now - 100);
    ASSERT_EQ(snapshot.history.size(), 1u);  // the 8-day-old sample is pruned
    auto partly = probed_with({});
    partly.failure = "usage text not understood";
    partly.account = engines::Account{};
    partly.account->provider_host = "relay.example";
    settle(ledger, key, now, partly);
    EXPECT_EQ(snapshot_words.to_word(ledger.snapshot(key).state), "failed");
    EXPECT_EQ(ledger.entries.at(key).failures, 0u);  // the provider answered
}

TEST(LedgerQueue, ACodexAccountOfAnotherPersonStartsOver) {
    const auto read_as = [](std::string account_id, double used) {
        auto probed = probed_with({{"five_hour", window(used)}});
        probed.account = engines::Account{};
        probed.account->email = account_id + "@example.com";
        probed.account->account_id = std::move(account_id);
        probed.account->method = "chatgpt";
        return probed;
    };
    Ledger ledger;
    settle(ledger, "codex/a", now - 100, read_as("first", 10));
    settle(ledger, "codex/a", now - 50, read_as("first", 15));
    const auto identity = ledger.entries.at("codex/a").identity;
    ASSERT_TRUE(identity);
    EXPECT_EQ(ledger.snapshot("codex/a").history.size(), 2u);

    settle(ledger, "codex/a", now, read_as("second", 30));
    const auto& entry = ledger.entries.at("codex/a");
    EXPECT_NE(entry.identity, identity);
    ASSERT_EQ(entry.snapshot.history.size(), 1u);
    EXPECT_EQ(entry.snapshot.history[0].limits.at("five_hour").utilization, 30.0);

    // A read that names nobody drops what an observed identity held.
    settle(ledger, "codex/a", now, probed_with({}));
    EXPECT_FALSE(ledger.snapshot("codex/a").limits);
    EXPECT_TRUE(ledger.snapshot("codex/a").history.empty());
    EXPECT_FALSE(ledger.entries.at("codex/a").identity);
}

class LedgerWaits : public ::testing::Test {
protected:
    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return support::start(runtime, std::move(task));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1, .name = "test"}};
    rt::ManualClock clock;
};

TEST_F(LedgerWaits, ABoundedWaitEndsWhileTheCheckGoesOn) {
    Ledger ledger;
    auto reserved = ledger.reserve("codex/a", false, now, 180);
    ASSERT_TRUE(reserved && reserved->sender);
    auto began = start(started(reserved->receiver, clock, 10s));
    auto waited = start(wait(reserved->receiver, clock, 6s));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; }));
    ASSERT_TRUE(ledger.checking("codex/a", reserved->ticket, now));
    ASSERT_EQ(began.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(began.get().has_value());
    clock.advance(6s);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waited.get().has_value());

    // Twenty seconds in, the check settles for every later asker.
    clock.advance(14s);
    const Result outcome = probed_with({{"five_hour", window(5)}});
    ASSERT_TRUE(ledger.finish("codex/a", reserved->ticket, outcome, now + 20));
    reserved->sender->send(outcome);
    const auto late = support::run_task(runtime, wait(reserved->receiver, clock, 1s));
    ASSERT_TRUE(late && *late);
    EXPECT_EQ(**late, *outcome);
    EXPECT_EQ(snapshot_words.to_word(ledger.snapshot("codex/a").state), "ok");
}

TEST_F(LedgerWaits, ARunnerGoneWithoutAnAnswerEndsTheWaits) {
    Ledger ledger;
    auto reserved = ledger.reserve("codex/a", false, now, 180);
    ASSERT_TRUE(reserved);
    auto receiver = reserved->receiver;
    auto waited = start(wait(receiver, clock, 45s));
    auto began = start(started(receiver, clock, 45s));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; }));
    // The runner is cancelled before it runs: its writer goes, and the
    // refused check removes the flight.
    reserved.reset();
    static_cast<void>(ledger.finish("codex/a", 1, std::unexpected(std::string{"account changed"}), now));
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    const auto result = waited.get();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "capacity check ended");
    ASSERT_EQ(began.wait_for(10s), std::future_status::ready);
    const auto start_result = began.get();
    ASSERT_TRUE(start_result && !*start_result);
    EXPECT_EQ(start_result->error(), "capacity check ended");
}

}  // namespace
}  // namespace corvane::agents::capacity
