#pragma once

// The sign-in states on the engine rows. The rows sit below the sign-ins,
// so their hooks (`SignInHooks`) are filled from here.

#include <vector>

namespace corvane::framework {
class App;
}

namespace corvane::agents {

namespace engines {
struct EngineReadiness;
}
namespace login {
class Logins;
}

// Takes `login_states`: each row gets its engine's state, or none.
void merge_login_states(login::Logins& logins, std::vector<engines::EngineReadiness>& rows);

// Registers the rows' hooks over the registered sign-ins and the remote
// sign-in. Once per application, after the sign-ins' state.
void manage_sign_in_hooks(framework::App& app);

}  // namespace corvane::agents
