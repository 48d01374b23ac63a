// The version report against a fake npm registry.

#include "agents/provisioning/versions/versions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/state.h"
#include "agents/init/states.h"
#include "framework/app.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::agents::versions {
namespace {

using engines::EngineId;

// Runs the version code against an application of its own and a fake registry. `fetch` tests the
// reading of a single package, `run` a whole engine check, which first needs a row from `set_row`.
class VersionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // The runtime comes first because the states made next take a pointer to it.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                      StateDeps{.runtime = &app->state<rt::Runtime>()});
        // Points engine checks at the fake registry; `fetch` passes the same origin by hand.
        app->manage<Registry>(Registry{registry.origin()});
    }
    void TearDown() override {
        // `app` is null when its creation failed in `SetUp`, and `TearDown` runs even then.
        if (app) app->state<rt::Runtime>().shutdown();
    }

    Fetched fetch(std::string package) {
        // The client has to live until the request is over; `run_task` returns when the task is
        // done, so a local is enough. It gets the body limit that the size cases below rely on.
        auto client = net::HttpClient::create(runtime(), {.max_body = max_body});
        return support::run_task(runtime(), latest(*client, registry.origin(), std::move(package)));
    }
    std::expected<EngineVersions, std::string> run(EngineId engine) {
        return support::run_task(runtime(), check(*app, engine));
    }
    void set_row(engines::EngineReadiness row) {
        // Appends without looking for an earlier row, so call it once per engine.
        app->state<engines::EnginesState>().engines.with([&](auto& rows) { rows.push_back(std::move(row)); });
    }
    rt::Runtime& runtime() { return app->state<rt::Runtime>(); }

    // Members are destroyed in reverse order: the application goes first, while the fake registry
    // and the folder that it uses still exist.
    support::TempDir home{"corvane-versions"};
    support::FakePlatform registry;
    std::unique_ptr<framework::App> app;
};

TEST_F(VersionsTest, TheRegistryAnswerIsReadWithinItsLimits) {
    // The slash in a scoped package name is sent as `%2F`, so the name stays one path segment; the
    // `@` stays as it is.
    registry.reply("GET", "/@openai%2Fcodex/latest", 200, R"({"name":"x","version":"0.41.0"})");
    EXPECT_EQ(fetch("@openai/codex"), "0.41.0");
    ASSERT_EQ(registry.requests().size(), 1u);
    EXPECT_EQ(registry.requests()[0].target, "/@openai%2Fcodex/latest");

    const std::string head = R"({"version":"1.0.0","pad":")";
    // Builds valid JSON of exactly `size` bytes: the head has 26 and the closing quote and brace
    // 2, so 262,144 needs 262,116 filler characters.
    const auto padded = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };
    struct Case {
        support::FakeReply reply;
        Fetched answer;
    };
    // A body of 262,144 bytes is still read, one of 307,200 is not. The 404 carries a usable
    // version and is refused all the same, so the status counts before the body. A version that is
    // a number, or a string of 80 characters, counts as no version.
    const Case cases[] = {
        {{.status = 200, .body = padded(262'144)}, "1.0.0"},
        {{.status = 200, .body = padded(300 * 1024)}, std::unexpected("The version response was too large.")},
        {{.status = 302, .body = "", .headers = {{"Location", registry.url("/elsewhere")}}},
         std::unexpected("Invalid release metadata.")},
        {{.status = 404, .body = R"({"version":"1.0.0"})"},
         std::unexpected("The release registry could not provide this version.")},
        {{.status = 200, .body = R"({"version":41})"}, std::unexpected("The release has no version.")},
        {{.status = 200, .body = R"({"version":")" + std::string(80, '1') + "\"}"},
         std::unexpected("The release has no version.")},
    };
    for (const auto& c : cases) {
        registry.reply("GET", "/pkg/latest", c.reply);
        EXPECT_EQ(fetch("pkg"), c.answer);
    }
    // One request from the start of the test and one for each of the six cases.
    EXPECT_EQ(registry.requests().size(), 7u);  // the redirect was not followed
}

TEST_F(VersionsTest, ACheckComparesEachPartOfTheEngine) {
    // No row has been added yet, so the check ends with an error before it compares anything.
    EXPECT_EQ(run(EngineId::codex).error(), "Engine information is not ready. Refresh accounts first.");
    engines::EngineReadiness codex;
    codex.id = EngineId::codex;
    codex.cli = engines::CliInfo{"/x/codex", "0.40.0"};
    codex.adapter = {engines::AdapterState::Installed{"1.12.0", "/a/index.js"}};
    set_row(codex);
    engines::EngineReadiness claude;
    claude.id = EngineId::claude;
    claude.bundled_cli = engines::BundledCli{"2.0.14"};
    claude.adapter = {engines::AdapterState::Stale{"v0.99.1", "0.99.1"}};
    set_row(claude);
    engines::EngineReadiness gemini;
    gemini.id = EngineId::gemini;
    set_row(gemini);
    registry.reply("GET", "/@openai%2Fcodex/latest", 200, R"({"version":"0.41.0"})");
    registry.reply("GET", "/@agentclientprotocol%2Fcodex-acp/latest", 200, R"({"version":"1.2.0"})");

    auto found = run(EngineId::codex);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(to_json(*found).dump(),
              R"({"engine":"codex","versions":[)"
              R"({"label":"CLI","installed":"0.40.0","latest":"0.41.0","update_available":true,"error":null,"built_in":false},)"
              R"({"label":"Connector","installed":"1.12.0","latest":"1.11.0","update_available":false,"error":null,"built_in":false}]})");
    EXPECT_EQ(check_words(found->versions), "CLI update available; Connector current");

    // Remembers the count after the Codex check; the Claude and Gemini checks below must not add
    // to it, as the last line tests.
    const auto requests = registry.requests().size();
    auto pinned_parts = run(EngineId::claude);
    ASSERT_TRUE(pinned_parts);
    // Both of Claude's parts are measured against versions fixed in the application, without the
    // registry. The bundled CLI is its own latest version and so has no update, while the stale
    // adapter does, although `v0.99.1` and `0.99.1` differ just by the `v`.
    EXPECT_EQ(pinned_parts->versions,
              (std::vector<VersionPart>{{.label = "CLI", .installed = "2.0.14", .latest = "2.0.14", .built_in = true},
                                        {.label = "Connector", .installed = "v0.99.1", .latest = "0.99.1",
                                         .update_available = true}}));
    auto fixed = run(EngineId::gemini);
    ASSERT_TRUE(fixed);
    // With no adapter to compare, Gemini has a single part, and it explains in `error` why there
    // is no latest version to show.
    ASSERT_EQ(fixed->versions.size(), 1u);
    EXPECT_EQ(fixed->versions[0].error, "Google publishes no version list My Corvane can read. Update runs the "
                                        "Antigravity CLI's own updater.");
    EXPECT_EQ(registry.requests().size(), requests);
}

TEST(Versions, ComparesAsSemanticVersions) {
    struct Case {
        std::optional<std::string> installed;
        Fetched latest;
        bool update;
        std::optional<std::string> error;
        std::string words;
    };
    // A missing CLI counts as an update, but the words say "not installed". An empty version is an
    // error instead, as is an answer without a version number. A pre-release is older than its
    // release, so 1.2.3-beta.1 gets 1.2.3, but 1.2.3 does not get 1.2.3-rc.1. Words around the
    // number are ignored.
    const Case cases[] = {
        {"v0.41.0", "0.41.0", false, std::nullopt, "CLI current"},
        {std::nullopt, "1.0.0", true, std::nullopt, "CLI not installed"},
        {"", "1.0.0", false, "Installed version could not be compared. Refresh engine information and try again.",
         "CLI not checked: Installed version could not be compared. Refresh engine information and try again."},
        {"1.0.0", "latest", false, "The release registry did not return a valid version.",
         "CLI not checked: The release registry did not return a valid version."},
        {"1.2.3-beta.1", "1.2.3", true, std::nullopt, "CLI update available"},
        {"1.2.3", "1.2.3-rc.1", false, std::nullopt, "CLI current"},
        {"codex-cli 0.41.0", "0.42.0 (stable)", true, std::nullopt, "CLI update available"},
        {"1.0.0", std::unexpected("Could not reach the release registry. Try again."), false,
         "Could not reach the release registry. Try again.",
         "CLI not checked: Could not reach the release registry. Try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const auto part = compare("CLI", c.installed, c.latest);
        EXPECT_EQ(part.update_available, c.update);
        EXPECT_EQ(part.error, c.error);
        EXPECT_EQ(check_words({part}), c.words);
    }
    // A pinned part has no update when it matches the pinned version; one that is not installed
    // does.
    EXPECT_FALSE(pinned("Connector", "0.99.1", "0.99.1").update_available);
    EXPECT_TRUE(pinned("Connector", std::nullopt, "0.99.1").update_available);
}

}  // namespace
}  // namespace corvane::agents::versions
