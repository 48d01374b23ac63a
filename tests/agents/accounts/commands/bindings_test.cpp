// The binding commands on a real accounts file, with the owned agents read
// from the fake platform and the supervisor's calls recorded.

#include "agents/accounts/commands/bindings.h"

#include "accounts_fixture.h"
#include "agents/accounts/profiles/state.h"
#include "agents/capacity/energy/energy.h"
#include "agents/runtime/state/values.h"
#include "framework/app.h"
#include "machine/state.h"

namespace corvane::agents::commands {
namespace {

// Every test here starts signed in and with the notifier's permit already taken. Tests drive the
// command through set(), then look in three places: the recorded calls from take(), the saved
// profiles.json, and the wake seen by kicked().
class BindingsTest : public AccountsFixture {
protected:
    void SetUp() override {
        AccountsFixture::SetUp();
        sign_in();
        // Takes a permit that set-up or the sign-in may have left behind; otherwise kicked() could
        // report a wake the test did not cause.
        static_cast<void>(app->state<machine::MachineState>().kick_notifier().take_permit());
    }
    std::expected<profiles::AgentBinding, std::string> set(BindingRequest request) {
        return run(set_binding_checked(*app, std::move(request)));
    }
    // Leaves ownership_epoch unset. That is accepted for an agent at epoch 0 and refused as an old
    // epoch for one at epoch 2.
    static BindingRequest claude(std::uint64_t agent = 9) {
        return BindingRequest{.group = 5, .agent = agent, .engine = "claude-agent", .profile = "default"};
    }
    std::filesystem::path profiles_file() const { return data / "agents" / "profiles.json"; }
    // Saved changes wake the beat loop through its notifier, to be gathered into one beat.
    bool kicked() { return app->state<machine::MachineState>().kick_notifier().take_permit(); }
};

TEST_F(BindingsTest, ASavedBindingIsToldOnceInOrder) {
    owns(Json::array({row(9)}));
    // The counter lives at namespace scope and outlasts a single test, so it is compared with a
    // value read beforehand, not with a fixed number.
    const auto before = energy::SOURCE_REVISION.load();
    auto saved = set(claude());
    ASSERT_TRUE(saved) << saved.error();
    // The request names just the group, agent, engine and account. The command itself fills in the
    // rest of the key: epoch 0, the platform's origin and owner 7.
    EXPECT_EQ(saved->key(), (profiles::BindingKey{.ownership_epoch = 0, .origin = platform.origin(), .owner = 7,
                                                  .group = 5, .agent = 9}));
    // Comparing the whole list fixes the order as well as the calls: the page event comes first
    // and the release of sessions last. An extra or repeated call fails too.
    EXPECT_EQ(take(), (std::vector<std::string>{R"(emit agent:bindings {"group":5,"agent":9})",
                                                     "on_readiness_changed", "clear_page_refusal binding",
                                                     "release_for_accounts 9"}));
    EXPECT_EQ(energy::SOURCE_REVISION.load(), before + 1);
    EXPECT_TRUE(kicked());
    // Taking the permit uses it up, so a second look finds nothing: one save leaves one wake.
    EXPECT_FALSE(kicked());
    // Loads the file afresh instead of asking the app's state, which shows that the binding
    // reached the disk and reads back equal.
    EXPECT_EQ(profiles::Profiles::load(profiles_file()).binding(saved->key()), *saved);

    // The reply's key order is the binding's wire form.
    auto reply = run(agent_binding_set(*app, claude()));
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> keys;
    // The reply is an ordered JSON object, so walking it gives the keys in insertion order; a
    // sorted object would put "agent" first.
    for (const auto& [key, value] : reply->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"capacity_models", "ownership_epoch", "origin", "owner", "group", "agent",
                                              "engine", "profile", "fallbacks"}));
    // The same request again replaces the binding.
    EXPECT_EQ(app->state<profiles::ProfilesState>().profiles.copy().agent_bindings.size(), 1u);
}

TEST_F(BindingsTest, RefusalsChangeNothing) {
    // The rows differ so that each leads to its own refusal: agent 9 is at epoch 2, agent 10 has
    // no engine and agent 11 has an unknown one. Agent 12 is left out to be the one not owned.
    owns(Json::array({row(9, {{"ownership_epoch", 2}}), row(10, {{"engine", ""}}), row(11, {{"engine", "gemini-x"}})}));
    const auto before = energy::SOURCE_REVISION.load();
    struct Case {
        const char* name;
        BindingRequest request;
        std::string want;
    };
    // Takes the request by value, so an edit for one case cannot leak into the next.
    auto with = [](BindingRequest r, auto edit) {
        edit(r);
        return r;
    };
    // Cases on agent 9 set epoch 2 to get past the ownership check and reach the refusal they are
    // named for. "old epoch" leaves it unset and stops at that check.
    const Case cases[] = {
        {"another engine", with(claude(), [](auto& r) { r.engine = "codex"; r.ownership_epoch = 2; }),
         "the chosen engine must match this agent’s current AI Engine"},
        {"not owned", claude(12), "only this agent’s owner can choose its account"},
        {"old epoch", claude(), "agent ownership changed — reopen setup"},
        {"no engine", claude(10), "choose this agent’s AI Engine in Agents first"},
        {"unknown engine", with(claude(11), [](auto& r) { r.engine = "gemini-x"; }),
         "choose this agent’s AI Engine in Agents first"},
        {"unknown account", with(claude(), [](auto& r) { r.profile = "nobody"; r.ownership_epoch = 2; }),
         "unknown profile"},
        {"five capacity models",
         with(claude(), [](auto& r) {
             r.ownership_epoch = 2;
             // Five names are refused with the general could-not-save text, which does not mention
             // the list, rather than with a text of their own.
             r.capacity_models = std::vector<std::string>{"a", "b", "c", "d", "e"};
         }),
         "could not save this agent’s account on this computer — the previous choice is unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = set(c.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.want);
    }
    // Checked once after the loop, because a call, revision step, wake or file left by any of the
    // cases would still show here.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(energy::SOURCE_REVISION.load(), before);
    EXPECT_FALSE(kicked());
    EXPECT_FALSE(std::filesystem::exists(profiles_file()));
}

TEST_F(BindingsTest, ASignInChangeBetweenTheFencesKeepsTheSave) {
    owns(Json::array({row(9)}));
    // The first fence passes and the second refuses, which puts the sign-in change after the save.
    // The caller gets an error although the binding is on disk and the beat loop has been woken;
    // what is skipped is telling the page and the supervisor.
    refuse_fence = 2;
    auto refused = set(claude());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "sign-in changed — reload Agents and try again");
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(profiles::Profiles::load(profiles_file()).agent_bindings.size(), 1u);
    EXPECT_TRUE(kicked());
}

TEST_F(BindingsTest, ClearingNeedsAWorkspaceList) {
    owns(Json::array({row(9)}));
    ASSERT_TRUE(set(claude()));
    static_cast<void>(take());
    // Agent 9 has a binding of its own, but without a workspace list there would be no account to
    // fall back on, so the clear is refused.
    EXPECT_EQ(to_message(run(clear_binding_checked(*app, 5, 9, 0)).error()), "no_workspace_accounts");

    const std::vector<profiles::FallbackAccount> list{{.engine = "claude-agent", .profile = "default"}};
    ASSERT_TRUE(run(set_workspace_accounts_checked(*app, 5, list)));
    // Nobody follows the list: the supervisor is told, no page event.
    EXPECT_EQ(take(), (std::vector<std::string>{"on_readiness_changed", "clear_page_refusal binding"}));

    static_cast<void>(take());
    auto removed = run(clear_binding_checked(*app, 5, 9, 0));
    ASSERT_TRUE(removed) << to_message(removed.error());
    // True means that a binding was there and has been removed; the repeat below succeeds with
    // false and makes no calls.
    EXPECT_TRUE(*removed);
    EXPECT_EQ(take().front(), R"(emit agent:bindings {"group":5,"agent":9})");
    EXPECT_TRUE(profiles::Profiles::load(profiles_file()).agent_bindings.empty());

    static_cast<void>(take());
    auto again = run(clear_binding_checked(*app, 5, 9, 0));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(take().empty());
}

TEST_F(BindingsTest, TheListHoldsOwnedAgentsThenTheirWorkers) {
    owns(Json::array());
    auto none = run(agent_binding_list(*app, 5));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, Json::array());

    // Moves the manual clock on so that the next command reads the owned agents anew. The empty
    // list read above could otherwise still answer, and agent 9 would count as not owned.
    clock.advance(std::chrono::seconds{16});
    owns(Json::array({row(9)}));
    ASSERT_TRUE(set(claude()));
    const profiles::BindingKey parent{.ownership_epoch = 0, .origin = platform.origin(), .owner = 7, .group = 5,
                                      .agent = 9};
    // Puts the link straight into the registry in memory. The worker's key differs from its
    // parent's by the agent number alone, 90 instead of 9, and the platform does not list 90, so
    // its row can come only from this link.
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        auto worker = parent;
        worker.agent = 90;
        registry.worker_links.push_back(profiles::WorkerLink{.worker = worker, .parent = parent, .worker_index = 1});
    });
    clock.advance(std::chrono::seconds{16});
    auto listed = run(agent_binding_list(*app, 5));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].at("agent"), 9);
    EXPECT_EQ((*listed)[1].at("agent"), 90);
}

TEST(BindingTexts, ValidationRefusalsSayWhatStayed) {
    using Kind = profiles::BindingRefusal::Kind;
    EXPECT_EQ(binding_validation_error({Kind::unknown, "unknown engine"}), "unknown engine");
    EXPECT_EQ(binding_validation_error({Kind::unknown, "unknown profile"}), "unknown profile");
    // An invalid choice gets the reason, a full stop and then what stayed unchanged, so the reason
    // itself must come without a closing stop. The unknown kinds above pass through word for word.
    EXPECT_EQ(binding_validation_error({Kind::invalid, "A runs on x and B runs on y — every backup account must use "
                                                       "the same provider as the main account"}),
              "A runs on x and B runs on y — every backup account must use the same provider as the main account. The "
              "previous main account and backups on this computer are unchanged. Choose another main account, or "
              "cancel and reopen Settings to edit the backups.");
}

}  // namespace
}  // namespace corvane::agents::commands
