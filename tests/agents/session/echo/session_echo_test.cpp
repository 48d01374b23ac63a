/*
 * Checks how the options a session reports are compared with what was asked of the engine, from
 * single names up to whole selections. For the Claude engine a short alias and a full model id can
 * stand for each other when the label of an offered choice names the same version; for other
 * engines the cases expect a plain text comparison. The later tests pass whole option lists to the
 * checks that turn a mismatch into a typed failure, a refusal text or a plain false. Small
 * builders make those lists, so the current values given to them stand for the engine's echo.
 */
#include "agents/session/echo/match/echo.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/echo/checks.h"

namespace corvane::agents::session {
namespace {

using engines::EngineId;
using Json = nlohmann::ordered_json;
using model_selection::FailureKind;

// A "model" option offering (value, name) choices; a value starting with
// "group:" puts the rest in a nested group.
Json models(std::vector<std::pair<std::string, std::string>> choices, std::string current = "default") {
    // Made an array up front, so an empty list of choices gives [] and not null.
    Json entries = Json::array();
    for (auto& [value, name] : choices) {
        // The prefix is six characters long, so "group:haiku" becomes an entry named "more" whose
        // own options hold the single value "haiku".
        if (value.starts_with("group:"))
            entries.push_back({{"name", "more"}, {"options", Json::array({{{"value", value.substr(6)}, {"name", name}}})}});
        else
            entries.push_back({{"value", value}, {"name", name}});
    }
    // Json::array is spelled out because nlohmann reads a bare brace list of string-led pairs as
    // an object; the result must be a list holding one option object.
    return Json::array({{{"id", "model"}, {"currentValue", current}, {"options", entries}}});
}

// Runs one request and one echo per case. In the first, the echo "opus" is looked up among the
// choices, its label "Claude Opus 4.1" gives version 4.1, and that agrees with the requested
// "claude-opus-4-1". Asking for "claude-opus-4-5" against the same list fails, since the label
// still says 4.1.
TEST(SessionEcho, RequestedEchoMatches) {
    struct Case {
        const char* name;
        EngineId engine;
        const char* word;
        const char* requested;
        const char* echoed;
        Json options;
        bool confirmed;
    };
    // Shared by the cases where the list itself is not the point, so the engine, word, request and
    // echo alone make the difference.
    const Json opus41 = models({{"opus", "Claude Opus 4.1"}, {"sonnet", "Claude Sonnet 4.5"}});
    // Doubt counts as no match: two choices with the same alias leave it unresolved even when
    // their labels are identical. A [1m] request needs a 1m echo, so plain "sonnet" does not
    // confirm "claude-sonnet-4-5[1m]". The alias rule needs both the Claude engine and the word
    // "model"; without either, only equal text passes, and then the options may even be null.
    const std::vector<Case> cases = {
        {"alias echo of a full id", EngineId::claude, "model", "claude-opus-4-1", "opus", opus41, true},
        {"alias request of a full echo", EngineId::claude, "model", "sonnet", "claude-sonnet-4-5", opus41, true},
        {"alias of another model", EngineId::claude, "model", "claude-opus-4-5", "opus", opus41, false},
        {"1m request, plain echo", EngineId::claude, "model", "claude-sonnet-4-5[1m]", "sonnet",
         models({{"sonnet", "Claude Sonnet 4.5"}}), false},
        {"1m request, 1m echo by label", EngineId::claude, "model", "claude-sonnet-4-5[1m]", "sonnet[1m]",
         models({{"sonnet[1m]", "Claude Sonnet 4.5 (1m context)"}}), true},
        {"choice inside a group", EngineId::claude, "model", "claude-haiku-4-5", "haiku",
         models({{"opus", "Claude Opus 4.1"}, {"group:haiku", "Claude Haiku 4.5 (200k context)"}}), true},
        {"glm by its one alias choice", EngineId::claude, "model", "glm-4.6", "sonnet", models({{"sonnet", "glm-4.6"}}),
         true},
        {"glm with two alias choices", EngineId::claude, "model", "glm-4.6", "sonnet",
         models({{"sonnet", "glm-4.6"}, {"sonnet", "glm-4.6"}}), false},
        {"glm alias naming another model", EngineId::claude, "model", "glm-4.6", "opus", models({{"opus", "glm-4.5"}}),
         false},
        {"best never resolves", EngineId::claude, "model", "best", "opus", opus41, false},
        {"ambiguous requested alias", EngineId::claude, "model", "opus", "claude-opus-4-1",
         models({{"opus", "Claude Opus 4.1"}, {"opus", "Claude Opus 4.1"}}), false},
        {"no model option", EngineId::claude, "model", "claude-opus-4-1", "opus", Json::array(), false},
        {"same text, any engine and word", EngineId::codex, "effort", "high", "high", Json(), true},
        {"Claude effort gets no alias rule", EngineId::claude, "effort", "claude-opus-4-1", "opus", opus41, false},
        {"other engines compare exactly", EngineId::codex, "model", "gpt-5", "GPT-5", Json::array(), false},
        {"other engines get no alias rule", EngineId::gemini, "model", "claude-opus-4-1", "opus", opus41, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The echo is passed in separately from the options, which serve here only to look names
        // up; their current value stays "default" throughout.
        EXPECT_EQ(requested_echo_matches(c.engine, c.word, c.requested, c.echoed, c.options), c.confirmed);
    }
}

// Resolves a name to a full catalog id. The last argument says whether a family name without a
// choice of its own may be looked up through the other choices.
TEST(SessionEcho, ClaudeCatalogModel) {
    // Mixes an alias, a full id and "default", so each kind of choice value can be told apart when
    // the list is scanned.
    const Json opus = models({{"opus", "Claude Opus 4.1"}, {"claude-sonnet-4-5", "Claude Sonnet 4.5"},
                              {"default", "Claude Haiku 4.5"}});
    // A full id needs no options at all, hence the null Json; only its [1m] suffix is taken off.
    EXPECT_EQ(claude_catalog_model("claude-opus-4-1[1m]", Json(), false), "claude-opus-4-1");
    // The label supplies the version: "Claude Opus 4.1" turns "opus" into "claude-opus-4-1", with
    // the dot written as a hyphen.
    EXPECT_EQ(claude_catalog_model("opus", opus, false), "claude-opus-4-1");
    EXPECT_EQ(claude_catalog_model("sonnet", opus, false), std::nullopt);  // no choice of its own
    // Same name and list as above, but scanning is on, and the one Sonnet id in the list answers
    // for the family.
    EXPECT_EQ(claude_catalog_model("sonnet", opus, true), "claude-sonnet-4-5");
    EXPECT_EQ(claude_catalog_model("haiku", opus, true), std::nullopt);  // "default" is neither alias nor id
    // Has a choice of its own with a readable label, yet "default" still does not resolve to the
    // Haiku model named there.
    EXPECT_EQ(claude_catalog_model("default", opus, true), std::nullopt);
    // Names are case-sensitive here, unlike the family words inside labels.
    EXPECT_EQ(claude_catalog_model("Opus", opus, true), std::nullopt);
    const Json by_config_id =
        Json::parse(R"([{"configId": "model", "options": [{"value": "opus", "name": "Claude Opus 4.1"}]}])");
    // This list identifies its option by configId instead of id, and the lookup must find it
    // either way.
    EXPECT_EQ(claude_catalog_model("opus", by_config_id, false), "claude-opus-4-1");
    // The name's own choice decides, even when scanning.
    EXPECT_EQ(claude_catalog_model("opus", models({{"claude-opus-4-1", "Claude Opus 4.1"}, {"opus", "Claude Opus 4.5"}}),
                                   true),
              "claude-opus-4-5");
    // Two models of the family leave a bare family name unresolved.
    EXPECT_EQ(claude_catalog_model("sonnet", models({{"claude-sonnet-4-5", "Claude Sonnet 4.5"},
                                                     {"claude-sonnet-5", "Claude Sonnet 5"}}),
                                   true),
              std::nullopt);
}

// Reads the family and version out of a display label. The whole label has to fit the pattern, so
// text that merely contains a version is rejected.
TEST(SessionEcho, ClaudeLabelVersion) {
    using Read = std::optional<std::pair<std::string, std::string>>;
    // The family comes back in lower case, the version keeps its dot, and the bracketed context
    // size is ignored.
    EXPECT_EQ(claude_label_version("Claude Opus 4.1 (1m context)"), (Read{{"opus", "4.1"}}));
    EXPECT_EQ(claude_label_version("claude haiku 4.5 (200k context)"), (Read{{"haiku", "4.5"}}));
    // The leading "Claude" may be missing, and a version may be a single number.
    EXPECT_EQ(claude_label_version("Sonnet 5"), (Read{{"sonnet", "5"}}));
    // Near misses: no version, an empty part between dots, a trailing dot, an extra word after the
    // version, and a letter before the number.
    for (const char* none : {"Claude Sonnet", "Claude Sonnet 4..5", "Claude Sonnet 4.", "Claude Sonnet 4.5 beta",
                             "Claude Sonnet v4"})
        EXPECT_EQ(claude_label_version(none), std::nullopt) << none;
}

TEST(SessionEcho, CurrentValueAndRefusalText) {
    // The first entry has a number as its id, so it can be found only through configId. The two
    // "model" entries differ in type: the first holds the number 5, the second a usable string.
    const Json options = Json::parse(R"([{"id": 3, "configId": "effort", "currentValue": "low"},
        {"id": "model", "currentValue": 5}, {"id": "model", "currentValue": "opus"}])");
    EXPECT_EQ(current_value_of(options, "effort"), "low");
    EXPECT_EQ(current_value_of(options, "model"), std::nullopt);  // the first option decides
    // An object in place of the option list gives no value and does not throw.
    EXPECT_EQ(current_value_of(Json::object(), "model"), std::nullopt);

    // The final flag picks the opening sentence: false says the engine kept a different value,
    // true says it refused the request. A missing kept value is written as "not reported".
    EXPECT_EQ(requested_option_refusal("model", "claude-opus-4-1", std::nullopt, false),
              "The engine kept a different model than the one chosen for this agent (asked claude-opus-4-1, kept not "
              "reported). No work was started. Choose another preset for this agent's model setting, update My "
              "Corvane, or set it to Engine default.");
    EXPECT_EQ(requested_option_refusal("effort", "high", "low", true),
              "The engine refused the effort chosen for this agent (asked high, kept low). No work was started. Choose "
              "another preset for this agent's model setting, update My Corvane, or set it to Engine default.");
}

// Builds a full session option list: model always, effort only when a value is given, mode always
// at "auto". Leaving effort out is how the tests get an engine that does not offer that setting.
Json session_options(std::string model, std::optional<std::string> effort) {
    Json options = models({{"opus", "Claude Opus 4.1"}, {"sonnet", "Claude Sonnet 4.5"}}, std::move(model));
    // Only "low" and "high" are offered, which the tests below use to tell an offered value from
    // one the engine does not have.
    if (effort)
        options.push_back({{"id", "effort"}, {"category", "thought_level"}, {"currentValue", *effort},
                           {"options", Json::array({{{"value", "low"}}, {{"value", "high"}}})}});
    options.push_back({{"id", "mode"}, {"currentValue", "auto"}, {"options", Json::array({{{"value", "auto"}}})}});
    return options;
}

// "ok", or the failure's kind and text.
std::string outcome(const std::expected<void, model_selection::StartFailure>& checked) {
    // A std::expected<void, ...> converts to true when it holds no error, so error() is read only
    // after this line.
    if (checked) return "ok";
    // The kind goes in front of the text, so one string comparison covers both. "other: " makes a
    // kind outside these two visible in the test output.
    const char* kind = checked.error().kind() == FailureKind::candidate    ? "candidate: "
                       : checked.error().kind() == FailureKind::unverified ? "unverified: "
                                                                            : "other: ";
    return kind + checked.error().text();
}

// Separates two ways to fail. An echo that names another value is a candidate failure with the
// refusal text; an echo that is missing or empty proves nothing and is unverified.
TEST(SessionEchoChecks, StrictAndSelectionEcho) {
    const std::string kept_model = "candidate: " + requested_option_refusal("model", "claude-sonnet-4-5", "opus", false);
    const std::string kept_effort = "candidate: " + requested_option_refusal("effort", "high", "low", false);
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        Json options;
        std::string expected;
    };
    // The model is checked before the effort: in "model kept" both differ from the request, yet
    // the model's text is expected. With nothing asked, even null options pass.
    const std::vector<Case> cases = {
        {"alias confirms", "claude-opus-4-1", "high", session_options("opus", "high"), "ok"},
        {"model kept", "claude-sonnet-4-5", "high", session_options("opus", "low"), kept_model},
        {"effort kept", "claude-opus-4-1", "high", session_options("opus", "low"), kept_effort},
        {"empty current model", "claude-opus-4-1", std::nullopt, session_options("", std::nullopt),
         "unverified: My Corvane could not confirm this model; no work started."},
        {"no effort option", std::nullopt, "high", session_options("opus", std::nullopt),
         "unverified: My Corvane could not confirm this effort; no work started."},
        {"nothing asked", std::nullopt, std::nullopt, Json(), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(check_selection_echo(EngineId::claude, c.model, c.effort, c.options)), c.expected);
    }
    // The word and the option id are separate arguments: the lookup uses "absent" and finds
    // nothing, while the message speaks of "mode".
    EXPECT_EQ(outcome(check_strict_echo(EngineId::codex, "mode", "absent", "x", session_options("opus", {}))),
              "unverified: My Corvane could not confirm this mode; no work started.");
}

// This check returns a refusal text or nothing, and nothing does not mean confirmed: it also
// covers requests that could not have been met.
TEST(SessionEchoChecks, RequestedEchoRefusesOnlyOfferedValues) {
    const Json options = session_options("opus", "low");
    // The session reports "low" although "high" is among its choices, so the engine could have
    // followed the request and did not.
    EXPECT_EQ(check_requested_echo(EngineId::claude, "effort", "effort", "high", options),
              requested_option_refusal("effort", "high", "low", false));
    // "max" is not among the offered efforts, so the difference from "low" is not held against the
    // engine.
    EXPECT_EQ(check_requested_echo(EngineId::claude, "effort", "effort", "max", options), std::nullopt);
    // The current alias "opus" stands for this very id through its label, so there is nothing to
    // refuse.
    EXPECT_EQ(check_requested_echo(EngineId::claude, "model", "model", "claude-opus-4-1", options), std::nullopt);
    EXPECT_EQ(check_requested_echo(EngineId::claude, "effort", "absent", "high", options), std::nullopt);
}

// Reads a selection from stored JSON and answers yes or no. The source must be a strict one such
// as mapping or pin, a model must have been requested, and everything requested must be echoed.
TEST(SessionEchoChecks, StoredSelectionConfirmed) {
    const Json options = session_options("opus", "high");
    struct Case {
        const char* name;
        const char* selection;
        const char* engine;
        bool confirmed;
    };
    // The engine is given by its stored name, so "claude-agent" is known and "claude" is not. An
    // entry without a source cannot be read and counts as unconfirmed.
    const std::vector<Case> cases = {
        {"mapping confirmed", R"({"source": "mapping", "requested_model": "claude-opus-4-1", "requested_effort": "high"})",
         "claude-agent", true},
        {"pin confirmed", R"({"source": "pin", "requested_model": "opus"})", "claude-agent", true},
        {"fixed is not strict", R"({"source": "fixed", "requested_model": "opus"})", "claude-agent", false},
        {"no requested model", R"({"source": "capacity", "requested_effort": "high"})", "claude-agent", false},
        {"unknown engine", R"({"source": "pin", "requested_model": "opus"})", "claude", false},
        {"effort not echoed", R"({"source": "pin", "requested_model": "opus", "requested_effort": "low"})",
         "claude-agent", false},
        {"unreadable", R"({"requested_model": "opus"})", "claude-agent", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a local because the check takes a pointer to it.
        const Json selection = Json::parse(c.selection);
        EXPECT_EQ(selection_echo_confirmed(&selection, c.engine, options), c.confirmed);
    }
    // No stored selection means nothing was confirmed, so null gives false.
    EXPECT_FALSE(selection_echo_confirmed(nullptr, "claude-agent", options));
}

TEST(SessionEchoChecks, PrivateLaneNeedsStrictSelectionAndItsPermission) {
    const Json options = session_options("opus", "high");
    // Agrees with the options above: the alias "opus" confirms the model and the effort is "high".
    // The failing cases below each change something around it.
    const auto selection = model_selection::Selection{.source = "mapping", .requested_model = "claude-opus-4-1",
                                                      .requested_effort = "high"};
    // Asks for the same model and effort as the selection above, so its source alone makes the
    // check fail.
    const auto fixed = model_selection::Selection::fixed("fixed", "claude-opus-4-1", "high");
    // Its option says mode "auto", which is also the mode the session reports.
    const permission_preference::AppliedPermission applied{.option = std::pair{"mode", "auto"},
                                                           .preference = permission_preference::PermissionPreference::automatic};
    // Consistent in itself, but its option says mode "default" while the session reports "auto".
    const permission_preference::AppliedPermission unechoed{.option = std::pair{"mode", "default"},
                                                            .preference = permission_preference::PermissionPreference::ask};
    const std::string auto_word = "auto";
    const std::string ask_word = "ask";
    const std::string bad_word = "Auto";
    // Takes pointers so that each input can be left out; the policy words are named strings above
    // because their addresses are passed.
    auto check = [&](const std::string* policy, const model_selection::Selection* chosen,
                     const permission_preference::AppliedPermission* permission) {
        return personal_options_confirmed({.lane_policy = policy, .engine = EngineId::claude,
                                           .start_selection = chosen, .applied_permission = permission,
                                           .config_options = options});
    };
    EXPECT_TRUE(check(nullptr, nullptr, nullptr));  // not a private-lane session
    EXPECT_TRUE(check(&auto_word, &selection, &applied));
    EXPECT_FALSE(check(&auto_word, &fixed, &applied));
    EXPECT_FALSE(check(&auto_word, nullptr, &applied));
    EXPECT_FALSE(check(&auto_word, &selection, nullptr));
    // The permission was applied and echoed, but it is the automatic one while the lane's policy
    // says "ask".
    EXPECT_FALSE(check(&ask_word, &selection, &applied));
    // Policy words are matched by exact case, and an unknown word fails the check instead of being
    // ignored.
    EXPECT_FALSE(check(&bad_word, &selection, &applied));
    // Here policy and preference agree on asking, so the mode missing from the echo is what fails.
    EXPECT_FALSE(check(&ask_word, &selection, &unechoed));
}

}  // namespace
}  // namespace corvane::agents::session
