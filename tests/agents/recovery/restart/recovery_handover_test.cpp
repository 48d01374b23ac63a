// A recovery run whose interrupted session has no live successor and no
// session to adopt its inputs: the replacement is started through the
// program's own start pipeline on the scripted adapter, each saved input is
// moved to it on the platform's side before it is acknowledged, and each
// runs there once.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "recovery_handover_fixture.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using Json = nlohmann::ordered_json;

TEST_F(RecoveryHandover, ANewReplacementTakesTheQueuedInputsAndRunsEachOnce) {
    const std::string from = interrupted_session();
    ASSERT_FALSE(from.empty());
    refresh_store::Operation op;
    op.recovery = true;
    op.operation = rt::random_uuid();
    op.source_sid = from;
    op.target_sid = rt::random_uuid();
    op.group = 5;
    op.agent = 9;
    op.source = provenance();
    op.binding = Json::parse(profiles::compact_text(bound()));
    op.phase = refresh_store::Phase::blocked;
    op.checkpoint = "Earlier in this conversation: the release notes were drafted.";
    const std::vector<refresh_store::Input> inputs{input(from, 41, "first"), input(from, 42, "second")};
    ASSERT_TRUE(app->state<context_refresh::RefreshState>().with_store([&](refresh_store::Store& store) {
        return store.commit([&](refresh_store::Data& data) {
            data.operations = {op};
            data.inputs = inputs;
        });
    }));

    support::run_task(app->state<rt::Runtime>(), recovery::run(*app, op), std::chrono::seconds(120));

    const auto after = queue();
    ASSERT_EQ(after.operations.size(), 1U);
    EXPECT_EQ(after.operations[0].phase, refresh_store::Phase::complete) << after.operations[0].detail.value_or("");
    EXPECT_EQ(after.operations[0].target_sid, op.target_sid);
    auto replacement = live_session(op.target_sid);
    ASSERT_TRUE(replacement);
    EXPECT_FALSE(app->state<context_refresh::RefreshState>().held(op.target_sid));
    const auto continued = app->state<SessionsState>().index.with(
        [&](const journal::Index& index) { return index.get(from)->continued_in; });
    EXPECT_EQ(continued, op.target_sid);

    ASSERT_TRUE(support::wait_until([&] { return prompts().size() == 2; }, std::chrono::seconds(30)));
    const auto sent = prompts();
    EXPECT_EQ(sent[0], *op.checkpoint + "first");  // the hand-off context goes first
    EXPECT_EQ(sent[1], "second");
    // Each request was moved to the replacement once, and only then
    // acknowledged there; none was acknowledged for the lost session.
    std::map<std::uint64_t, std::vector<std::string>> asked;
    for (const auto& body : bodies(reconcile_path)) {
        asked[body.at("request").get<std::uint64_t>()].push_back(body.at("action").get<std::string>());
        EXPECT_EQ(body.at("source_sid"), from);
        if (body.at("action") == "unsent") {
            EXPECT_EQ(body.at("target_sid"), op.target_sid);
        }
    }
    const std::vector<std::string> moved{"status", "unsent"};
    EXPECT_EQ(asked, (std::map<std::uint64_t, std::vector<std::string>>{{41, moved}, {42, moved}}));
    std::vector<std::uint64_t> acknowledged;
    for (const auto& body : bodies(turn_path)) {
        EXPECT_EQ(body.at("sid"), op.target_sid);
        acknowledged.push_back(body.at("request").get<std::uint64_t>());
    }
    EXPECT_THAT(acknowledged, ::testing::ElementsAre(41, 42));
    for (const auto& in : queue().inputs) {
        SCOPED_TRACE(in.id);
        EXPECT_EQ(in.sid, op.target_sid);
        EXPECT_EQ(in.rebind, std::nullopt);
        EXPECT_EQ(in.acknowledged_turn, 1U);
    }
    close(replacement);
}

}  // namespace
}  // namespace corvane::agents::commands
