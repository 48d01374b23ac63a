// The engine tool commands as the program assembles itself: each reaches
// its own body through the router, and a refusal comes back as its text.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/router.h"
#include "app/setup.h"
#include "framework/app.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "local_call.h"
#include "program.h"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

// Gives each test its own program under its own home folder, and a call() that turns a command
// into a plain result.
class ProvisioningCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // No accessibility bus: GTK's bridge to it leaks on the way out.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // The homes are switched before the program is built, so that its assembly already works
        // with the private ones.
        support::use_private_homes(home_.path());
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   test::quiet_params(home_.path(), opened_));
    }
    // Ends the program while opened_, which its browser opener points to, and the temporary
    // folders still exist.
    void TearDown() override { program_.reset(); }

    // Routes the command as the main window would and turns the loop until the reply comes.
    // Without a reply it returns true with a null value, so a test that expects a refusal fails on
    // that too.
    std::pair<bool, Json> call(std::string command, Json args) {
        std::optional<std::pair<bool, Json>> answer;
        auto invocation = test::local_call(command, std::move(args), "main",
                                           [&](bool ok, Json value) { answer.emplace(ok, std::move(value)); });
        EXPECT_EQ(app::router::route(program_->app(), invocation), framework::Handled::yes);
        EXPECT_TRUE(support::pump_until([&] { return answer.has_value(); }));
        return answer.value_or(std::pair{true, Json()});
    }

    support::TempDir home_{"corvane-provisioning-app"};
    // No test hands this folder to the repository picker, which is what agent_skills_check
    // refuses.
    support::TempDir folder_{"corvane-not-recorded"};
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
};

TEST_F(ProvisioningCommands, EachCommandAnswersWithItsOwnRefusal) {
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // The two spellings of the engine refusal show which body answered. The check case names a
    // known engine, so it gets as far as the folder; the install case uses the same folder but is
    // refused for its engine first.
    const Case cases[] = {
        {"agent_engine_update", {{"engine", "Codex"}}, "unknown engine Codex"},
        {"agent_engine_versions", {{"engine", "Codex"}}, "Unknown engine"},
        {"agent_skills_check", {{"cwd", folder_.path().string()}, {"engine", "claude-agent"}, {"names", Json::array()}},
         "choose that folder with the repository picker first"},
        {"agent_skills_install", {{"cwd", folder_.path().string()}, {"engine", "Codex"}}, "unknown engine Codex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto [ok, value] = call(c.command, c.args);
        EXPECT_FALSE(ok);
        EXPECT_EQ(value, c.error);
    }
}

}  // namespace
}  // namespace corvane
