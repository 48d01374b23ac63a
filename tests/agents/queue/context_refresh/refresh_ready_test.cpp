// The switch-time check of a prepared successor against a real application:
// agent 9 running on the scripted adapter, its settings read again from the
// fake platform. Each row breaks several checks at once; the refusal names
// the earliest.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/usage.h"
#include "agents/commands/launch/spawn/prepared_session_fixture.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/queue/context_refresh/ready/commands/refresh_ready.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

// Each value is one thing that apply() breaks after the conversation has started. The values stand
// in the order in which the rows at the end expect the checks to run.
enum class Fault {
    settings_refused,  // the platform answers the settings read with a refusal
    foreign_owner,     // the agent changed hands since the conversation began
    sleeping,
    signed_out,  // the engine's sign-in is gone
    permission,  // the agent's permission preference changed
    unbound,     // the agent's binding is gone from this computer
    rebound,     // the binding now chooses another account
    admission,   // the account's usage admission refuses
};

// One case: the faults to apply together and the refusal that must come out. When `ready` is set,
// the check has to succeed and the matcher is not consulted.
struct Row {
    const char* name;
    std::set<Fault> faults;
    testing::Matcher<const std::string&> refusal;  // success when it is empty
    bool ready = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class RefreshReady : public PreparedSessionTest, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        PreparedSessionTest::SetUp();
        // A fatal failure inside the base SetUp leaves only that function, so it has to be asked
        // for here before the members it should have filled are used.
        if (HasFatalFailure()) return;
        grok_adapter(scenario);
        platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
        // Agent 9 starts out bound to the profile "default"; the rebound fault later swaps exactly
        // this choice.
        app->state<profiles::ProfilesState>().profiles.with(
            [&](profiles::Profiles& registry) { registry.agent_bindings.push_back(binding("default")); });
        platform.reply("GET", "/api/corvane/workspace/agent", 200, settings({}));
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    }

    profiles::AgentBinding binding(std::string profile) const {
        profiles::AgentBinding bound;
        // These values agree with what settings() reports when nothing is broken: epoch 2, owner
        // 7, group 5 and agent 9. A mismatch here would make the "unchanged" row fail.
        bound.set_key({.ownership_epoch = 2, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9});
        bound.engine = "grok";
        bound.profile = std::move(profile);
        return bound;
    }
    static std::string settings(const std::set<Fault>& faults) {
        // The refusal is in the body; the HTTP status stays 200. It returns at once because a
        // refused read carries no agent data for the other faults to change.
        if (faults.contains(Fault::settings_refused)) return R"({"status":false})";
        Json doc{{"id", 9},          {"is_owner", true},
                 {"owner", {{"id", 7}}}, {"engine", "grok"},
                 {"ownership_epoch", faults.contains(Fault::foreign_owner) ? 3 : 2},
                 {"workspace", {{"id", 5}}}};
        if (faults.contains(Fault::sleeping)) doc["sleeping"] = true;
        if (faults.contains(Fault::permission)) doc["permission_preference"] = "full";
        return Json{{"status", true}, {"data", doc}}.dump();
    }
    // Called after the conversation has begun, so that each start succeeds on sound settings and
    // only the later check meets the faults.
    void apply(const std::set<Fault>& faults) {
        platform.reply("GET", "/api/corvane/workspace/agent", 200, settings(faults));
        if (faults.contains(Fault::signed_out)) std::filesystem::remove(home / ".grok" / "auth.json");
        app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
            if (faults.contains(Fault::unbound)) registry.agent_bindings.clear();
            // The same key with another profile. Clearing comes first, so with both faults set the
            // binding would be back; the rows therefore use either unbound or rebound, not both.
            if (faults.contains(Fault::rebound)) registry.agent_bindings = {binding("other")};
        });
        if (faults.contains(Fault::admission))
            app->state<StartServices>().neighbours.admission = [](const PreparedNeighbours::AdmissionAsk&) {
                // The block's detail is the text that the "admission" row expects back as the
                // refusal.
                return std::optional{usage::AvailabilityBlock{.detail = "the weekly limit is reached"}};
            };
    }

    support::AdapterScenario scenario{adapter_ok()};
};

TEST_P(RefreshReady, RefusesWithTheFirstCheckThatNoLongerHolds) {
    const Row& row = GetParam();
    // Starts the conversation while everything still holds; apply() follows it for that reason.
    auto successor = source();
    ASSERT_TRUE(successor);
    apply(row.faults);
    const auto checked =
        support::run_task(app->state<rt::Runtime>(), validate_refresh_ready(*app, successor), std::chrono::seconds(60));
    if (row.ready) {
        // The error is read only if the expectation fails, so a successful result is not asked for
        // an error it does not hold.
        EXPECT_TRUE(checked) << checked.error();
    } else {
        ASSERT_FALSE(checked);
        EXPECT_THAT(checked.error(), row.refusal);
    }
    close(successor);
}

using testing::HasSubstr;
using F = Fault;

// Each row leaves out the faults of the checks that come before the one it names and keeps later
// ones. The "permission" row, for example, also has no binding and a refused admission, yet must
// report the permission; moving that check behind either of them would change the text and fail
// the row.
INSTANTIATE_TEST_SUITE_P(
    Order, RefreshReady,
    testing::Values(
        Row{"unchanged", {}, testing::_, true},
        Row{"settings",
            {F::settings_refused, F::signed_out, F::unbound, F::admission},
            "Only this agent’s current owner can start it. Reload Agents."},
        Row{"owner",
            {F::foreign_owner, F::sleeping, F::signed_out, F::permission, F::unbound, F::admission},
            HasSubstr("belongs to a different sign-in")},
        Row{"sleeping",
            {F::sleeping, F::signed_out, F::permission, F::unbound, F::admission},
            std::string{ready_setup_changed}},
        Row{"signed out", {F::signed_out, F::permission, F::unbound, F::admission}, HasSubstr("signed in")},
        Row{"permission", {F::permission, F::unbound, F::admission}, std::string{ready_permission_changed}},
        Row{"unbound", {F::unbound, F::admission}, std::string{ready_no_binding}},
        Row{"rebound", {F::rebound, F::admission}, std::string{ready_choice_changed}},
        Row{"admission", {F::admission}, "the weekly limit is reached"}),
    [](const testing::TestParamInfo<Row>& info) {
        std::string name = info.param.name;
        // GoogleTest takes only letters, digits and underscores in these names, so "signed out"
        // becomes "signed_out".
        std::ranges::replace(name, ' ', '_');
        return name;
    });

}  // namespace
}  // namespace corvane::agents::commands
