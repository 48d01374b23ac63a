#pragma once

// Carries out one machine order: the beat's sign-in must still be current,
// the managed-change gate must let the order through, and its arguments
// must read; only then does the kind's routine run. Nothing changes before
// the routine, so a refused order leaves this computer as it was.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/orders/records/records.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::orders {

// The answer, or none when the kind's owner started work that answers later
// through `answer_later`. Needs `auth::AuthState` and the runtime in `app`.
[[nodiscard]] boost::asio::awaitable<std::optional<Answer>> run(framework::App& app, Order order,
                                                                auth::AuthContext context);

// Makes `run` the worker's frame; start-up calls it once, before the first
// beat.
void install_frame(framework::App& app);

}  // namespace corvane::agents::orders
