#include "agents/runtime/readiness/sign_in_rows/sign_in_rows.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/signin/login/logins.h"
#include "agents/signin/login/login_remote/remote.h"
#include "framework/app.h"

namespace corvane::agents {

void merge_login_states(login::Logins& logins, std::vector<engines::EngineReadiness>& rows) {
    logins.login_states.with([&](const std::map<engines::EngineId, login::LoginState>& states) {
        for (auto& row : rows) {
            const auto found = states.find(row.id);
            row.login_state =
                found == states.end() ? std::nullopt : std::optional<engines::Json>{login::to_json(found->second)};
        }
    });
}

void manage_sign_in_hooks(framework::App& app) {
    auto& logins = app.state<login::Logins>();
    app.manage<SignInHooks>(SignInHooks{
        .merge_states = [&logins](std::vector<engines::EngineReadiness>& rows) { merge_login_states(logins, rows); },
        .published = [](framework::App& published) { login_remote::on_emit(published); },
    });
}

}  // namespace corvane::agents
