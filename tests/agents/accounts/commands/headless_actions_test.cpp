// Start and Stop from the headless menu against the fake platform's agent
// settings, with this computer registered under the running loop.

#include "agents/accounts/commands/headless_actions.h"
#include "agents/init/init.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/state.h"
#include "framework/app.h"
#include "machine/state.h"

namespace corvane::agents::commands {
namespace {

constexpr std::string_view settings_path = "/api/corvane/workspace/agent";

class HeadlessActionsTest : public AccountsFixture {
protected:
    void SetUp() override {
        AccountsFixture::SetUp();
        account_neighbours(*app).mark_stopped = [this](framework::App&,
                                                       std::uint64_t agent) -> boost::asio::awaitable<void> {
            log.add(fmt::format("mark_stopped {}", agent));
            co_return;
        };
        auto& machine = app->state<machine::MachineState>();
        machine.running = true;
        machine.generation = 3;
        ASSERT_TRUE(machine.store_registration(3, 40));
        sign_in();
        // The program's start-up registers the supervisor; its start check
        // comes before the pipeline's own settings read.
        app->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(true, 2), nullptr);
        app->state<supervisor::SupervisorState>().actions = supervisor_actions();
    }

    // The platform's settings of agent 9 in group 5, hosted by computer `home`.
    void settings(Json extra = Json::object(), std::uint64_t home = 40) {
        Json doc{{"id", 9},          {"is_owner", true},         {"owner", {{"id", 7}}},
                 {"engine", "codex"}, {"ownership_epoch", 2},      {"workspace", {{"id", 5}}},
                 {"home", {{"id", home}}}, {"name", "Ada"}};
        doc.update(extra);
        platform.reply("GET", std::string{settings_path}, 200, Json{{"status", true}, {"data", doc}}.dump());
    }
    profiles::BindingKey key(std::uint64_t epoch = 2) const {
        return {.ownership_epoch = epoch, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9};
    }
    std::optional<std::string> act(bool start, std::uint64_t epoch = 2) {
        HeadlessTarget target{.context = auth().context().value(), .key = key(epoch)};
        return run(headless_agent_action(*app, std::move(target), start));
    }
    void bind() {
        profiles::AgentBinding binding;
        binding.set_key(key());
        binding.engine = "codex";
        binding.profile = "default";
        app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) { ASSERT_TRUE(registry.set_binding(binding)); });
    }
    bool kicked() { return app->state<machine::MachineState>().kick_notifier().take_permit(); }
};

TEST_F(HeadlessActionsTest, AStartNeedsAnAccountThenFolders) {
    settings({{"persona", {{"workdir", "repository"}}}});
    EXPECT_EQ(act(true), std::string{headless_no_account_text});
    bind();
    settings({{"persona", {{"workdir", "repository"}}}});
    EXPECT_EQ(act(true), std::string{headless_no_folders_text});
    EXPECT_FALSE(kicked());
}

TEST_F(HeadlessActionsTest, TheMenuEntryMustStillHold) {
    settings();
    EXPECT_EQ(act(true, 1), "Agent ownership or sign-in changed. Reopen the menu.");
    settings(Json::object(), 41);
    EXPECT_EQ(act(false), "This agent has moved to another computer. Reopen the menu.");
    platform.reply("GET", std::string{settings_path}, 503, "");
    EXPECT_EQ(act(true), std::string{unreachable_settings_text});
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(kicked());
}

TEST_F(HeadlessActionsTest, AStopWaitsForAPendingLaunchElseRecordsTheStop) {
    {
        session::SessionAnchor anchor;
        anchor.kind = session::SessionAnchor::Agent{.group = 5, .agent = 9};
        auto permit = sessions().reservations->acquire(anchor, std::nullopt, sessions().sessions);
        ASSERT_TRUE(permit);
        settings();
        EXPECT_EQ(act(false), std::string{headless_still_starting_text});
        EXPECT_TRUE(take().empty());
        EXPECT_FALSE(kicked());
    }
    settings();
    EXPECT_EQ(act(false), std::nullopt);
    EXPECT_EQ(take(), std::vector<std::string>{"mark_stopped 9"});
    EXPECT_TRUE(kicked());
}

TEST_F(HeadlessActionsTest, ACheckedStartGoesToTheLaunchPipeline) {
    bind();
    // One answer only: the pipeline's own settings read gets the default
    // reply, and its refusal is the menu's answer.
    settings();
    EXPECT_EQ(act(true), "Invalid agent settings response.");
    const auto sent = platform.requests();
    EXPECT_EQ(std::ranges::count_if(sent, [](const auto& r) { return r.path() == settings_path; }), 2);
    // No beat at once for a refused start (the pipeline's own readiness
    // check may still wake the loop, which gathers it with other wakes).
    EXPECT_FALSE(app->state<machine::MachineState>().take_kick_now());
}

}  // namespace
}  // namespace corvane::agents::commands
