// The capacity check queue against a fake Codex app-server: each fake notes
// which account it served and can be held on a named pipe, so the tests see
// the order of checks and what the limit leaves behind without timing them.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agents/engines/adapters.h"
#include "agents/engines/status.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/limits/usage_probes.h"
#include "capacity_fixture.h"
#include "agents/connection/group_probe.h"
#include "support/tasks.h"

namespace corvane::agents {
namespace {

namespace asio = boost::asio;
using engines::EngineId;
using Json = nlohmann::ordered_json;

[[maybe_unused]] auto& display_environment = support::add_display_environment();

std::atomic<int> exchanges_running{0};
std::atomic<int> most_exchanges{0};

// Asks for the rate limits and reads one answer line:
// {"email": ..., "at": ..., "limits": {window: utilization}}.
asio::awaitable<usage::Read> fake_exchange(process::UniqueFd input, process::UniqueFd output,
                                           std::chrono::nanoseconds) {
    const int running = ++exchanges_running;
    int most = most_exchanges.load();
    while (running > most && !most_exchanges.compare_exchange_weak(most, running)) {
    }
    struct Leave {
        ~Leave() { --exchanges_running; }
    } leave;
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor in{executor, input.release()};
    asio::posix::stream_descriptor out{executor, output.release()};
    const std::string request = "{\"method\":\"account/rateLimits/read\"}\n";
    co_await asio::async_write(in, asio::buffer(request), asio::use_awaitable);
    asio::streambuf buffer;
    co_await asio::async_read_until(out, buffer, '\n', asio::use_awaitable);
    std::istream stream{&buffer};
    std::string line;
    std::getline(stream, line);
    const auto answer = Json::parse(line);
    usage::Probed probed;
    probed.account = engines::Account{};
    probed.account->email = answer.at("email").get<std::string>();
    for (const auto& [window, used] : answer.at("limits").items())
        probed.limits.emplace_back(window, Json{{"info", {{"utilization", used}}}, {"at", answer.at("at")}});
    co_return probed;
}

std::atomic<int> claude_reads{0};

asio::awaitable<usage::Read> fake_claude_usage(usage::ClaudeUsageAsk ask) {
    ++claude_reads;
    if (ask.readiness.id == "broken") co_return std::unexpected(std::string{"usage session ended early"});
    usage::Probed probed;
    probed.account = engines::Account{};
    probed.account->email = "from-the-session@example.com";
    probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 10}}}, {"at", 1'700'000'000}});
    co_return probed;
}

class CapacityQueueTest : public testing::CapacityFixture {
protected:
    void SetUp() override {
        testing::become_subreaper();
        CapacityFixture::SetUp();
        exchanges_running = 0;
        most_exchanges = 0;
        claude_reads = 0;
        app->manage<CapacitySeams>(
            CapacitySeams{.claude_usage = fake_claude_usage, .codex_exchange = fake_exchange, .clock = &clock});
        support::write_script(bin / "codex", "name=default\n"
                                             "[ -n \"$CODEX_HOME\" ] && name=${CODEX_HOME##*/}\n"
                                             "dir=" + (home / "fake").native() + "\n"
                                             "echo $$ > \"$dir/pid.$name\"\n"
                                             "read request\n"
                                             "echo \"$name\" >> \"$dir/served\"\n"
                                             "[ -p \"$dir/hold.$name\" ] && read go < \"$dir/hold.$name\"\n"
                                             "[ -e \"$dir/answer.$name\" ] && cat \"$dir/answer.$name\"\n"
                                             "exec sleep 1000\n");
        std::filesystem::create_directories(home / "fake");
        add_account(EngineId::codex, "work");
        auto codex = row(EngineId::codex, {account("default", true), account("work", true)});
        codex.cli = engines::CliInfo{bin / "codex", "0.5.1"};
        state().engines.with([&](auto& rows) { rows = {codex}; });
    }

    void answer(const std::string& name, const std::string& email, int used) {
        support::write_file(home / "fake" / ("answer." + name),
                            fmt::format(R"({{"email":"{}","at":1700000000,"limits":{{"five_hour":{}}}}})", email, used) +
                                "\n");
    }
    void hold(const std::string& name) { ASSERT_EQ(::mkfifo((home / "fake" / ("hold." + name)).c_str(), 0600), 0); }
    void release(const std::string& name) { std::ofstream{home / "fake" / ("hold." + name)} << "go\n"; }
    [[nodiscard]] pid_t pid_of(const std::string& name) {
        const auto file = home / "fake" / ("pid." + name);
        if (!support::wait_until([&] { return std::filesystem::exists(file) && !support::read_file(file).empty(); }))
            return 0;
        return static_cast<pid_t>(std::stol(support::read_file(file)));
    }
    std::string ledger_state(const std::string& key) {
        return state().ledger.with([&](const capacity::Ledger& ledger) { return ledger.snapshot(key).state; });
    }
    std::optional<capacity::Result> result_of(capacity::Receiver receiver) {
        return support::run_task(app->state<rt::Runtime>(), capacity::wait(std::move(receiver)));
    }
};

TEST_F(CapacityQueueTest, TwoAccountsAreCheckedOneAfterTheOtherAndLandInRowsAndLimits) {
    answer("default", "a@example.com", 40);
    answer("work", "b@example.com", 75);
    hold("default");
    auto first = queue_capacity(*app, EngineId::codex, "default", false, std::chrono::seconds{180}, 0);
    auto second = queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{180}, 0);
    ASSERT_TRUE(first && second);
    // A second ask while the check is queued or running joins it.
    auto joined = queue_capacity(*app, EngineId::codex, "default", false, std::chrono::seconds{180}, 0);
    ASSERT_TRUE(joined);

    ASSERT_NE(pid_of("default"), 0);
    EXPECT_EQ(ledger_state("codex/default"), "checking");
    EXPECT_EQ(ledger_state("codex/work"), "queued");
    EXPECT_FALSE(std::filesystem::exists(home / "fake" / "pid.work"));
    release("default");

    const auto a = result_of(*first);
    const auto b = result_of(*second);
    const auto c = result_of(*joined);
    ASSERT_TRUE(a && *a && b && *b && c && *c);
    EXPECT_EQ(**a, **c);
    EXPECT_EQ(most_exchanges.load(), 1);
    EXPECT_EQ(support::read_file(home / "fake" / "served"), "default\nwork\n");
    // Each app-server is stopped once its exchange has answered.
    EXPECT_TRUE(testing::group_gone(pid_of("default")));
    EXPECT_TRUE(testing::group_gone(pid_of("work")));

    EXPECT_EQ(ledger_state("codex/default"), "ok");
    EXPECT_EQ(ledger_state("codex/work"), "ok");
    const auto rows = state().engines.copy();
    EXPECT_EQ(rows[0].profile("default")->account->email, "a@example.com");
    EXPECT_EQ(rows[0].profile("work")->account->email, "b@example.com");
    EXPECT_EQ(limits_of(state(), EngineId::codex, "work").at("five_hour").at("info").at("utilization"), 75);
    EXPECT_EQ(limits_of(state(), EngineId::codex, "default").at("five_hour").at("info").at("utilization"), 40);
    const auto lines = logs->take_messages();
    EXPECT_NE(std::ranges::find(lines, "agents: codex limits (work, 0.0 s): five_hour 75%"), lines.end());

    // The answer is fresh and the gate paces routine asks for 120 s.
    EXPECT_FALSE(queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{180}, 0));
    EXPECT_FALSE(queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{180}, 1));
    EXPECT_FALSE(queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{0}, 0));
    EXPECT_TRUE(queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{0}, 1));
}

TEST_F(CapacityQueueTest, ClaudeReadsOnlyAccountsThatCanReportLimits) {
    const auto& claude = engines::spec(EngineId::claude);
    auto signed_in = account("default", true);
    signed_in.account = engines::Account{};
    signed_in.account->email = "known@example.com";
    auto third_party = account("relay", true);
    third_party.billing = engines::Billing::third_party;
    auto broken = account("broken", true);
    auto out = account("out", false, "no");
    auto claude_row = row(EngineId::claude, {signed_in, third_party, broken, out});
    state().engines.with([&](auto& rows) { rows.push_back(claude_row); });
    for (const auto* id : {"relay", "broken", "out"}) add_account(EngineId::claude, id);
    // Each account's sign-in was just checked, so the check uses the stored readiness.
    const auto tools = engines::Tools::of(claude_row);
    const auto subject = engines::sign_in_subject(
        claude, tools, engines::adapter_dir_for(engines::adapters_dir(state().data_dir()), claude, tools.adapter));
    for (const auto* id : {"default", "relay", "broken", "out"})
        static_cast<void>(state().gate.start(gate::Cell{.profile = id, .kind = gate::Kind::sign_in, .engine = EngineId::claude},
                                             gate::Force::no, subject, gate::Keep::no, gate::Timed::yes));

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
        auto receiver = queue_capacity(*app, EngineId::claude, "broken", true, std::chrono::seconds{180}, 1);
        ASSERT_TRUE(receiver);
        const auto result = result_of(*receiver);
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(claude_reads.load(), 1);
        EXPECT_EQ(result->error(), "usage session ended early");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        claude_reads = 0;
        auto receiver = queue_capacity(*app, EngineId::claude, c.id, true, std::chrono::seconds{180}, 1);
        ASSERT_TRUE(receiver);
        const auto result = result_of(*receiver);
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(claude_reads.load(), c.reads);
        EXPECT_EQ((*result)->failure, c.failure);
        EXPECT_EQ((*result)->limits.size(), c.limits);
        EXPECT_FALSE((*result)->sign_in);  // not probed afresh
    }
    // The stored account facts stand in for the session's.
    const auto read = state().probes.copy().at(AccountKey{"claude-agent", "default"}).first;
    EXPECT_EQ(read.at("account").at("email"), "known@example.com");
    EXPECT_EQ(limits_of(state(), EngineId::claude, "default").size(), 1u);
}

TEST_F(CapacityQueueTest, ABodyPastItsLimitTimesOutAndLeavesNoAppServer) {
    auto receiver = queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{180}, 0);
    ASSERT_TRUE(receiver);
    const auto pid = pid_of("work");
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; })) << clock.sleepers();
    clock.advance(capacity_check_limit);

    const auto result = result_of(*receiver);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "capacity check timed out");
    EXPECT_TRUE(testing::group_gone(pid));
    EXPECT_EQ(ledger_state("codex/work"), "failed");
    const auto errors = state().probe_errors.copy();
    ASSERT_TRUE(errors.contains(AccountKey{"codex", "work"}));
    EXPECT_EQ(errors.at(AccountKey{"codex", "work"}).first, "capacity check timed out");
}

TEST_F(CapacityQueueTest, AStartWaitsSixSecondsWhileTheCheckGoesOn) {
    const auto pending = support::start(app->state<rt::Runtime>(), refresh_account_limits(*app, EngineId::codex, "work"));
    ASSERT_NE(pid_of("work"), 0);
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; }));
    clock.advance(account_limits_wait);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_EQ(ledger_state("codex/work"), "checking");

    clock.advance(capacity_check_limit - account_limits_wait);
    ASSERT_TRUE(support::wait_until([&] { return state().probe_errors.copy().size() == 1; }));
}

TEST_F(CapacityQueueTest, AWaitPastItsLimitLeavesTheCheckToSettle) {
    answer("work", "b@example.com", 30);
    hold("work");
    auto receiver = queue_capacity(*app, EngineId::codex, "work", false, std::chrono::seconds{120}, 0);
    ASSERT_TRUE(receiver);
    ASSERT_NE(pid_of("work"), 0);
    auto waited = support::start(app->state<rt::Runtime>(), capacity::wait(*receiver, clock, account_limits_wait));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; })) << clock.sleepers();
    clock.advance(account_limits_wait);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_FALSE(waited.get());

    // Twenty seconds in, the app-server answers.
    clock.advance(std::chrono::seconds{14});
    release("work");
    const auto result = result_of(*receiver);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(ledger_state("codex/work"), "ok");
    const auto saved = Json::parse(support::read_file(home / "data/agents/capacity.json"));
    EXPECT_EQ(saved.at("entries").at("codex/work").at("snapshot").at("limits").at("five_hour").at("info").at("utilization"),
              30.0);
}

TEST_F(CapacityQueueTest, SettlesFailuresWithoutAnAnswer) {
    state().profiles.with([&](profiles::Profiles& registry) {
        registry.by_engine["codex"].push_back(profiles::Profile{
            .id = "lost", .label = "Lost", .config_dir = home / "gone", .adopted = true, .sign_in = std::nullopt});
    });
    state().engines.with([&](auto& rows) { rows[0].profiles.push_back(account("lost", true)); });
    const auto ask = [&](const std::string& id) {
        return queue_capacity(*app, EngineId::codex, id, true, std::chrono::seconds{180}, 1);
    };

    // An account that went away before its check began.
    auto held = state().capacity_lock.try_lock();
    auto superseded = ask("work");
    ASSERT_TRUE(superseded);
    state().ledger.with([&](capacity::Ledger& ledger) {
        auto rows = state().engines.copy();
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

    result = result_of(*ask("lost"));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "Lost's folder is not on this computer — reconnect it, or forget this account");
    EXPECT_EQ(ledger_state("codex/lost"), "failed");

    // Without its own CLI Codex runs through Node.js from the adapter folder.
    state().engines.with([](auto& rows) { rows[0].cli.reset(); });
    result = result_of(*ask("default"));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "spawn " + (bin / "node").native() + ": No such file or directory (os error 2)");
    state().engines.with([](auto& rows) { rows[0].node.reset(); });
    result = result_of(*ask("default"));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "no codex binary");
    // Each settled check was saved with the sentence the person sees.
    const auto saved = Json::parse(support::read_file(home / "data/agents/capacity.json")).at("entries");
    for (const auto* key : {"codex/lost", "codex/default"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(saved.at(key).at("snapshot").at("state"), "failed");
        EXPECT_EQ(saved.at(key).at("snapshot").at("error"),
                  "Account tools are unavailable. Check Accounts, then try again.");
    }
}

TEST_F(CapacityQueueTest, RefusesWhatItCannotCheck) {
    auto held = state().capacity_lock.try_lock();  // nothing queued runs
    add_account(EngineId::codex, "gone");
    state().engines.with([&](auto& rows) {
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
    EXPECT_FALSE(queued(EngineId::gemini, "default", true));
    EXPECT_FALSE(queued(EngineId::grok, "default", true));
    EXPECT_FALSE(queued(EngineId::codex, "gone", true));  // not on the row
    EXPECT_FALSE(queued(EngineId::codex, "signed-out", false));
    EXPECT_TRUE(queued(EngineId::codex, "signed-out", true));
    EXPECT_TRUE(queued(EngineId::codex, "stalled", false));
}

}  // namespace
}  // namespace corvane::agents
