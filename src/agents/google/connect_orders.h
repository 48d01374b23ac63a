#pragma once

// The Google helper as the machine orders reach it: "google_connect" starts
// a connection task that answers later, "google_disconnect" removes the
// account under its direct lock.

#include <cstdint>
#include <optional>
#include <string>

#include "agents/orders/records/records.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::google {

// A refusal to answer now, or none once the connection task was started;
// the task answers through `answer_later`.
[[nodiscard]] std::optional<orders::Answer> begin_connect(framework::App& app, std::uint64_t id,
                                                          const std::string& local,
                                                          const auth::AuthContext& context);

// The helper's members of the orders' Google owner; the mail watch's stay
// as they were. Needs `Host` in `app`.
void install_orders(framework::App& app);

}  // namespace corvane::agents::google
