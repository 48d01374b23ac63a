// The page command that shares a session's staged work or its recorded
// commits with the chat that invoked it, as the session's own shares do.

#include <utility>

#include "agents/commands/session/frame.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/inbox/results/results.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> agent_session_share_result(framework::App& app, std::string sid,
                                                                            std::string kind) {
    using Outcome = std::expected<void, std::string>;
    auto parsed = results::parse_kind(kind);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    results::ResultKind result;
    result.kind = *parsed;

    // Nothing to post, or the refusal; otherwise the share itself decides.
    auto ready = co_await rt::blocking(app.state<rt::Runtime>(), [&app, &sid, &result]() -> std::optional<Outcome> {
        if (result.kind == results::ResultKind::Kind::commit) {
            // A session that cannot be taken has recorded nothing to share.
            if (auto live = session(app, sid)) result.commits = (*live)->commits();
            result.count = result.commits.size();
        }
        auto summary = operation_summary(app.state<SessionsState>(), sid);
        if (!summary) return Outcome{std::unexpected(std::string{unknown_session})};
        if (!summary->invocation || (result.kind == results::ResultKind::Kind::commit && result.commits.empty()))
            return Outcome{};
        // Answering null here would tell the page its result was shared.
        if (!app.state<auth::AuthState>().current_token()) return Outcome{std::unexpected(std::string{share_signed_out})};
        return std::nullopt;
    });
    if (ready) co_return std::move(*ready);
    co_return co_await results::share(app, std::move(sid), std::move(result));
}

}  // namespace corvane::agents::commands
