#pragma once

// What the agent side's stop paths call of the server inbox, the reply
// outbox and the report drain.
// TODO(server inbox): the inbox replaces these stand-ins. `failed` queues
// its item in the durable outbox and saves it, as the real one does before
// it posts, but posts nothing; `flush` posts nothing (held summaries stay
// where they are).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/report.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::session {
struct SessionSummary;
}

namespace corvane::agents::inbox {

// Queues a `failed` notice for the platform request `request` of session
// `sid`, saved in the outbox before it is posted.
[[nodiscard]] boost::asio::awaitable<void> failed(framework::App& app, std::string sid, std::string reason,
                                                  std::uint64_t request, std::uint64_t ownership_epoch,
                                                  std::optional<std::string> attempt);
// Posts every due outbox entry, the lost summaries of this start, and of
// the summaries a sign-out held (AgentsState::signed_out_summaries) only
// those tagged with the flush's own sign-in, which it then drops; the rest
// wait for theirs. One flush at a time.
[[nodiscard]] boost::asio::awaitable<void> flush(framework::App& app);

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::inbox
