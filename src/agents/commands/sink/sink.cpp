/*
 * Carries a session's notifications outward to the journal, the pages, the limit store and the
 * neighbouring subsystems. update() scrubs a line and journals it, then emits it at once or, for a
 * private session, passes it through an ordered queue that one background job drains under the
 * sign-in fence. changed() and usage() fan a summary out to the supervisor, the resource runner,
 * the session list and the reports. A filled neighbour hook replaces the direct call to that
 * subsystem, and work_enabled() keeps a standby sink from acting on most of what it hears. Spawned
 * private jobs share the Impl, so the queue outlives the sink object while they run.
 */
#include "agents/commands/sink/sink.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/commands/sink/sink_impl.h"
#include "agents/disk/disk.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/identity/identity.h"
#include "agents/engines/options/options.h"
#include "agents/engines/state.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/report/report.h"
#include "agents/inbox/results/results.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/resources/runner/runner.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/steering/receipts/queue.h"
#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/supervisor/ops.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;
using session::SessionSummary;
using session::State;

constexpr std::string_view log_target = "corvane::agents::commands";
constexpr std::string_view update_event = "agent:update";

// Whether the owner of the session's private lines is signed in now. A
// mismatch drops the line silently: it is simply not this person's.
bool owner_signed_in(const WebViewSink::Impl& impl) {
    // Both the platform origin and the user id must match, so the same user id on another origin
    // does not count. No sign-in, a sign-in without a user id, or a setup without provenance all
    // answer false.
    const auto context = impl.auth().context();
    if (!context) return false;
    const auto& owner = impl.setup.agent_provenance;
    return owner && owner->origin == context->api_base && context->user_id && *context->user_id == owner->owner;
}

// Shows one private line under the commit fence, so that a sign-in change
// cannot slip between the owner check and the event. Blocking: it may wait
// for the commit lock.
void show_private(const WebViewSink::Impl& impl, const Json& event) {
    auto& auth = impl.auth();
    const auto context = auth.context();
    // The owner is checked again here because a line may have waited in the queue since update()
    // checked it. A line queued before the owner signed out is dropped at this point.
    if (!context || !owner_signed_in(impl)) return;
    auto shown = auth.fenced(*context, impl.setup.fence_wait, [&]() -> std::expected<void, std::string> {
        return impl.emit(std::string{update_event}, event);
    });
    // A refused fence and a failed emit both arrive here as the error. The line is not put back in
    // the queue, so the lines behind it keep moving.
    if (!shown) log::warn(log_target, "agents: emit {} failed: {}", update_event, shown.error());
}

// Shows the queued private lines one after another until none is left.
void drain_private(const std::shared_ptr<WebViewSink::Impl>& impl) {
    for (;;) {
        Json event;
        {
            // The lock covers the queue access and not the showing. update() can therefore append
            // while show_private() waits for the fence, which by default may take ten seconds.
            std::lock_guard lock{impl->private_mutex};
            if (impl->private_lines.empty()) {
                // The flag falls under the same lock that found the queue empty. If it fell after
                // unlocking, a line added in between would see a running drainer, start no job and
                // stay in the queue until a later line came.
                impl->private_draining = false;
                return;
            }
            event = std::move(impl->private_lines.front());
            impl->private_lines.pop_front();
        }
        show_private(*impl, event);
    }
}

// The pointer is taken by value so that the coroutine frame, and then the job, own the Impl even
// if the sink is destroyed before the drain ends.
boost::asio::awaitable<void> private_job(std::shared_ptr<WebViewSink::Impl> impl) {
    auto& runtime = impl->app.state<rt::Runtime>();
    // The fence may wait up to its limit: on the blocking pool, never on a
    // worker. The job is named first: GCC 12 destroys a temporary closure
    // inside a co_await expression twice.
    auto job = [impl] { drain_private(impl); };
    co_await rt::blocking(runtime, std::move(job));
}


// Fire and forget: a share that fails is logged by the share itself.
boost::asio::awaitable<void> share_job(framework::App& app, std::string sid, results::ResultKind kind) {
    // sid and kind are by-value parameters, so the frame keeps its own copies after share_result()
    // has returned.
    static_cast<void>(co_await results::share(app, std::move(sid), std::move(kind)));
}

// With a hook set, the share happens in the caller's thread and nothing is spawned. Otherwise it
// runs in the agents task group and the caller does not learn its outcome.
void share_result(const WebViewSink::Impl& impl, const std::string& sid, const results::ResultKind& kind) {
    if (const auto& hook = impl.setup.neighbours.share_result) {
        hook(sid, kind);
        return;
    }
    agents::task_group(impl.app.state<rt::Runtime>()).spawn("agents: result share", share_job(impl.app, sid, kind));
}

}  // namespace

SessionsState& WebViewSink::Impl::sessions() const { return app.state<SessionsState>(); }
auth::AuthState& WebViewSink::Impl::auth() const { return app.state<auth::AuthState>(); }

// Only the seam can report a failure. The path through the app returns success whatever happened
// to the event.
std::expected<void, std::string> WebViewSink::Impl::emit(const std::string& event, const Json& payload) const {
    if (setup.emit) return setup.emit(event, payload);
    app.emit(event, payload);
    return {};
}

WebViewSink::WebViewSink(framework::App& app, SinkSetup setup)
    : impl_{std::make_shared<Impl>(app, std::move(setup))} {}

WebViewSink::~WebViewSink() = default;

bool WebViewSink::is_durable() const { return impl_->durable(); }
bool WebViewSink::is_private_to_owner() const { return impl_->private_to_owner(); }

bool WebViewSink::work_enabled() { return impl_->work_enabled(); }
// The hold is one flag in the app's state, so it applies to every sink of the program at once and
// not to this session alone.
bool WebViewSink::turns_held() { return impl_->app.state<StopFlags>().quit_hold.load(); }
std::uint8_t WebViewSink::recovery_version() { return impl_->setup.recovery_version; }
bool WebViewSink::host_handoff() { return impl_->setup.host_handoff; }
std::optional<usage::LaunchReason> WebViewSink::launch_reason() { return impl_->setup.launch_reason; }
std::optional<personal_jobs::LaneProof> WebViewSink::personal_lane() { return impl_->setup.personal_lane; }

std::optional<session::DiskNotice> WebViewSink::disk_notice() {
    // try_state lets an app without a registered DiskState run: it simply has no notice to give.
    const auto* disk = impl_->app.try_state<disk::DiskState>();
    if (disk == nullptr) return std::nullopt;
    auto notice = disk->disk_notice();
    if (!notice) return std::nullopt;
    return session::DiskNotice{.generation = notice->first, .text = std::move(notice->second)};
}

void WebViewSink::update(const std::string& sid, const journal::JournalLine& line) {
    const auto& setup = impl_->setup;
    // Everything below works on this scrubbed copy, so the journal and the page event carry the
    // same text with the same secrets hidden. Use of line.payload beyond this point would let the
    // raw value out.
    journal::JournalLine copy{.seq = line.seq,
                              .at = line.at,
                              .kind = line.kind,
                              .payload = setup.scrub ? setup.scrub(sid, line.kind, line.payload)
                                                     : local_secrets::scrub_line(sid, line.kind, line.payload,
                                                                                 local_secrets::ChunkText::streamed)};

    // A transcript failure never stops the update.
    if (auto opened = journal::Journal::open(setup.data_dir, sid); !opened)
        log::info(log_target, "agents: journal {}: {}", sid, opened.error());
    else if (auto appended = opened->append(copy); !appended)
        log::info(log_target, "agents: journal {}: {}", sid, appended.error());

    // A standby successor journals but does not show its lines.
    if (!impl_->work_enabled()) return;

    Json event = Json::object();
    event["sid"] = sid;
    event["seq"] = copy.seq;
    event["at"] = copy.at;
    event["kind"] = copy.kind;
    // The payload is moved, so this must stay after the journal append, which still needs it.
    event["payload"] = std::move(copy.payload);
    // The key is present even without provenance, with null as its value, so the event keeps one
    // shape.
    event["agent_provenance"] = setup.agent_provenance ? session::to_json(*setup.agent_provenance) : Json(nullptr);
    event["private_to_owner"] = impl_->private_to_owner();

    if (!impl_->private_to_owner()) {
        if (auto sent = impl_->emit(std::string{update_event}, event); !sent)
            log::warn(log_target, "agents: emit {} failed: {}", update_event, sent.error());
        return;
    }

    // This early check keeps lines out of the queue when the owner is not signed in. It does not
    // replace the one in show_private(), since the sign-in may change while a line waits.
    if (!owner_signed_in(*impl_)) return;
    // Inside a fence the caller already holds the commit lock: the line is
    // shown at once, unless earlier lines still wait (order comes first).
    bool now = false;
    bool start = false;
    {
        std::lock_guard lock{impl_->private_mutex};
        // Holding the fence is not enough to show the line directly. While a drainer runs, an
        // earlier line may be out of the queue but not yet shown, so the flag is tested and not
        // the emptiness of the queue.
        now = auth::detail::fence_depth() > 0 && !impl_->private_draining;
        if (!now) {
            impl_->private_lines.push_back(std::move(event));
            // exchange returns the old flag, so only the line that raises it starts a job. For two
            // quick lines, the first gets false and starts the drainer; the second gets true and
            // is just queued.
            start = !std::exchange(impl_->private_draining, true);
        }
    }
    if (now)
        show_private(*impl_, event);
    else if (start)
        agents::task_group(impl_->app.state<rt::Runtime>()).spawn("agents: private updates", private_job(impl_));
}

// A standby sink takes the short branch: it revokes the grant of an ended session and records the
// summary, but wakes no supervisor, shares nothing and emits no list. Observing the summary and
// queueing the report happen in both cases.
void WebViewSink::changed(const SessionSummary& summary) {
    const auto& hooks = impl_->setup.neighbours;
    impl_->sessions().unpublished.observe(summary);
    const bool ended = summary.state == State::exited || summary.state == State::failed;
    if (impl_->work_enabled()) {
        if (summary.anchor.is_agent()) {
            if (hooks.supervisor_changed)
                hooks.supervisor_changed(summary);
            else
                supervisor::on_session_changed(impl_->app, summary);
            if (hooks.kick_heartbeat)
                hooks.kick_heartbeat();
            else if (impl_->app.try_state<machine::MachineState>() != nullptr)
                machine::kick(impl_->app);
        }
        if (hooks.resources_changed)
            hooks.resources_changed(summary);
        else
            resources::runner::on_session_changed(impl_->app, summary);
        if (ended) {
            if (hooks.revoke_grant) hooks.revoke_grant(summary.sid);
            // A session can report an ended state more than once, for example failed and then
            // exited; the exchange lets the first one share and stops the rest. The invocation is
            // tested first, so a summary without one does not use up the single share.
            if (summary.invocation && !impl_->stage_shared.exchange(true))
                share_result(*impl_, summary.sid, results::ResultKind{});  // "stage"
        }
        // An engine name that does not parse skips only the remembered options; the summary is
        // still recorded and emitted.
        if (auto engine = engines::parse_engine(summary.engine))
            remember_options(impl_->app, *engine, summary.config_options);
        record(impl_->sessions(), summary);
        emit_sessions(impl_->app, summary);
    } else {
        if (ended && hooks.revoke_grant) hooks.revoke_grant(summary.sid);
        record(impl_->sessions(), summary);
    }
    if (hooks.queue_report)
        hooks.queue_report(summary);
    else
        report::queue(impl_->app, summary);
}

void WebViewSink::observed_options(const SessionSummary& summary, const options::OptionsObservation& observation) {
    catalog_observe(impl_->app, impl_->setup.catalog, summary.sid, observation);
}

void WebViewSink::usage(const SessionSummary& summary) {
    if (!impl_->work_enabled()) return;
    const auto& hooks = impl_->setup.neighbours;
    if (hooks.refresh_on_usage) hooks.refresh_on_usage(summary);
    emit_sessions(impl_->app);
    if (hooks.supervisor_usage)
        hooks.supervisor_usage(summary);
    else
        supervisor::on_usage(impl_->app, summary);
    // The list refresh and the supervisor call above happen even when the summary carries no
    // usage. Everything below needs figures to store.
    if (!summary.usage) return;
    const auto entries = limit_entries(*summary.usage);
    const auto engine = engines::parse_engine(summary.engine);
    if (entries.empty() || !engine) return;

    auto& state = impl_->app.state<capacity::CapacityState>();
    auto& engine_state = impl_->app.state<engines::EnginesState>();
    bool any_changed = false;
    {
        // The lock is held from the identity check to the last write, so the decision and the
        // stored limits belong together. The engine rows and the observed identity are read inside
        // it; code that took these in the reverse order could deadlock.
        std::lock_guard capacity{state.capacity_sync};
        const bool remember = engine_state.engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
            const engines::EngineReadiness* row = nullptr;
            for (const auto& candidate : rows)
                if (candidate.id == *engine) row = &candidate;
            // An unknown engine row or profile gives no identity to compare, so its limits are
            // stored. A known profile that is not signed in stores none, and a signed-in one
            // depends on the identity check.
            if (row == nullptr) return true;
            const engines::ProfileReadiness* account = nullptr;
            for (const auto& candidate : row->profiles)
                if (candidate.id == summary.profile) account = &candidate;
            if (account == nullptr) return true;
            // Limits of a signed-in account count only for the identity
            // the session started with; any other state stores none.
            if (account->signed_in.state != engines::SignedIn::State::yes) return false;
            return identity::accepts_session(impl_->setup.observed_identity->get(), account->account);
        });
        if (!remember) return;
        // remember_limits stands on the left of the || so that it runs for each entry. With the
        // operands swapped, the first change would short-circuit the rest and leave later windows
        // unsaved.
        for (const auto& [key, value] : entries)
            any_changed = remember_limits(state, *engine, summary.profile, key, value) || any_changed;
    }
    // The event goes out after capacity_sync is released, and only if a stored limit changed, so
    // repeated equal usage reports do not refresh the engines.
    if (any_changed) emit_engines(impl_->app);
}

void WebViewSink::result(const SessionSummary& summary, const results::ResultKind& kind) {
    // The person's own private agent shares no results.
    if (summary.anchor.is_my_agent() || !impl_->work_enabled()) return;
    share_result(*impl_, summary.sid, kind);
}

void WebViewSink::reply(const SessionSummary& summary, const session::ReplyFact& reply) {
    if (const auto& hook = impl_->setup.neighbours.reply) {
        hook(summary.sid, reply);
        return;
    }
    agents::task_group(impl_->app.state<rt::Runtime>())
        .spawn("agents: reply", inbox::reply(impl_->app, summary.sid, reply));
}

void WebViewSink::turn_given_up(const SessionSummary& summary, const session::TurnOrigin& origin,
                                const std::string& reason) {
    // Turns that did not come from a request have nobody to notify, and they end here.
    const auto* request = origin.request();
    if (request == nullptr) return;
    const usage::AvailabilityBlock block{
        .reason = usage::AdmissionReason::lookup_failed, .retry_at = std::nullopt, .detail = reason, .blocking_windows = {}};
    // The hook sees a missing epoch as empty, while the inbox call below gets 0 in its place. With
    // provenance of epoch 4 both receive 4.
    const auto epoch = summary.agent_provenance ? std::optional{summary.agent_provenance->ownership_epoch} : std::nullopt;
    if (const auto& hook = impl_->setup.neighbours.failed_admission) {
        hook(summary.sid, *request, block, epoch);
        return;
    }
    // The turn is given up for good: the notice ends its input.
    agents::task_group(impl_->app.state<rt::Runtime>())
        .spawn("agents: failed admission",
               inbox::failed_admission(impl_->app, inbox::ask_of(summary.sid, epoch.value_or(0), *request), block,
                                       inbox::Ends::input));
}

void WebViewSink::recovery_given_up(const session::RecoveredInput& input) {
    // durable() also guards the dereference on the next line, so it must stay true only for setups
    // that have provenance. Without a hook nothing happens, as this neighbour has no direct call
    // to fall back on.
    if (!impl_->durable()) return;
    if (const auto& hook = impl_->setup.neighbours.recovery_give_up) hook(*impl_->setup.agent_provenance, input);
}

// Only a session whose inputs are kept durably owes the platform receipts.
void WebViewSink::context_supplied(const SessionSummary& summary, const steering::ContextFact& fact) {
    // Version 0 means the inputs are not kept, and nothing is queued. steering_receipt() below
    // follows the same rule, so the two must change together.
    if (impl_->setup.recovery_version == 0) return;
    steering::queue_context(impl_->app, summary.sid, impl_->setup.agent_provenance, fact);
}

void WebViewSink::steering_receipt(const SessionSummary& summary, const steering::Receipt& receipt) {
    if (impl_->setup.recovery_version == 0) return;
    steering::queue_receipt(impl_->app, summary.sid, impl_->setup.agent_provenance, receipt);
}

void WebViewSink::prompt_blocked(const SessionSummary& summary, const std::string& text) {
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
    if (agent == nullptr) return;
    // The detail and the refusal have separate hooks; setting one leaves the other going to the
    // supervisor. The hook receives the reason as a word, the supervisor as an enum value, so a
    // new reason needs both forms.
    const auto& hooks = impl_->setup.neighbours;
    if (hooks.note_refusal_detail)
        hooks.note_refusal_detail(agent->agent, text);
    else
        supervisor::note_refusal_detail(impl_->app, agent->agent, text);
    if (hooks.note_refusal)
        hooks.note_refusal(agent->agent, "engine_blocked", summary.engine, summary.profile);
    else
        supervisor::note_refusal(impl_->app, agent->agent, supervisor::Reason::engine_blocked,
                                 supervisor::Naming{summary.engine, summary.profile});
}

void WebViewSink::account_refused(const SessionSummary& summary) {
    // A name that is no known engine has no account to mark, so the refusal is dropped.
    const auto engine = engines::parse_engine(summary.engine);
    if (!engine) return;
    if (const auto& hook = impl_->setup.neighbours.auth_required)
        hook(*engine, summary.profile);
    else
        claude_token::on_auth_required(impl_->app, *engine, summary.profile);
}

}  // namespace corvane::agents::commands
