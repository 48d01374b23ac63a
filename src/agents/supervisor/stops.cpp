/*
 * Turns stop rows into ended or restarted sessions. `apply_stops` matches each row against one
 * snapshot of the live sessions, then stops the matches or passes them to `restart_session`, which
 * `restart_latched` also uses for a single session. The restart itself runs in spawned tasks: one
 * notice per request taken from the session, and one task that waits for the close, kills on
 * timeout and frees the agent for its next start. The agent record joins the two halves, so it
 * must hear of a stop before the restart task is spawned.
 */
#include "agents/supervisor/stops.h"

#include <algorithm>

#include "agents/accounts/profiles/state.h"
#include "agents/runtime/state/inbox/ask_of.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/accounts/profiles/views.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "agents/supervisor/ops.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/timeout.h"

namespace corvane::agents::supervisor {

namespace {

// A named value: GCC 12 destroys a braced temporary argument of an awaited
// call twice.
constexpr StopReason restart_stop{.kind = StopKind::restart};

constexpr std::string_view log_target = "corvane::agents::supervisor";

// Runs as a task of its own, so the close can carry on after `restart_task` has given up waiting.
// The shared pointer keeps the session alive until then.
boost::asio::awaitable<void> close_then_signal(std::shared_ptr<session::Session> session,
                                               rt::OneshotSender<bool> done) {
    try {
        co_await session->close_for(restart_stop);
    } catch (const std::exception&) {
        // A failed close also ends the wait.
    }
    // The restart may have stopped waiting; nobody then takes the signal.
    static_cast<void>(done.send(true));
}

// Takes the session and agent by value because the task outlives the call that spawned it; `app`
// is held by reference and must outlive the task.
boost::asio::awaitable<void> restart_task(framework::App& app, std::shared_ptr<session::Session> session, Agent agent) {
    auto& state = app.state<SupervisorState>();
    auto& clock = state.clock();
    const auto waits = state.restart_waits;
    const std::string sid = session->sid;
    auto [done, closed] = rt::oneshot<bool>();
    agents::task_group(app.state<rt::Runtime>())
        .spawn("supervisor: restart close", close_then_signal(session, std::move(done)));
    // The limit covers only the wait for the signal. An empty result means that the time ran out,
    // not that the close failed, since a failed close signals too.
    const auto waited = co_await rt::timeout(clock, waits.close, closed.receive());
    if (!waited) {
        log::warn(log_target, "supervisor: restart of {} did not close in {}s — killing its process group", sid,
                  std::chrono::duration_cast<std::chrono::seconds>(waits.close).count());
        // Moves the tree out and leaves the session without one, so this task alone owns it and
        // the session's guard is not held across the sleeps below.
        auto tree = session->tree.with([](std::optional<process::ProcessTree>& held) { return std::exchange(held, {}); });
        if (tree) {
            static_cast<void>(tree->terminate());
            const auto until = clock.monotonic_now() + waits.group_gone;
            bool gone = false;
            // Probes at least once, even with a zero `group_gone`. A probe without an answer
            // counts as not gone and is repeated until the deadline. With `group_gone` at 1 s and
            // `probe` at 400 ms, the checks fall at about 0, 400, 800 and 1200 ms, so the wait can
            // overrun by up to one probe.
            while (!gone) {
                const auto alive = tree->is_alive();
                gone = alive && !*alive;
                if (gone || clock.monotonic_now() >= until) break;
                co_await clock.sleep(waits.probe);
            }
            if (!gone) log::warn(log_target, "supervisor: restart of {}: the process group outlived SIGKILL", sid);
        }
    }
    // Only an agent that is still held becomes due. When several sessions of one agent restart,
    // the first task to get here moves it and the later ones change nothing.
    if (auto record = lock(app))
        if ((*record)->restart_held.erase(agent) != 0) (*record)->restart_due.insert(agent);
    // Reached even when the group outlived the kill, so a stuck process does not keep the agent
    // from being planned again.
    schedule_replan(app);
}

// `sid` and `request` are copies, because the input they come from is gone once the loop in
// `restart_session` ends.
boost::asio::awaitable<void> fail_input(framework::App& app, std::string sid, session::TurnOrigin::Request request,
                                        std::uint64_t ownership_epoch) {
    // The restart takes the input from its turn: the notice ends it.
    if (const auto* act = actions(app)) {
        auto ask = inbox::ask_of(std::move(sid), ownership_epoch, request);
        co_await act->fail(app, std::move(ask), "restart", inbox::Ends::input);
    }
}

void remove_bindings(profiles::ProfilesState& accounts, const auth::AuthContext& sign_in, const StopRow& row) {
    const profiles::Person person{.origin = sign_in.api_base, .user_id = sign_in.user_id};
    const auto path = accounts.data_dir() / "agents" / "profiles.json";
    // Removal and save share one `with` call, so the file gets the registry as this removal left
    // it.
    accounts.profiles.with([&](profiles::Profiles& registry) {
        profiles::remove_stopped(registry, person, row.agent, row.ownership_epoch);
        // A failed save keeps `changed`, so the next save writes the removal.
        if (registry.changed)
            if (auto saved = registry.save_live(path); !saved)
                log::warn(log_target, "supervisor: bindings of agent {} removed, not yet saved: {}", row.agent,
                          saved.error());
    });
}

}  // namespace

void restart_session(framework::App& app, const std::shared_ptr<session::Session>& session, Agent agent,
                     std::uint64_t ownership_epoch) {
    auto& runtime = app.state<rt::Runtime>();
    const std::string sid = session->sid;
    // The inputs are taken before the restart task is spawned, so the close cannot reach them
    // first. An input whose origin holds no request gets no notice.
    for (auto& input : session->take_for_restart())
        if (const auto* request = input.origin.request())
            agents::task_group(runtime).spawn("supervisor: restart notice",
                                              fail_input(app, sid, *request, ownership_epoch));
    agents::task_group(runtime).spawn("supervisor: restart", restart_task(app, session, agent));
}

void apply_stops(framework::App& app, std::vector<StopRow> stops) {
    auto* accounts = app.try_state<profiles::ProfilesState>();
    auto* auth = app.try_state<auth::AuthState>();
    if (accounts == nullptr || auth == nullptr) return;
    const auto sign_in = auth->context();
    if (!sign_in) return;
    // Copied out under the guard so that stopping and restarting run without it. The list is not
    // refreshed between rows, so a session stopped for one row is still offered to the matching of
    // the next.
    std::vector<std::shared_ptr<session::Session>> live;
    app.state<SessionsState>().sessions.with([&](const auto& sessions) {
        for (const auto& [sid, session] : sessions) live.push_back(session);
    });
    for (const auto& row : stops) {
        // Without a user id no session's provenance can match.
        std::vector<std::shared_ptr<session::Session>> matching;
        // With no user id `matching` stays empty, yet the row still cancels the refresh and
        // reaches the record, unless it is a restart that names a session.
        if (sign_in->user_id)
            matching = session::stop_row_sessions(live, {.origin = sign_in->api_base, .user = *sign_in->user_id},
                                                  {.agent = row.agent,
                                                   .ownership_epoch = row.ownership_epoch,
                                                   .reason = std::string{row.reason.word()},
                                                   .sid = row.sid});
        if (row.reason.kind == StopKind::restart) {
            const std::string label = row.restart.value_or("?");
            // A restart naming a session that is not here must not touch the agent's record. The
            // same row without a `sid` goes on with zero sessions and still reaches `apply_stop`,
            // with false.
            if (row.sid && matching.empty()) {
                log::info(log_target, "supervisor: restart {} for agent {} names a session not live here — ignored",
                          label, row.agent);
                continue;
            }
            log::info(log_target, "supervisor: restarting agent {} ({} session(s)), restart {}", row.agent,
                      matching.size(), label);
            if (const auto* act = actions(app)) act->cancel_refresh(app, row.agent);
            // Comes before `restart_session`, because `restart_task` later looks for the agent in
            // this record's `restart_held`.
            if (auto record = lock(app)) (*record)->apply_stop(row, !matching.empty());
            for (const auto& session : matching) restart_session(app, session, row.agent, row.ownership_epoch);
            // With no matching session no restart task runs, so this is the only replan such a row
            // gets here.
            schedule_replan(app);
            continue;
        }
        for (const auto& session : matching) stop_session(app, session->sid, row.reason);
        if (const auto* act = actions(app)) act->cancel_refresh(app, row.agent);
        if (auto record = lock(app)) (*record)->apply_stop(row, !matching.empty());
        // Other kinds of stop leave the bindings in place. The removal does not depend on a
        // session having matched.
        if (row.reason.kind == StopKind::transferred || row.reason.kind == StopKind::retired)
            remove_bindings(*accounts, *sign_in, row);
    }
}

bool restart_latched(framework::App& app, const std::shared_ptr<session::Session>& session) {
    const auto* anchor = std::get_if<session::SessionAnchor::Agent>(&session->anchor.kind);
    if (anchor == nullptr || !session->provenance) return false;
    // Tried only after the anchor and provenance checks, so a session that fails those keeps its
    // latch untouched.
    if (!session::Session::take_receipt_latch(session)) return false;
    // Built here in the shape of a platform row, so the record handles both alike; there is no
    // restart label to carry.
    const StopRow row{.reason = {.kind = StopKind::restart}, .sid = session->sid, .restart = std::nullopt,
                      .ownership_epoch = session->provenance->ownership_epoch, .agent = anchor->agent};
    log::info(log_target, "supervisor: restarting agent {}: its input receipt could not be saved while the queue was frozen",
              row.agent);
    if (const auto* act = actions(app)) act->cancel_refresh(app, row.agent);
    if (auto record = lock(app)) (*record)->apply_stop(row, true);
    restart_session(app, session, row.agent, row.ownership_epoch);
    schedule_replan(app);
    return true;
}

}  // namespace corvane::agents::supervisor
