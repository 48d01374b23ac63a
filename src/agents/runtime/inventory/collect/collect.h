#pragma once

// The inventory's collection over the live sessions and the answers to the
// platform's report requests. It reads the session objects and posts
// reports, so it sits above the inventory's records; the beat reaches it
// through the hook `install_collect` fills.

#include <string>
#include <vector>

#include "agents/runtime/inventory/inventory.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::context_refresh {
class RefreshState;
}
namespace corvane::agents {
class SessionsState;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::agents::inventory {

// The inventory over a given state and sign-in.
[[nodiscard]] Inventory collect(SessionsState& sessions, context_refresh::RefreshState& refresh,
                                const auth::AuthContext& context, const std::vector<Parked>& parked);
// Makes `collect(app, parked)` collect through the one above; start-up
// calls it once the report claims are registered.
void install_collect(framework::App& app);

// Posts one report per asked session not claimed already; returns at once.
// An unsent report frees its claim, so the next request is answered.
void answer(framework::App& app, const std::vector<std::string>& asked);

}  // namespace corvane::agents::inventory
