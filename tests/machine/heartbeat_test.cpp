// The heartbeat against the fake platform: registration, the beat and its
// answers, the loop's recovery and kicks on a manual clock and the offline
// beat at quit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/state.h"
#include "auth/stored.h"
#include "machine/beat.h"
#include "machine/identity.h"
#include "machine/loop.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/fake_platform.h"
#include "support/tasks.h"
#include "heartbeat_fixture.h"

namespace corvane::machine {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using support::FakeReply;

const std::string registered = R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})";
const std::string good = R"({"status":true,"data":{}})";
// A guard against a hang only: a 4 MiB answer under the sanitizers on a
// busy machine takes seconds.
constexpr std::chrono::seconds beat_limit{90};

TEST_F(Heartbeat, RegistersOnceThenBeatsAndSaysGoodbyeOffline) {
    platform->reply("POST", std::string{register_path}, 200,
                    R"({"status":true,"data":{"machine":{"id":41,"name":"desk"},"heartbeat_interval":2}})");
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    EXPECT_EQ(status_now(), "null");
    connect_loop();
    sign_in();

    ASSERT_TRUE(support::wait_until([&] { return sent(register_path).size() == 1; }));
    const auto registration = sent(register_path)[0];
    EXPECT_EQ(registration.body, register_body("m-1", "7.7.7-test").dump());
    EXPECT_EQ(registration.header("Authorization"), "Bearer t-1");
    // An interval of 2 acts as 5.
    ASSERT_TRUE(asleep_for(5s));
    EXPECT_EQ(status_now(), R"({"id":41,"name":"desk","presence":"connected"})");

    clock.advance(5s);
    ASSERT_TRUE(beats(1));
    EXPECT_EQ(sent(heartbeat_path)[0].body,
              R"({"uid":"m-1","status":"online","headless":false,"focused":false,"active":true,)"
              R"("socket":{"version":1,"connected":false},"personal_jobs":1})");
    EXPECT_EQ(machine().activity.load(), static_cast<std::uint8_t>(ActivityState::active));
    ASSERT_TRUE(asleep_for(5s));

    std::thread{[this] { goodbye(*app); }}.join();
    ASSERT_EQ(sent(heartbeat_path).size(), 2u);
    EXPECT_EQ(sent(heartbeat_path)[1].body, R"({"uid":"m-1","status":"offline","headless":false})");
    std::thread{[this] { goodbye(*app); }}.join();
    EXPECT_EQ(sent(heartbeat_path).size(), 2u);
    EXPECT_EQ(sent(register_path).size(), 1u);
}

// The quit's own changes kick the loop; once it said goodbye, the loop ends
// rather than tell the platform this computer is online again.
TEST_F(Heartbeat, TheLoopEndsOnceTheGoodbyeWasSent) {
    platform->reply("POST", std::string{register_path}, 200,
                    R"({"status":true,"data":{"machine":{"id":41,"name":"desk"},"heartbeat_interval":5}})");
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    sign_in();
    auto& state = machine();
    state.running = true;
    const std::uint64_t run = ++state.generation;
    auto loop = support::start(runtime(), run_loop(*app, run));
    ASSERT_TRUE(asleep_for(5s));

    kick(*app);
    ASSERT_TRUE(asleep_for(settle_step));
    std::thread{[this] { goodbye(*app); }}.join();
    clock.advance(settle_step);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sent(heartbeat_path).size(), 1u);
    EXPECT_EQ(sent(heartbeat_path)[0].body, R"({"uid":"m-1","status":"offline","headless":false})");
}

TEST_F(Heartbeat, EachAnswerIsAReplyOrATypedFailure) {
    sign_in();
    const std::string limit_body = [] {
        std::string body = R"({"data":{"heartbeat_interval":9}})";
        body.resize(4'194'304, ' ');
        return body;
    }();
    struct Case {
        std::string_view name;
        FakeReply reply;
        std::optional<BeatError> error;
        std::optional<std::uint64_t> interval{};  // of a reply
    };
    const Case cases[] = {
        {"a server error", FakeReply{.status = 500}, BeatError{.text = "heartbeat failed (HTTP 500 Internal Server Error)"}},
        {"plain text", FakeReply{.status = 200, .body = "ok"}, std::nullopt},
        {"an envelope that refuses", FakeReply{.status = 200, .body = R"({"status":false,"data":{"heartbeat_interval":30}})"},
         std::nullopt, 30},
        {"an unknown computer", FakeReply{.status = 404}, BeatError{.kind = BeatError::Kind::not_found}},
        {"an old token", FakeReply{.status = 401}, BeatError{.kind = BeatError::Kind::unauthorized}},
        {"one byte past the limit", FakeReply{.status = 200, .body = limit_body + " "},
         BeatError{.text = "heartbeat request failed: too large: the response body is over 4194304 bytes"}},
        {"the limit itself", FakeReply{.status = 200, .body = limit_body}, std::nullopt, 9},
        {"slow down", FakeReply{.status = 429, .headers = {{"Retry-After", "7"}}},
         BeatError{.text = "heartbeat throttled (HTTP 429)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform->reply("POST", std::string{heartbeat_path}, c.reply);
        const auto outcome = support::run_task(runtime(), beat(*app, BeatStatus::online), beat_limit);
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.error);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().text;
            EXPECT_EQ(outcome->reply.heartbeat_interval, c.interval);
            EXPECT_EQ(outcome->context.token, "t-1");
        }
    }
    EXPECT_TRUE(machine().throttled_for());

    auth::set_session(auth(), std::nullopt);
    const auto before = platform->requests().size();
    const auto signed_out = support::run_task(runtime(), beat(*app, BeatStatus::online), beat_limit);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().text, "sign in to choose or start an agent account");
    EXPECT_EQ(platform->requests().size(), before);
}

TEST_F(Heartbeat, AFailedBeatIsNotedOnceA404RegistersAgainAnd401RefreshesOnce) {
    ASSERT_TRUE(auth::write_stored(auth().creds(), auth::StoredCreds{.refresh_token = "r-1",
                                                                     .api_base = platform->origin(),
                                                                     .email = "ada@example.com"}));
    platform->reply("POST", std::string{register_path}, 200, registered);
    platform->reply("POST", std::string{register_path}, 200, registered);
    for (const int status : {500, 500, 404, 401}) platform->reply("POST", std::string{heartbeat_path}, status);
    platform->reply("POST", std::string{heartbeat_path}, 200, good);
    platform->reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"t-2"}})");
    connect_loop();
    sign_in();

    // Each beat at once comes a step after the one before, past the gap
    // between beats.
    const auto a_step_later = [&] {
        clock.advance(10s);
        ASSERT_TRUE(asleep_for(10s));
    };
    // Two failures: one line, presence reconnecting.
    for (std::size_t beat = 1; beat <= 2; ++beat) {
        ASSERT_TRUE(asleep_for(10s));
        if (beat > 1) a_step_later();
        machine().kick_now();
        ASSERT_TRUE(beats(beat));
    }
    ASSERT_TRUE(asleep_for(10s));
    EXPECT_TRUE(logged("machine: heartbeat failed: heartbeat failed (HTTP 500 Internal Server Error)"));
    EXPECT_EQ(std::ranges::count(seen, "machine: heartbeat failed: heartbeat failed (HTTP 500 Internal Server Error)"), 1);
    EXPECT_EQ(status_now(), R"({"id":41,"name":"desk","presence":"reconnecting"})");

    // 404: registers again at once, then waits for its next beat.
    a_step_later();
    machine().kick_now();
    ASSERT_TRUE(support::wait_until([&] { return sent(register_path).size() == 2; }));
    ASSERT_TRUE(asleep_for(10s));
    // 401: one refresh, one retry with the new token, at once.
    a_step_later();
    machine().kick_now();
    ASSERT_TRUE(beats(5));
    ASSERT_TRUE(logged("machine: heartbeat recovered"));
    EXPECT_EQ(paths(), (std::vector<std::string>{std::string{register_path}, std::string{heartbeat_path},
                                                 std::string{heartbeat_path}, std::string{heartbeat_path},
                                                 std::string{register_path}, std::string{heartbeat_path},
                                                 "/api/refresh_token", std::string{heartbeat_path}}));
    EXPECT_EQ(sent(heartbeat_path).back().header("Authorization"), "Bearer t-2");
    EXPECT_EQ(status_now(), R"({"id":41,"name":"desk","presence":"connected"})");
}

TEST_F(Heartbeat, KicksSettleOnTheManualClock) {
    platform->reply("POST", std::string{register_path}, 200, registered);
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    connect_loop();
    sign_in();
    ASSERT_TRUE(asleep_for(10s));
    machine().kick_now();  // at once, whenever the last beat was
    ASSERT_TRUE(beats(1));
    ASSERT_TRUE(asleep_for(10s));

    // One kick, no beat in the last 5 s: 1.5 s after it.
    clock.advance(10s);
    ASSERT_TRUE(asleep_for(10s));
    kick(*app);
    ASSERT_TRUE(asleep_for(1500ms));
    clock.advance(1500ms);
    ASSERT_TRUE(beats(2));
    ASSERT_TRUE(asleep_for(10s));

    // A kick every second: one beat 5 s after the first.
    clock.advance(10s);
    ASSERT_TRUE(asleep_for(10s));
    kick(*app);
    for (int second = 1; second <= 4; ++second) {
        ASSERT_TRUE(asleep_for(1500ms));
        clock.advance(1s);
        ASSERT_TRUE(asleep_for(500ms));
        kick(*app);
    }
    ASSERT_TRUE(asleep_for(1s));
    EXPECT_EQ(sent(heartbeat_path).size(), 2u);
    clock.advance(1s);
    ASSERT_TRUE(beats(3));
    ASSERT_TRUE(asleep_for(10s));

    // Under a contract with the link up a plain kick asks for nothing, and
    // a wake without flags settles 30 s after the last beat.
    machine().set_socket_contract(1);
    link_up = true;
    clock.advance(10s);
    ASSERT_TRUE(asleep_for(10s));
    kick(*app);
    machine().wake();
    for (int step = 0; step < 13; ++step) {  // 19.5 s
        ASSERT_TRUE(asleep_for(1500ms));
        clock.advance(1500ms);
    }
    ASSERT_TRUE(asleep_for(500ms));
    EXPECT_EQ(sent(heartbeat_path).size(), 3u);
    clock.advance(500ms);
    ASSERT_TRUE(beats(4));
}

// A beat at once still comes 5 s after the beat before; what asks while
// it waits is served by that one beat.
TEST_F(Heartbeat, ABeatAtOnceKeepsTheGapAfterTheBeatBefore) {
    platform->reply("POST", std::string{register_path}, 200, registered);
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    connect_loop();
    sign_in();
    ASSERT_TRUE(asleep_for(10s));
    machine().kick_now();
    ASSERT_TRUE(beats(1));
    ASSERT_TRUE(asleep_for(10s));

    machine().kick_now();
    ASSERT_TRUE(asleep_for(fast_timing.after_beat));
    machine().kick_now();
    kick(*app);
    EXPECT_EQ(sent(heartbeat_path).size(), 1u);
    clock.advance(fast_timing.after_beat);
    ASSERT_TRUE(beats(2));
    ASSERT_TRUE(asleep_for(10s));
    EXPECT_EQ(sent(heartbeat_path).size(), 2u);
}

TEST_F(Heartbeat, AfterASleepOrAnActivityChangeTheBeatComesAtOnce) {
    platform->reply("POST", std::string{register_path}, 200, registered);
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    connect_loop();
    sign_in();
    ASSERT_TRUE(asleep_for(10s));
    machine().kick_now();
    ASSERT_TRUE(beats(1));
    ASSERT_TRUE(asleep_for(10s));

    // Idle now: the next step notices and beats.
    idle.reply("GetIdletime", support::DbusReply::value("(uint64 600000,)"));
    clock.advance(10s);
    ASSERT_TRUE(beats(2));
    EXPECT_EQ(Json::parse(sent(heartbeat_path)[1].body)["active"], false);
    ASSERT_TRUE(asleep_for(10s));

    // Ten minutes asleep in the middle of a step.
    clock.set_wall(clock.wall_now() + 10min);
    clock.advance(10s);
    ASSERT_TRUE(beats(3));
    EXPECT_TRUE(logged("machine: clock advanced 610s across a tick (system slept?) — re-reporting live sessions before "
                       "the next beat"));
}

TEST_F(Heartbeat, AKickRightAfterSigningInAgainReachesTheNewLoop) {
    platform->set_default_reply(FakeReply{.status = 200, .body = good});
    platform->reply("POST", std::string{register_path}, 200, registered);
    connect_loop();
    sign_in();
    ASSERT_TRUE(asleep_for(10s));
    machine().kick_now();
    ASSERT_TRUE(beats(1));
    ASSERT_TRUE(asleep_for(10s));

    // The ended loop still waits out its step when the next sign-in's loop
    // starts; the first kick is the new loop's all the same.
    auth::set_session(auth(), std::nullopt);
    platform->reply("POST", std::string{register_path}, 200, registered);
    sign_in("t-2");
    ASSERT_TRUE(support::wait_until([&] { return sent(register_path).size() == 2 && clock.sleepers() == 2; }));
    machine().kick_now();
    ASSERT_TRUE(beats(2));
}

TEST_F(Heartbeat, SignOutDuringTheRetryWaitSendsNothingMore) {
    platform->reply("POST", std::string{register_path}, 500, "not json");
    sign_in();
    auto& state = machine();
    state.running = true;
    const std::uint64_t run = ++state.generation;
    auto loop = support::start(runtime(), run_loop(*app, run));
    ASSERT_TRUE(asleep_for(register_retry));
    EXPECT_TRUE(logged("machine: register failed: register refused (HTTP 500)"));
    EXPECT_EQ(status_now(), R"({"id":null,"name":"Computer","presence":"reconnecting"})");

    on_auth_changed(*app, false);
    EXPECT_EQ(status_now(), "null");
    clock.advance(register_retry);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent(register_path).size(), 1u);
}

}  // namespace
}  // namespace corvane::machine
