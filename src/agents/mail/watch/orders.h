#pragma once

// The mail watch's side of the Google orders: what the orders' Google owner
// calls once the order runner has checked a reading order and left it
// waiting for its later answer.

#include <cstdint>

#include "agents/orders/kinds.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}

namespace corvane::agents::watch {

// Starts the page, read, range or brief task of the order, which answers
// later through `answer_later`.
void begin_order(framework::App& app, std::uint64_t id, const orders::GoogleRead& read,
                 const auth::AuthContext& context);

}  // namespace corvane::agents::watch
