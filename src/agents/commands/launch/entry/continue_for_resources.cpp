#include "agents/commands/launch/entry/start_commands.h"

#include <utility>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/owned/continuation_start.h"
#include "agents/commands/session/frame.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

boost::asio::awaitable<std::expected<Restarted, std::string>> continue_for_resources(framework::App& app,
                                                                                     std::string sid,
                                                                                     std::string reason) {
    auto& runtime = app.state<rt::Runtime>();
    auto& sessions = app.state<SessionsState>();
    auto& accounts = app.state<profiles::ProfilesState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto built = co_await rt::blocking(runtime, [&]() -> std::expected<std::pair<StartRequest, StartSeed>, std::string> {
        auto summary = session_summary(sessions, refresh, sid);
        if (!summary) return std::unexpected(std::string{unknown_session});
        if (session::is_live(summary->state)) return std::unexpected(std::string{still_running});
        // Never another account: the restart continues where it stopped.
        return continuation_of(sessions, accounts, *summary, std::nullopt);
    });
    if (!built) co_return std::unexpected(std::move(built.error()));
    // Judged as automatic everywhere, so a parked agent stays parked even
    // when a person started the stopped session.
    built->first.automatic = true;

    auto started = co_await start_session(app, std::move(built->first), std::move(built->second));
    if (!started) co_return std::unexpected(std::move(started.error()));
    if (started->state == session::State::failed)
        co_return std::unexpected(started->detail.value_or(std::string{continuation_down}));

    co_return co_await rt::blocking(runtime, [&]() -> std::expected<Restarted, std::string> {
        const bool prompted = recovery_prompt(sessions, started->sid, reason);
        link_continued(sessions, sid, started->sid);
        emit_sessions(app);
        return Restarted{.new_sid = started->sid, .prompted = prompted};
    });
}

}  // namespace corvane::agents::commands
