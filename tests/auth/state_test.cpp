#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/state.h"
#include "fixture.h"

namespace corvane::auth::test {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

using Text = std::expected<std::string, std::string>;

class StateTest : public AuthFixture {};

TEST_F(StateTest, ContextPairsTokenWithGenerationAndStalesOnEveryChange) {
    EXPECT_EQ(state->context().error(), ContextError::signed_out);
    EXPECT_EQ(to_message(ContextError::signed_out), "sign in to choose or start an agent account");

    set_session(*state, Session{.token = "t1", .user = Json{{"id", 7}}});
    const auto first = state->context();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->user_id, 7u);
    EXPECT_EQ(first->token, "t1");
    EXPECT_EQ(first->api_base, platform.origin());
    EXPECT_TRUE(state->still_current(*first));

    // The same token text again is still a change.
    set_session(*state, Session{.token = "t1", .user = Json{{"id", 7}}});
    EXPECT_FALSE(state->still_current(*first));
    const auto second = state->context();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation, first->generation + 1);

    auto elsewhere = *second;
    elsewhere.api_base = "https://other.example";
    EXPECT_FALSE(state->still_current(elsewhere));
    auto other_token = *second;
    other_token.token = "t2";
    EXPECT_FALSE(state->still_current(other_token));
    auto other_user = *second;
    other_user.user_id = 99;
    EXPECT_TRUE(state->still_current(other_user));

    set_session(*state, std::nullopt);
    EXPECT_FALSE(state->still_current(*second));
}

TEST_F(StateTest, UserIdCountsOnlyNonNegativeIntegers) {
    struct Case {
        Json user;
        std::optional<std::uint64_t> id;
    };
    const Case cases[] = {
        {Json{{"id", 0}}, 0u},       {Json{{"id", 42}}, 42u}, {Json{{"id", -1}}, std::nullopt},
        {Json{{"id", 1.5}}, std::nullopt}, {Json{{"id", "7"}}, std::nullopt}, {Json{}, std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.dump());
        set_session(*state, Session{.token = "t", .user = c.user});
        EXPECT_EQ(state->context()->user_id, c.id);
    }
}

TEST_F(StateTest, FansOutInFixedOrder) {
    set_session(*state, Session{.token = "tok", .user = Json{{"id", 1}}});
    EXPECT_THAT(recorder.take(), ElementsAre("github in", "clone in", "auth:changed \"tok\"", "machine in",
                                             "realtime in", "agents in"));
    EXPECT_EQ(state->schedule_epoch(), 1u);

    set_session(*state, std::nullopt);
    EXPECT_THAT(recorder.take(),
                ElementsAre("github out", "clone out", "auth:changed null", "browser_views", "popouts", "assistant",
                            "notify", "machine out", "realtime out", "agents out"));
    // Signed out again: the whole road once more.
    set_session(*state, std::nullopt);
    EXPECT_EQ(recorder.take().size(), 10u);
    EXPECT_EQ(state->schedule_epoch(), 3u);
    EXPECT_EQ(state->generation(), 3u);
}

TEST_F(StateTest, HooksSeeTheNewSessionWithoutDeadlock) {
    std::optional<std::string> seen;
    auto hooks = state->hooks();
    hooks.realtime = [&](bool) {
        auto context = state->context();
        if (context) seen = context->token;
    };
    state->set_hooks(hooks);
    set_session(*state, Session{.token = "fresh", .user = nullptr});
    EXPECT_EQ(seen, "fresh");
}

TEST(FenceRefusal, TextsAreExact) {
    EXPECT_EQ(to_message(FenceRefusal::busy), "another change is being committed — try again");
    EXPECT_EQ(to_message(FenceRefusal::sign_in_changed), "sign-in changed — reload Agents and try again");
    EXPECT_EQ(to_message(FenceRefusal::busy).size(), 47u);
    EXPECT_EQ(to_message(FenceRefusal::sign_in_changed).size(), 47u);
}

class FenceTest : public AuthFixture {
protected:
    FenceTest() { set_session(*state, Session{.token = "tok", .user = Json{{"id", 1}}}); }
    AuthContext current() { return *state->context(); }
};

TEST_F(FenceTest, RunsOnlyUnderTheSignInItWasPreparedFor) {
    const auto before = current();
    EXPECT_EQ(state->with_context(before, [] { return Text{"done"}; }), Text{"done"});
    EXPECT_EQ(state->with_context(before, [] { return Text{std::unexpected("own error")}; }),
              Text{std::unexpected("own error")});

    set_session(*state, std::nullopt);
    bool ran = false;
    const auto refused = state->with_context(before, [&] {
        ran = true;
        return Text{"done"};
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(refused, Text{std::unexpected("sign-in changed — reload Agents and try again")});

    // A typed error built from the refusal itself.
    const auto typed = state->with_context(before, [] { return std::expected<int, FenceRefusal>{1}; });
    EXPECT_EQ(typed.error(), FenceRefusal::sign_in_changed);
}

TEST_F(FenceTest, BusyLockIsWaitedForThenRefusedAfterTheWait) {
    const auto context = current();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread holder([&] {
        const auto result = state->with_context(context, [&] {
            entered.set_value();
            released.wait();
            return Text{"held"};
        });
        EXPECT_EQ(result, Text{"held"});
    });
    entered.get_future().wait();

    bool ran = false;
    const auto action = [&] {
        ran = true;
        return Text{"second"};
    };
    EXPECT_EQ(state->fenced(context, std::chrono::nanoseconds::zero(), action),
              Text{std::unexpected("another change is being committed — try again")});
    EXPECT_EQ(state->fenced(context, std::chrono::milliseconds(20), action),
              Text{std::unexpected("another change is being committed — try again")});
    EXPECT_FALSE(ran);

    // A waiter that is still inside its wait gets the lock once it is free.
    auto waiter = std::async(std::launch::async, [&] { return state->fenced(context, std::chrono::seconds(10), action); });
    release.set_value();
    EXPECT_EQ(waiter.get(), Text{"second"});
    holder.join();
}

TEST_F(FenceTest, SignInChangeWaitsForTheCommitInProgress) {
    const auto context = current();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread holder([&] {
        static_cast<void>(state->with_context(context, [&] {
            entered.set_value();
            released.wait();
            return Text{"held"};
        }));
    });
    entered.get_future().wait();
    const auto generation = state->generation();
    std::atomic<bool> changed{false};
    std::thread changer([&] {
        set_session(*state, Session{.token = "next", .user = nullptr});
        changed = true;
    });
    // The change is blocked on the commit lock; the recorder shows nothing.
    EXPECT_FALSE(support::wait_until([&] { return changed.load(); }, std::chrono::milliseconds(100)));
    EXPECT_EQ(state->generation(), generation);
    release.set_value();
    holder.join();
    changer.join();
    EXPECT_EQ(state->generation(), generation + 1);
    EXPECT_EQ(state->with_context(context, [] { return Text{"late"}; }),
              Text{std::unexpected("sign-in changed — reload Agents and try again")});
}

TEST_F(FenceTest, NestedCallsRunUnderTheOuterLock) {
    const auto context = current();
    const auto stale = AuthContext{.api_base = context.api_base, .token = context.token, .generation = 0};
    const auto result = state->with_context(context, [&]() -> Text {
        EXPECT_EQ(detail::fence_depth(), 1);
        const auto inner = state->fenced(context, std::chrono::nanoseconds::zero(), [&] {
            EXPECT_EQ(detail::fence_depth(), 1);
            return Text{"inner"};
        });
        EXPECT_EQ(inner, Text{"inner"});
        EXPECT_EQ(state->with_context(stale, [] { return Text{"stale"}; }),
                  Text{std::unexpected("sign-in changed — reload Agents and try again")});
        // A sign-in change from inside a commit does not wait for itself.
        set_session(*state, Session{.token = "inside", .user = nullptr});
        return Text{"outer"};
    });
    EXPECT_EQ(result, Text{"outer"});
    EXPECT_EQ(detail::fence_depth(), 0);
    EXPECT_EQ(state->current_token(), "inside");
}

TEST_F(FenceTest, ThrowingActionLeavesDepthAndLockUsable) {
    const auto context = current();
    EXPECT_THROW(static_cast<void>(state->with_context(context, []() -> Text { throw std::runtime_error("boom"); })),
                 std::runtime_error);
    EXPECT_EQ(detail::fence_depth(), 0);
    EXPECT_EQ(state->fenced(context, std::chrono::nanoseconds::zero(), [] { return Text{"again"}; }), Text{"again"});
}

TEST_F(StateTest, KeepsATokenPackage) {
    struct Case {
        Json package;
        std::optional<std::string> error;
        std::string email;
    };
    const Case cases[] = {
        {Json{{"refresh_token", "r"}}, "exchange response missing access_token", ""},
        {Json{{"access_token", 5}, {"refresh_token", "r"}}, "exchange response missing access_token", ""},
        {Json{{"access_token", "a"}}, "exchange response missing refresh_token", ""},
        {Json{{"access_token", "a"}, {"refresh_token", "r1"}, {"user", {{"email", "e@x"}, {"username", "u"}}}},
         std::nullopt, "e@x"},
        {Json{{"access_token", "a"}, {"refresh_token", "r2"}, {"user", {{"username", "u"}}}}, std::nullopt, "u"},
        {Json{{"access_token", "a"}, {"refresh_token", "r3"}}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package.dump());
        const auto generation = state->generation();
        const auto kept = keep_token_package(*state, c.package);
        if (c.error) {
            EXPECT_EQ(kept.error(), *c.error);
            EXPECT_EQ(state->generation(), generation);
            continue;
        }
        ASSERT_TRUE(kept);
        EXPECT_EQ(on_disk(), (StoredCreds{.refresh_token = c.package["refresh_token"].get<std::string>(),
                                          .api_base = platform.origin(),
                                          .email = c.email}));
        const auto session = state->current_session();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->token, "a");
        EXPECT_EQ(session->user, c.package.contains("user") ? c.package["user"] : Json(nullptr));
    }
}

TEST(RefreshedUser, KeepsOrRebuildsTheUser) {
    const auto uid = [](Json value) { return token_with(Json{{"uid", std::move(value)}}); };
    struct Case {
        std::string name;
        std::optional<Session> previous;
        std::string token;
        Json expected;
    };
    const Case cases[] = {
        {"uid from token", std::nullopt, uid(42), Json{{"email", "s@x"}, {"id", 42}}},
        {"uid zero", std::nullopt, uid(0), Json{{"email", "s@x"}}},
        {"uid string", std::nullopt, uid("42"), Json{{"email", "s@x"}}},
        {"no payload", std::nullopt, "opaque", Json{{"email", "s@x"}}},
        {"bad base64", std::nullopt, "a.!!.b", Json{{"email", "s@x"}}},
        {"kept id", Session{"old", Json{{"id", 5}, {"email", "p@x"}}}, uid(42), Json{{"id", 5}, {"email", "p@x"}}},
        {"id zero replaced", Session{"old", Json{{"id", 0}}}, uid(42), Json{{"id", 42}}},
        {"null user", Session{"old", nullptr}, uid(9), Json{{"email", "s@x"}, {"id", 9}}},
        {"array user", Session{"old", Json::array({1})}, uid(9), Json::array({1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refreshed_user(c.previous, c.token, "s@x"), c.expected);
    }
}

}  // namespace
}  // namespace corvane::auth::test
