// The page command that ends a session: a running one is closed through the
// session, so its adapter goes and its end reaches the pages; an agent's
// interrupted session that only the index holds is stopped on record.

#include <utility>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/commands/session/frame.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;
using Result = std::expected<session::SessionSummary, std::string>;

namespace {

// One reason for both paths: its fact goes on the record of an interrupted session, and the reason
// itself goes to close_for on a running one.
const supervisor::StopReason owner_stop{.kind = supervisor::StopKind::owner};

// Empty for an anchor that is not an agent's, which lets the caller test the kind and get the
// number in one step.
std::optional<std::uint64_t> agent_of(const session::SessionAnchor& anchor) {
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&anchor.kind)) return agent->agent;
    return std::nullopt;
}

// Where the command goes after the lookups: the session to close, or the
// summary of an interrupted one to stop on record.
struct Plan {
    // A successful plan fills either live or interrupted, not both. The context is set along with
    // live, and may itself be empty.
    std::shared_ptr<session::Session> live{};
    std::optional<auth::AuthContext> context{};
    std::optional<session::SessionSummary> interrupted{};
};

// Does the lookups in one blocking step and changes nothing, so a refusal here leaves the session
// as it was.
std::expected<Plan, std::string> plan(framework::App& app, const std::string& sid) {
    if (auto visible = require_visible_sid(app, sid); !visible) return std::unexpected(std::move(visible.error()));
    // A context refresh may have moved the conversation to another session, so the command acts on
    // the successor. That can be a different session from the one the page named, which is why
    // visibility is checked again for it.
    const auto target = context_refresh::successor(app.state<context_refresh::RefreshState>(), sid);
    if (auto visible = require_visible_sid(app, target); !visible) return std::unexpected(std::move(visible.error()));
    auto& sessions = app.state<SessionsState>();
    const bool running = sessions.sessions.with([&](const auto& map) { return map.contains(target); });
    if (!running) {
        // The entry is copied out, since the pointer from get refers into the index and must not
        // be used after its lock is released.
        auto entry = sessions.index.with([&](const journal::Index& index) -> std::optional<journal::IndexEntry> {
            if (const auto* found = index.get(target)) return *found;
            return std::nullopt;
        });
        if (!entry) return std::unexpected(std::string{unknown_interrupted});
        auto summary = summary_from_entry(*entry);
        if (summary.anchor.is_agent()) return Plan{.interrupted = std::move(summary)};
        // Not an agent's: only a session that went live meanwhile is closed.
    }
    // Looks the session up afresh, so one that ended since the test above is refused here instead
    // of being closed twice.
    auto live = session(app, target);
    if (!live) return std::unexpected(std::move(live.error()));
    auto context = command_context(app, (*live)->summary());
    if (!context) return std::unexpected(std::move(context.error()));
    return Plan{.live = std::move(*live), .context = std::move(*context)};
}

}  // namespace

asio::awaitable<Result> agent_session_close(framework::App& app, std::string sid) {
    auto& runtime = app.state<rt::Runtime>();
    auto planned = co_await rt::blocking(runtime, [&app, &sid] { return plan(app, sid); });
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    auto& neighbours = account_neighbours(app);

    if (planned->interrupted) {
        auto& summary = *planned->interrupted;
        // The number can be taken without a test because plan fills interrupted just for summaries
        // with an agent anchor. The agent is marked stopped before the summary is recorded.
        co_await rt::blocking(runtime, [&] { neighbours.mark_stopped(app, *agent_of(summary.anchor)); });
        // The stop and its sentence are set before record, so the stored entry, the report and the
        // reply all carry them.
        summary.stop = owner_stop.fact();
        summary.detail = std::string{interrupted_stopped};
        co_await rt::blocking(runtime, [&app, &summary] { record(app.state<SessionsState>(), summary); });
        // The outcome of the post is dropped on purpose: the stop is already on record, and the
        // reply does not depend on the report.
        static_cast<void>(co_await report::post(app, summary));
        co_return std::move(summary);
    }

    auto& live = planned->live;
    const auto anchor = live->anchor;
    if (std::holds_alternative<session::SessionAnchor::Persona>(anchor.kind)) {
        co_await live->close_for(owner_stop);
    } else if (const auto agent = agent_of(anchor)) {
        // The agent is marked as stopped before its session starts to close, the same order as on
        // the interrupted path.
        co_await rt::blocking(runtime, [&] { neighbours.mark_stopped(app, *agent); });
        co_await live->close_for(owner_stop);
    } else {
        // A session that belongs to neither a persona nor an agent closes without a stop reason.
        co_await live->close();
    }
    // The summary is taken after the close has finished, so the reply shows the ended session. It
    // is answered under the context that plan captured before the close.
    co_return co_await rt::blocking(runtime, [&app, &planned] {
        return command_response(app, planned->context, decorated(app, *planned->live));
    });
}

}  // namespace corvane::agents::commands
