// Machine presence's pure parts and its state on a manual clock: the
// back-off after 429, the beat interval, the settle window's timing, the
// status record, the reply reader and the managed-change gate.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/orders/placement/placement.h"
#include "agents/supervisor/start_limit/start_limit.h"
#include "headless/managed/managed.h"
#include "machine/focus.h"
#include "machine/presence.h"
#include "machine/reply.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::machine {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A whole number of seconds is clamped to 1 to 120; anything else falls back to 30.
TEST(BackOff, RetryAfterIsWholeSecondsClampedElseThirty) {
    struct Case {
        std::optional<std::string_view> retry_after;
        std::uint64_t secs;
    };
    // "0" becomes 1 and "500" becomes 120. White space around the number and a single plus are
    // accepted. A sign below zero, a fraction, a date or a stray byte gives 30, and so does
    // 18446744073709551616, which is 2^64 and one too large for 64 bits.
    const Case cases[] = {
        {"0", 1},     {"500", 120}, {" 7 ", 7}, {"+7", 7},  {"\t12", 12},
        {"-1", 30},   {"1.5", 30},  {"Wed, 21 Oct 2015 07:28:00 GMT", 30},
        {std::nullopt, 30},         {"", 30},   {"  ", 30}, {"7\x01", 30},
        {"18446744073709551616", 30},           {"++7", 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after.value_or("(none)"));
        EXPECT_EQ(backoff_secs(c.retry_after), c.secs);
    }
}

// Follows one back-off on a clock that moves only when told to, then starts a second.
TEST(BackOff, OnlyGrowsAndIsLoggedOncePerBackOff) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    rt::ManualClock clock;
    MachineState state{MachineDeps{.clock = &clock}};
    // Counts the slow-down lines since the last look. It drains the capture, so the two counts
    // below cover separate stretches of the test.
    const auto warnings = [&] {
        std::size_t count = 0;
        for (const auto& line : logs.take())
            if (line.message.starts_with("machine: Corvane asked this computer to slow down")) ++count;
        return count;
    };

    // Only a 429 starts a back-off: a 503 returns false and its Retry-After is ignored.
    EXPECT_FALSE(state.note_status(503, {{"Retry-After", "9"}}));
    EXPECT_FALSE(state.throttled_for());
    // The header is found in lower case here and in mixed case below, as HTTP header names ignore
    // case.
    EXPECT_TRUE(state.note_status(429, {{"retry-after", "60"}}));
    EXPECT_EQ(state.throttled_for(), std::chrono::nanoseconds{60s});
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[0].message, "machine: Corvane asked this computer to slow down (HTTP 429) — its own requests wait 60s");

    // The end stands at 60 s and the time is now 10 s, so 50 s are left. A wait of 5 s would end
    // at 15 s and the default 30 s at 40 s, so neither moves the end. One of 120 s ends at 130 s
    // and does.
    clock.advance(10s);
    EXPECT_TRUE(state.note_status(429, {{"Retry-After", "5"}}));  // a shorter one keeps the end
    EXPECT_EQ(state.throttled_for(), std::chrono::nanoseconds{50s});
    EXPECT_TRUE(state.note_status(429, {}));  // 30 s, still inside
    EXPECT_EQ(state.throttled_for(), std::chrono::nanoseconds{50s});
    EXPECT_TRUE(state.note_status(429, {{"Retry-After", "120"}}));  // a longer one extends it
    EXPECT_EQ(state.throttled_for(), std::chrono::nanoseconds{120s});
    // None of the three answers logged anything, not even the one that extended the wait, because
    // the first back-off was still running.
    EXPECT_EQ(warnings(), 0u);

    // Lands exactly on the end at 130 s, which already counts as over.
    clock.advance(120s);
    EXPECT_FALSE(state.throttled_for());
    // "0" still means a wait of 1 s, so this starts a new back-off with its own warning.
    EXPECT_TRUE(state.note_status(429, {{"Retry-After", "0"}}));
    EXPECT_EQ(warnings(), 1u);  // a new back-off
}

// A task already asleep must not go on at the old end once a later 429 has moved it.
TEST(BackOff, WaitingOutFollowsAnExtension) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    rt::ManualClock clock;
    MachineState state{MachineDeps{.clock = &clock}};
    ASSERT_TRUE(state.note_status(429, {{"Retry-After", "10"}}));
    auto waited = support::start(runtime, wait_out_throttle(state));
    // Waits until the task really sleeps on the manual clock. Advancing sooner would let it
    // compute its wake time from the later moment, and the steps below would no longer line up.
    ASSERT_TRUE(support::wait_until([&] { return clock.next_wake() == clock.monotonic_now() + 10s; }));
    // Moves the end from 10 s to 20 s while the sleeper is still set to wake at 10 s.
    ASSERT_TRUE(state.note_status(429, {{"Retry-After", "20"}}));
    clock.advance(10s);
    // After waking at 10 s the task has to look at the end again and sleep for the 10 s that
    // remain.
    ASSERT_TRUE(support::wait_until([&] { return clock.next_wake() == clock.monotonic_now() + 10s; }));
    // A wait of zero only polls the future, so it shows that the task is not finished without
    // holding up the test.
    EXPECT_NE(waited.wait_for(0s), std::future_status::ready);
    clock.advance(10s);
    // These 10 s are real time, an upper bound for the worker thread to finish after the clock has
    // moved.
    EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

// The interval agreed over the socket replaces the platform's only while the link is down, a
// contract exists and the outage is younger than 90 s.
TEST(Interval, TheAgreedIntervalOutlivesAnOutageOf90Seconds) {
    // A fixed time, so the ages of the outages below are exact.
    const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1'000'000}};
    struct Case {
        std::string_view name;
        std::uint64_t interval;
        std::uint64_t contract;
        std::uint64_t socket_interval;
        // When the link went down; nullopt while it is up.
        DownSince down;
        std::chrono::seconds want;
    };
    // With 60 from the platform and 120 agreed, an outage of 30 s gives 120 s, and at exactly 90 s
    // it is back to 60 s. An outage that seems to start in the future, after the clock was set
    // back, counts as a fresh one. An agreed 0 means none, while a value below 5 from either side
    // acts as 5.
    const Case cases[] = {
        {"an interval of 3 acts as 5", 3, 0, 0, std::nullopt, 5s},
        {"no contract: the platform's", 60, 0, 120, now - 10s, 60s},
        {"link up: the platform's", 60, 1, 120, std::nullopt, 60s},
        {"down 30 s under a contract", 60, 1, 120, now - 30s, 120s},
        {"down 90 s", 60, 1, 120, now - 90s, 60s},
        {"a clock set back before the outage", 60, 1, 120, now + 10s, 120s},
        {"no agreed interval", 60, 1, 0, now - 30s, 60s},
        {"an agreed 2 acts as 5", 60, 1, 2, now - 30s, 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effective_interval(c.interval, c.contract, c.socket_interval, c.down, now), c.want);
    }

    rt::ManualClock clock;
    MachineState state{MachineDeps{.clock = &clock}};
    EXPECT_EQ(state.interval_secs(), 60u);
    // The result tells whether the interval in use changed. 60 is already the default, so this is
    // false.
    EXPECT_FALSE(state.set_interval(60, std::nullopt));
    // 2 is stored as 5. The 4 further down is raised to 5 as well, so it changes nothing and
    // returns false.
    EXPECT_TRUE(state.set_interval(2, std::nullopt));
    EXPECT_EQ(state.interval_secs(), 5u);
    EXPECT_FALSE(state.set_interval(4, std::nullopt));
}

// kick_wait returns the time left before the beat may go out, or nullopt when it is due now.
TEST(Settle, AKickBurstEndsQuietOrCappedButNeverSoonAfterABeat) {
    // Far enough from the clock's zero point that a beat 60 s before t0 still has a positive time.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    struct Case {
        std::string_view name;
        KickTiming timing;
        std::chrono::milliseconds last_kick;                 // after t0, the first kick
        std::optional<std::chrono::milliseconds> last_beat;  // before t0
        std::chrono::milliseconds now;                       // after t0
        std::optional<std::chrono::milliseconds> left;
    };
    // In the burst, the last kick at 4 s would be quiet at 5.5 s, but the cap of 5 s after the
    // first kick comes sooner, which leaves 1 s. The gap after a beat outranks the quiet time: a
    // beat 2 s ago under the fast timing holds the next one for 3 s, not 1.5 s.
    const Case cases[] = {
        {"one kick, 60 s after the beat", fast_timing, 0ms, 60'000ms, 0ms, 1500ms},
        {"quiet for 1.5 s", fast_timing, 0ms, 60'000ms, 1500ms, std::nullopt},
        {"a burst: 5 s after the first kick", fast_timing, 4000ms, std::nullopt, 4000ms, 1000ms},
        {"a burst past 5 s", fast_timing, 4900ms, std::nullopt, 5000ms, std::nullopt},
        {"fast: 5 s after a beat 2 s ago", fast_timing, 0ms, 2000ms, 0ms, 3000ms},
        {"slow: 30 s after a beat 10 s ago", slow_timing, 0ms, 10'000ms, 0ms, 20'000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // last_beat counts backwards from t0, unlike the other two times. Without one there is no
        // gap to keep.
        const std::optional<std::chrono::steady_clock::time_point> beat =
            c.last_beat ? std::optional{t0 - *c.last_beat} : std::nullopt;
        // t0 is passed as the first kick, which the cap is measured from; the quiet time runs from
        // the last kick.
        const auto left = kick_wait(c.timing, t0, t0 + c.last_kick, beat, t0 + c.now);
        if (c.left)
            EXPECT_EQ(left, std::chrono::nanoseconds{*c.left});
        else
            EXPECT_FALSE(left);
    }
}

// Sets the run's fields directly, without starting a loop, to check what the status shows and
// which run may change it.
TEST(Status, NoneWhileNoLoopRunsThenTheRecordInOrder) {
    MachineState state{MachineDeps{.name = "desk"}};
    // `running` is still false, so there is no record at all, not one with empty members.
    EXPECT_FALSE(machine_status(state));
    state.running = true;
    state.generation = 3;
    const auto unregistered = machine_status(state);
    ASSERT_TRUE(unregistered);
    // Before registration the id is written as null and is not left out, so the record keeps its
    // shape.
    EXPECT_EQ(to_json(*unregistered).dump(), R"({"id":null,"name":"desk","presence":"reconnecting"})");
    ASSERT_TRUE(state.store_registration(3, 41));
    // Returns true only when the presence changes, so the second call with the same word is false.
    EXPECT_TRUE(state.swap_presence("connected"));
    EXPECT_FALSE(state.swap_presence("connected"));
    EXPECT_EQ(to_json(*machine_status(state)).dump(), R"({"id":41,"name":"desk","presence":"connected"})");
    // A registration belongs to its run.
    state.generation = 4;
    // 41 was stored for run 3, so run 4 does not see it even though nothing cleared it.
    EXPECT_EQ(state.current_machine_id(), std::nullopt);
    // An answer that arrives late for run 3 is refused, so it cannot overwrite the state of run 4.
    EXPECT_FALSE(state.store_registration(3, 42));
    // Storing no id succeeds when the run matches: the result says the run was the current one,
    // not that there is an id.
    EXPECT_TRUE(state.store_registration(4, std::nullopt));
    EXPECT_EQ(state.current_machine_id(), std::nullopt);
    // Never without an install id.
    EXPECT_EQ(MachineState{}.machine_uid().size(), 36u);
}

TEST(Focus, ThePostNamesTheDeviceByItsInstallId) {
    // The device id is the install id with "machine:" in front, and the body is compared as text,
    // member order included.
    EXPECT_EQ(focus_request("https://corvane.test", "m-1", true),
              (std::pair<std::string, std::string>{"https://corvane.test/api/corvane/device/focus",
                                                   R"({"device_id":"machine:m-1","focused":true})"}));
}

// The limit is the thread count less 6, held between 2 and 6: 9 gives 3, 12 gives 6 and 64 stays
// at 6. For 1 and 4 the unsigned difference would wrap to a huge number, so they have to come out
// as 2, as an unknown count does.
TEST(StartLimit, SixThreadsStayWithThePersonThenTwoToSix) {
    const std::pair<std::optional<unsigned>, unsigned> cases[] = {
        {std::nullopt, 2}, {1, 2}, {4, 2}, {8, 2}, {9, 3}, {10, 4}, {12, 6}, {64, 6}};
    for (const auto& [threads, limit] : cases) EXPECT_EQ(agents::supervisor::start_limit(threads), limit);
}

// One bad member must not cost the whole reply: each is read by itself and falls back to absent,
// zero or empty.
TEST(BeatReply, MembersOfTheWrongTypeReadAsAbsent) {
    // No parsers are set here, so the members that need one must not be present in these replies.
    const Owners none{};
    const auto only_interval = parse_beat(Json{{"heartbeat_interval", 30}}, none);
    EXPECT_EQ(only_interval.heartbeat_interval, 30u);
    EXPECT_EQ(only_interval.socket_contract, 0u);
    EXPECT_FALSE(only_interval.agents);  // no rows, which is not an empty list
    EXPECT_EQ(only_interval.inbox, 0u);
    EXPECT_FALSE(only_interval.resources_enforce);

    // Each member has a type or sign its reader refuses: a negative number, a fraction, a number
    // in quotes, 1 for a flag, an object where a list belongs.
    const auto wrong = parse_beat(Json::parse(R"({"heartbeat_interval":-1,"inbox":1.5,"agents_max":"9",
        "app_update_requeue":1,"contract":{"socket":-4},"orders":{"kind":"x"},"managed":"3"})"), none);
    EXPECT_FALSE(wrong.heartbeat_interval);
    EXPECT_EQ(wrong.inbox, 0u);
    EXPECT_FALSE(wrong.agents_max);
    EXPECT_FALSE(wrong.app_update_requeue);
    EXPECT_EQ(wrong.socket_contract, 0u);
    EXPECT_TRUE(wrong.orders.empty());
    EXPECT_TRUE(wrong.managed.empty());
    // A reply that is null or a list at the top reads like an empty one.
    EXPECT_FALSE(parse_beat(Json{}, none).heartbeat_interval);
    EXPECT_FALSE(parse_beat(Json::array(), none).heartbeat_interval);

    Owners readers{};
    std::size_t offered = 0;
    // The parsers belong to other parts and are passed in. This one notes how many checks it was
    // handed, and that shows where the limit is applied.
    readers.parse_energy_checks = [&](const Json& checks) {
        offered = checks.size();
        return std::vector<std::any>(checks.size());
    };
    readers.parse_agent_rows = [](const Json& rows) { return realtime::OwnedRows{.rows = {}, .count = rows.size()}; };
    Json data{{"energy_checks", Json::array()}, {"agents", Json::array()}, {"orders", Json::array()}};
    // 40 checks are sent but the parser is offered 32, so the list is cut before parsing, not
    // after.
    for (int i = 0; i < 40; ++i) data["energy_checks"].push_back(Json{{"n", i}});
    data["orders"].push_back(Json{{"kind", "folder_set"}, {"id", 1}});
    // An order without a kind is dropped, and the one beside it is still read.
    data["orders"].push_back(Json{{"id", 2}});
    const auto read = parse_beat(data, readers);
    EXPECT_EQ(offered, 32u);
    EXPECT_EQ(read.energy_checks.size(), 32u);
    // Here the member is present but empty, so `agents` has a value with a count of 0. In the
    // reply without the member it had no value.
    ASSERT_TRUE(read.agents);  // an empty list is still a list
    EXPECT_EQ(read.agents->count, 0u);
    ASSERT_EQ(read.orders.size(), 1u);
    EXPECT_EQ(agents::orders::word_of(read.orders[0].kind), "folder_set");
}

TEST(ManagedGroups, TheListIsPositiveSortedOnceAndAtMost32) {
    // The second 7 is dropped, as are 0, the negative number, the string and the fraction, which
    // leaves 3 and 7 in rising order.
    EXPECT_EQ(headless::managed::parse(Json::parse(R"({"managed":[7,3,7,0,-2,"9",3.5]})")),
              (std::vector<std::uint64_t>{3, 7}));
    Json many{{"managed", Json::array()}};
    // Sent from 40 down to 1, so the order of the steps shows: sorting first keeps 1 to 32, while
    // cutting first would keep 9 to 40.
    for (std::uint64_t id = 40; id >= 1; --id) many["managed"].push_back(id);
    const auto kept = headless::managed::parse(many);
    ASSERT_EQ(kept.size(), 32u);
    EXPECT_EQ(kept.front(), 1u);
    EXPECT_EQ(kept.back(), 32u);
    // A missing list and a member that is not a list both give an empty result, not an error.
    EXPECT_TRUE(headless::managed::parse(Json::object()).empty());
    EXPECT_TRUE(headless::managed::parse(Json{{"managed", 3}}).empty());
}

// The gate answers with the word of the refusal, or nullopt when the order may run.
TEST(ManagedGroups, TheGateRefusesWhatNoManagingWorkspaceMayDo) {
    const std::vector<std::uint64_t> managed{3, 7};
    struct Case {
        std::string_view name;
        std::string_view kind;
        bool headless;
        std::optional<std::uint64_t> workspace;
        // Whether a person gave the order. That is stricter: the workspace must manage this
        // computer and the kind must be a managed one.
        bool by;
        // A group named in the order's arguments must be the workspace that sends it, even when
        // both are managed: 7 may not act for 3.
        std::optional<std::uint64_t> args_group;
        std::optional<std::string_view> refusal;
    };
    // On a desktop, engine_update from workspace 7 is "headless_only", but given by a person it is
    // "not_managed", so the check on the person comes first. account_add does not run on a desktop
    // without a workspace, yet a managing workspace may ask for it there. An order by a person
    // with no workspace is refused even on a headless computer.
    const Case cases[] = {
        {"an unmanaged workspace", "repo_clone", true, 5, false, std::nullopt, "not_managed"},
        {"arguments naming another group", "repo_clone", true, 7, false, 3, "not_managed"},
        {"arguments naming the same group", "repo_clone", false, 7, false, 7, std::nullopt},
        {"by a person, not a managed kind", "engine_update", false, 7, true, std::nullopt, "not_managed"},
        {"by a person, a managed kind", "account_add", false, 7, true, std::nullopt, std::nullopt},
        {"desktop, neither here nor managed", "engine_update", false, 7, false, std::nullopt, "headless_only"},
        {"desktop, managed though not here", "account_add", false, 7, false, std::nullopt, std::nullopt},
        {"headless runs everything", "engine_update", true, 7, false, std::nullopt, std::nullopt},
        {"no workspace, desktop kind", "repo_clone", false, std::nullopt, false, std::nullopt, std::nullopt},
        {"no workspace, headless kind", "account_add", false, std::nullopt, false, std::nullopt, "headless_only"},
        {"no workspace, by a person", "repo_clone", true, std::nullopt, true, std::nullopt, "not_managed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headless::managed::gate(managed, agents::orders::order_kind_of(c.kind), c.headless, c.workspace, c.by,
                                          c.args_group),
                  c.refusal);
    }
    // The false means not headless. These two kinds show both answers of the rule the gate falls
    // back on.
    EXPECT_TRUE(agents::orders::runs_here(agents::orders::order_kind_of("google_calendar_range"), false));
    EXPECT_FALSE(agents::orders::runs_here(agents::orders::order_kind_of("account_sign_in"), false));
}

TEST(ManagedGroups, TheNoticeNamesTheGiverAndTheChange) {
    using headless::managed::notice;
    using agents::orders::order_kind_of;
    // The name is trimmed before it goes into the title.
    EXPECT_EQ(notice(" Ada ", order_kind_of("repo_clone")),
              (std::pair<std::string, std::string>{"Ada changed this computer from Corvane",
                                                   "Copied a repository to this computer."}));
    // A name of nothing but spaces counts as no name, and the title says "You".
    EXPECT_EQ(notice("   ", order_kind_of("binding_clear")),
              (std::pair<std::string, std::string>{"You changed this computer from Corvane",
                                                   "Set an agent to follow the workspace's AI accounts."}));
    // A kind without a sentence of its own still gets a general one, so the text is never empty.
    EXPECT_EQ(notice(std::nullopt, order_kind_of("engine_update")).second, "Made a change.");
}

}  // namespace
}  // namespace corvane::machine
