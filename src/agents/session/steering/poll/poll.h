#pragma once

// Steering of running turns from the platform: the poll that fetches this
// computer's steer deliveries, reserves their requests in their sessions
// and starts one steering task per session, which claims each delivery and
// carries it into the session's running turn.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/session/steering/records.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::steering {

// The waits of a steering task; tests shorten them.
struct Budgets {
    // How long the engine has to answer before the receipt says uncertain.
    std::chrono::nanoseconds answer_wait = std::chrono::seconds(15);
    // The longest wait for the commit lock at each sign-in check.
    std::chrono::nanoseconds fence_wait = std::chrono::seconds(10);
};

// The valid deliveries of a steers reply's data, in reply order: those
// that read, name non-zero ids and turn, a request other than the target,
// a session id of 1 to 64 letters, digits, "-" or "_", and a prompt.
[[nodiscard]] std::vector<Delivery> deliveries(const nlohmann::ordered_json& data);

// Fetches the deliveries for `machine_uid` under `context`, keeps those of
// live sessions of that sign-in whose request could be reserved, and
// starts one task per session (ascending session id) that carries its
// deliveries out in fetch order. Waits for the fetch and the grouping, not
// for the tasks. A failed fetch or a changed sign-in steers nothing.
[[nodiscard]] boost::asio::awaitable<void> poll(framework::App& app, auth::AuthContext context,
                                                std::string machine_uid, Budgets budgets = {});

}  // namespace corvane::agents::steering
