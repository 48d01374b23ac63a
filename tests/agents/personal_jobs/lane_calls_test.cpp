// The private lanes' calls against the fake platform and the real sign-in
// state: every route outcome as GET and as POST, and the calls that must
// not go out for another person.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/inbox_fixture.h"
#include "agents/personal_jobs/calls.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "support/display_environment.h"

namespace corvane::agents::personal_jobs {
namespace {

using namespace std::chrono_literals;
using agents::testing::envelope;
using Kind = inbox::PostErrorKind;

constexpr const char* get_path = "/api/corvane/my-agent/host";
constexpr const char* post_path = "/api/corvane/desktop/my-agent/renew";

class LaneCalls : public agents::testing::InboxTest {
protected:
    Scope scope() const { return Scope{platform_.origin(), agents::testing::owner, agents::testing::machine_uid}; }
    std::expected<Json, std::string> get_host() { return run(get(*app_, scope(), "my-agent/host")); }
    inbox::CallOutcome post_renew() {
        return run(post(*app_, scope(), "desktop/my-agent/renew", Json{{"state", "running"}}));
    }
    std::vector<std::optional<std::string>> bearers(std::string_view path) const {
        std::vector<std::optional<std::string>> out;
        for (const auto& request : sent(path)) out.push_back(request.header("Authorization"));
        return out;
    }
};

TEST_F(LaneCalls, EveryOutcomeOfARouteAsGetAndAsPost) {
    struct Case {
        const char* name;
        std::vector<support::FakeReply> replies;
        bool refresh = false;  // the refresh token answers with a new access token
        // The POST's outcome: data, or the failure's kind and text. A GET
        // gives the same data, or "The private agent service is unavailable."
        std::optional<inbox::PostError> failure;
        // A GET's value counts only for the sign-in it was made for, which
        // a refreshed token is not.
        std::optional<std::string> get_refusal;
        std::vector<std::optional<std::string>> bearers;
        std::chrono::milliseconds limit = inbox::post_limit;
    };
    const auto ok = support::FakeReply{.status = 200, .body = envelope(Json{{"ok", 1}})};
    const auto refusing = [](int status) {
        return support::FakeReply{.status = status, .body = R"({"status":false,"error":"no"})"};
    };
    const Case cases[] = {
        {"ok", {ok}, false, std::nullopt, std::nullopt, {"Bearer t1"}},
        {"401 then 200", {{.status = 401}, ok}, true, std::nullopt, "sign-in changed — reload Agents and try again",
         {"Bearer t1", "Bearer t2"}},
        {"401 twice", {{.status = 401}, {.status = 401}}, true, inbox::PostError{Kind::unauthorized, "", 401},
         std::nullopt, {"Bearer t1", "Bearer t2"}},
        {"403", {refusing(403)}, false, inbox::PostError{Kind::not_here, "no (HTTP 403)", 403}, std::nullopt, {"Bearer t1"}},
        {"409", {refusing(409)}, false, inbox::PostError{Kind::conflict, "no (HTTP 409)", 409}, std::nullopt, {"Bearer t1"}},
        {"410 inside a 200", {{.status = 200, .body = R"({"status":false,"error_status":410})"}}, false,
         inbox::PostError{Kind::gone, "refused (HTTP 410)", 200}, std::nullopt, {"Bearer t1"}},
        {"500", {refusing(500)}, false, inbox::PostError{Kind::other, "no (HTTP 500 Internal Server Error)", 500},
         std::nullopt, {"Bearer t1"}},
        {"429", {{.status = 429, .headers = {{"Retry-After", "7"}}}}, false,
         inbox::PostError{Kind::other, "refused (HTTP 429 Too Many Requests)", 429}, std::nullopt, {"Bearer t1"}},
        {"silence", {{.hang = true}}, false, inbox::PostError{Kind::unreachable, "could not reach Corvane"}, std::nullopt,
         {"Bearer t1"}, 200ms},
    };
    store_refresh_token();
    int route = 0;
    for (const auto& c : cases) {
        for (const bool as_get : {true, false}) {
            SCOPED_TRACE(std::string{c.name} + (as_get ? " GET" : " POST"));
            // A route of its own, so that its requests are this case's alone.
            const auto path = fmt::format("case/{}", ++route);
            const auto target = "/api/corvane/" + path;
            sign_in();
            if (c.refresh) refresh_to("t2");
            for (const auto& reply : c.replies) platform_.reply(as_get ? "GET" : "POST", target, reply);
            if (as_get) {
                const auto got = run(get(*app_, scope(), path, c.limit));
                if (c.failure)
                    EXPECT_EQ(got, std::unexpected(std::string{service_unavailable}));
                else if (c.get_refusal)
                    EXPECT_EQ(got, std::unexpected(*c.get_refusal));
                else
                    EXPECT_EQ(got, Json({{"ok", 1}}));
            } else {
                const auto posted = run(post(*app_, scope(), path, Json{{"state", "running"}}, c.limit));
                if (c.failure)
                    EXPECT_EQ(posted, std::unexpected(*c.failure));
                else
                    EXPECT_EQ(posted, Json({{"ok", 1}}));
            }
            EXPECT_EQ(bearers(target), c.bearers);
        }
    }
    // The 429 made the whole program wait before its next call.
    EXPECT_TRUE(app_->state<machine::MachineState>().throttled_for());
}

TEST_F(LaneCalls, NothingGoesOutForAnotherPerson) {
    sign_in();
    const auto made_for = scope();
    // Signed in again as somebody else: the GET of the first scope is not sent.
    sign_in(agents::testing::owner + 1, "t-other");
    EXPECT_EQ(run(get(*app_, made_for, "my-agent/host")), std::unexpected(std::string{original_sign_in_gone}));
    EXPECT_EQ(run(post(*app_, made_for, "desktop/my-agent/renew", Json::object())),
              std::unexpected(inbox::PostError{Kind::other, "original sign-in is not active"}));
    EXPECT_TRUE(sent(get_path).empty());
    EXPECT_TRUE(sent(post_path).empty());

    // A refresh that brings another person's sign-in: nothing is sent again.
    sign_in();
    store_refresh_token();
    refresh_to("t-refreshed");
    platform_.respond("POST", post_path, [this](const support::RecordedRequest&) {
        sign_in(agents::testing::owner + 1, "t-other");
        return support::FakeReply{.status = 401};
    });
    EXPECT_EQ(post_renew(), std::unexpected(inbox::PostError{Kind::other, "sign-in changed during request"}));
    EXPECT_EQ(sent(post_path).size(), 1u);

    // Signed out, the POST says so and sends nothing.
    auth::set_session(auth(), std::nullopt);
    EXPECT_EQ(post_renew(),
              std::unexpected(inbox::PostError{Kind::other, "sign in to choose or start an agent account"}));
    EXPECT_EQ(sent(post_path).size(), 1u);
}

TEST_F(LaneCalls, AGetWhoseRefreshFailsIsSentOnce) {
    sign_in();
    store_refresh_token();
    platform_.reply("POST", "/api/refresh_token", 500, "");
    platform_.reply("GET", get_path, 401, "");
    EXPECT_EQ(get_host(), std::unexpected(std::string{service_unavailable}));
    EXPECT_EQ(sent(get_path).size(), 1u);
}

TEST_F(LaneCalls, TheFenceRunsAStepOnlyForTheSignInItWasGiven) {
    sign_in();
    const auto context = *auth().context();
    const auto step = [] { return std::expected<int, std::string>{5}; };
    EXPECT_EQ(fence(*app_, context, step), 5);
    sign_in(agents::testing::owner, "t-new");
    EXPECT_EQ(fence(*app_, context, step),
              std::unexpected(std::string{"sign-in changed — reload Agents and try again"}));
}

}  // namespace
}  // namespace corvane::agents::personal_jobs
