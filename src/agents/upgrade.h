#pragma once

// Engine tool repairs at launch.
// TODO(engine CLI provisioning): installs and upgrades of the engine tools
// live with their owner; on this platform no engine takes part in the
// launch repair, so only the login-shell capture is here.

#include <boost/asio/awaitable.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::upgrade {

// Obtains the login-shell environment (capturing it when no launcher did
// yet); no engine installation is re-checked.
[[nodiscard]] boost::asio::awaitable<void> repair_at_launch(framework::App& app);

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::upgrade
