#include "agents/inbox/poll/deliver.h"

#include <utility>

#include "agents/inbox/inbox.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/hooks.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::inbox {

namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "corvane::agents::inbox";

}  // namespace

bool owned_by(const std::optional<session::AgentProvenance>& provenance, const auth::AuthContext& context) {
    return provenance && provenance->origin == context.api_base && context.user_id &&
           provenance->owner == *context.user_id;
}

asio::awaitable<void> deliver(framework::App& app, Deliverable ask, auth::AuthContext sign_in) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto& runtime = app.state<rt::Runtime>();
    const auto exit = app.state<StopFlags>().exit_reason();
    if (exit && exit->kind == supervisor::StopKind::app_update && !ask.is_continuation()) {
        co_await failed(app, ask.sid, "app_update", ask.id, ask.ownership_epoch, ask.attempt);
        co_return;
    }
    ask.sid = co_await rt::blocking(runtime, [&refresh, &ask] { return context_refresh::successor(refresh, ask.sid); });
    // An ask for a successor still being prepared waits in the queue for it.
    const auto held = co_await rt::blocking(runtime, [&app, &ask] { return context_refresh::hold_delivery(app, ask); });
    if (!held) {
        // An open refresh of this session refused the ask: it is neither
        // the live session's to run nor ours to report failed.
        log::warn(log_target, "agents: refresh input {} remains undelivered: {}", ask.id, held.error());
        co_return;
    }
    if (*held) co_return;

    auto summary = co_await rt::blocking(runtime, [&sessions, &ask] { return operation_summary(sessions, ask.sid); });
    if (summary) {
        const auto epoch = summary->agent_provenance ? summary->agent_provenance->ownership_epoch : 0;
        const bool visible = !summary->agent_provenance || owned_by(summary->agent_provenance, sign_in);
        if (!visible || epoch != ask.ownership_epoch) co_return;
    }
    auto origin = ask.origin();
    // Refused before, its notice perhaps lost (a crash before it was queued,
    // an outbox that gave it up): the request is not run, live session or
    // not, and its notice goes again unless it still waits.
    if (summary && summary->agent_provenance && origin) {
        const auto& source = *summary->agent_provenance;
        auto owed = co_await rt::blocking(runtime, [&refresh, &source, &origin] {
            return refresh.with_store(
                [&](const refresh_store::Store& store) { return store.owed_notice(source, *origin); });
        });
        if (owed) {
            if (!co_await notice_waits(app, source, ask.id, ask.attempt))
                co_await failed(app, ask.sid, std::move(*owed), ask.id, ask.ownership_epoch, ask.attempt);
            co_return;
        }
    }
    auto live = sessions.sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        const auto found = map.find(ask.sid);
        return found != map.end() ? found->second : nullptr;
    });
    std::string why{no_live_session};
    const auto parks = [&](const std::shared_ptr<session::Session>& session) {
        if (ask.is_continuation()) return false;
        const auto anchor = session->summary().anchor;
        const auto* agent = std::get_if<session::SessionAnchor::Agent>(&anchor.kind);
        if (agent == nullptr || !supervisor::parks(app, agent->agent)) return false;
        supervisor::park(app, agent->agent, ask);
        return true;
    };
    if (live) {
        const auto now = live->state();
        const bool ended = !session::is_live(now);
        if (!origin) {
            why = origin.error();
            if (!ended) {
                live->refuse_delivery(ask.id, why);
                co_return;
            }
        } else if (!ended) {
            if (ask.steer_fallback) static_cast<void>(live->reconcile_steering_fallback(ask.id, *ask.steer_fallback, ask.attempt));
            auto blocks = live->prompt_blocks(ask.prompt, {});
            // Taking a durable session's input writes its queue under the
            // session's lock: on the pool.
            auto offer = [&live, &blocks, &origin] {
                return session::Session::prompt_from(live, std::move(blocks), *origin);
            };
            auto offered = co_await rt::blocking(runtime, std::move(offer));
            if (offered) co_return;
            using session::PromptRefused;
            const auto& refusal = offered.error();
            if (refusal.code == PromptRefused::reserved_for_steering) co_return;
            if (ask.is_continuation()) {
                if (refusal.code != PromptRefused::continuation_queued) live->refuse_delivery(ask.id, refusal.message);
                co_return;
            }
            if (refusal.code == PromptRefused::draining && parks(live)) co_return;
            why = refusal.message;
        } else if (parks(live)) {
            co_return;
        }
    }
    if (ask.is_continuation()) {
        log::warn(log_target, "agents: ask {} could not be delivered: {}", ask.id, why);
        co_return;
    }
    if (refresh.with_store([](const refresh_store::Store& store) { return store.freeze(); }) ==
        refresh_store::FreezeCause::disk_full)
        why = "disk_full";
    // The notice is the request's answer: the session's queue keeps the
    // refusal first, so that the platform's next offer of it is a repeat
    // there. A request the queue holds is answered by its own turn.
    if (summary && summary->agent_provenance && origin) {
        const auto& source = *summary->agent_provenance;
        auto note = [&refresh, &ask, &source, &origin, &why] {
            return refresh.with_store([&](refresh_store::Store& store) {
                return store.note_refused(ask.sid, source, *origin, why);
            });
        };
        const auto noted = co_await rt::blocking(runtime, std::move(note));
        switch (noted.refusal) {
            case refresh_store::Refusal::held:
            case refresh_store::Refusal::told: co_return;
            case refresh_store::Refusal::owed:
                // Refused meanwhile; its notice goes unless it waits.
                if (co_await notice_waits(app, source, ask.id, ask.attempt)) co_return;
                why = noted.reason;
                break;
            case refresh_store::Refusal::noted: break;
        }
    }
    log::warn(log_target, "agents: ask {} could not be delivered: {}", ask.id, why);
    if (!summary && sign_in.user_id) {
        // No record of the session here: the notice goes out under the
        // sign-in the ask was fetched for, with the epoch it was issued under.
        const session::AgentProvenance source{
            .ownership_epoch = ask.ownership_epoch, .origin = sign_in.api_base, .owner = *sign_in.user_id};
        co_await failed_under(app, source, ask.id, std::move(why), ask.attempt);
        co_return;
    }
    co_await failed(app, ask.sid, std::move(why), ask.id, ask.ownership_epoch, ask.attempt);
}

}  // namespace corvane::agents::inbox
