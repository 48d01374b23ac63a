#pragma once

// The person's lane settings: reading them for the current scope and
// saving them with optimistic revision control. Both commit under the
// sign-in's fence, the store lock inside it. Blocking.

#include <cstdint>
#include <filesystem>

#include "agents/personal_jobs/records/records.h"
#include "agents/personal_jobs/records/state.h"
#include "agents/personal_jobs/records/store.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view settings_changed = "The local lane settings changed.";

// The current scope's configuration, read under the fence of the current
// sign-in.
[[nodiscard]] Result<Config> local_config(framework::App& app);

// Saves `config`, edited from revision `expected`, as revision `expected`
// + 1 while `context` is current. The checks that need no lock come first.
[[nodiscard]] Result<Config> configure_saved(State& lanes, const std::filesystem::path& data_dir, const Scope& scope,
                                             auth::AuthState& auth, const auth::AuthContext& context, Config config,
                                             std::uint64_t expected);

}  // namespace corvane::agents::personal_jobs
