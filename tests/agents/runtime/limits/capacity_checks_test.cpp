// The capacity check queue over fake Codex app-servers and a fake Claude
// usage read: one check at a time, what lands in the rows and limits, and a
// body past its limit.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/connection/acp/acp.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/options/catalogs.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/engines/status/status.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/options/state.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/connection/group_probe.h"
#include "capacity_checks_fixture.h"
#include "framework/app.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "agents/runtime/state/state.h"

namespace corvane::agents {
namespace {

using Json = nlohmann::ordered_json;
using engines::EngineId;
using testing::CapacityQueueTest;

TEST_F(CapacityQueueTest, TwoAccountsAreCheckedOneAfterTheOtherAndLandInRowsAndLimits) {
    answer("default", "a@example.com", 40);
    answer("work", "b@example.com", 75);
    // The hold must be in place before the check is queued, since the script tests for the pipe
    // once and would otherwise answer straight away.
    hold("default");
    auto first = queue_capacity(*app, EngineId::codex, "default", false, std::chrono::seconds{180}, 0);
    auto second = queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{180}, 0);
    ASSERT_TRUE(first && second);
    // A second ask while the check is queued or running joins it.
    auto joined = queue_capacity(*app, EngineId::codex, "default", false, std::chrono::seconds{180}, 0);
    ASSERT_TRUE(joined);

    ASSERT_NE(pid_of("default"), 0);
    // The first process has started and is blocked on its pipe, so these states cannot change
    // until release. The missing pid file shows that the second check has not even launched its
    // program, beyond being listed as queued.
    EXPECT_EQ(ledger_state("codex/default"), "checking");
    EXPECT_EQ(ledger_state("codex/work"), "queued");
    EXPECT_FALSE(std::filesystem::exists(home / "fake" / "pid.work"));
    release("default");

    const auto a = result_of(*first);
    const auto b = result_of(*second);
    const auto c = result_of(*joined);
    ASSERT_TRUE(a && *a && b && *b && c && *c);
    // The joined ask receives the very result of the first one. The served file below confirms it:
    // "default" appears once although it was asked for twice.
    EXPECT_EQ(**a, **c);
    EXPECT_EQ(most_exchanges.load(), 1);
    EXPECT_EQ(support::read_file(home / "fake" / "served"), "default\nwork\n");
    // Each app-server is stopped once its exchange has answered.
    EXPECT_TRUE(testing::group_gone(pid_of("default")));
    // The pid files outlive their processes, so the pids can still be read here. The script would
    // sleep for 1000 seconds after answering, so a group that is gone was stopped from outside.
    EXPECT_TRUE(testing::group_gone(pid_of("work")));

    EXPECT_EQ(ledger_state("codex/default"), "ok");
    EXPECT_EQ(ledger_state("codex/work"), "ok");
    const auto rows = engine_state().engines.copy();
    EXPECT_EQ(rows[0].profile("default")->account->email, "a@example.com");
    EXPECT_EQ(rows[0].profile("work")->account->email, "b@example.com");
    EXPECT_EQ(limits_of(capacity_state(), EngineId::codex, "work").at("five_hour").at("info").at("utilization"), 75);
    EXPECT_EQ(limits_of(capacity_state(), EngineId::codex, "default").at("five_hour").at("info").at("utilization"), 40);
    const auto lines = logs->take_messages();
    EXPECT_NE(std::ranges::find(lines, "agents: codex limits (work, 0.0 s): five_hour 75%"), lines.end());

    // The answer is fresh and the gate paces routine asks for 120 s.
    EXPECT_FALSE(queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{180}, 0));
    // The four asks separate the two reasons to refuse. With 180 s of allowed age the answer is
    // fresh whatever the last argument is; with 0 s it is stale, and then the last argument
    // decides: 0 is held back by the gate and 1 gets through.
    EXPECT_FALSE(queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{180}, 1));
    EXPECT_FALSE(queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{0}, 0));
    EXPECT_TRUE(queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{0}, 1));
}

TEST_F(CapacityQueueTest, ClaudeReadsOnlyAccountsThatCanReportLimits) {
    const auto& claude = engines::spec(EngineId::claude);
    // This email differs from the one the fake usage read returns, which lets the end of the test
    // tell which of the two was kept.
    auto signed_in = account("default", true);
    signed_in.account = engines::Account{};
    signed_in.account->email = "known@example.com";
    auto third_party = account("relay", true);
    third_party.billing = engines::Billing::third_party;
    auto broken = account("broken", true);
    auto out = account("out", false, "no");
    // The same row is stored and used below to derive the tools and the sign-in subject, so the
    // gate entries describe the accounts the checks will see.
    auto claude_row = row(EngineId::claude, {signed_in, third_party, broken, out});
    engine_state().engines.with([&](auto& rows) { rows.push_back(claude_row); });
    for (const auto* id : {"relay", "broken", "out"}) add_account(EngineId::claude, id);
    // Each account's sign-in was just checked, so the check uses the stored readiness.
    const auto tools = engines::Tools::of(claude_row);
    const auto subject = engines::sign_in_subject(
        claude, tools, engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter));
    for (const auto* id : {"default", "relay", "broken", "out"})
        static_cast<void>(engine_gate().start(gate::Cell{.profile = id, .kind = gate::Kind::sign_in, .engine = EngineId::claude},
                                             gate::Force::no, subject, gate::Keep::no, gate::Timed::yes));

    // `reads` is how many usage reads the check may start, and `failure` is the text inside a
    // successful result. An account can therefore be reported as unavailable without the check
    // itself having failed.
    struct Case {
        const char* id;
        int reads;
        std::optional<std::string> failure;
        std::size_t limits;
    };
    const Case cases[] = {
        {"relay", 0, std::nullopt, 0},
        {"out", 0, "Claude sign-in status is unavailable. Recheck AI Engines.", 0},
        {"default", 1, std::nullopt, 1},
    };
    {
        // A failed read is the check's failure, not a probe result.
        claude_reads = 0;
        // "broken" is the id for which the fake read returns an error. That error reaches the
        // receiver as the inner error, so this account is kept out of the table, whose cases all
        // expect an answer.
        auto receiver = queue_capacity(*app, EngineId::claude, "broken", true, std::chrono::seconds{180}, 1);
        ASSERT_TRUE(receiver);
        const auto result = result_of(*receiver);
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(claude_reads.load(), 1);
        EXPECT_EQ(result->error(), "usage session ended early");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The counter is static and runs on across the loop, so it is zeroed to make `reads` a
        // count for this account alone.
        claude_reads = 0;
        auto receiver = queue_capacity(*app, EngineId::claude, c.id, true, std::chrono::seconds{180}, 1);
        ASSERT_TRUE(receiver);
        const auto result = result_of(*receiver);
        ASSERT_TRUE(result && *result);
        // "relay" is billed by a third party and "out" is signed out, so both settle with no read;
        // "default" makes one read and gets the single five_hour window from it.
        EXPECT_EQ(claude_reads.load(), c.reads);
        EXPECT_EQ((*result)->failure, c.failure);
        EXPECT_EQ((*result)->limits.size(), c.limits);
        EXPECT_FALSE((*result)->sign_in);  // not probed afresh
    }
    // The stored account facts stand in for the session's.
    const auto read = capacity_state().probes.copy().at(capacity::AccountKey{"claude-agent", "default"}).first;
    EXPECT_EQ(read.at("account").at("email"), "known@example.com");
    EXPECT_EQ(limits_of(capacity_state(), EngineId::claude, "default").size(), 1u);
}

// A read's options are as old as its session's answer: a session that
// advertised its list after that answer, while the read still ran, keeps it.
TEST_F(CapacityQueueTest, AReadsOptionsCountFromItsSessionAnswer) {
    const auto& claude = engines::spec(EngineId::claude);
    const auto claude_row = row(EngineId::claude, {account("default", true)});
    engine_state().engines.with([&](auto& rows) { rows.push_back(claude_row); });
    const auto tools = engines::Tools::of(claude_row);
    static_cast<void>(engine_gate().start(
        gate::Cell{.profile = "default", .kind = gate::Kind::sign_in, .engine = EngineId::claude}, gate::Force::no,
        engines::sign_in_subject(claude, tools,
                                 engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter)),
        gate::Keep::no, gate::Timed::yes));
    const auto wire = std::string{engines::wire_name(EngineId::claude)};
    option_state().catalogs.with([](options::Catalogs& catalogs) { catalogs.set_owner("https://api.test", 7); });
    // Reads the catalog anew at each call, so the same lambda shows the list before and after a
    // read.
    const auto listed = [&] {
        return option_state().catalogs.with(
            [&](const options::Catalogs& catalogs) { return catalogs.catalog_for(wire, "default").config_options; });
    };
    // Runs one whole check and returns once its follow-up work is done. Looking at the catalog as
    // soon as the result arrives could still show the old list, and the comparison would depend on
    // timing.
    const auto read = [&] {
        auto receiver = queue_capacity(*app, EngineId::claude, "default", true, std::chrono::seconds{180}, 1);
        ASSERT_TRUE(receiver);
        const auto result = result_of(*receiver);
        ASSERT_TRUE(result && *result);
        // The check files the options after it answers: it is over once
        // its lock is free.
        ASSERT_TRUE(support::wait_until([&] { return capacity_state().capacity_lock.try_lock().has_value(); }));
    };

    // The order of the receipts is the point of this test. The read's receipt is drawn first and
    // the session's second, so although the read finishes later, its options count as the older
    // ones.
    options_receipt = acp::next_receipt();
    // The source is captured before the observation is filed, and the observation is then filed
    // against it.
    const auto source = option_state().catalogs.with(
        [&](const options::Catalogs& catalogs) { return catalogs.capture(wire, "default"); });
    const options::OptionsObservation from_session{
        .config_options = Json::array({{{"id", "from-the-session"}}}), .receipt = acp::next_receipt(), .at = 1};
    catalog_observe(*app, source, "s-1", from_session);
    ASSERT_EQ(listed(), from_session.config_options);
    // The fake offers "from-the-read" under the earlier receipt, so the session's list must
    // survive this check.
    read();
    EXPECT_EQ(listed(), from_session.config_options);

    // A read whose session answered after every list is taken.
    options_receipt = acp::next_receipt();
    // The receipt is now drawn after the session's, so the same fake answer replaces the list.
    read();
    EXPECT_EQ(listed(), Json::array({{{"id", "from-the-read"}}}));
}

TEST_F(CapacityQueueTest, ABodyPastItsLimitTimesOutAndLeavesNoAppServer) {
    // No answer file is written for "work", so the script goes on to sleep and the exchange stays
    // waiting for its line.
    auto receiver = queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{180}, 0);
    ASSERT_TRUE(receiver);
    const auto pid = pid_of("work");
    ASSERT_NE(pid, 0);
    // The clock moves by hand, so the check's timer has to be registered first. A timer started
    // after the advance would count from the new time and would not fire.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; })) << clock.sleepers();
    clock.advance(capacity_check_limit);

    const auto result = result_of(*receiver);
    ASSERT_TRUE(result && !*result);
    // The timeout is an error of the check, so the outer optional is set and the inner value is
    // not. The same text is stored under the account's key, and the process group is gone as well.
    EXPECT_EQ(result->error(), "capacity check timed out");
    EXPECT_TRUE(testing::group_gone(pid));
    EXPECT_EQ(ledger_state("codex/work"), "failed");
    const auto errors = capacity_state().probe_errors.copy();
    ASSERT_TRUE(errors.contains(capacity::AccountKey{"codex", "work"}));
    EXPECT_EQ(errors.at(capacity::AccountKey{"codex", "work"}).first, "capacity check timed out");
}

}  // namespace
}  // namespace corvane::agents
