#pragma once

// The outcome of one readiness refresh before it is published, and the
// catch-up that carries forward what other tasks learned meanwhile about
// the accounts whose rows the refresh reused.

#include <filesystem>
#include <vector>

#include "agents/engines/readiness.h"
#include "agents/engines/gate/gate.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::agents::gate {

struct Checked {
    std::vector<engines::EngineReadiness> rows;  // one per engine
    std::vector<engines::EngineId> checked_engines;
    std::vector<Target> kept;  // sign-in check skipped, row rebuilt from the previous one

    // Rebuilds each kept account row from `latest` where its probed facts
    // differ; rows this refresh probed are never touched.
    void catch_up(const std::vector<engines::EngineReadiness>& latest, const std::filesystem::path& data_dir,
                  const shellenv::ShellEnv& env, const profiles::Profiles& registry);
};

}  // namespace corvane::agents::gate
