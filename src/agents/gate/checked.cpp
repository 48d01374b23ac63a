#include "agents/gate/checked.h"

namespace corvane::agents::gate {

void Checked::catch_up(const std::vector<engines::EngineReadiness>& latest, const std::filesystem::path& data_dir,
                       const shellenv::ShellEnv& env, const profiles::Profiles& registry) {
    // TODO(engine catalogue III): carry forward the kept accounts.
    static_cast<void>(latest);
    static_cast<void>(data_dir);
    static_cast<void>(env);
    static_cast<void>(registry);
}

}  // namespace corvane::agents::gate
