#pragma once

// What every page command on one session shares: finding the session,
// checking that the signed-in person may see it, the sign-in the command
// acts under, the summary the page gets back, and the reply committed only
// while that sign-in still holds.
//
// A session whose anchor is private to its owner (an agent, or the persona
// "my-agent") is visible only under the sign-in whose API origin and user
// id are its provenance's origin and owner; every other session is visible
// to everyone, signed in or not.
//
// Blocking: the lookups take the agents state's and the refresh queue's
// locks, and the fence may wait up to 10 s. Call them from the blocking
// pool, never from a runtime worker or the GUI thread.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/commands/refusals/refusals.h"
#include "agents/session/records/session.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::commands {

[[nodiscard]] std::expected<void, std::string> require_visible_sid(framework::App& app, const std::string& sid);
// A live session the person may see; standbys and index-only sessions are
// "unknown session".
[[nodiscard]] std::expected<std::shared_ptr<session::Session>, std::string> session(framework::App& app,
                                                                                    const std::string& sid);
// None for an open session: its reply is not fenced.
[[nodiscard]] std::expected<std::optional<auth::AuthContext>, std::string> command_context(
    framework::App& app, const session::SessionSummary& summary);
// What a command on a session the person names acts on: the live session
// (its refresh successor, when there is one) and the sign-in it acts under,
// once the person may see `sid`.
struct CommandTarget {
    std::shared_ptr<session::Session> live;
    std::optional<auth::AuthContext> context;
};
[[nodiscard]] std::expected<CommandTarget, std::string> command_target(framework::App& app, const std::string& sid);
// The live summary with the index's fields and the current refresh row.
[[nodiscard]] session::SessionSummary decorated(framework::App& app, const session::Session& live);
// Nothing when the reply may go out: no context, or the context still
// current under the commit lock (waited for at most `wait`, else 10 s).
// Blocks: call it on the blocking pool.
[[nodiscard]] std::expected<void, std::string> commit_fence(framework::App& app,
                                                           const std::optional<auth::AuthContext>& context,
                                                           std::chrono::nanoseconds wait);
[[nodiscard]] std::expected<void, std::string> commit_fence(framework::App& app,
                                                           const std::optional<auth::AuthContext>& context);

// The reply, or the fence's refusal; a refused reply is dropped while what
// the command did stays done.
template <typename T>
[[nodiscard]] std::expected<T, std::string> command_response(framework::App& app,
                                                             const std::optional<auth::AuthContext>& context, T value) {
    if (auto held = commit_fence(app, context); !held) return std::unexpected(std::move(held.error()));
    return value;
}

// Root process ids of the live, then the standby, sessions that are
// starting, running or waiting.
[[nodiscard]] std::vector<pid_t> live_adapters(framework::App& app);

}  // namespace corvane::agents::commands
