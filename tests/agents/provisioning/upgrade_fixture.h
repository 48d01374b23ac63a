#pragma once

// An agents state whose login shell sees only the test's folders, with
// scripted tools that record their arguments, for engine tool installs and
// updates.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/provisioning/upgrade/upgrade.h"
#include "support/core.h"

namespace corvane::framework {
class App;
}

namespace corvane::rt {
class Runtime;
}

namespace corvane::agents {
class AgentsState;
class SessionsState;
}

namespace corvane::agents::upgrade::testing {

class UpgradeTest : public ::testing::Test {
protected:
    UpgradeTest();
    ~UpgradeTest() override;

    void SetUp() override;
    void TearDown() override;

    // Only the test's folders: no program of this computer is found.
    shellenv::ShellEnv env() const;
    void tool(std::string_view name, std::string_view body);
    UpdateStep step(engines::EngineId engine, std::optional<engines::CliInfo> cli);
    std::expected<EngineUpdate, std::string> update(std::string engine);
    rt::Runtime& runtime();
    AgentsState& state();
    SessionsState& sessions();
    std::vector<std::string> logged() const;

    support::TempDir home{"corvane-upgrade"};
    support::TempDir bin{"corvane-bin"};
    std::filesystem::path calls = bin / "calls";
    std::unique_ptr<framework::App> app;
};

}  // namespace corvane::agents::upgrade::testing
