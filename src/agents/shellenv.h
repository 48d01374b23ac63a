#pragma once

// The login-shell environment of the agent side, as start-up uses it.

#include <string>
#include <vector>

namespace corvane::agents::shellenv {

// When the program was started from inside an agent's work (REDEZIDID_WORK
// set), removes the engines' account variables it inherited and answers
// their names; otherwise changes nothing. Called once, early in start-up,
// before any thread is started.
std::vector<std::string> forget_inherited_accounts();

}  // namespace corvane::agents::shellenv
