#pragma once

// Ending grants: a session's when it ends, everyone's at sign-out and quit.
// The local records and files go at once; the platform hears of it from a
// background task the caller does not wait for.

#include <string>

namespace corvane::framework {
class App;
}

namespace corvane::agents::broker {

// Ends every session's browser use and secret files, removes every grant
// but the engine steps' and posts their revocations while signed in.
void revoke_all(framework::App& app);

}  // namespace corvane::agents::broker
