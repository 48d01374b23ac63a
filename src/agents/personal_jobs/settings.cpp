/*
 * Both functions reach the lane store from inside a callback that runs under the sign-in's
 * context. Reading looks up the current scope and context itself, while saving takes them from its
 * caller.
 */
#include "agents/personal_jobs/settings.h"

#include <utility>

#include "agents/personal_jobs/lanes.h"
#include "framework/app.h"

namespace corvane::agents::personal_jobs {

Result<Config> local_config(framework::App& app) {
    auto now = current(app);
    if (!now) return std::unexpected(std::move(now.error()));
    return fence(app, now->context, [&] {
        return with_store(app, now->scope, [](const Store& store) { return store.config(); });
    });
}

Result<Config> configure_saved(State& lanes, const std::filesystem::path& data_dir, const Scope& scope,
                               auth::AuthState& auth, const auth::AuthContext& context, Config config,
                               std::uint64_t expected) {
    if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
    // Example: a config carrying revision 4 with `expected` 5 is refused before any lock; with 5
    // it goes on, and the store receives `expected` too.
    if (config.revision != expected) return refusal(settings_changed);
    return auth.with_context(context, [&] {
        return lanes.with_store(data_dir, scope, [&](Store& store) { return store.configure(std::move(config), expected); });
    });
}

}  // namespace corvane::agents::personal_jobs
