#include "agents/commands/launch/entry/start_commands.h"

#include <utility>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/owned/continuation_start.h"
#include "agents/commands/session/frame.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

constexpr std::string_view log_target = "corvane::agents::commands";

struct Continuation {
    StartRequest request;
    StartSeed seed;
    std::optional<auth::AuthContext> context;
};

// Steps 2 to 9 of the continue command, in their order.
std::expected<Continuation, std::string> prepare_continue(framework::App& app, const std::string& sid,
                                                          const std::optional<std::string>& profile,
                                                          bool allow_paid_usage) {
    if (auto visible = require_visible_sid(app, sid); !visible) return std::unexpected(std::move(visible.error()));
    auto& sessions = app.state<SessionsState>();
    auto summary = session_summary(sessions, app.state<context_refresh::RefreshState>(), sid);
    if (!summary) return std::unexpected(std::string{unknown_session});
    auto context = command_context(app, *summary);
    if (!context) return std::unexpected(std::move(context.error()));
    if (session::is_live(summary->state)) return std::unexpected(std::string{still_running});
    auto built = continuation_of(sessions, app.state<profiles::ProfilesState>(), *summary, profile);
    if (!built) return std::unexpected(std::move(built.error()));
    // An agent's paid-usage consent comes from its own settings, never from
    // the page.
    if (!built->first.anchor.is_agent()) built->first.allow_paid_usage = allow_paid_usage;
    return Continuation{std::move(built->first), std::move(built->second), std::move(*context)};
}

}  // namespace

std::expected<std::pair<StartRequest, StartSeed>, std::string> continuation_of(
    SessionsState& sessions, profiles::ProfilesState& accounts, const session::SessionSummary& summary,
    const std::optional<std::string>& account) {
    auto entry = sessions.index.with([&](journal::Index& index) -> std::optional<journal::IndexEntry> {
        const journal::IndexEntry* found = sessions.index_entry(index, summary.sid);
        if (found == nullptr) return std::nullopt;
        return *found;
    });
    if (!entry) return std::unexpected(std::string{unknown_session});
    const auto registry = accounts.profiles.copy();
    return continuation_start(summary, *entry, registry, account);
}

void link_continued(SessionsState& state, const std::string& sid, const std::string& new_sid) {
    auto saved = state.index.with([&](journal::Index& index) -> std::expected<void, std::string> {
        journal::IndexEntry* entry = state.index_entry(index, sid);
        if (entry == nullptr) return {};
        entry->continued_in = new_sid;
        return index.save(state.index_path());
    });
    if (!saved) log::warn(log_target, "agents: index save failed: {}", saved.error());
}

boost::asio::awaitable<StartResult> agent_session_start(framework::App& app, StartRequest request) {
    // Named, not a temporary inside the co_await: GCC 12 destroys such a
    // temporary twice.
    StartSeed seed;
    co_return co_await start_session(app, std::move(request), std::move(seed));
}

boost::asio::awaitable<StartResult> agent_session_continue(framework::App& app, std::string sid,
                                                           std::optional<std::string> profile,
                                                           std::optional<bool> allow_paid_usage) {
    auto& runtime = app.state<rt::Runtime>();
    auto prepared = co_await rt::blocking(
        runtime, [&] { return prepare_continue(app, sid, profile, allow_paid_usage.value_or(false)); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));

    auto started = co_await start_session(app, std::move(prepared->request), std::move(prepared->seed));
    if (!started) co_return std::unexpected(std::move(started.error()));

    co_return co_await rt::blocking(runtime, [&]() -> StartResult {
        // The sign-in may have changed while the session started: then the
        // old entry stays unlinked and the page gets the fence's refusal.
        if (auto held = commit_fence(app, prepared->context); !held) return std::unexpected(std::move(held.error()));
        auto& state = app.state<SessionsState>();
        if (started->state != session::State::failed) link_continued(state, sid, started->sid);
        emit_sessions(app);
        return command_response(app, prepared->context, std::move(*started));
    });
}

}  // namespace corvane::agents::commands
