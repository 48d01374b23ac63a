// Session records, consent, the tool call's gate, the status tool's wait and
// the person's controls, over the scripted view host under a manual clock.

#include <chrono>
#include <limits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "scripted_views.h"
#include "support/scoped_env.h"

namespace corvane::agents::browser_tools {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Fixture for the consent flow. A first call for a session raises a consent ask on its record and
// waits under the manual clock; a test then answers, ends, takes over or stops the session from a
// callback or a direct call, and checks the reply, the record and the journal. The helpers read
// the same state_ and env_ that the calls write to, so the order of calls within a test matters.
class Consenting : public testing::BrowserFixture {
protected:
    // The state again, as start-up builds it (it reads the ask wait then).
    void rebuild() {
        // The new state gets the env_ and clock_ the fixture already holds, so the journal and the
        // time carry over a rebuild while the session records start again empty.
        state_ = std::make_unique<BrowserToolsState>(
            NewOptions{.env = env_, .sites_path = std::nullopt, .clock = &clock_});
    }
    std::optional<std::string> open_ask(std::string_view sid = "s1") {
        // The callback's optional sits inside the result of with(), so there are two ways to have
        // nothing: with() gives no value, or the record has no asks. Both come out as nullopt.
        auto id = state_->with(sid, [](Driving& record) {
            return record.asks.empty() ? std::optional<std::string>{} : record.asks.front().id;
        });
        return id ? *id : std::nullopt;
    }
    // Answers the first open ask once one is there.
    std::function<bool()> answering(std::string option) {
        // The option and the done flag are held by value because the callback outlives this
        // function's frame. It returns true only on the run that gives the answer; before the ask
        // exists and after the answer it returns false, so the answer is given at most once.
        return [this, option, done = false]() mutable {
            if (done) return false;
            auto ask = open_ask();
            if (!ask) return false;
            done = true;
            auto answered = drive(state_->answer("s1", *ask, option));
            EXPECT_TRUE(answered) << answered.error();
            return true;
        };
    }
    // Counts journal lines by their event member. The lines are read as const JSON, where indexing
    // a missing key is not allowed, so a journaled line has to carry an event.
    std::size_t events(std::string_view kind) const {
        return static_cast<std::size_t>(std::count_if(env_->journaled.begin(), env_->journaled.end(),
                                                      [&](const auto& line) { return line.second["event"] == kind; }));
    }
};

TEST(AskWait, ReadFromTheSetting) {
    struct Case {
        const char* text;
        std::chrono::nanoseconds wait;
    };
    // Only digits with an optional leading plus are read as milliseconds; absent or empty text, a
    // sign alone, spaces, a minus or a fraction give the default of 45 s. The largest 64-bit
    // unsigned value is still read, but as milliseconds it doesn't fit in nanoseconds, so it stops
    // at the maximum. One more than that is no longer a number that fits and gives 45 s again.
    const Case cases[] = {
        {nullptr, 45s},   {"-5", 45s}, {" 1500", 45s}, {"1.5", 45s},  {"123456789012345678901", 45s},
        {"", 45s},        {"+", 45s},  {"+1500", 1500ms}, {"0", 0ms}, {"1500 ", 45s},
        {"18446744073709551615", std::chrono::nanoseconds::max()},
        {"18446744073709551616", 45s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "absent" : c.text);
        EXPECT_EQ(ask_wait_from(c.text), c.wait);
    }
    const auto now = Clock::now();
    // Adding the largest duration to now would overflow, so the deadline stops at the last time
    // point. A negative wait gives now itself, not a deadline in the past.
    EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), Clock::time_point::max());
    EXPECT_EQ(deadline_after(now, -1s), now);
    EXPECT_EQ(deadline_after(now, 2s), now + 2s);
}

TEST_F(Consenting, AZeroAskWaitRefusesTheFirstCallAtOnceAndKeepsTheQuestion) {
    support::ScopedEnv wait{std::string{ask_wait_variable}, "0"};
    // The variable has to be set before this, as the fixture's first state was built without it.
    rebuild();
    const auto first = call("screenshot", Json::object());
    EXPECT_TRUE(first.refused);
    EXPECT_EQ(first.text, not_answered);
    // The question was raised even though there was no time to wait for it, and it stays on the
    // record after the refusal.
    EXPECT_EQ(first.structured, (Json{{"asked", true}, {"answered", false}}));
    EXPECT_EQ(elapsed(), 0s);
    ASSERT_TRUE(open_ask());
    // A later call raises nothing more and sees the answer.
    ASSERT_TRUE(drive(state_->answer("s1", *open_ask(), "allow")));
    // This text means consent was passed and the call got as far as looking for a view. Other
    // tests use it in the same way to show that a call went on.
    EXPECT_EQ(call("screenshot", Json::object()).text, "The browser isn't open. Call open with an address first.");
    EXPECT_EQ(events("ask"), 1u);
    // One line for the ask and one for the grant; neither the refusal nor the second call adds a
    // line.
    ASSERT_EQ(env_->journaled.size(), 2u);
    EXPECT_EQ(env_->journaled[1].second, (Json{{"event", "consent"}, {"state", "granted"}}));
}

TEST_F(Consenting, TheWidestAskWaitWaitsForTheAnswer) {
    support::ScopedEnv wait{std::string{ask_wait_variable}, "18446744073709551615"};
    rebuild();
    // Moves the time on first, so the deadline is worked out from a later now, where the widest
    // wait has to stop at the last time point instead of wrapping round and ending the wait at
    // once.
    clock_.advance(1h);
    const auto went_on = call("screenshot", Json::object(), answering("allow"));
    EXPECT_EQ(went_on.text, "The browser isn't open. Call open with an address first.");
}

TEST_F(Consenting, AWaitingCallFollowsTheAnswerOrTheEnd) {
    EXPECT_EQ(call("screenshot", Json::object(), answering("allow")).text,
              "The browser isn't open. Call open with an address first.");
    // No time passed on the manual clock, so it was the answer that woke the call and not the 45 s
    // deadline.
    EXPECT_EQ(elapsed(), 0s);

    // Another session: denied.
    const auto denied = drive(state_->call_within(views_, "s2", "screenshot", Json::object()), [this, done = false]() mutable {
        if (done) return false;
        auto ask = open_ask("s2");
        if (!ask) return false;
        done = true;
        EXPECT_TRUE(drive(state_->answer("s2", *ask, "deny")));
        return true;
    });
    EXPECT_EQ(denied.text, consent_refused);

    // A third record, ended while it waits.
    state_->end(views_, "s2");
    const auto ended_call = drive(state_->call_within(views_, "s2", "screenshot", Json::object()), [this, done = false]() mutable {
        // Holds back until the ask is on the record, which shows that the call is already waiting
        // when the session ends under it.
        if (done || !open_ask("s2")) return false;
        done = true;
        state_->end(views_, "s2");
        return true;
    });
    EXPECT_EQ(ended_call.text, ended);
    EXPECT_EQ(elapsed(), 0s);
}

TEST_F(Consenting, TwoFirstCallsMakeOneRecordAndOneQuestion) {
    // Both calls are spawned before the loop is driven, so they are under way together and the
    // second one meets a record whose question is still open.
    auto a = boost::asio::co_spawn(io_, state_->call_within(views_, "s1", "status", Json::object()),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(io_, state_->call_within(views_, "s1", "screenshot", Json::object()),
                                   boost::asio::use_future);
    // Polls both futures with a zero wait. Calling get() before they are ready would block the
    // thread that has to run the calls. The empty callback means nobody answers.
    run_until([&] { return a.wait_for(0s) == std::future_status::ready && b.wait_for(0s) == std::future_status::ready; },
              {});
    EXPECT_EQ(a.get().text, not_answered);
    EXPECT_EQ(b.get().text, not_answered);
    // The two waits run side by side: 45 s in all, not 90.
    EXPECT_EQ(elapsed(), 45s);
    EXPECT_EQ(events("ask"), 1u);
    EXPECT_EQ(env_->journaled.size(), 1u);
    auto asks = state_->with("s1", [](Driving& record) { return record.asks.size(); });
    ASSERT_TRUE(asks);
    EXPECT_EQ(*asks, 1u);

    // Tool names are case-sensitive. The consent ask is still open here, yet the reply is about
    // the name, so an unknown tool is turned away before consent is looked at.
    EXPECT_EQ(call("Open", Json::object()).text, "There is no browser tool named Open.");
    EXPECT_EQ(drive(state_->call_within(views_, "s9", "status", Json::object())).text, not_running);
}

TEST_F(Consenting, StatusWaitsAsLongAsAskedUpToFiftySeconds) {
    granted_view(std::nullopt);
    struct Case {
        Json wait;
        std::chrono::seconds waited;
    };
    // Whole numbers from zero up are taken as seconds and capped, so 500 becomes 50. A fraction, a
    // string or a negative number counts as no wait and is not an error.
    const Case cases[] = {{0, 0s}, {5, 5s}, {500, 50s}, {2.5, 0s}, {"5", 0s}, {-5, 0s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait.dump());
        // elapsed() is measured from start_, so it is moved up for each case. Otherwise the waits
        // would add up, and the capped case would show 55 s instead of 50.
        start_ = clock_.monotonic_now();
        const auto status = call("status", Json{{"wait_seconds", c.wait}});
        EXPECT_FALSE(status.refused);
        EXPECT_EQ(elapsed(), c.waited);
    }
    // A change ends the wait at once.
    start_ = clock_.monotonic_now();
    const auto taken = call("status", Json{{"wait_seconds", 30}}, [this, done = false]() mutable {
        if (done) return false;
        done = true;
        EXPECT_TRUE(state_->take_over("s1"));
        return true;
    });
    EXPECT_EQ(elapsed(), 0s);
    EXPECT_EQ(taken.text, taken_over);
    // While the person has the browser, the status gives no view at all, although the session
    // still has one.
    EXPECT_EQ(taken.structured, (Json{{"consent", "granted"}, {"paused", true}, {"view", nullptr}, {"ask", nullptr},
                                      {"steps", 0}}));
    EXPECT_TRUE(drive(state_->hand_back(views_, "s1")));
    const auto free = call("status", Json::object());
    EXPECT_EQ(free.text, "You may use the browser.");
    // After the hand-back the view is shown again. It has no address yet, so its members are null,
    // which differs from the null view above.
    EXPECT_EQ(free.structured["view"], (Json{{"url", nullptr}, {"title", nullptr}}));
}

TEST_F(Consenting, StatusNeverShowsAnAddressTheAgentMayNotOpen) {
    granted_view("https://secret.example/path?q=1");
    auto shown = call("status", Json::object());
    // Consent alone is not enough to see the page: its site has not been allowed, so the whole
    // view is left out and not just the address.
    EXPECT_EQ(shown.structured["view"], nullptr);
    // Permission is held by host and port, and an https address without a port counts as 443.
    allow_once("secret.example:443");
    shown = call("status", Json::object());
    EXPECT_EQ(shown.structured["view"]["url"], "https://secret.example/path?q=1");
}

TEST_F(Consenting, StepsKeepTheNewestAndTheirNumbering) {
    granted_view(std::nullopt);
    // 250 steps against a store of 200 push out the first 50, so the kept ones run from 51 to 250.
    // The numbers are never given out again.
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(state_->commit_step("s1", Tool::click, "Clicked", std::nullopt, std::nullopt, nullptr));
    auto kept = steps();
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front()["n"], 51);
    EXPECT_EQ(kept.back()["n"], 250);
    const auto shown = state_->state_for(views_, 5);
    // The person's view gets the newest 50 of the kept steps, 201 to 250, while the total still
    // counts the ones that were pushed out.
    ASSERT_EQ(shown["steps"].size(), 50u);
    EXPECT_EQ(shown["steps"].front()["n"], 201);
    EXPECT_EQ(shown["total_steps"], 250);
    EXPECT_EQ(shown["view"], (Json{{"label", "agent-view-1"}, {"url", nullptr}, {"title", nullptr}}));
    EXPECT_EQ(kept.back(), (Json{{"n", 250}, {"tool", "click"}, {"words", "Clicked"}, {"quote", nullptr},
                                 {"url", nullptr}, {"at", 1'700'000'000}}));

    // An action cut short by a take-over records nothing and keeps the number.
    auto watcher = state_->with("s1", [](Driving& record) { return record.watch(*record.interrupts); });
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(state_->take_over("s1"));
    const auto cut = state_->commit_step("s1", Tool::click, "Clicked", std::nullopt, std::nullopt, &*watcher);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text, taken_over);
    ASSERT_TRUE(drive(state_->hand_back(views_, "s1")));
    // The interrupted step used up no number, so the next one follows 250 directly.
    EXPECT_EQ(*state_->commit_step("s1", Tool::click, "Clicked", std::nullopt, std::nullopt, nullptr), 251u);
}

TEST_F(Consenting, TheControlsRefuseWhatTheRecordDoesNotAllow) {
    // No record exists for s1 yet. The controls report that there is no agent, and none of them
    // creates a record as a side effect, since the state shown afterwards is still null.
    EXPECT_EQ(state_->take_over("s1").error(), no_agent);
    EXPECT_EQ(drive(state_->hand_back(views_, "s1")).error(), no_agent);
    EXPECT_EQ(state_->stop(views_, "s1").error(), no_agent);
    EXPECT_EQ(drive(state_->answer("s1", "x", "allow")).error(), "unknown ask");
    EXPECT_EQ(state_->state_for(views_, 5), nullptr);

    ASSERT_TRUE(state_->ensure("s1"));
    ASSERT_TRUE(state_->raise_consent("s1"));
    // The first question is still open, so a second one is not added and the call answers false.
    EXPECT_FALSE(state_->raise_consent("s1"));
    EXPECT_EQ(state_->take_over("s1").error(), no_agent);  // consent only asked
    const auto consent = *open_ask();
    // The two kinds of ask take different options: consent knows allow and deny, while a site ask
    // knows allow_once and deny. An option of the other kind is refused and leaves the ask open.
    EXPECT_EQ(drive(state_->answer("s1", consent, "allow_once")).error(), "unknown option");
    // A site ask beside it; a consent "deny" drops both.
    auto url = boost::urls::url{"https://h/p"};
    // Puts the ask straight on the record, as no tool call can reach the site question while
    // consent is still open.
    ASSERT_TRUE(state_->with("s1", [&](Driving& record) {
        record.asks.push_back(Ask{.id = "site", .site = SiteAsk{.host_port = "h:443", .host = "h", .url = "https://h/p"}});
    }));
    EXPECT_EQ(drive(state_->answer("s1", "site", "allow")).error(), "unknown option");
    // With both asks open the person is shown the consent question, which comes first in the
    // record.
    EXPECT_EQ(state_->state_for(views_, 5)["ask"]["kind"], "consent");
    ASSERT_TRUE(drive(state_->answer("s1", consent, "deny")));
    EXPECT_EQ(open_ask(), std::nullopt);
    EXPECT_EQ(state_->state_for(views_, 5), nullptr);  // refused, no view, no ask
    EXPECT_EQ(state_->person_drives(views_, "s1", "back", std::nullopt).error(), "take over first");
}

TEST_F(Consenting, StopClosesTheOnlyViewAndLiftsTheGate) {
    granted_view("https://h/");
    // Set by hand so that there is a gate for stop to lift; the check further down would otherwise
    // pass without stop doing anything.
    views_.gated = true;
    ASSERT_TRUE(state_->take_over("s1"));
    // The session is taken over at this point, so the error is about the action's name and not
    // about who is driving.
    EXPECT_EQ(state_->person_drives(views_, "s1", "jump", std::nullopt).error(), "unknown browser action");
    EXPECT_TRUE(state_->person_drives(views_, "s1", "reload", std::nullopt));
    EXPECT_EQ(views_.moves.back(), "reload agent-view-1");
    ASSERT_TRUE(state_->stop(views_, "s1"));
    EXPECT_EQ(views_.closed, std::vector<std::string>{"agent-view-1"});
    EXPECT_EQ(views_.presented.back(), "panel-browser");
    EXPECT_FALSE(views_.gated);
    EXPECT_EQ(env_->journaled.back().second,
              (Json{{"event", "consent"}, {"state", "stopped"}, {"words", "Stopped by you"}}));
    // Stopping is final for the session's calls: they get this text and no new consent question.
    EXPECT_EQ(call("screenshot", Json::object()).text, consent_stopped);
    const auto shown = state_->state_for(views_, 5);
    EXPECT_EQ(shown["consent"], "stopped");
    // Stop also ends the take-over, which is why the hand-back below finds nothing to hand back.
    EXPECT_EQ(shown["paused"], false);
    EXPECT_EQ(drive(state_->hand_back(views_, "s1")).error(), "the browser is not taken over");
}

TEST_F(Consenting, AHandBackAsksOnceAboutThePlaceThePersonLeft) {
    granted_view("https://other.example/x");
    // The first hand-back finds a site that hasn't been allowed and raises an ask for it. The
    // second finds that ask still open and must not add another.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(state_->take_over("s1"));
        ASSERT_TRUE(drive(state_->hand_back(views_, "s1")));
    }
    auto asks = state_->with("s1", [](Driving& record) { return record.asks; });
    ASSERT_TRUE(asks);
    ASSERT_EQ(asks->size(), 1u);
    EXPECT_EQ((*asks)[0].site->host_port, "other.example:443");
    EXPECT_EQ(events("ask"), 2u);  // the consent ask and this one
    EXPECT_EQ(state_->state_for(views_, 5)["ask"]["host"], "other.example");
}

}  // namespace
}  // namespace corvane::agents::browser_tools
