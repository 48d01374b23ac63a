// Opening an address: the site question, the view, the mockup pass and the
// step, over the scripted view host under a manual clock.

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "scripted_views.h"

namespace corvane::agents::browser_tools {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Fixture for opening addresses. grant() takes a session past consent, so that what a test then
// meets is the site question, the mockup pass or the view itself. The calls run on the manual
// clock, answering() settles a site question while a call waits for it, and the recorded steps,
// the journal and the scripted views show afterwards what happened.
class Opening : public testing::BrowserFixture {
protected:
    // The order is fixed: the record must exist before a question can be raised on it, and front()
    // needs that question to be there. A failed assertion leaves only this helper, so the test
    // that called it goes on.
    void grant(std::string sid) {
        ASSERT_TRUE(state_->ensure(sid));
        ASSERT_TRUE(state_->raise_consent(sid));
        // Copies the id out of the record, since the answer is given after the access to the
        // record has ended.
        auto ask = state_->with(sid, [](Driving& record) { return record.asks.front().id; });
        ASSERT_TRUE(drive(state_->answer(sid, *ask, "allow")));
    }
    // Answers the session's first site ask once it is there.
    std::function<bool()> answering(std::string option) {
        return [this, option, done = false]() mutable {
            if (done) return false;
            // The return type is spelled out because the two returns differ, a string and nullopt.
            // The outer value tells whether with() could answer, the inner one whether a site ask
            // is open, so both are tested before use.
            auto ask = state_->with("s1", [](Driving& record) -> std::optional<std::string> {
                for (const auto& open : record.asks)
                    if (open.site) return open.id;
                return std::nullopt;
            });
            if (!ask || !*ask) return false;
            done = true;
            EXPECT_TRUE(drive(state_->answer("s1", **ask, option)));
            return true;
        };
    }
    std::vector<std::string> step_words() {
        std::vector<std::string> words;
        for (const auto& step : steps()) words.push_back(step["words"]);
        return words;
    }
};

TEST_F(Opening, TwoOpensOfANewSiteShareOneQuestion) {
    grant("s1");
    // Both opens are spawned before the loop is driven, so the second one reaches the site
    // question while the first is still waiting on it.
    auto a = boost::asio::co_spawn(io_, state_->call_within(views_, "s1", "open", Json{{"url", "https://h/a"}}),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(io_, state_->call_within(views_, "s1", "open", Json{{"url", "https://h/a"}}),
                                   boost::asio::use_future);
    run_until([&] { return a.wait_for(0s) == std::future_status::ready && b.wait_for(0s) == std::future_status::ready; },
              answering("allow_once"));
    for (auto* reply : {&a, &b}) {
        const auto opened = reply->get();
        EXPECT_FALSE(opened.refused) << opened.text;
        EXPECT_EQ(opened.text, "Opened h/a.");
        EXPECT_EQ(opened.structured["url"], "https://h/a");
    }
    // The question leaves one step however many calls wait for it, and each open then leaves its
    // own. One allow_once is enough to let both waiting calls through.
    EXPECT_EQ(step_words(), (std::vector<std::string>{"Asked to open h", "Opened h/a", "Opened h/a"}));
    const auto asks = std::count_if(env_->journaled.begin(), env_->journaled.end(), [](const auto& line) {
        return line.second["event"] == "ask" && line.second["ask"]["kind"] == "site";
    });
    EXPECT_EQ(asks, 1);
    EXPECT_EQ(views_.init_scripts.size(), 1u);  // one view for both
    EXPECT_EQ(views_.presented, std::vector<std::string>{"agent-view-1"});
    EXPECT_TRUE(views_.gated);
}

TEST_F(Opening, ADeniedSiteAndAnotherSessionsViewRefuse) {
    grant("s1");
    const auto denied = call("open", Json{{"url", "https://d.example:8443/x"}}, answering("deny"));
    EXPECT_EQ(denied.text, "The person didn't allow d.example:8443.");
    // The port is part of the words because it isn't the default one. The refused open adds no
    // step beyond the one for asking.
    EXPECT_EQ(step_words(), std::vector<std::string>{"Asked to open d.example:8443"});
    // Denied for the session: the next open refuses without asking.
    EXPECT_EQ(call("open", Json{{"url", "https://d.example:8443/y"}}).text, "The person didn't allow d.example:8443.");
    EXPECT_EQ(call("open", Json{{"url", "about:blank"}}).text, "That address has no host.");
    // The to argument belongs to navigate; open doesn't take it in place of a url. For navigate, a
    // value that isn't one of the three words is refused as well.
    EXPECT_EQ(call("open", Json{{"to", "back"}}).text, "open needs a url.");
    EXPECT_EQ(call("navigate", Json{{"to", 3}}).text, "navigate needs a url, or to: back, forward or reload.");

    grant("s2");
    const auto other =
        drive(state_->call_within(views_, "s2", "open", Json{{"url", "https://d.example/"}}));
    // Nobody is there to answer a site question, yet the reply isn't the unanswered one: the check
    // for another agent comes before the person would be asked about the site.
    EXPECT_EQ(other.text, "Another agent is using the panel's browser. Try again when it is done.");
}

TEST_F(Opening, AnUnansweredQuestionEndsWithTheCallsDeadline) {
    grant("s1");
    const auto waited = call("open", Json{{"url", "https://n/"}});
    EXPECT_EQ(waited.text, not_answered);
    EXPECT_EQ(waited.structured, (Json{{"asked", true}, {"answered", false}, {"host", "n"}}));
    // The site question gets the same 45 s as consent, and the refusal names the host so the agent
    // can tell what is still open.
    EXPECT_EQ(elapsed(), 45s);
    // The question stays open for the person.
    EXPECT_EQ(state_->state_for(views_, 5)["ask"]["host_port"], "n:443");
}

TEST_F(Opening, AMockupOpensThroughItsPass) {
    grant("s1");
    // The address opened below has this host and port, which marks it as a mockup. No callback
    // answers that call, so a site question would have left it unanswered.
    env_->mockups = std::vector<MockupSite>{{.host_port = "h:8080", .id = 7}};
    env_->pass = "http://h:8080/__gate/enter?t=1";
    const auto opened = call("open", Json{{"url", "http://h:8080/p?q=1"}, {"why", "the mockup"}});
    EXPECT_FALSE(opened.refused) << opened.text;
    ASSERT_EQ(env_->passes.size(), 1u);
    // The pass is asked for with the path and query of the address, so that the person's page can
    // be reached through it.
    EXPECT_EQ(env_->passes[0], (Json{{"site", 7}, {"h", "h:8080"}, {"next", "/p?q=1"}}));
    EXPECT_EQ(views_.moves.back(), "navigate http://h:8080/__gate/enter?t=1");
    // The view was sent to the pass address, but the step names the place that was asked for,
    // without its query. The pass address never shows up in the step.
    EXPECT_EQ(step_words(), std::vector<std::string>{"Opened h:8080/p"});
    EXPECT_EQ(steps()[0]["quote"], "the mockup");

    struct Case {
        std::string pass;
        std::string text;
    };
    // The pass is checked before the view is sent there. The denied path on the mockup's own host
    // has a message of its own, while another host and text that isn't an address both count as a
    // failed preparation.
    const Case refusals[] = {
        {"http://h:8080/__gate/denied?x", "You can't open this mockup: the workspace's mockup site refused the person's own access."},
        {"http://elsewhere:8080/p", "Couldn't prepare the mockup site; try again."},
        {"not an address", "Couldn't prepare the mockup site; try again."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.pass);
        env_->pass = c.pass;
        EXPECT_EQ(call("open", Json{{"url", "http://h:8080/p"}}).text, c.text);
    }
    EXPECT_EQ(steps().size(), 1u);  // none of those recorded a step
    // Here there is no pass at all, as opposed to one that was turned down. The agent reads the
    // same text, but this time a step is recorded for the person.
    env_->pass = std::unexpected(std::string{"refused"});
    EXPECT_EQ(call("open", Json{{"url", "http://h:8080/p"}}).text, "Couldn't prepare the mockup site; try again.");
    EXPECT_EQ(step_words().back(), "Couldn't prepare the mockup site h:8080");

    // Mockups that cannot be read make every host ask.
    env_->mockups = std::unexpected(std::string{"HTTP 500"});
    // The same host opened without a question while the list could be read. With no list it is
    // treated like an unknown site, and nobody answers.
    EXPECT_EQ(call("open", Json{{"url", "http://h:8080/p"}}).text, not_answered);
}

}  // namespace
}  // namespace corvane::agents::browser_tools
