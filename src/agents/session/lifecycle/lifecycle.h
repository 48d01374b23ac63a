#pragma once

// What a live session's open, close and failure take and give, the budgets
// they wait under, closing many sessions at once, the folder and persona
// checks of a start, and the session's event pump.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/connection/process/process.h"
#include "agents/runtime/state/inbox/siblings.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::session {

class Session;

// How long open waits for the resource attach before it goes on with the
// adapter outside the pool. The attach itself runs on to its end.
inline constexpr std::chrono::nanoseconds attach_bound = std::chrono::seconds(2);

// Closing every session at once: the overall budget, the warning logged
// when it elapses, and whether every group is killed afterwards even when
// all closes finished in time.
struct CloseAllRule {
    std::chrono::nanoseconds budget;
    std::string_view warning;
    bool kill_always = false;
};
inline constexpr CloseAllRule quit_close{std::chrono::seconds(2),
                                         "agents: close budget exceeded; killing survivors", true};
inline constexpr CloseAllRule sign_out_close{std::chrono::seconds(5),
                                             "agents: sign-out close budget exceeded; killing survivors", false};

// The pump handles events only while this is false; the start sets it
// before it tears an adapter down on its own.
using MuteFlag = std::shared_ptr<std::atomic<bool>>;

// What a successful open hands the start.
struct Live {
    MuteFlag mute;
    acp::EventSender events;
};

struct OpenArgs {
    acp::SpawnSpec spec;
    // An adapter the caller already started; then the spawn description is not used.
    std::optional<process::OwnedChild> child{};
    acp::LineObserver observer{};
    process::Spawner spawner{};
    // The connection's request and close budgets; tests shorten them.
    acp::Budgets budgets{};
    std::chrono::nanoseconds attach_bound = session::attach_bound;
};

struct Opened {
    Live live;
    acp::JsonBox reply;  // the adapter's "initialize" answer
};

// A text: starting the adapter or opening the connection failed, nothing was
// installed. A protocol error: "initialize" failed or timed out; connection,
// handles and pump stay installed for the caller's teardown.
using OpenError = std::variant<std::string, acp::ProtocolError>;

enum class DropQueued { no, yes };

// Closes every session with `close_for(reason)` concurrently in the calling
// task under the rule's budget. Past the budget the closes still running are
// abandoned where they stand (an adapter connection they had taken out is
// dropped, which kills its group) and the rule's warning is logged; then
// every session's group is killed when the budget elapsed or the rule says
// always. Every session's queued inputs must already have been taken for a
// restart where the quit asks it. Call it from a task on a strand (a task group
// gives one): the closes share it.
[[nodiscard]] boost::asio::awaitable<void> close_all(std::vector<std::shared_ptr<Session>> sessions,
                                                     supervisor::StopReason reason, CloseAllRule rule,
                                                     rt::Clock& clock);

// The session's event task (session/pump.cpp): the only consumer of the
// connection's events, handled one at a time in arrival order until every
// sender is gone or `mute` is set. Never holds `inner` across a wait.
[[nodiscard]] boost::asio::awaitable<void> pump(std::shared_ptr<Session> session, acp::EventReceiver events,
                                                MuteFlag mute);

// The canonical folder a session may work in, or the refusal a person reads.
[[nodiscard]] std::expected<std::filesystem::path, std::string> validate_cwd(std::string_view folder,
                                                                             std::string_view home);
// 1 to 40 bytes: a lower-case ASCII letter, then lower-case letters,
// digits, '_' or '-'.
[[nodiscard]] bool valid_persona(std::string_view name);

}  // namespace corvane::agents::session
