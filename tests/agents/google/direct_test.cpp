// Direct runs against the extension's stand-in on the published MCP SDK,
// with the account's key in a real keyring on a private bus.

#include "agents/google/direct.h"

#include <cstdlib>
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/google/keys.h"
#include "agents/google/states.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/google_account.h"
#include "support/keyring.h"
#include "support/tasks.h"

namespace corvane::agents::google {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

[[maybe_unused]] ::testing::Environment& display_environment = support::add_display_environment();
// Globals in one file are initialised from top to bottom, so this reference is bound before the
// keyring environment below receives it. Swapping the two lines would pass on an unbound
// reference.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

constexpr std::string_view origin = "https://api.example.com";
constexpr std::uint64_t owner = 42;

// One tool's text, "isError: <text>", or the client's failure word.
asio::awaitable<std::string> tool_answer(Mcp& mcp, std::string tool, Json arguments) {
    // The ordered JSON type keeps keys in the order written here, which matters wherever a message
    // is compared as text.
    Json params{{"name", tool}, {"arguments", arguments}};
    auto result = co_await mcp.request("tools/call", std::move(params), 20s);
    if (!result) co_return std::string{to_message(result.error())};
    const auto text = tool_text(*result).value_or("");
    // `contains` is asked first because operator[] on a non-const object would insert the missing
    // key. Just the boolean true marks an error; a string "true" would not.
    if (result->contains("isError") && (*result)["isError"] == true) co_return "isError: " + text;
    co_return text;
}

// The returned lambda is no coroutine itself. It copies its captures into tool_answer's by-value
// parameters, so the awaitable doesn't depend on the closure staying alive. The client is passed
// by reference and has to outlive the call.
auto calling(std::string tool, Json arguments) {
    return [tool = std::move(tool), arguments = std::move(arguments)](Mcp& mcp) {
        return tool_answer(mcp, tool, arguments);
    };
}

// Each test gets a real app with its runtime, machine state and host, and an account that is
// already connected. Runs go through direct_call, and the scenario object records which helpers
// were started and what they were sent.
class DirectRuns : public ::testing::Test {
protected:
    void SetUp() override {
        // Done before any helper can start. On Linux a subreaper becomes the parent of orphaned
        // descendants, so what a helper leaves behind turns up under this process.
        agents::testing::become_subreaper();
        auto made = framework::App::create({});
        ASSERT_TRUE(made);
        app = std::move(*made);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2});
        app->manage<machine::MachineState>();
        shell = support::node_shell(home.path());
        // The shellenv callback copies the `shell` member at each call, so a test can change the
        // environment between two runs without rebuilding the app. It captures `this`, and app,
        // which holds the host, is the last member and thus destroyed first.
        app->manage<Host>(Host{
            .data_dir = data,
            .shellenv = [this]() -> asio::awaitable<shellenv::ShellEnv> { co_return shell; },
            .version = "9.8.7",
        });
        // The length is given explicitly because the key begins with a zero byte, at which a plain
        // C string would end. The key has a non-text byte as well, so it must pass through storage
        // as raw bytes.
        account = support::connect_google_account(data, local, origin, owner, std::string("\x00\xff key", 6));
    }
    void TearDown() override {
        // The keyring outlives the test's temporary folder, so the item is removed by hand. The
        // result is dropped because a test may have removed it already.
        static_cast<void>(Keychain{}.remove(local));
        // TearDown runs even when an assertion in SetUp failed, and then app may still be null.
        if (app) app->state<rt::Runtime>().shutdown();
    }

    // By default a run uses the connected account, its owner and its origin, and the arguments let
    // a test change one of them. The result is either the body's value or the word for the
    // failure.
    template <typename Body>
    auto run(Body body, std::string switches = default_switch_list(), std::string who = std::string{origin},
             std::uint64_t whose = owner, std::string name = {}) {
        // A default argument can't name a non-static member, so an empty name stands for the
        // test's own account.
        if (name.empty()) name = local;
        return support::run_task(app->state<rt::Runtime>(),
                                 direct_call(*app, name, who, whose, std::move(switches), std::move(body)), 60s);
    }
    // The helpers started so far, by the group each led.
    std::vector<pid_t> groups() const {
        std::vector<pid_t> out;
        for (const auto& start : scenario.starts()) out.push_back(start["pid"].get<pid_t>());
        return out;
    }
    void expect_groups_gone() const {
        for (const auto group : groups()) EXPECT_TRUE(agents::testing::group_gone(group)) << group;
    }

    // The order of these members matters: data and scenario are built from home, so home comes
    // first and its folder is removed after they are gone.
    support::TempDir home{"corvane-google-home"};
    std::filesystem::path data = home / "data";
    // A fresh id for each test keeps its keyring item and its lock apart from those of other
    // tests.
    std::string local = rt::random_hex();
    shellenv::ShellEnv shell;
    support::GoogleScenario scenario{home.path()};
    support::GoogleAccount account;
    std::unique_ptr<framework::App> app;
};

TEST_F(DirectRuns, TheHelperGetsItsSwitchesItsFilesAndNothingOfOurs) {
    // A variable in this process's own environment, set just to prove further down that the helper
    // doesn't inherit it.
    ASSERT_EQ(::setenv("CORVANE_GOOGLE_TEST_MARK", "1", 1), 0);
    const Json modify{{"messageIds", {"m1"}}, {"removeLabelIds", {"INBOX"}}};
    // With the default switches the call itself goes through, so `refused` holds a value, but the
    // answer isn't the success text. The second run lifts the Gmail write switches and the same
    // arguments succeed.
    const auto refused = run(calling("gmail_batchModify", modify));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_NE(*refused, R"({"status":"success"})");
    const auto written = run(calling("gmail_batchModify", modify), *overrides_on("gmail.write"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, R"({"status":"success"})");
    ::unsetenv("CORVANE_GOOGLE_TEST_MARK");

    const auto requests = scenario.requests();
    // At least the handshake request, the notification after it and one tool call. The
    // notification carries no id because it expects no answer.
    ASSERT_GE(requests.size(), 3U);
    EXPECT_EQ(requests[0].dump(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"my-corvane","version":"9.8.7"}}})");
    EXPECT_EQ(requests[1].dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    const auto starts = scenario.starts();
    // One start per run: a helper isn't kept for the next call, which is how each run can have its
    // own switches.
    ASSERT_EQ(starts.size(), 2U);
    const auto& env = starts[0]["env"];
    EXPECT_EQ(env["WORKSPACE_FEATURE_OVERRIDES"], default_switch_list());
    EXPECT_EQ(starts[1]["env"]["WORKSPACE_FEATURE_OVERRIDES"], *overrides_on("gmail.write"));
    EXPECT_EQ(env["BROWSER"], "www-browser");
    EXPECT_EQ(env["GEMINI_CLI_WORKSPACE_FORCE_FILE_STORAGE"], "true");
    EXPECT_EQ(env["HOME"], home.path().string());
    EXPECT_FALSE(env.contains("CORVANE_GOOGLE_TEST_MARK"));
    // The address of the bus that leads to the keyring stays with this process; the helper
    // receives the key itself through its files.
    EXPECT_FALSE(env.contains("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_EQ(starts[0]["token"], account.token);
    // The six bytes from SetUp in hex: 00, ff, 20 for the space, then 6b 65 79 for "key". Neither
    // the leading zero nor the ff was lost on the way.
    EXPECT_EQ(starts[0]["key_hex"], "00ff206b6579");
    expect_groups_gone();
    EXPECT_TRUE(direct_lock(local)->try_lock());
}

TEST_F(DirectRuns, RefusalsBeforeAndAtTheStart) {
    auto no_node = support::node_shell(home.path());
    // This folder is not created, so a search for node along the path finds nothing.
    no_node.path = {home / "empty"};
    struct Case {
        std::string name;
        std::string local;
        std::string origin;
        std::uint64_t owner;
        Json scenario;
        bool without_node;
        std::string word;
        bool starts_helper;
    };
    // Each refusal changes one thing. "A" plus 31 digits has the right length, so just the letter
    // case is wrong. The last two cases get as far as starting a helper and then fail in the
    // handshake, which is why they alone expect a new start.
    const Case cases[] = {
        {"31 characters", local.substr(1), std::string{origin}, owner, Json::object(), false, "bad_args", false},
        {"an upper-case digit", "A" + local.substr(1), std::string{origin}, owner, Json::object(), false, "bad_args",
         false},
        {"another owner", local, std::string{origin}, owner + 1, Json::object(), false, "not_owner", false},
        {"another origin", local, "https://other.example.com", owner, Json::object(), false, "not_owner", false},
        {"no node", local, std::string{origin}, owner, Json::object(), true, "node_missing", false},
        {"a helper that exits at once", local, std::string{origin}, owner, Json{{"raw", {{{"exit", 0}}}}}, false,
         "call_failed", true},
        {"an error to the handshake", local, std::string{origin}, owner,
         Json{{"raw", {{{"read", true}}, {{"write", R"({"jsonrpc":"2.0","id":$ID,"error":{"code":1}})"}}}}}, false,
         "call_failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list of starts grows over the whole loop, so each case is measured against the count
        // just before it.
        const auto before = scenario.starts().size();
        scenario.set(c.scenario);
        // Set anew for every case, so the environment without node doesn't carry over to the cases
        // after it.
        shell = c.without_node ? no_node : support::node_shell(home.path());
        bool called = false;
        const auto outcome = run(
            [&called](Mcp&) -> asio::awaitable<int> {
                called = true;
                co_return 1;
            },
            default_switch_list(), c.origin, c.owner, c.local);
        EXPECT_EQ(outcome, std::unexpected(c.word));
        // The body must not run in any of these cases, including those where a helper was started,
        // because the handshake comes before it.
        EXPECT_FALSE(called);
        EXPECT_EQ(scenario.starts().size(), before + (c.starts_helper ? 1 : 0));
    }
    expect_groups_gone();
    EXPECT_TRUE(direct_lock(local)->try_lock());
}

TEST_F(DirectRuns, AMissingKeyIsRecordedAndBeatenOnce) {
    ASSERT_TRUE(Keychain{}.remove(local));
    auto& machine = app->state<machine::MachineState>();
    // Takes away a kick that may be pending from the setup, so the one checked below can come from
    // the first run alone.
    static_cast<void>(machine.take_kick_now());
    const auto body = [](Mcp&) -> asio::awaitable<int> { co_return 1; };
    EXPECT_EQ(run(body), std::unexpected(std::string{"needs_sign_in"}));
    EXPECT_TRUE(recorded(data, local, SignIn::needs_sign_in));
    EXPECT_TRUE(owned_here(data, local, origin, owner));
    EXPECT_TRUE(machine.take_kick_now());
    const auto record = support::read_file(states_file(data));

    // The second run gives the same answer but finds the state already recorded. It neither kicks
    // again nor changes the file, so repeated calls on a signed-out account cause no further
    // activity.
    EXPECT_EQ(run(body), std::unexpected(std::string{"needs_sign_in"}));
    EXPECT_FALSE(machine.take_kick_now());
    EXPECT_EQ(support::read_file(states_file(data)), record);
    // The missing key is noticed before a helper is started.
    EXPECT_TRUE(scenario.starts().empty());
}

TEST_F(DirectRuns, OneAccountsRunsNeverOverlap) {
    auto& runtime = app->state<rt::Runtime>();
    std::promise<void> entered;
    auto first = support::start(runtime, direct_call(*app, local, std::string{origin}, owner, default_switch_list(),
                                                     [&entered](Mcp&) -> asio::awaitable<int> {
                                                         // Signals that the first run is inside its body, and
                                                         // so holds the account's lock, before the second run
                                                         // is started.
                                                         entered.set_value();
                                                         // Long enough for the second run to be at the lock.
                                                         static rt::SystemClock wall;
                                                         co_await wall.sleep(500ms);
                                                         co_return 1;
                                                     }));
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
    auto second = support::start(runtime, direct_call(*app, local, std::string{origin}, owner, default_switch_list(),
                                                      [this](Mcp&) -> asio::awaitable<bool> {
                                                          // The first start belongs to the first run. Finding
                                                          // its group empty from inside the second body shows
                                                          // that the lock is held until the helper's processes
                                                          // are gone, not just until the first body returns.
                                                          co_return agents::testing::group_empty(groups().at(0));
                                                      }));
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), true);
    EXPECT_EQ(scenario.starts().size(), 2U);
}

TEST_F(DirectRuns, ASilentHelperTimesOutAndIsKilledAfterItsExitWait) {
    rt::ManualClock clock;
    // The host now takes its time from this clock, which moves only when the test advances it. It
    // is a local variable, so the pointer is cleared again at the end, before the clock goes away.
    app->state<Host>().clock = &clock;
    scenario.set(Json{{"raw", Json::array()}});
    auto outcome = support::start(app->state<rt::Runtime>(),
                                  direct_call(*app, local, std::string{origin}, owner, default_switch_list(),
                                              [](Mcp&) -> asio::awaitable<int> { co_return 1; }));
    // Both conditions are needed: the helper must be running and the deadline's sleep must be
    // registered. Advancing earlier would move the clock before anything was waiting on it.
    ASSERT_TRUE(support::wait_until([&] { return scenario.starts().size() == 1 && clock.sleepers() == 1; }));
    const auto group = groups().at(0);
    clock.advance(handshake_deadline);
    // Taken after the advance, when the clock stands still at the handshake deadline. With a start
    // at t, the helper's exit wait has to end at t + handshake_deadline + exit_wait.
    const auto exit_wait_ends = clock.monotonic_now() + exit_wait;
    ASSERT_TRUE(support::wait_until([&] { return clock.next_wake() == exit_wait_ends; }));
    // Timing out doesn't kill the helper at once; it is still there while the exit wait runs, and
    // the next advance ends that wait.
    EXPECT_FALSE(agents::testing::group_empty(group));
    clock.advance(exit_wait);
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::unexpected(std::string{"timeout"}));
    EXPECT_TRUE(agents::testing::group_gone(group));
    app->state<Host>().clock = nullptr;
}

TEST_F(DirectRuns, ARunDroppedInItsBodyLeavesNoProcessAndAFreeLock) {
    using asio::experimental::awaitable_operators::operator||;
    rt::Notify entered;
    rt::Notify never;
    // `||` completes with whichever side finishes first and cancels the other. The body reports
    // its entry and then waits for a notification that nobody sends, so the right side has to win
    // and the call is cancelled in the middle of its body.
    auto dropped = [&]() -> asio::awaitable<std::size_t> {
        std::string who{origin};
        auto raced = co_await (direct_call(*app, local, who, owner, default_switch_list(),
                                           [&](Mcp&) -> asio::awaitable<int> {
                                               entered.notify_one();
                                               co_await never.notified();
                                               co_return 1;
                                           }) ||
                               entered.notified());
        co_return raced.index();
    };
    // Index 1 is the right-hand side, the entry notification. The operator waits for the cancelled
    // side to wind up too, so the checks below see the state after its cleanup.
    EXPECT_EQ(support::run_task(app->state<rt::Runtime>(), dropped(), 60s), 1U);
    ASSERT_EQ(groups().size(), 1U);
    EXPECT_TRUE(agents::testing::group_gone(groups()[0]));
    EXPECT_TRUE(direct_lock(local)->try_lock());
}

}  // namespace
}  // namespace corvane::agents::google
