/*
 * Checks how an agent's permission preference becomes an engine setting, comparing results with
 * literal values and messages. A preference word is parsed, checked against the engine, and then
 * takes one of two routes: a mode value the engine must offer among its options, or extra launch
 * arguments written by prepare_spawn. On the second route prepare_spawn has to run first, because
 * resolve_for_spawn looks at the arguments it left. The applied result then guards later option
 * changes and tells from the engine's report whether the preference took hold.
 */
#include "agents/commands/launch/permission_preference/permission_preference.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::agents::permission_preference {
namespace {

using engines::EngineId;
using Json = nlohmann::ordered_json;
using P = PermissionPreference;

// These messages are compared as whole strings, so a change of wording in the tested code has to
// be repeated here.
const std::string no_mode_grok =
    "Grok does not report a permission mode this app can map. Choose a preference the engine supports, or run it as "
    "an owner session.";
const std::string no_full_gemini =
    "Gemini (Antigravity) has no Full Access mode this app can map. Choose Ask for Approval or Auto Approve in Agent "
    "settings, or run it as an owner session.";
// One text covers several causes below: no option offers the value, two options do, or the options
// are not an array.
const std::string not_offered =
    "The engine does not offer this agent’s permission preference. Update the engine or choose another preference "
    "in Agent settings.";

// The current value is spliced into the JSON text without escaping, so it must be a plain word
// with no quotes or backslashes. Only currentValue changes; the offered values stay the same.
Json claude_modes(std::string current = "default") {
    return Json::parse(R"([
        {"id": "model", "currentValue": "opus", "options": [{"value": "opus"}]},
        {"id": "mode", "category": "mode", "currentValue": ")" + current + R"(",
         "options": [{"value": "default"}, {"value": "auto"}, {"value": "bypassPermissions"}]}
    ])");
}

TEST(PermissionPreference, ParseTakesExactWordsOnly) {
    EXPECT_EQ(parse("ask").value(), std::optional{P::ask});
    EXPECT_EQ(parse("auto").value(), std::optional{P::automatic});
    EXPECT_EQ(parse("full").value(), std::optional{P::full});
    // The empty string is a success that holds no preference, unlike an unknown word, which is an
    // error.
    EXPECT_EQ(parse("").value(), std::optional<P>{});
    // Case and surrounding spaces count: nothing is trimmed or folded before the match.
    for (const char* word : {"Full", " full", "full ", "yes"}) {
        auto parsed = parse(word);
        ASSERT_FALSE(parsed) << word;
        EXPECT_EQ(parsed.error(), "This agent has an unsupported permission preference. Update My Corvane.");
    }
}

// The two functions can disagree. Grok with full passes check_supported but gets no value from
// value_for_on, because its Full Access is set through launch arguments and not through a mode
// option.
TEST(PermissionPreference, SupportAndValuesPerEngine) {
    struct Case {
        P preference;
        EngineId engine;
        std::string supported;  // empty: supported
        std::string value;      // value_for_on, or its error
    };
    const std::vector<Case> cases = {
        {P::ask, EngineId::claude, "", "default"},
        {P::automatic, EngineId::claude, "", "auto"},
        {P::full, EngineId::claude, "", "bypassPermissions"},
        {P::ask, EngineId::codex, "", "read-only"},
        {P::automatic, EngineId::codex, "", "agent"},
        {P::full, EngineId::codex, "", "agent-full-access"},
        {P::automatic, EngineId::gemini, "", "accept-edits"},
        {P::full, EngineId::gemini, "", no_full_gemini},  // process policy, yet no option value
        {P::ask, EngineId::grok, no_mode_grok, no_mode_grok},
        {P::full, EngineId::grok, "", no_mode_grok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{wire_word(c.preference)} + " on " + std::string{engines::wire_name(c.engine)});
        auto supported = check_supported(c.preference, c.engine);
        EXPECT_EQ(supported ? std::string{} : supported.error(), c.supported);
        auto value = value_for_on(c.preference, c.engine);
        EXPECT_EQ(value ? *value : value.error(), c.value);
    }
}

// prepare_spawn edits the argument list in place, so the list is checked after the call as well as
// the result.
TEST(PermissionPreference, PrepareSpawnRewritesOnlyFullAccessProcessPolicies) {
    std::vector<std::string> gemini{"acp"};
    ASSERT_TRUE(prepare_spawn(P::full, EngineId::gemini, gemini));
    EXPECT_EQ(gemini, (std::vector<std::string>{"acp", "--dangerously-skip-permissions"}));

    // Grok's flags go between the two words, before stdio, whereas Gemini's flag is appended at
    // the end.
    std::vector<std::string> grok{"agent", "stdio"};
    ASSERT_TRUE(prepare_spawn(P::full, EngineId::grok, grok));
    EXPECT_EQ(grok, (std::vector<std::string>{"agent", "--always-approve", "--no-leader", "stdio"}));

    // One extra argument is enough for the list to differ from the expected launch command. The
    // call refuses and leaves the list as it was, so no half-edited command stays behind.
    std::vector<std::string> changed{"acp", "--verbose"};
    auto refused = prepare_spawn(P::full, EngineId::gemini, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Gemini (Antigravity)'s launch command changed. Update My Corvane before using Full Access.");
    EXPECT_EQ(changed, (std::vector<std::string>{"acp", "--verbose"}));

    // The same list passes through three calls and must come out unchanged. Claude full and Gemini
    // automatic succeed even with this odd argument, so the list is not compared when the
    // preference needs no process policy.
    std::vector<std::string> untouched{"--x"};
    auto grok_ask = prepare_spawn(P::ask, EngineId::grok, untouched);
    ASSERT_FALSE(grok_ask);
    EXPECT_EQ(grok_ask.error(),
              "Grok supports Full Access for named agents. Ask for Approval and Auto Approve are not supported yet. "
              "Choose Full Access in Agent settings, or use an owner session.");
    EXPECT_TRUE(prepare_spawn(P::full, EngineId::claude, untouched));
    EXPECT_TRUE(prepare_spawn(P::automatic, EngineId::gemini, untouched));
    EXPECT_EQ(untouched, (std::vector<std::string>{"--x"}));
}

TEST(PermissionPreference, ResolveFindsTheOneOfferingOption) {
    struct Case {
        const char* name;
        const char* options;
        std::string expected;  // the applied option id, or the error
    };
    // Each row asks for automatic on Claude, whose value is auto. An option is taken as the mode
    // by its id or by its category, and the value may sit one group deeper. Two matching options
    // are refused just like none, since neither can be preferred. An option with the numeric id 7
    // is found by its category but cannot be named, so it gets an error of its own.
    const std::vector<Case> cases = {
        {"by id", R"([{"id": "mode", "options": [{"value": "auto"}]}])", "mode"},
        {"by category and configId", R"([{"configId": "approval", "category": "mode", "options": [{"value": "auto"}]}])",
         "approval"},
        {"nested group", R"([{"id": "mode", "options": [{"name": "g", "options": [{"value": "auto"}]}]}])", "mode"},
        {"two offering", R"([{"id": "mode", "options": [{"value": "auto"}]}, {"id": "mode", "options": [{"value": "auto"}]}])",
         not_offered},
        {"not offered", R"([{"id": "mode", "options": [{"value": "default"}]}])", not_offered},
        {"not an array", R"({"id": "mode"})", not_offered},
        {"id not a string", R"([{"id": 7, "category": "mode", "options": [{"value": "auto"}]}])",
         "The engine did not identify its permission option."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto applied = resolve_on(P::automatic, EngineId::claude, Json::parse(c.options));
        // An unexpected success in an error row still fails, because the option id is then
        // compared with the error text.
        if (applied) {
            ASSERT_TRUE(applied->option);
            EXPECT_EQ(applied->option->first, c.expected);
            EXPECT_EQ(applied->option->second, "auto");
            EXPECT_EQ(applied->preference, P::automatic);
        } else {
            EXPECT_EQ(applied.error(), c.expected);
        }
    }
}

TEST(PermissionPreference, AppliedOptionGuardsItsValue) {
    auto applied = resolve_for_spawn(P::automatic, EngineId::claude, {}, claude_modes(), RunsAs::ordinary);
    ASSERT_TRUE(applied);
    // With automatic applied, the mode option takes auto and refuses another word or a number.
    // Other options are not guarded: model may be set to sonnet although the list offers only
    // opus.
    EXPECT_FALSE(applied->permits_option("mode", "default", claude_modes()));
    EXPECT_FALSE(applied->permits_option("mode", Json(1), claude_modes()));
    EXPECT_TRUE(applied->permits_option("mode", "auto", claude_modes()));
    EXPECT_TRUE(applied->permits_option("model", "sonnet", claude_modes()));

    // Confirmation depends on the reported currentValue. That auto is offered is not enough, and a
    // report that is an object instead of an array confirms nothing.
    EXPECT_TRUE(applied->confirmed(claude_modes("auto")));
    EXPECT_FALSE(applied->confirmed(claude_modes("default")));
    EXPECT_FALSE(applied->confirmed(Json::object()));
}

TEST(PermissionPreference, ProcessPolicyFullAccess) {
    std::vector<std::string> args{"agent", "stdio"};
    ASSERT_TRUE(prepare_spawn(P::full, EngineId::grok, args));
    const Json options = Json::parse(R"([{"id": "approvals", "category": "mode"}, {"id": "model"}])");
    auto applied = resolve_for_spawn(P::full, EngineId::grok, args, options, RunsAs::root);
    ASSERT_TRUE(applied);
    // The policy lives in the process arguments, so there is no option to set, and changes to the
    // mode are blocked instead. The id mode is refused although the list lacks it, and approvals
    // is refused through its category. With an empty object there is no category to look up, so
    // approvals passes.
    EXPECT_FALSE(applied->option);
    EXPECT_FALSE(applied->permits_option("mode", "x", options));
    EXPECT_FALSE(applied->permits_option("approvals", "x", options));
    EXPECT_TRUE(applied->permits_option("model", "x", options));
    EXPECT_TRUE(applied->permits_option("approvals", "x", Json::object()));
    // With no option applied there is no echo to wait for, so even a null report counts as
    // confirmed.
    EXPECT_TRUE(applied->confirmed(Json()));

    // This list lacks the flags that prepare_spawn adds, so Full Access is refused for it.
    const std::vector<std::string> standard{"agent", "stdio"};
    auto unprepared = resolve_for_spawn(P::full, EngineId::grok, standard, options, RunsAs::ordinary);
    ASSERT_FALSE(unprepared);
    EXPECT_EQ(unprepared.error(), "Grok Full Access requires its dedicated process policy.");
}

// Claude Code offers its bypass mode to root only inside a sandbox, which
// the program never tells it it is in: as root, Full Access is refused with
// what to do about it.
TEST(PermissionPreference, ClaudeFullAccessAsRootSaysWhatToDo) {
    const std::string as_root =
        "Claude Code does not offer Full Access to the root account, and My Corvane runs as root on this computer. "
        "Run the headless service as an ordinary account, then start this agent again.";
    const Json without_bypass = Json::parse(R"([
        {"id": "mode", "category": "mode", "currentValue": "default",
         "options": [{"value": "default"}, {"value": "auto"}]}
    ])");
    struct Case {
        const char* name;
        P preference;
        RunsAs runs_as;
        Json options;
        std::string expected;  // the applied value, or the error
    };
    // Being root refuses nothing by itself. The root text appears when Full Access is asked for
    // and bypassPermissions is not offered; if it is offered, root gets it, and another preference
    // keeps the general text.
    const std::vector<Case> cases = {
        {"root, not offered", P::full, RunsAs::root, without_bypass, as_root},
        {"root, offered after all", P::full, RunsAs::root, claude_modes(), "bypassPermissions"},
        {"ordinary account", P::full, RunsAs::ordinary, without_bypass, not_offered},
        {"root, another preference", P::automatic, RunsAs::root, Json::parse(R"([{"id": "mode", "options": []}])"),
         not_offered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto applied = resolve_for_spawn(c.preference, EngineId::claude, {}, c.options, c.runs_as);
        // value() throws when no option was applied, so such a result fails the test instead of
        // reading an empty optional.
        EXPECT_EQ(applied ? applied->option.value().second : applied.error(), c.expected);
    }
}

TEST(PermissionPreference, ConfirmedAfterBypassNeedsTheEcho) {
    // Resolving only picks the option to set. The engine may still report default afterwards, so
    // the preference counts as confirmed once currentValue has changed to bypassPermissions.
    auto applied = resolve_on(P::full, EngineId::claude, claude_modes());
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->confirmed(claude_modes("bypassPermissions")));
    EXPECT_FALSE(applied->confirmed(claude_modes("default")));
}

}  // namespace
}  // namespace corvane::agents::permission_preference
