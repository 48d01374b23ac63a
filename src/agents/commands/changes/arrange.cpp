// The page commands that arrange the session list and reach a session's
// folder: the person's label, the pin and the archive mark live in the
// session's index entry only, for running and finished sessions alike.

#include <glib.h>

#include <utility>

#include "agents/commands/session/frame.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/commands/launch/owned/start_accounts.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;
using Result = std::expected<session::SessionSummary, std::string>;

namespace {

constexpr std::string_view log_target = "corvane::agents::commands";

// What a change needs once the checks have passed. The context may be empty even on success, and
// it is handed on to command_response as it is.
struct Visible {
    session::SessionSummary summary;
    std::optional<auth::AuthContext> context;
};

// The summary of a session the person may see and the sign-in the change
// acts under.
std::expected<Visible, std::string> visible_for_change(framework::App& app, const std::string& sid) {
    // Visibility comes first, so a session the person may not see is refused before its summary is
    // read.
    if (auto visible = require_visible_sid(app, sid); !visible) return std::unexpected(std::move(visible.error()));
    auto summary = session_summary(app.state<SessionsState>(), app.state<context_refresh::RefreshState>(), sid);
    if (!summary) return std::unexpected(std::string{unknown_session});
    auto context = command_context(app, *summary);
    if (!context) return std::unexpected(std::move(context.error()));
    return Visible{.summary = std::move(*summary), .context = std::move(*context)};
}

// The changed summary, published and answered under the fence.
Result answer_changed(framework::App& app, const std::string& sid, const std::optional<auth::AuthContext>& context) {
    // Read again after the change, because the summary from visible_for_change still holds the old
    // label or flags. A session that has gone in between is answered as unknown.
    auto summary = session_summary(app.state<SessionsState>(), app.state<context_refresh::RefreshState>(), sid);
    if (!summary) return std::unexpected(std::string{unknown_session});
    // The change is already made at this point, so the pages are told before command_response has
    // its say. A refusal there affects the reply, not the change.
    emit_sessions(app);
    return command_response(app, context, std::move(*summary));
}

// The label is normalised first and then stored and saved in one hold of the index lock. When the
// save fails nothing is published, which differs from set_flags, where a failed save still counts
// as a change.
Result rename(framework::App& app, const std::string& sid, const std::optional<std::string>& label) {
    auto visible = visible_for_change(app, sid);
    if (!visible) return std::unexpected(std::move(visible.error()));
    const auto normalised = trimmed(label, custom_label_limit);
    auto& state = app.state<SessionsState>();
    const auto path = state.index_path();
    auto saved = state.index.with(
        [&](journal::Index& index) { return persist_custom_label(index, path, sid, normalised); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return answer_changed(app, sid, visible->context);
}

// Setting the mark needs a session that is no longer live, while taking it off skips that test.
// With no summary to judge by, the call goes on to set_flags, which answers that the session is
// unknown.
Result archive(framework::App& app, const std::string& sid, bool archived) {
    if (auto visible = require_visible_sid(app, sid); !visible) return std::unexpected(std::move(visible.error()));
    if (archived) {
        auto summary = session_summary(app.state<SessionsState>(), app.state<context_refresh::RefreshState>(), sid);
        if (summary && session::is_live(summary->state))
            return std::unexpected(std::string{close_first});
    }
    // The empty first flag leaves the pin as it is.
    return set_flags(app, sid, std::nullopt, archived);
}

// Checks who may see the session, then that a folder is known, then that it still exists, so each
// failure has its own sentence. Success means the opener was started, not that a window appeared.
std::expected<void, std::string> reveal(framework::App& app, const std::string& sid) {
    if (auto visible = require_visible_sid(app, sid); !visible) return std::unexpected(std::move(visible.error()));
    auto cwd = cwd_of(app.state<SessionsState>(), sid);
    if (!cwd) return std::unexpected(std::string{unknown_session});
    // With an error code the test does not throw: a path that cannot be examined gives false and
    // is answered like a missing folder.
    std::error_code error;
    if (!std::filesystem::is_directory(*cwd, error)) return std::unexpected(std::string{folder_gone});
    // Started through an intermediate child that exits at once, so the file
    // manager is nobody's child here and nothing waits for it.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), cwd->data(), nullptr};
    // GLib expects the error pointer to be null on entry and fills it when the spawn fails.
    GError* failure = nullptr;
    // The arguments go to the program directly, without a shell, so spaces or quotes in the folder
    // name need no escaping. G_SPAWN_SEARCH_PATH is what lets the bare program name be found
    // through PATH.
    const bool started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &failure);
    if (!started) {
        log::warn(log_target, "agents: xdg-open failed: {}", failure != nullptr ? failure->message : "unknown");
        // The error belongs to the caller, so it is freed once its message has been logged. The
        // call also accepts a pointer that is still null.
        g_clear_error(&failure);
        return std::unexpected(std::string{no_file_manager});
    }
    return {};
}

}  // namespace

std::expected<void, std::string> persist_custom_label(journal::Index& index, const std::filesystem::path& path,
                                                      const std::string& sid,
                                                      const std::optional<std::string>& label) {
    auto entry = std::ranges::find_if(index.sessions, [&](const journal::IndexEntry& row) { return row.sid == sid; });
    if (entry == index.sessions.end()) return std::unexpected(std::string{unknown_session});
    // Kept so that a failed save can be undone in memory. Without it the list would show a label
    // that the index file does not have.
    auto before = entry->custom_label;
    entry->custom_label = label;
    if (auto saved = index.save(path); !saved) {
        entry->custom_label = std::move(before);
        return std::unexpected(std::move(saved.error()));
    }
    return {};
}

// An empty optional means "leave this flag alone", which is how pin and archive share one body:
// pin passes an empty archive flag, archive an empty pin flag.
Result set_flags(framework::App& app, const std::string& sid, std::optional<bool> pinned,
                 std::optional<bool> archived) {
    auto visible = visible_for_change(app, sid);
    if (!visible) return std::unexpected(std::move(visible.error()));
    auto& state = app.state<SessionsState>();
    const auto path = state.index_path();
    // Lookup, change and save happen in one hold of the index lock. The lambda reports just
    // whether the entry was there, and the refusal and the publishing follow once the lock is
    // free.
    const bool found = state.index.with([&](journal::Index& index) {
        auto entry = std::ranges::find_if(index.sessions, [&](const journal::IndexEntry& row) { return row.sid == sid; });
        if (entry == index.sessions.end()) return false;
        // The test asks whether a value was given, not whether it is true: a given false enters
        // the branch and removes the pin.
        if (pinned) entry->pinned = *pinned;
        if (archived) {
            entry->archived = *archived;
            // Taking a session out of the archive also marks it kept. Archiving it again does not
            // reset that mark.
            if (!*archived) entry->kept = true;
        }
        // The change stays in memory and reaches the file with the next save.
        if (auto saved = index.save(path); !saved) log::warn(log_target, "agents: index save failed: {}", saved.error());
        return true;
    });
    if (!found) return std::unexpected(std::string{unknown_session});
    return answer_changed(app, sid, visible->context);
}

// The lambda may capture the parameters by reference because they live in the coroutine's frame
// and the task waits for the blocking step to finish. The same holds for the three commands below.
asio::awaitable<Result> agent_session_rename(framework::App& app, std::string sid, std::optional<std::string> label) {
    co_return co_await rt::blocking(app.state<rt::Runtime>(),
                                    [&app, &sid, &label] { return rename(app, sid, label); });
}

asio::awaitable<Result> agent_session_pin(framework::App& app, std::string sid, bool pinned) {
    co_return co_await rt::blocking(app.state<rt::Runtime>(),
                                    [&app, &sid, pinned] { return set_flags(app, sid, pinned, std::nullopt); });
}

asio::awaitable<Result> agent_session_archive(framework::App& app, std::string sid, bool archived) {
    co_return co_await rt::blocking(app.state<rt::Runtime>(),
                                    [&app, &sid, archived] { return archive(app, sid, archived); });
}

asio::awaitable<std::expected<void, std::string>> agent_session_reveal(framework::App& app, std::string sid) {
    co_return co_await rt::blocking(app.state<rt::Runtime>(), [&app, &sid] { return reveal(app, sid); });
}

}  // namespace corvane::agents::commands
