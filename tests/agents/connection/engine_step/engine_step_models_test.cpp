// The model lists of Claude accounts that the platform picks step models
// from: which accounts are listed, and the choices each list keeps.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/models.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/engines/options/catalogs.h"

namespace corvane::agents::engine_step {
namespace {

using Json = nlohmann::ordered_json;

// Checks how an agent's advertised options become the short model lists sent to the platform.
// Helpers build options in the advertised JSON form, and account_models turns one account's
// options into an entry with its models and an optional default line. The fixture then fills a
// catalog per engine and profile, and models joins it with the readiness rows to choose which
// accounts appear. Expected values are compared as whole JSON, so an extra or missing field fails
// a test.
Json leaf(std::string value, std::optional<std::string> name = std::nullopt,
          std::optional<std::string> description = std::nullopt) {
    Json out{{"value", std::move(value)}};
    if (name) out["name"] = *name;
    if (description) out["description"] = *description;
    return out;
}

// An unrelated option comes first, so the model option has to be found by its id and not by its
// position.
Json model_list(Json choices) {
    return Json::array({Json{{"id", "effort"}, {"options", Json::array({leaf("low")})}},
                        Json{{"id", "model"}, {"currentValue", "default"}, {"options", std::move(choices)}}});
}

// Keeps the entry's order, which the cases below rely on, and throws if a model has no id.
std::vector<std::string> ids(const Json& entry) {
    std::vector<std::string> out;
    for (const auto& model : entry.at("models")) out.push_back(model.at("id").get<std::string>());
    return out;
}

TEST(EngineStepModels, KeepsTheNewestOfEachFamilyAndAtMostSix) {
    struct Case {
        const char* what;
        Json choices;
        std::vector<std::string> ids;
    };
    // Family and version are read from the display name, not the id. In the first row Opus 4.5
    // replaces Opus 4.1 in its place, so it stays ahead of Haiku. The number 99999999999999999999
    // does not fit in 64 bits, so that name has no version and is not compared with Opus 4.1. In
    // the nested row the second x, the id with a space, the numeric value and the 65-character id
    // all drop out. The limit of six keeps the first ones in order.
    const Case cases[] = {
        {"a newer version takes the older one's place",
         Json::array({leaf("opus-41", "Claude Opus 4.1"), leaf("haiku", "Claude Haiku 4.5"),
                      leaf("opus-45", "Claude Opus 4.5 (1m context)")}),
         {"opus-45", "haiku"}},
        {"an older version is dropped", Json::array({leaf("new", "Sonnet 4.5"), leaf("old", "Sonnet 4.1")}), {"new"}},
        {"the longer of 4 and 4.0 wins", Json::array({leaf("four", "Opus 4"), leaf("four-oh", "Opus 4.0")}),
         {"four-oh"}},
        {"no version, no family: both kept", Json::array({leaf("a", "Opus next"), leaf("b", "Opus next")}),
         {"a", "b"}},
        {"a piece past 64 bits is no version",
         Json::array({leaf("a", "Opus 4.99999999999999999999"), leaf("b", "Opus 4.1")}), {"a", "b"}},
        {"groups walked depth first, repeats and bad ids skipped",
         Json::array({Json{{"name", "g"}, {"options", Json::array({leaf("x"), leaf("x"), leaf("bad id")})}},
                      leaf("y"), Json{{"value", 7}}, leaf(std::string(65, 'z'))}),
         {"x", "y"}},
        {"seven distinct give six",
         Json::array({leaf("m1"), leaf("m2"), leaf("m3"), leaf("m4"), leaf("m5"), leaf("m6"), leaf("m7")}),
         {"m1", "m2", "m3", "m4", "m5", "m6"}},
        {"default never listed", Json::array({leaf("default", "Default"), leaf("m")}), {"m"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(account_models(model_list(c.choices))), c.ids) << c.what;

    // The choice has no name here, so its value also serves as the label.
    EXPECT_EQ(account_models(Json::array({Json{{"configId", "model"}, {"options", Json::array({leaf("m")})}}})),
              (Json{{"models", Json::array({Json{{"id", "m"}, {"label", "m"}}})}}))
        << "an option without id is matched by configId";
    // When an id is present it decides alone: "effort" does not match even though configId says
    // "model".
    EXPECT_EQ(account_models(Json::array({Json{{"id", "effort"}, {"configId", "model"}}})),
              (Json{{"models", Json::array()}}));
    // A null in place of the option list gives an empty list, not an error.
    EXPECT_EQ(account_models(nullptr), (Json{{"models", Json::array()}}));
}

TEST(EngineStepModels, LabelsLinesAndTheDefaultLine) {
    // The default choice is not listed as a model but supplies default_line. Its first description
    // is blank and is skipped, the second is used with each run of whitespace squeezed to one
    // space, and the third comes too late. A blank name falls back to the id, and a line of 100
    // characters is cut to 80.
    const auto entry = account_models(model_list(Json::array({
        leaf("default", "Default", " \n "),
        leaf("default", "Default", "Uses\tthe   account's\nmodel"),
        leaf("default", "Default", "a later default line"),
        leaf("blank", " \t "),
        leaf("long", "Long", std::string(100, 'a')),
    })));
    EXPECT_EQ(entry, (Json{{"models", Json::array({Json{{"id", "blank"}, {"label", "blank"}},
                                                   Json{{"id", "long"}, {"label", "Long"}, {"line", std::string(80, 'a')}}})},
                           {"default_line", "Uses the account's model"}}))
        << entry.dump();
}

class EngineStepModelsOfRows : public ::testing::Test {
protected:
    EngineStepModelsOfRows() { catalogs.set_owner("https://corvane.example", 42); }

    // The version is a parameter because steps run on one particular adapter version, and a test
    // needs to be able to miss it.
    engines::EngineReadiness claude_row(std::string version) {
        engines::EngineReadiness row;
        row.id = engines::EngineId::claude;
        engines::AdapterState::Installed adapter;
        adapter.version = std::move(version);
        row.adapter.state = std::move(adapter);
        return row;
    }
    static engines::ProfileReadiness account(std::string id, bool ready = true) {
        engines::ProfileReadiness out;
        out.id = std::move(id);
        out.ready = ready;
        return out;
    }
    // Records a list the way a live session would: the source for this engine and profile is
    // captured first, then the observation is stored against it. A failed assertion here marks the
    // test as failed but returns only from this helper.
    void advertise(std::string_view engine, std::string_view profile, Json choices) {
        auto source = catalogs.capture(engine, profile);
        ASSERT_TRUE(catalogs.observe(source, "s1", {model_list(std::move(choices)), 1, 100}, std::nullopt));
    }

    options::Catalogs catalogs = options::Catalogs::make("https://corvane.example", 1'700'000'000);
    // Read from the engine's descriptor, so the tests keep matching when the pinned version
    // changes.
    const std::string installed{*engines::spec(engines::EngineId::claude).install_version};
};

TEST_F(EngineStepModelsOfRows, ListsReadyAccountsWithAdvertisedListsOnTheStepAdapter) {
    advertise("claude-agent", "default", Json::array({leaf("opus")}));
    advertise("claude-agent", "work", Json::array({leaf("sonnet")}));
    // This account has a list but is not ready, while "never" below is ready but has no list; each
    // lacks one of the two conditions.
    advertise("claude-agent", "tired", Json::array({leaf("haiku")}));
    advertise("codex", "default", Json::array({leaf("gpt")}));

    auto row = claude_row(installed);
    row.profiles = {account("default"), account("work"), account("tired", false), account("never"),
                    account("bad id")};
    engines::EngineReadiness codex;
    codex.id = engines::EngineId::codex;
    codex.profiles = {account("default")};

    // The codex row comes first and has an advertised list too, yet it must not show up in the
    // result. Comparing the dumped text also fixes the order of the accounts.
    const auto listed = models({codex, row}, catalogs);
    EXPECT_EQ(listed.dump(), R"({"claude-agent":{"default":{"models":[{"id":"opus","label":"opus"}]},)"
                             R"("work":{"models":[{"id":"sonnet","label":"sonnet"}]}}})");

    EXPECT_EQ(models({claude_row("0.1.0")}, catalogs), Json::object()) << "another adapter version runs no steps";
    // The adapter version is right here, so the missing list alone is what leaves the object
    // empty.
    auto unlisted = claude_row(installed);
    unlisted.profiles = {account("never")};
    EXPECT_EQ(models({unlisted}, catalogs), Json::object()) << "no listed account leaves the engine key out";
}

}  // namespace
}  // namespace corvane::agents::engine_step
