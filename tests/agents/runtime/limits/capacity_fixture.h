#pragma once

// An agents state with engine rows written by hand, a manual clock for the
// check limits, and fake engine programs on a private PATH that note what
// they were asked, so the capacity tests count checks instead of timing them.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/engines/descriptors/descriptors.h"
#include "rt/clock.h"
#include "support/core.h"

namespace corvane::framework {
class App;
}

namespace corvane::support {
class LogCapture;
}

namespace corvane::agents {
class AgentsState;
class SessionsState;
}
namespace corvane::agents::capacity {
class CapacityState;
}

namespace corvane::agents::engines {
struct EngineReadiness;
struct EnginesState;
struct ProfileReadiness;
}  // namespace corvane::agents::engines

namespace corvane::agents::gate {
class Gate;
}

namespace corvane::agents::options {
class OptionsState;
}

namespace corvane::agents::testing {

class CapacityFixture : public ::testing::Test {
protected:
    CapacityFixture();
    ~CapacityFixture() override;

    void SetUp() override;
    void TearDown() override;

    AgentsState& state();
    capacity::CapacityState& capacity_state();
    engines::EnginesState& engine_state();
    gate::Gate& engine_gate();
    options::OptionsState& option_state();

    SessionsState& sessions();

    void add_account(engines::EngineId engine, const std::string& id);

    static engines::ProfileReadiness account(const std::string& id, bool ready, std::string signed_in = "yes");

    // A row whose launch resolves: Node.js and an installed adapter.
    engines::EngineReadiness row(engines::EngineId engine, std::vector<engines::ProfileReadiness> accounts,
                                 std::string adapter_version = "1.0.0");

    support::TempDir home{"corvane-capacity"};
    support::TempDir bin{"corvane-capacity-bin"};
    support::LogCapture* logs = nullptr;
    std::unique_ptr<framework::App> app;
    // Destroyed before the runtime inside `app`, as its sleepers require.
    rt::ManualClock clock;
};

}  // namespace corvane::agents::testing
