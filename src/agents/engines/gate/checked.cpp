#include "agents/engines/gate/checked.h"

#include <algorithm>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/status/status.h"

namespace corvane::agents::gate {

namespace {

// The facts an account probe learns; a label or folder change alone is not
// a reason to rebuild a kept row.
bool same_probed_facts(const engines::ProfileReadiness& a, const engines::ProfileReadiness& b) {
    return a.signed_in == b.signed_in && a.billing == b.billing && a.account == b.account && a.provider == b.provider;
}

}  // namespace

void Checked::catch_up(const std::vector<engines::EngineReadiness>& latest, const std::filesystem::path& data_dir,
                       const shellenv::ShellEnv& env, const profiles::Profiles& registry) {
    const auto adapters = engines::adapters_dir(data_dir);
    for (auto& row : rows) {
        const auto newer = std::ranges::find(latest, row.id, &engines::EngineReadiness::id);
        if (newer == latest.end()) continue;
        const auto& engine = engines::spec(row.id);
        const auto tools = engines::Tools::of(row);
        const auto adapter_dir = engines::adapter_dir_for(adapters, engine, tools.adapter);
        bool replaced = false;
        for (auto& account : row.profiles) {
            if (std::ranges::find(kept, Target{row.id, account.id}) == kept.end()) continue;
            const auto* published = newer->profile(account.id);
            if (published == nullptr || same_probed_facts(*published, account)) continue;
            const auto record = account.id == "default"
                                    ? std::nullopt
                                    : registry.get(engines::wire_name(row.id), account.id);
            account = engines::kept_account(engine, env, tools, adapter_dir, record ? &*record : nullptr, *published);
            replaced = true;
        }
        if (replaced) engines::settle_row(row);
    }
}

}  // namespace corvane::agents::gate
