/*
 * Waits until the agents state has obtained the shell environment, then discards the value.
 */
#include "agents/upgrade.h"

#include "agents/mod/state.h"
#include "framework/app.h"

namespace corvane::agents::upgrade {

boost::asio::awaitable<void> repair_at_launch(framework::App& app) {
    static_cast<void>(co_await app.state<AgentsState>().shellenv());
}

}  // namespace corvane::agents::upgrade
