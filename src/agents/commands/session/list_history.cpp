/*
 * Answers the page's two reads, the session list and one session's transcript, as JSON arrays.
 * Both take the sign-in before they read, test visibility against it, and pass the result with
 * that same context to command_response, so a change of sign-in in between withholds the reply.
 * The list silently leaves out what the person may not see, while the history refuses with a
 * reason.
 */
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/session/frame.h"
#include "agents/commands/session/session_commands.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/port.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents";

// A failed context lookup counts as signed out and its error is dropped, so open sessions can
// still be read. The reply then carries no context and is not fenced.
std::optional<auth::AuthContext> signed_in(framework::App& app) {
    auto context = app.state<auth::AuthState>().context();
    if (!context) return std::nullopt;
    return std::move(*context);
}

}  // namespace

boost::asio::awaitable<std::expected<Json, std::string>> agent_session_list(framework::App& app) {
    auto& runtime = app.state<rt::Runtime>();
    auto& sessions = app.state<SessionsState>();
    // Taken before the summaries are built, so that a change of sign-in during the build is caught
    // by the fence at the end.
    const auto context = signed_in(app);
    std::vector<session::SessionSummary> summaries;
    try {
        summaries = co_await rt::blocking(runtime, [&sessions, &refresh = app.state<context_refresh::RefreshState>()] {
            return session_list(sessions, refresh);
        });
    } catch (const std::exception& error) {
        // An exception from the blocking step surfaces at the co_await. Its detail goes to the
        // log, and the page gets a fixed sentence instead.
        log::warn(log_target, "agents: the session list could not be built: {}", error.what());
        co_return std::unexpected(std::string{list_unreadable});
    }
    Json rows = Json::array();
    for (const auto& summary : summaries)
        if (visible_under(summary, context)) rows.push_back(session::to_json(summary));
    // A list taken under one sign-in never reaches the page after a change.
    co_return co_await rt::blocking(runtime, [&app, &context, &rows] {
        return command_response(app, context, std::move(rows));
    });
}

boost::asio::awaitable<std::expected<Json, std::string>> agent_session_history(framework::App& app, std::string sid,
                                                                                std::optional<std::uint64_t> after_seq) {
    auto& runtime = app.state<rt::Runtime>();
    // Capturing sid by reference is sound because it is a by-value parameter, kept in the
    // coroutine's frame until the pool's work is done.
    co_return co_await rt::blocking(runtime, [&app, &sid, after_seq]() -> std::expected<Json, std::string> {
        auto& sessions = app.state<SessionsState>();
        const auto context = signed_in(app);
        // A summary is enough here; unlike session(), this does not ask for a live object, since
        // the lines come from the journal.
        const auto summary = session_summary(sessions, app.state<context_refresh::RefreshState>(), sid);
        if (!summary) return std::unexpected(std::string{unknown_session});
        if (!visible_under(*summary, context)) return std::unexpected(std::string{other_sign_in});
        Json lines = Json::array();
        // With after_seq 12 the replay is asked for what follows 12; without it, for what follows
        // 0. No lines give an empty array, not an error.
        for (const auto& line : journal::replay_session(sessions.data_dir(), sid, after_seq.value_or(0)))
            lines.push_back(journal::to_json(line));
        return command_response(app, context, std::move(lines));
    });
}

}  // namespace corvane::agents::commands
