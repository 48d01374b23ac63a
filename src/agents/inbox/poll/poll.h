#pragma once

// The inbox poll: the gate in front of it and the triggers that ask for
// it, one pass (steering, asks, re-drive, flush), and the interrupts of
// requests the platform cancelled. Each ask goes to inbox/deliver.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/inbox/poll/deliver.h"
#include "agents/runtime/state/inbox/siblings.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}
namespace corvane::machine {
struct Owners;
}
namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::inbox {

struct InboxState;

inline constexpr std::string_view cancelled_reason = "cancelled by the requester";
inline constexpr std::size_t cancel_limit = 64;

// The asks of an inbox answer's data, in its order; an element that does
// not read as an ask is skipped.
[[nodiscard]] std::vector<Deliverable> parse_deliverables(const nlohmann::ordered_json& data);
// At most 64 distinct positive ids of `cancel_requests`, in first order.
[[nodiscard]] std::vector<std::uint64_t> parse_cancel_requests(const nlohmann::ordered_json& object);

// Interrupts the running turns that serve the listed requests, for the
// person signed in now only.
void interrupt_requests(framework::App& app, const std::vector<std::uint64_t>& requests);

// Starts the poll task; the caller's gate request was granted.
void start_poll(framework::App& app);
void recheck_sessions(std::vector<std::shared_ptr<session::Session>> sessions, bool force);
// Re-drives every live session, then flushes the outbox on a task.
void recheck_local(framework::App& app, bool force);
// Stores the beat's marker: whether it differs from the last one.
bool inbox_changed(InboxState& state, std::uint64_t marker);
// After a good beat: the re-check (forced when the marker changed), then a
// poll when the marker names inbox work.
void dispatch_heartbeat_work(InboxState& state, std::uint64_t marker, const std::function<void(bool)>& recheck,
                             const std::function<void()>& poll);

// One pass of the poll.
[[nodiscard]] boost::asio::awaitable<void> poll_once(framework::App& app);

// Fills the heartbeat's and the realtime link's entries of the inbox.
void connect(framework::App& app, machine::Owners& owners);

}  // namespace corvane::agents::inbox
