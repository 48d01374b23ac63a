#include "agents/inbox/poll/deliver.h"

#include <utility>

#include "agents/inbox/gate.h"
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
        co_await failed(app, std::move(ask), "app_update", Ends::nothing);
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
    auto live = sessions.sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        const auto found = map.find(ask.sid);
        return found != map.end() ? found->second : nullptr;
    });
    // The fallback of a steer releases the session's steering hold whatever
    // the gate then answers: a repeat the gate answers returns before the
    // offer below.
    if (live && origin && ask.steer_fallback && session::is_live(live->state()))
        static_cast<void>(live->reconcile_steering_fallback(ask.id, *ask.steer_fallback, ask.attempt));
    // A request the queue knows is a repeat, whatever its session's state:
    // the gate gives it the answer it already has, before it can be run,
    // parked or refused a second time.
    if (summary && summary->agent_provenance && origin && !ask.is_continuation()) {
        // Named first: GCC 12 mangles a temporary built inside a co_await.
        Asked asked{.ask = ask, .ends = Ends::nothing, .under = summary->agent_provenance};
        Said again{Reoffered{}};
        if (co_await answer(app, std::move(asked), std::move(again)) != Given::new_request) co_return;
    }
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
    log::warn(log_target, "agents: ask {} could not be delivered: {}", ask.id, why);
    // No record of the session here: the notice goes out under the sign-in
    // the ask was fetched for, with the epoch it was issued under.
    auto under = summary ? summary->agent_provenance : std::nullopt;
    if (!summary && sign_in.user_id)
        under = session::AgentProvenance{
            .ownership_epoch = ask.ownership_epoch, .origin = sign_in.api_base, .owner = *sign_in.user_id};
    Asked asked{.ask = std::move(ask), .ends = Ends::nothing, .under = std::move(under)};
    Said said{Notice{.reason = std::move(why), .retry_at = std::nullopt}};
    static_cast<void>(co_await answer(app, std::move(asked), std::move(said)));
}

}  // namespace corvane::agents::inbox
