// The capacity check queue's waits and refusals: a start that waits for a
// check, a wait past its limit, failures settled without an answer, and
// what it cannot check.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "capacity_checks_fixture.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents {
namespace {

using engines::EngineId;
using Json = nlohmann::ordered_json;
using testing::CapacityQueueTest;

// With no answer written the check hangs, so the start can end its wait just by running out of
// time.
TEST_F(CapacityQueueTest, AStartWaitsSixSecondsWhileTheCheckGoesOn) {
    const auto pending = support::start(app->state<rt::Runtime>(), refresh_account_limits(*app, EngineId::codex, "work"));
    ASSERT_NE(pid_of("work"), 0);
    // Two timers must be pending before the clock moves: the check's own limit and the shorter
    // wait of the start. Advancing with one registered could miss the other.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; }));
    clock.advance(account_limits_wait);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_EQ(ledger_state("codex/work"), "checking");

    // Advances by the remainder, so the total equals the check's limit exactly. Waiting for the
    // recorded error lets the check settle before the test ends.
    clock.advance(capacity_check_limit - account_limits_wait);
    ASSERT_TRUE(support::wait_until([&] { return capacity_state().probe_errors.copy().size() == 1; }));
}

TEST_F(CapacityQueueTest, AWaitPastItsLimitLeavesTheCheckToSettle) {
    // The answer is ready but held back, so the check can succeed later, after the first wait has
    // given up.
    answer("work", "b@example.com", 30);
    hold("work");
    auto receiver = queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{120}, 0);
    ASSERT_TRUE(receiver);
    ASSERT_NE(pid_of("work"), 0);
    auto waited = support::start(app->state<rt::Runtime>(), capacity::wait(*receiver, clock, account_limits_wait));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; })) << clock.sleepers();
    clock.advance(account_limits_wait);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    // An empty optional means that the wait ended, not that the check failed.
    EXPECT_FALSE(waited.get());

    // Twenty seconds in, the app-server answers.
    clock.advance(std::chrono::seconds{14});
    release("work");
    // The receiver that was already waited on is used again and still gets the result, so giving
    // up a wait does not use it up. The process answered after 6 + 14 = 20 seconds, and the check
    // still counts as successful.
    const auto result = result_of(*receiver);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(ledger_state("codex/work"), "ok");
    const auto saved = Json::parse(support::read_file(home / "data/agents/capacity.json"));
    EXPECT_EQ(saved.at("entries").at("codex/work").at("snapshot").at("limits").at("five_hour").at("info").at("utilization"),
              30.0);
}

TEST_F(CapacityQueueTest, SettlesFailuresWithoutAnAnswer) {
    // Its folder, home/gone, is never created. The label differs from the id, so the message below
    // shows that people see the label.
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        registry.by_engine["codex"].push_back(profiles::Profile{
            .id = "lost", .label = "Lost", .config_dir = home / "gone", .adopted = true, .sign_in = std::nullopt});
    });
    engine_state().engines.with([&](auto& rows) { rows[0].profiles.push_back(account("lost", true)); });
    const auto ask = [&](const std::string& id) {
        return queue_capacity(*app, EngineId::codex, id, true, std::chrono::seconds{180}, 1);
    };

    // An account that went away before its check began.
    auto held = capacity_state().capacity_lock.try_lock();
    auto superseded = ask("work");
    ASSERT_TRUE(superseded);
    // The account is removed from a copy of the rows and the ledger is reconciled with that copy.
    // The stored rows still list "work", so it is the ledger that makes the check give up.
    capacity_state().ledger.with([&](capacity::Ledger& ledger) {
        auto rows = engine_state().engines.copy();
        std::erase_if(rows[0].profiles, [](const auto& p) { return p.id == "work"; });
        static_cast<void>(ledger.reconcile(rows));
    });
    held->unlock();
    auto result = result_of(*superseded);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "account changed");
    // Only a settled check saves the cache.
    EXPECT_FALSE(std::filesystem::exists(home / "data/agents/capacity.json"));
    EXPECT_FALSE(std::filesystem::exists(home / "fake" / "pid.work"));

    // Each ask is awaited before the next change to the row, so every check sees exactly one
    // setup. They are forced and pass 1 as the last argument, so the second ask for "default" is
    // not refused because of the first.
    result = result_of(*ask("lost"));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "Lost's folder is not on this computer — reconnect it, or forget this account");
    EXPECT_EQ(ledger_state("codex/lost"), "failed");

    // Without its own CLI Codex runs through Node.js from the adapter folder.
    engine_state().engines.with([](auto& rows) { rows[0].cli.reset(); });
    // The row names a node program inside the private bin directory, but no such file was written,
    // so the launch fails with the system's "not found" error.
    result = result_of(*ask("default"));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "spawn " + (bin / "node").native() + ": No such file or directory (os error 2)");
    // With neither a CLI nor Node.js there is nothing to launch, and the check fails before any
    // spawn.
    engine_state().engines.with([](auto& rows) { rows[0].node.reset(); });
    result = result_of(*ask("default"));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "no codex binary");
    // Each settled check was saved with the sentence the person sees.
    const auto saved = Json::parse(support::read_file(home / "data/agents/capacity.json")).at("entries");
    // The receivers got the detailed causes, such as the spawn error, while the saved snapshots
    // hold one general sentence for all of them.
    for (const auto* key : {"codex/lost", "codex/default"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(saved.at(key).at("snapshot").at("state"), "failed");
        EXPECT_EQ(saved.at(key).at("snapshot").at("error"),
                  "Account tools are unavailable. Check Accounts, then try again.");
    }
}

TEST_F(CapacityQueueTest, RefusesWhatItCannotCheck) {
    auto held = capacity_state().capacity_lock.try_lock();  // nothing queued runs
    // Registered but left off the engine row, which is enough to be refused even when forced.
    add_account(EngineId::codex, "gone");
    engine_state().engines.with([&](auto& rows) {
        rows[0].profiles.push_back(account("signed-out", false, "no"));
        rows[0].profiles.push_back(account("stalled", false, "stalled"));
        rows.push_back(row(EngineId::gemini, {account("default", true)}));
        rows.push_back(row(EngineId::grok, {account("default", true)}));
    });
    add_account(EngineId::codex, "signed-out");
    add_account(EngineId::codex, "stalled");
    const auto queued = [&](EngineId engine, const std::string& id, bool force) {
        return queue_capacity(*app, engine, id, force, std::chrono::seconds{180}, 0).has_value();
    };
    // Both rows are ready and the asks are forced, so the refusal comes from the engine and not
    // from the account.
    EXPECT_FALSE(queued(EngineId::gemini, "default", true));
    EXPECT_FALSE(queued(EngineId::grok, "default", true));
    EXPECT_FALSE(queued(EngineId::codex, "gone", true));  // not on the row
    // The unforced ask has to come first. The forced one leaves a check in the queue, and a later
    // ask could join it instead of being judged by itself.
    EXPECT_FALSE(queued(EngineId::codex, "signed-out", false));
    EXPECT_TRUE(queued(EngineId::codex, "signed-out", true));
    // A stalled sign-in is not treated as signed out: the account is not ready, yet an unforced
    // ask is accepted.
    EXPECT_TRUE(queued(EngineId::codex, "stalled", false));
}

}  // namespace
}  // namespace corvane::agents
