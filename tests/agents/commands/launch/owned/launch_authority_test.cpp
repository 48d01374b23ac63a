/*
 * Checks the rules that tie a launch, a continuation or a turn to the sign-in and the agent it
 * began with. Each function compares facts read earlier with fresh ones and returns a refusal text
 * or a block with its reason. The helper values agree with one another on origin, owner, group and
 * agent, so a test changes one of them to provoke one refusal. Where two things are wrong at once,
 * the expected text fixes which check comes first.
 */
#include "agents/commands/launch/owned/launch_authority.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/owned/owned_launch.h"

namespace corvane::agents::commands {
namespace {

using usage::AdmissionReason;

const std::string foreign =
    "this agent conversation belongs to a different sign-in or has unknown origin — start afresh in Agents";
const std::string sign_in_changed = "sign-in changed — reload Agents and try again";

// The token and the user can be varied by argument. The generation is fixed at 3, and a test that
// needs a newer sign-in changes it afterwards.
auth::AuthContext context(std::string token = "tok", std::optional<std::uint64_t> user = 7) {
    return auth::AuthContext{.user_id = user, .api_base = "https://corvane.test", .token = std::move(token),
                             .generation = 3};
}

// The key has the same epoch, origin and owner as provenance(), and the same group and agent as
// binding(). Paid usage is on, so that a test can tell this row from one with it off.
OwnedAgent row(std::uint64_t agent = 9) {
    OwnedAgent out;
    out.key = profiles::BindingKey{.ownership_epoch = 2, .origin = "https://corvane.test", .owner = 7, .group = 5,
                                   .agent = agent};
    out.allow_paid_usage = true;
    return out;
}

session::AgentProvenance provenance() {
    return session::AgentProvenance{.ownership_epoch = 2, .origin = "https://corvane.test", .owner = 7};
}

profiles::AgentBinding binding(std::string account = "w1") {
    profiles::AgentBinding out{.origin = "https://corvane.test", .owner = 7, .group = 5, .agent = 9};
    out.engine = "codex";
    out.profile = std::move(account);
    return out;
}

// Compares the sign-in and row seen when the menu was opened with freshly read ones, then this
// computer's id with the agent's home.
TEST(LaunchAuthority, HeadlessControlChecksInOrder) {
    auto moved = row();
    moved.key.owner = 8;
    struct Case {
        const char* name;
        auth::AuthContext fresh_auth;
        OwnedAgent fresh;
        // Either id can be empty: machine when this computer is not registered yet, home when the
        // agent has none.
        std::optional<std::uint64_t> machine, home;
        std::optional<std::string> want;
    };
    // The row with another owner also lacks a machine id, and its text shows that ownership is
    // checked before registration. A refreshed token counts as a changed sign-in even for the same
    // user.
    const Case cases[] = {
        {"all the same", context(), row(), 40, 40, std::nullopt},
        {"refreshed token", context("tok2"), row(), 40, 40, "Agent ownership or sign-in changed. Reopen the menu."},
        {"other owner, unregistered", context(), moved, std::nullopt, 40,
         "Agent ownership or sign-in changed. Reopen the menu."},
        {"not registered yet", context(), row(), std::nullopt, 40, "Headless is still connecting. Try again shortly."},
        {"no home", context(), row(), 40, std::nullopt, "This agent has moved to another computer. Reopen the menu."},
        {"other home", context(), row(), 40, 41, "This agent has moved to another computer. Reopen the menu."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_headless_control(context(), row(), c.fresh_auth, c.fresh, c.machine, c.home);
        if (!c.want) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.want);
        }
    }
    // The home id must be a number inside an object. The string "40" and a reply that is an array
    // both give no home, and a missing home refuses control.
    EXPECT_EQ(home_machine_of(nlohmann::ordered_json{{"home", {{"id", 40}}}}), 40u);
    EXPECT_FALSE(home_machine_of(nlohmann::ordered_json{{"home", {{"id", "40"}}}}));
    EXPECT_FALSE(home_machine_of(nlohmann::ordered_json::array()));
}

// The first capture fills the slot, and later ones are only compared with it.
TEST(LaunchAuthority, FirstCapturePinsSignInAndBinding) {
    LaunchAuthoritySlot slot;
    ASSERT_TRUE(capture_launch_authority(slot, context(), binding()));
    EXPECT_TRUE(capture_launch_authority(slot, context(), binding()));
    // Both the token and the account differ here. The sign-in text shows that the context is
    // compared before the binding.
    EXPECT_EQ(capture_launch_authority(slot, context("tok2"), binding("w2")).error(), sign_in_changed);
    auto other_generation = context();
    other_generation.generation = 4;
    EXPECT_EQ(capture_launch_authority(slot, other_generation, binding()).error(), sign_in_changed);
    EXPECT_EQ(capture_launch_authority(slot, context(), binding("w2")).error(),
              "this agent’s account choice changed — reconcile it in Agents and start afresh");
    // The refused captures must not have replaced what the first one stored.
    ASSERT_TRUE(slot.get());
    EXPECT_EQ(slot.get()->binding, binding());
    EXPECT_EQ(slot.get()->context.token, "tok");
}

// The sign-in's own error is passed on unchanged. A sign-in without a user id is accepted, while a
// known but different user or another origin is refused.
TEST(LaunchAuthority, HandoffNeedsTheBindingsOriginAndOwner) {
    const std::expected<auth::AuthContext, std::string> signed_out = std::unexpected(std::string{"sign in first"});
    EXPECT_EQ(handoff_launch_authority(binding(), signed_out).error(), "sign in first");
    EXPECT_TRUE(handoff_launch_authority(binding(), context("tok", std::nullopt)));
    EXPECT_EQ(handoff_launch_authority(binding(), context("tok", 8)).error(), sign_in_changed);
    auto elsewhere = context();
    elsewhere.api_base = "https://other.test";
    EXPECT_EQ(handoff_launch_authority(binding(), elsewhere).error(), sign_in_changed);
    auto held = handoff_launch_authority(binding(), context());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->binding, binding());
}

TEST(LaunchAuthority, ContinuationNeedsTheAgentsProvenance) {
    EXPECT_TRUE(check_agent_continuation(provenance(), row()));
    EXPECT_EQ(check_agent_continuation(std::nullopt, row()).error(), foreign);
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type. Each one spoils a single field, so epoch, owner and origin are each
    // shown to matter.
    for (auto change : {+[](session::AgentProvenance& p) { p.ownership_epoch = 1; },
                        +[](session::AgentProvenance& p) { p.owner = 8; },
                        +[](session::AgentProvenance& p) { p.origin = "https://other.test"; }}) {
        auto p = provenance();
        change(p);
        EXPECT_EQ(check_agent_continuation(p, row()).error(), foreign);
    }
}

// Decides from the list of owned agents whether a turn may start. Success carries the agent's paid
// usage setting; failure carries a block with its reason.
TEST(LaunchAuthority, TurnOwnerBlocksWithReasons) {
    auto sleeping = row();
    // Both flags are set, so the expected block shows that sleeping is reported before the
    // unfinished setup.
    sleeping.sleeping = true;
    sleeping.setup_required = true;
    auto setup = row();
    setup.setup_required = true;
    const std::string unreachable{unreachable_settings_text};
    // A successful read pairs the rows with the sign-in they were read under, because the origin
    // checked against the provenance comes from that sign-in.
    const auto listed = [](std::vector<OwnedAgent> rows, auth::AuthContext under = context()) -> OwnedAgentsRead {
        return std::pair{std::move(under), std::move(rows)};
    };
    auto elsewhere = context();
    elsewhere.api_base = "https://other.test";
    struct Case {
        const char* name;
        OwnedAgentsRead read;
        std::optional<session::AgentProvenance> provenance;
        AdmissionReason reason;
        std::string detail;
    };
    // The first two rows carry the same text under different codes, so the reason must follow the
    // code and not the wording.
    const Case cases[] = {
        {"unreachable", std::unexpected(SettingsRefusal{SettingsRefusal::Code::unreachable, unreachable}), provenance(),
         AdmissionReason::unreachable, unreachable},
        {"a refusal in the same words", std::unexpected(SettingsRefusal{SettingsRefusal::Code::refused, unreachable}),
         provenance(), AdmissionReason::lookup_failed, unreachable},
        {"not listed", listed({row(10)}), provenance(), AdmissionReason::owner_mismatch,
         "only this agent’s owner can admit new work"},
        {"sleeping beats setup", listed({sleeping}), provenance(), AdmissionReason::sleeping,
         "This agent is sleeping right now. Wake it before starting new work."},
        {"setup", listed({setup}), provenance(), AdmissionReason::setup_incomplete,
         "finish this agent’s setup before starting work"},
        {"no provenance", listed({row()}), std::nullopt, AdmissionReason::provenance_unknown, foreign},
        {"read under another origin", listed({row()}, elsewhere), provenance(), AdmissionReason::provenance_unknown,
         foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = check_turn_owner(c.read, 9, c.provenance);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (usage::AvailabilityBlock{.reason = c.reason, .detail = c.detail}));
    }
    auto own = row();
    own.allow_paid_usage = false;
    // The comparison with false is against the returned setting, not against failure. Agent 3 is
    // listed first with paid usage on, so false proves that the row was chosen by agent id 9 and
    // not by position.
    EXPECT_EQ(check_turn_owner(listed({row(3), own}), 9, provenance()), false);
    EXPECT_EQ(check_turn_owner(listed({row()}), 9, provenance()), true);
}

// Unlike the hand-off check, a sign-in without a user id is refused here. A source without
// provenance, or one from another origin, is hidden too.
TEST(LaunchAuthority, SourceVisibleOnlyToItsOwner) {
    EXPECT_TRUE(source_visible(context(), provenance()));
    EXPECT_FALSE(source_visible(context("tok", std::nullopt), provenance()));
    EXPECT_FALSE(source_visible(context("tok", 8), provenance()));
    EXPECT_FALSE(source_visible(context(), std::nullopt));
    auto elsewhere = provenance();
    elsewhere.origin = "https://other.test";
    EXPECT_FALSE(source_visible(context(), elsewhere));
}

}  // namespace
}  // namespace corvane::agents::commands
