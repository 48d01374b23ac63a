// The admission of engine update runs and what a run reports, with
// scripted tools on the login-shell PATH.

#include "agents/provisioning/upgrade/upgrade.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/gate/gate.h"
#include "agents/engines/state.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_sink.h"
#include "support/tasks.h"
#include "upgrade_fixture.h"

namespace corvane::agents::upgrade {
namespace {

namespace fs = std::filesystem;
using engines::EngineId;
using testing::UpgradeTest;

// The Codex session put in the map here stays through the next block, so the "already updating"
// answer there also shows that a running update is reported ahead of the live-session count.
TEST_F(UpgradeTest, LiveSessionsAndASecondRequestHoldTheUpdateBack) {
    session::SessionSetup item_setup;
    item_setup.anchor = {session::SessionAnchor::Item{1, 2}};
    item_setup.engine = EngineId::codex;
    auto item = support::make_session(std::move(item_setup));
    sessions().sessions.with([&](auto& sessions) { sessions.emplace(item.session->sid, item.session); });
    EXPECT_EQ(update("codex").error(),
              "End the 1 live Codex session first — an update replaces the tools they run on");
    // A refused update must leave no entry in this set, since an entry makes later requests for
    // the engine answer that it is already updating.
    EXPECT_TRUE(app->state<engines::EnginesState>().updating.copy().empty());

    {
        // `first` stands in for an update in progress: Codex stays in the set while it lives, and
        // leaving the block takes the entry out again.
        auto first = Updating::begin(app->state<engines::EnginesState>(), *app, EngineId::codex);
        ASSERT_TRUE(first);
        // Session starts read the same set while the update runs.
        EXPECT_TRUE(app->state<engines::EnginesState>().updating.copy().contains(EngineId::codex));
        EXPECT_EQ(update("codex").error(), "Codex is already updating — wait for it to finish");
    }
    EXPECT_TRUE(app->state<engines::EnginesState>().updating.copy().empty());

    // Sessions anchored to agents get a different refusal from the item session above: the text
    // counts them, here 3, and says they keep running instead of asking for them to be ended.
    std::vector<support::TestSession> agents;
    for (std::uint64_t n = 0; n < 3; ++n) {
        session::SessionSetup setup;
        setup.anchor = {session::SessionAnchor::Agent{1, n}};
        setup.engine = EngineId::claude;
        agents.push_back(support::make_session(std::move(setup)));
        sessions().sessions.with([&](auto& s) { s.emplace(agents.back().session->sid, agents.back().session); });
    }
    const auto paused = update("claude-agent").error();
    EXPECT_TRUE(paused.starts_with("Claude Agent update paused")) << paused;
    EXPECT_NE(paused.find("The 3 live agent sessions will keep running."), std::string::npos) << paused;
    EXPECT_EQ(update("Codex").error(), "unknown engine Codex");
    // With no sessions listed, the `true` alone is enough to refuse: an agent that is still
    // starting holds the update back too.
    EXPECT_EQ(idle_refusal(engines::spec(EngineId::grok), {}, true),
              "An agent is starting on Grok. Wait for it to finish, then try again.");
    // Empties the map while `item` and `agents` still exist.
    sessions().sessions.with([](auto& sessions) { sessions.clear(); });
}

TEST_F(UpgradeTest, AnUpdateRunReportsBothStepsAndTheFreshRow) {
    // Answers `update` with success and no output, and other calls with the version, so the
    // version read before and after the update is the same 1.4.0.
    tool("agy", "[ \"$1\" = update ] && exit 0\necho 1.4.0\n");
    // Without a probed row there is nothing to update from, so this must come before the refresh
    // below, which fills the rows.
    EXPECT_EQ(update("gemini").error(), "Gemini (Antigravity) has not been probed yet — re-check first");
    gate::Pass all;
    static_cast<void>(support::run_task(runtime(), refresh_engines(*app, std::move(all)), std::chrono::seconds{60}));

    // Codex without npm: the registry cannot be read, and the tool step still runs.
    auto codex = update("codex");
    // A failed step does not fail the run: the result still holds a value, and the failure is
    // found in that step's outcome and note.
    ASSERT_TRUE(codex) << codex.error();
    ASSERT_EQ(codex->steps.size(), 2u);
    EXPECT_EQ(codex->steps[0].outcome, Outcome::failed);
    EXPECT_EQ(codex->steps[0].note,
              "could not read the registry: npm not found on the login-shell PATH (Node 22+ is required)");
    EXPECT_EQ(codex->steps[1].what, "cli");

    auto gemini = update("gemini");
    ASSERT_TRUE(gemini) << gemini.error();
    const auto json = to_json(*gemini);
    EXPECT_EQ(json.at("engine"), "gemini");
    EXPECT_EQ(json.at("steps").dump(),
              R"([{"what":"adapter","label":"Gemini (Antigravity) adapter","before":null,"after":null,)"
              R"("outcome":"skipped","note":"Gemini (Antigravity) has no adapter — its own CLI is the agent"},)"
              R"({"what":"cli","label":"Gemini (Antigravity) CLI","before":"1.4.0","after":"1.4.0",)"
              R"("outcome":"current","note":null}])");
    EXPECT_EQ(json.at("row").at("id"), "gemini");
    // The outcome "current" alone could also mean that nothing ran; the recorded call shows that
    // the tool's own updater did.
    const auto lines = logged();
    EXPECT_NE(std::ranges::find(lines, "agy update"), lines.end());
}

}  // namespace
}  // namespace corvane::agents::upgrade
