/*
 * Exercises the grant registry directly, with no socket opened by the tests. The fixture puts a
 * `ListenerGeneration` in the state's listener slot, and grants are inserted against that
 * generation. Local server handles are derived from a session's platform grant, while step handles
 * are registered by key alone. The tests then renew, drop, drain or fail these records and check
 * which survive, which signals fire and which error text comes back.
 */
#include "agents/broker/registry/registry.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

namespace corvane::agents::broker {
namespace {

// A registry with a bound generation and one platform grant per session.
class BrokerRegistry : public ::testing::Test {
protected:
    void SetUp() override { bind(); }

    // Replaces whatever the slot holds and keeps the same pointer in `generation`, so a later
    // `platform()` call inserts against the newest one.
    std::shared_ptr<ListenerGeneration> bind() {
        generation = std::make_shared<ListenerGeneration>("/run/broker.sock");
        state.with_listener([&](std::shared_ptr<ListenerGeneration>& slot) { slot = generation; });
        return generation;
    }

    // Returns the registry's copy, looked up by handle, so tests compare and subscribe on what is
    // really stored.
    Grant platform(const std::string& sid, std::string token = "tok") {
        Grant grant{.auth = auth::AuthContext{.user_id = 7, .api_base = "https://p", .token = "a", .generation = 1},
                    .sid = sid,
                    .handle = mint_handle(),
                    .token = std::move(token),
                    .server_url = "https://p/mcp",
                    .group = "Ops",
                    .actions = {"read"},
                    .server_name = "corvane",
                    .engine = "codex"};
        EXPECT_TRUE(state.insert_if_live(generation, grant));
        return *state.lookup(grant.handle);
    }

    BrokerState state{"/data"};
    std::shared_ptr<ListenerGeneration> generation;
};

TEST_F(BrokerRegistry, HandlesAreRandomHex) {
    const auto handle = mint_handle();
    EXPECT_EQ(handle.size(), 32U);
    // `isxdigit` also accepts A to F, so the second test is what limits the handle to lowercase.
    EXPECT_TRUE(std::ranges::all_of(handle, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_NE(handle, mint_handle());
}

TEST_F(BrokerRegistry, LocalServersNeedTheSessionsGrantAndAreReused) {
    EXPECT_EQ(state.register_local("s1", LocalServer::secrets).error(),
              "this session has no Corvane grant, so it gets no local server");
    platform("s1");
    const auto secrets = state.register_local("s1", LocalServer::secrets);
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->socket, "/run/broker.sock");
    // Registering is idempotent per session and server kind: the same pair gives back its handle,
    // another kind gets its own.
    EXPECT_EQ(state.register_local("s1", LocalServer::secrets)->handle, secrets->handle);
    EXPECT_NE(state.register_local("s1", LocalServer::browser)->handle, secrets->handle);
    const auto record = state.lookup(secrets->handle);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->server_name, "ruzazered_ivizuvu");
    // Group and engine come from the session's platform grant, but the token does not: that grant
    // holds "tok" and this record's token is empty.
    EXPECT_EQ(record->group, "Ops");
    EXPECT_EQ(record->engine, "codex");
    EXPECT_TRUE(record->token.empty());
    EXPECT_EQ(state.workspace_of("s1"), "Ops");

    // No platform grant exists for k1, so a step does not depend on one. Its record is filed under
    // the key with "step:" in front.
    const auto step = state.register_step("k1");
    ASSERT_TRUE(step);
    EXPECT_EQ(state.register_step("k1")->handle, step->handle);
    EXPECT_EQ(state.lookup(step->handle)->sid, "step:k1");
    EXPECT_EQ(state.lookup(step->handle)->server_name, "redezidid");
}

TEST_F(BrokerRegistry, RenewalKeepsTheAttemptButNotTheToken) {
    const auto old = platform("s1", "old");
    auto fresh = old;
    fresh.token = "new";
    fresh.handle = "other";
    // Handle, proof and server name are all made to differ, so the checks below show which side
    // the merge takes each field from.
    fresh.proof = std::make_shared<Proof>();
    fresh.server_name = "ignored";
    const auto merged = state.replace_remint(old, fresh);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->handle, old.handle);
    EXPECT_EQ(merged->token, "new");
    EXPECT_EQ(merged->proof, old.proof);
    EXPECT_EQ(merged->server_name, "corvane");
    // The stale copy differs from the stored record in its token, so it is no longer current, yet
    // it still counts as the same attempt.
    EXPECT_FALSE(state.is_current(old));
    EXPECT_TRUE(state.is_current_attempt(old));
    EXPECT_TRUE(state.is_current(*merged));
    // A second renewal from the stale copy finds it no longer current.
    EXPECT_FALSE(state.replace_remint(old, fresh));
}

TEST_F(BrokerRegistry, RemovalsKeepWhatTheyShould) {
    const auto s1 = platform("s1");
    const auto local = *state.register_local("s1", LocalServer::secrets);
    platform("s2");
    // The step's key equals the session's sid on purpose: it is stored as "step:s1", so dropping
    // s1 must not touch it.
    const auto step = *state.register_step("s1");
    // Both subscriptions are taken before the drop, so the non-zero values read later show that it
    // signalled them.
    auto stop = s1.stop->subscribe();
    auto proof = s1.proof->notify.subscribe();

    // A step cannot be removed through its sid, only by `drop_step` with the bare key.
    EXPECT_EQ(state.drop_sid("step:s1"), 0U);
    // Two records go: the platform grant and the local server derived from it.
    EXPECT_EQ(state.drop_sid("s1"), 2U);
    EXPECT_FALSE(state.lookup(local.handle));
    EXPECT_FALSE(state.workspace_of("s1"));
    EXPECT_NE(stop.current(), 0U);
    EXPECT_NE(proof.current(), 0U);
    state.drop_step("unknown");
    EXPECT_TRUE(state.lookup(step.handle));

    const auto drained = state.drain();
    // Only the platform grant of s2 is returned; the step still registered is not reported.
    ASSERT_EQ(drained.size(), 1U);
    EXPECT_EQ(drained.front().sid, "s2");
    EXPECT_TRUE(state.drain().empty());
    state.drop_step("s1");
    EXPECT_FALSE(state.lookup(step.handle));
}

TEST_F(BrokerRegistry, AFailedGenerationTakesItsRecords) {
    const auto first = generation;
    const auto s1 = platform("s1");
    static_cast<void>(state.register_step("k"));
    auto closed = first->watch_closed();

    // Same path, different object: a generation is matched by identity, so failing this one
    // removes nothing and the next call still finds both records.
    const auto stale = std::make_shared<ListenerGeneration>("/run/broker.sock");
    EXPECT_TRUE(state.fail_generation(stale).empty());
    // The platform grant and the step, since both were registered while this generation was bound.
    EXPECT_EQ(state.fail_generation(first).size(), 2U);
    EXPECT_TRUE(first->is_closed());
    EXPECT_TRUE(closed.current());
    EXPECT_EQ(state.register_local("s1", LocalServer::secrets).error(), "the local broker listener is not up");
    EXPECT_EQ(state.insert_if_live(first, s1).error(), "the local broker listener stopped while minting");

    // A new generation does not revive the old session's grant.
    bind();
    // The refusal has changed from the missing listener to the missing grant, which shows that the
    // slot is filled again but the records are gone.
    EXPECT_EQ(state.register_local("s1", LocalServer::secrets).error(),
              "this session has no Corvane grant, so it gets no local server");
    EXPECT_EQ(state.insert_if_live(first, s1).error(), "the local broker listener stopped while minting");
}

}  // namespace
}  // namespace corvane::agents::broker
