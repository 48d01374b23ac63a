/*
 * Resolves a session for a page command and guards its reply. A sid is first checked for
 * visibility, then looked up among the live sessions, then paired with the sign-in the command
 * acts under; command_target runs these steps in that order and moves on to a context refresh's
 * successor in between. The context it hands out must come back at the end, when commit_fence
 * decides whether the reply may go out. A refusal at one step ends the chain and travels back as
 * its text.
 */
#include "agents/commands/session/frame.h"

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "auth/state.h"
#include "framework/app.h"

namespace corvane::agents::commands {

// Passing here does not mean that the session is live: the check reads a summary only, and
// session() still has to find the object in the map.
std::expected<void, std::string> require_visible_sid(framework::App& app, const std::string& sid) {
    auto summary = operation_summary(app.state<SessionsState>(), sid);
    if (!summary) return std::unexpected(std::string{unknown_session});
    if (!visible_summary(app, *summary)) return std::unexpected(std::string{other_sign_in});
    return {};
}

std::expected<std::shared_ptr<session::Session>, std::string> session(framework::App& app, const std::string& sid) {
    if (auto visible = require_visible_sid(app, sid); !visible) return std::unexpected(std::move(visible.error()));
    // The shared pointer is copied out inside with(), so the session stays alive for the caller
    // even if the map drops it afterwards.
    auto live = app.state<SessionsState>().sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        auto found = map.find(sid);
        return found == map.end() ? nullptr : found->second;
    });
    if (!live) return std::unexpected(std::string{unknown_session});
    return live;
}

std::expected<CommandTarget, std::string> command_target(framework::App& app, const std::string& sid) {
    // The sid the person named is checked before its successor is looked up, and session() then
    // checks the successor too, so both must be visible.
    if (auto visible = require_visible_sid(app, sid); !visible) return std::unexpected(std::move(visible.error()));
    const auto target_sid = context_refresh::successor(app.state<context_refresh::RefreshState>(), sid);
    auto live = session(app, target_sid);
    if (!live) return std::unexpected(std::move(live.error()));
    auto context = command_context(app, (*live)->summary());
    if (!context) return std::unexpected(std::move(context.error()));
    return CommandTarget{.live = std::move(*live), .context = std::move(*context)};
}

std::expected<std::optional<auth::AuthContext>, std::string> command_context(framework::App& app,
                                                                             const session::SessionSummary& summary) {
    // The empty optional is a success, not a refusal: commit_fence lets a reply without a context
    // through at once.
    if (!summary.anchor.private_to_owner()) return std::optional<auth::AuthContext>{};
    auto context = app.state<auth::AuthState>().context();
    if (!context) return std::unexpected(std::string{auth::to_message(context.error())});
    std::optional<auth::AuthContext> taken{std::move(*context)};
    // The sign-in can change after the first visibility check, so the summary is tested again
    // against the very context that the fence will later hold the reply to.
    if (!visible_under(summary, taken)) return std::unexpected(std::string{other_sign_in});
    return taken;
}

session::SessionSummary decorated(framework::App& app, const session::Session& live) {
    auto summary = live.summary();
    app.state<SessionsState>().decorate(summary);
    summary.refresh = context_refresh::snapshot(app.state<context_refresh::RefreshState>(), summary.sid);
    return summary;
}

std::expected<void, std::string> commit_fence(framework::App& app, const std::optional<auth::AuthContext>& context,
                                              std::chrono::nanoseconds wait) {
    if (!context) return {};
    // The callback has nothing to do; what counts is whether fenced() reports success for this
    // context.
    return app.state<auth::AuthState>().fenced(*context, wait, [] { return std::expected<void, std::string>{}; });
}

std::expected<void, std::string> commit_fence(framework::App& app, const std::optional<auth::AuthContext>& context) {
    return commit_fence(app, context, auth::fence_wait);
}

std::vector<pid_t> live_adapters(framework::App& app) {
    const auto copy = [](const auto& map) {
        std::vector<std::shared_ptr<session::Session>> out;
        for (const auto& [sid, live] : map) out.push_back(live);
        return out;
    };
    // Both lists are copied first, so state() and root_pid() are called on the sessions outside
    // with().
    auto sessions = app.state<SessionsState>().sessions.with(copy);
    auto standbys = copy(app.state<context_refresh::RefreshState>().held());
    sessions.insert(sessions.end(), standbys.begin(), standbys.end());
    std::vector<pid_t> pids;
    for (const auto& live : sessions) {
        if (!session::is_live(live->state())) continue;
        // Zero or a negative number names no single process; POSIX calls such as kill would read
        // it as a process group.
        if (const pid_t pid = live->root_pid(); pid > 0) pids.push_back(pid);
    }
    return pids;
}

}  // namespace corvane::agents::commands
