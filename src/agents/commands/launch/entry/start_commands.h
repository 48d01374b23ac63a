#pragma once

// The page commands that start sessions, and the restart of a session that
// resource protection stopped. Each answers when the new session has
// started or the start has failed, with the refusal as the page shows it.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/entry/start_entry.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/resources/runner/runner.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {
class SessionsState;
}
namespace corvane::agents::profiles {
class ProfilesState;
}

namespace corvane::agents::commands {

inline constexpr std::string_view still_running = "this session is still running";
inline constexpr std::string_view continuation_down = "the continuation did not come up";

// A new session from a page's start request.
[[nodiscard]] boost::asio::awaitable<StartResult> agent_session_start(framework::App& app, StartRequest request);

// A new session continuing the ended session `sid`, on `profile` instead
// of its own account when given. The ended session's index entry links to
// the new one unless the new one failed.
[[nodiscard]] boost::asio::awaitable<StartResult> agent_session_continue(framework::App& app, std::string sid,
                                                                         std::optional<std::string> profile,
                                                                         std::optional<bool> allow_paid_usage);

// Steps both continuations share. Blocking: they take the index's and the
// registry's locks, and the link saves the index.
// The start of the continuation of the ended session `summary`; `account`
// none keeps its own.
[[nodiscard]] std::expected<std::pair<StartRequest, StartSeed>, std::string> continuation_of(
    SessionsState& sessions, profiles::ProfilesState& accounts, const session::SessionSummary& summary,
    const std::optional<std::string>& account);
// Links the index entry of `sid` to `new_sid` and saves the index; a failed
// save is logged and kept in memory for the next save.
void link_continued(SessionsState& state, const std::string& sid, const std::string& new_sid);

using Restarted = resources::runner::Restarted;

// Continues the stopped session `sid` as an automatic start on its own
// account and offers it `reason` as its first input. A refusal records
// nothing; a prompt the new session does not take leaves the continuation
// standing with `prompted` false.
[[nodiscard]] boost::asio::awaitable<std::expected<Restarted, std::string>> continue_for_resources(
    framework::App& app, std::string sid, std::string reason);

}  // namespace corvane::agents::commands
