/*
 * Builds the session list and pushes it, or only its changes, to the pages. emit_sessions queues a
 * change in the shared session_events and spawns an emitter if the queue asks for one; the emitter
 * waits, takes what has gathered and has publish_sessions rebuild the rows on the blocking pool.
 * Rows join the live sessions with the index entries and the refresh store, and are then filtered
 * by the sign-in read at the start of that publication. The update note is refreshed at the end
 * even when no window is open.
 */
#include "agents/runtime/live/session_list.h"

#include <glib.h>

#include <algorithm>
#include <future>

#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/state/refresh_state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/recovery/status/status.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/records/provenance.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/spawn.h"
#include "update/update.h"

namespace corvane::agents {

namespace {

constexpr std::string_view session_list_log = "corvane::agents";
constexpr std::chrono::seconds gui_answer_bound{2};

// The window labels are read on the GUI thread. When the caller already owns the default main
// context it reads them directly, since waiting there would block the very loop that has to run
// the posted answer.
bool has_window(framework::App& app) {
    if (g_main_context_is_owner(g_main_context_default())) return !app.window_labels().empty();
    // Shared with the posted callback, so the promise still exists if the answer comes after the
    // wait below has given up.
    auto answer = std::make_shared<std::promise<bool>>();
    auto any = answer->get_future();
    framework::run_on_gui([&app, answer] { answer->set_value(!app.window_labels().empty()); });
    // No answer within the bound counts as no window: that batch is not emitted, but the blocking
    // thread is not held any longer.
    if (any.wait_for(gui_answer_bound) != std::future_status::ready) return false;
    return any.get();
}

// Private-to-owner sessions reach only the signed-in owner of their agent.
std::optional<session::Person> person_of(const std::optional<auth::AuthContext>& context) {
    if (!context || !context->user_id) return std::nullopt;
    return session::Person{context->api_base, *context->user_id};
}

nlohmann::ordered_json removal(const session::SessionSummary& summary) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sid"] = summary.sid;
    out["removed"] = true;
    out["anchor"] = to_json(summary.anchor);
    // The key is written as an explicit null when there is no provenance, so the object has the
    // same four keys either way.
    out["agent_provenance"] =
        summary.agent_provenance ? to_json(*summary.agent_provenance) : nlohmann::ordered_json(nullptr);
    return out;
}

// At most one batch per window: sleep, take, publish, then ask finish() whether to go round again.
// Changes that arrive during the sleep join the batch, because take() runs only after it.
rt::asio::awaitable<void> emitter(framework::App& app, SessionsState& state) {
    rt::SystemClock clock;
    auto& runtime = app.state<rt::Runtime>();
    do {
        co_await clock.sleep(session_emit_window);
        try {
            co_await rt::blocking(runtime, [&app, &state] { publish_sessions(app, state.session_events.take()); });
        } catch (const std::exception& error) {
            // Caught inside the loop so that a failed publication still reaches finish();
            // otherwise the exception would end the task without telling the queue.
            log::warn(session_list_log, "agents: session navigation update failed: {}", error.what());
        }
    } while (state.session_events.finish());
}

}  // namespace

bool visible_under(const session::SessionSummary& summary, const std::optional<auth::AuthContext>& context) {
    // Tested before the sign-in, so a session that is not private stays visible when signed out.
    if (!summary.anchor.private_to_owner()) return true;
    // An owned session without provenance, or a sign-in without a user id,
    // belongs to nobody who could be shown it.
    if (!context || !context->user_id) return false;
    return session::provenance_matches(summary.agent_provenance,
                                       session::Person{.origin = context->api_base, .user = *context->user_id});
}

// Reads the sign-in anew on each call; to judge several sessions under one and the same sign-in,
// take the context once and use visible_under.
bool visible_summary(framework::App& app, const session::SessionSummary& summary) {
    auto context = app.state<auth::AuthState>().context();
    if (!context) return visible_under(summary, std::nullopt);
    return visible_under(summary, std::optional<auth::AuthContext>{std::move(*context)});
}

std::vector<session::SessionSummary> session_list(SessionsState& sessions, context_refresh::RefreshState& refresh) {
    auto live = process_summaries(sessions);
    std::vector<session::SessionSummary> out = sessions.index.with([&](journal::Index& loaded) {
        std::vector<session::SessionSummary> rows;
        for (const auto& entry : loaded.sessions) {
            auto found = live.find(entry.sid);
            std::optional<session::SessionSummary> summary;
            if (found != live.end()) {
                summary = std::move(found->second);
                // Taken out of the map before the standby test, so a standby's live summary cannot
                // come back through the leftover loop below.
                live.erase(found);
            }
            if (is_standby(entry)) continue;
            if (summary) {
                merge_entry_fields(*summary, entry);
                rows.push_back(std::move(*summary));
            } else {
                rows.push_back(summary_from_entry(entry));
            }
        }
        // What is left has no index entry: sessions known only from their live objects. They are
        // listed without merged entry fields.
        for (auto& [sid, summary] : live) rows.push_back(std::move(summary));
        return rows;
    });
    // Both snapshots come from one hold of the store, so the refresh rows and the decoration
    // describe the same moment.
    auto [rows, decoration] = refresh.with_store([](const refresh_store::Store& store) {
        return std::pair{context_refresh::snapshot_rows(store), recovery::DecorationSnapshot::make(store)};
    });
    for (auto& summary : out) {
        auto found = rows.find(summary.sid);
        // A missing row and a JSON null both become no refresh, so an earlier value on the summary
        // is cleared too.
        summary.refresh = found == rows.end() || found->second.is_null() ? std::nullopt : std::optional{found->second};
        decoration.decorate(summary);
    }
    // Stable, so sessions with equal start times keep the order they were gathered in.
    std::ranges::stable_sort(out, std::greater<>{}, &session::SessionSummary::started);
    return out;
}

void emit_sessions(framework::App& app, std::optional<session::SessionSummary> changed) {
    auto& state = app.state<SessionsState>();
    // False means that no new emitter is needed; the change is left to the one already running.
    if (!state.session_events.request(std::move(changed))) return;
    agents::task_group(app.state<rt::Runtime>()).spawn("agents.session_emitter", emitter(app, state));
}

void publish_sessions(framework::App& app, session_events::Batch batch) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto* auth_state = app.try_state<auth::AuthState>();
    // Taken once and used for both the filter and the guarded emission. It stays empty when signed
    // out or before the auth state is registered.
    std::optional<auth::AuthContext> context;
    if (auth_state != nullptr)
        if (auto current = auth_state->context()) context = std::move(*current);

    if (has_window(app)) {
        std::vector<session::SessionSummary> rows =
            batch.full ? session_list(sessions, refresh) : std::vector<session::SessionSummary>{};
        std::vector<session::SessionSummary> removals;
        for (auto& changed : batch.changes) {
            // The row is built again from the present state, because the queued summary may be out
            // of date by now.
            std::optional<session::SessionSummary> row = session_summary(sessions, refresh, changed.sid);
            if (!row) {
                // No row and a final state make a removal. With any other state the queued summary
                // itself is shown.
                if (session::is_final(changed.state)) {
                    removals.push_back(std::move(changed));
                    continue;
                }
                row = std::move(changed);
            }
            // Keeps one row per changed sid. With rows [a, b] a change of b replaces the second
            // row in place; a change of c is appended, giving [a, b, c].
            auto same = std::ranges::find(rows, row->sid, &session::SessionSummary::sid);
            if (same != rows.end())
                *same = std::move(*row);
            else
                rows.push_back(std::move(*row));
        }
        const auto person = person_of(context);
        session::keep_visible(rows, person);
        // Removals are filtered as well, so the sid of a private session does not reach a person
        // who may not see it.
        session::keep_visible(removals, person);

        std::string event;
        nlohmann::ordered_json payload = nlohmann::ordered_json::array();
        if (batch.full) {
            // A full batch replaces the whole list, so the removals are not sent with it.
            event = "agent:sessions";
            payload = session::to_json(rows);
        } else {
            event = "agent:session-changes";
            for (const auto& row : rows) payload.push_back(session::to_json(row));
            for (const auto& gone : removals) payload.push_back(removal(gone));
        }
        if (!context) {
            app.emit(std::move(event), std::move(payload));
        } else {
            // Emission is tied to the context the rows were filtered for; if with_context reports
            // an error, it is logged and the batch is not queued again.
            auto sent = auth_state->with_context(*context, [&]() -> std::expected<void, std::string> {
                app.emit(event, payload);
                return {};
            });
            if (!sent) log::warn(session_list_log, "agents: session navigation emission failed: {}", sent.error());
        }
    }
    // Outside the window test, since the note has to follow session changes even with nothing to
    // emit to.
    update::refresh_note(app);
}

}  // namespace corvane::agents
