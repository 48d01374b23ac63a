#pragma once

// An agents state with engine rows written by hand, a manual clock for the
// check limits, and fake engine programs on a private PATH that note what
// they were asked, so the capacity tests count checks instead of timing them.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/runtime/limits/capacity_queue.h"
#include "agents/runtime/state/state.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"

namespace corvane::agents::testing {

class CapacityFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logs = &support::LogCapture::install();
        std::filesystem::create_directories(home / "data");
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        shellenv::ShellEnv env{.path = {bin.path(), "/usr/bin", "/bin"}, .home = std::string{home.path()}};
        app->manage<AgentsState>(Stores{.data_dir = home / "data", .home = home.path()},
                                 StateDeps{.runtime = &app->state<rt::Runtime>(),
                                           .capture = [env] { return env; },
                                           .clock = &clock});
        logs->clear();
    }
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }

    AgentsState& state() { return app->state<AgentsState>(); }

    void add_account(engines::EngineId engine, const std::string& id) {
        state().profiles.with([&](profiles::Profiles& registry) {
            registry.by_engine[std::string{engines::wire_name(engine)}].push_back(
                profiles::Profile{.id = id, .label = id, .config_dir = home / "accounts" / id, .sign_in = std::nullopt});
        });
    }

    static engines::ProfileReadiness account(const std::string& id, bool ready, std::string signed_in = "yes") {
        engines::ProfileReadiness p;
        p.id = id;
        p.label = id;
        p.ready = ready;
        p.signed_in = engines::SignedIn{.state = std::move(signed_in), .method = std::nullopt};
        return p;
    }

    // A row whose launch resolves: Node.js and an installed adapter.
    engines::EngineReadiness row(engines::EngineId engine, std::vector<engines::ProfileReadiness> accounts,
                                 std::string adapter_version = "1.0.0") {
        engines::EngineReadiness r;
        r.id = engine;
        r.label = std::string{engines::spec(engine).label};
        r.node = engines::NodeInfo{bin / "node", "v22.3.0", 22};
        r.adapter = engines::AdapterState{engines::AdapterState::Installed{std::move(adapter_version), bin / "index.js"}};
        r.profiles = std::move(accounts);
        return r;
    }

    support::TempDir home{"corvane-capacity"};
    support::TempDir bin{"corvane-capacity-bin"};
    support::LogCapture* logs = nullptr;
    std::unique_ptr<framework::App> app;
    // Destroyed before the runtime inside `app`, as its sleepers require.
    rt::ManualClock clock;
};

}  // namespace corvane::agents::testing
