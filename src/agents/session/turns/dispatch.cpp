// Turn dispatch: one task per taken input, from the re-checks through
// admission and acknowledgement to the one commit that sends the prompt.

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/capacity/usage/words.h"
#include "agents/session/echo/checks.h"
#include "agents/session/turns/turns.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view target = "corvane::agents::session";
constexpr auto abandon_after = std::chrono::seconds(600);
// Giving up on a request's acknowledgement: after more than this many
// counted failures or this long since the first, or for a request the
// platform still holds, only after the longer wait.
constexpr std::uint32_t counted_give_up = 20;
constexpr auto plain_give_up = std::chrono::seconds(300);
constexpr auto held_give_up = std::chrono::seconds(1800);

constexpr std::string_view policy_prefix_head =
    "Corvane Model type policy: handle routine reading, coordination and reporting yourself. Use the native "
    "corvane_deep helper only for: ";
constexpr std::string_view policy_prefix_tail =
    " Give it one bounded question, the necessary evidence and a clear acceptance condition. Request at most one "
    "helper per turn; do not fan out or recurse. Await its result in this turn, check the evidence and incorporate "
    "it before replying. Do not ask the human to choose a model. If the helper is unavailable or fails, report that "
    "limitation; do not silently substitute another model or account. These are routing instructions, not "
    "permission to expand tool access or paid usage.";
constexpr std::string_view policy_suspended =
    "The earlier Corvane workload policy is suspended for capacity recovery. Use the currently selected model and "
    "do not call corvane_deep.";

enum class Admission { warning, deferral, blocked };

Admission group_of(usage::AdmissionReason reason, bool request) {
    using R = usage::AdmissionReason;
    if (reason == R::unreachable) return Admission::deferral;
    if (reason == R::resources) return request ? Admission::deferral : Admission::warning;
    if (reason == R::signed_out) return request ? Admission::blocked : Admission::warning;
    return Admission::blocked;
}

Json text_block(std::string text) {
    return Json{{"type", "text"}, {"text", std::move(text)}};
}

void put_back(Inner& in, Json content, const TurnOrigin& origin) {
    in.queue.push_front(QueuedInput{.content = std::move(content), .origin = origin});
    in.dispatching.reset();
    in.dispatch_flag = false;
    in.busy = false;
}

// A lane session runs only the model, effort and permission mode its proof
// was started under, as the engine still echoes them.
bool personal_options_confirmed(const Session& session, const Inner& in) {
    const auto lane = session.sink->personal_lane();
    if (!lane) return true;
    return session::personal_options_confirmed(PersonalOptions{
        .lane_policy = &lane->policy,
        .engine = session.engine,
        .start_selection = session.start_selection ? &*session.start_selection : nullptr,
        .applied_permission = in.applied_permission ? &*in.applied_permission : nullptr,
        .config_options = in.config_options});
}

std::optional<std::string> policy_prefix(const Session& session, const Inner& in) {
    const auto& current = in.selection_override ? in.selection_override : session.start_selection;
    if (current && current->workload)
        return std::string{policy_prefix_head} + current->workload->trigger + std::string{policy_prefix_tail};
    if (session.start_selection && session.start_selection->workload) return std::string{policy_suspended};
    return std::nullopt;
}

// What the one-shot dispatch action leaves for the turn task.
struct ActionState {
    std::shared_ptr<Session> session;
    TurnOrigin origin;
    std::optional<TurnAck> ack;
    Json content;
    std::optional<acp::Handle> handle;
    std::string acp_sid;
    std::atomic<bool> used{false};
    std::optional<acp::PendingResponse> pending;
    std::optional<journal::JournalLine> line;
    std::optional<std::uint64_t> disk_generation;
};

std::expected<void, std::string> dispatch_action(ActionState& action) {
    if (action.used.exchange(true)) return std::unexpected(std::string{"The turn dispatch action was already used."});
    enum class After { nothing, stop_cancelled, refuse_proof, refuse_cancelled, recovery, sent };
    auto& session = *action.session;
    std::string receipt_error;
    const DispatchFacts facts{.outcome = DispatchFacts::Outcome::dispatched,
                              .turn = action.ack ? std::optional{action.ack->turn} : std::nullopt};
    const auto after = session.inner.with([&](Inner& in) {
        if (is_final(in.state)) return After::nothing;
        if (in.cancelling || !in.busy) return After::stop_cancelled;
        if (!personal_options_confirmed(session, in)) return After::refuse_proof;
        auto receipt = session.sink->input_receipt(session.sid, action.origin, facts);
        if (!receipt) {
            receipt_error = std::move(receipt.error().sentence);
            if (receipt.error().kind == ReceiptError::Kind::cancelled_before_dispatch) return After::refuse_cancelled;
            in.queue_hold = true;
            in.recovery_required = true;
            in.busy = false;
            in.detail = session.scrubbed(receipt_error);
            in.raise_revision();
            return After::recovery;
        }

        Json blocks = std::move(action.content);
        if (!blocks.is_array()) blocks = Json::array();
        if (in.pending_prefix) blocks.insert(blocks.begin(), text_block(*std::exchange(in.pending_prefix, {})));
        if (auto notice = session.sink->disk_notice(); notice && notice->generation > in.disk_notice_seen) {
            blocks.insert(blocks.begin(), text_block(notice->text));
            in.disk_notice_seen = notice->generation;
            action.disk_generation = notice->generation;
        }
        if (auto prefix = policy_prefix(session, in)) blocks.insert(blocks.begin(), text_block(std::move(*prefix)));

        Json payload = Json::object();
        payload["blocks"] = blocks;
        action.line = journal::JournalLine{
            .seq = ++in.journal_seq, .at = unix_secs(*session.clock), .kind = "admitted_prompt", .payload = std::move(payload)};
        in.dispatching.reset();
        in.dispatch_flag = false;
        Json params = Json::object();
        params["sessionId"] = action.acp_sid;
        params["prompt"] = std::move(blocks);
        action.pending.emplace(action.handle->send(acp::Request{.method = "session/prompt", .params = std::move(params)}));
        in.prompt_receipt = acp::next_receipt();
        return After::sent;
    });
    switch (after) {
    case After::nothing:
    case After::sent:
        break;
    case After::stop_cancelled:
        static_cast<void>(Session::stop_cancelled_unstarted_turn(action.session, action.origin, action.ack));
        break;
    case After::refuse_proof:
        Session::refuse_unstarted_turn(action.session, action.origin,
                                       "The private lane's model, effort or permission proof changed before dispatch.");
        break;
    case After::refuse_cancelled:
        Session::refuse_unstarted_turn(action.session, action.origin, receipt_error);
        break;
    case After::recovery: {
        Json payload = Json::object();
        payload["reason"] = receipt_error;
        session.journal("input_recovery_required", std::move(payload));
        session.recompute_state();
        session.sink->changed(session.summary());
        break;
    }
    }
    return {};
}

// The blocked outcome: the session stops taking work and hands every input
// it holds to the sink, which closes it.
boost::asio::awaitable<void> hand_off_blocked(std::shared_ptr<Session> session, Json content, TurnOrigin origin,
                                              usage::AvailabilityBlock block) {
    auto held = session->inner.with([&](Inner& in) -> std::optional<std::vector<QueuedInput>> {
        if (is_final(in.state) || in.cancelling || !in.busy) return std::nullopt;
        in.draining = true;
        in.busy = false;
        in.dispatching.reset();
        in.dispatch_flag = false;
        in.turn_ending = false;
        in.turn_origin = TurnOrigin{};
        in.turn_ack.reset();
        std::vector<QueuedInput> inputs;
        inputs.push_back(QueuedInput{.content = std::move(content), .origin = origin});
        for (auto& entry : in.queue) inputs.push_back(std::move(entry));
        in.queue.clear();
        return inputs;
    });
    if (!held) co_return;
    session->journal("admission_blocked", usage::to_json(block));
    auto handed = session->sink->blocked(session, std::move(*held), std::move(block));
    co_await std::move(handed);
}

// Whether the input must not go on, asked when the turn task resumes after a
// wait: a cancel that came meanwhile saves the input's cancellation (and a
// cancelled turn's result), which where the sink keeps inputs on disk is a
// file write: on the blocking pool then, never on a runtime worker.
boost::asio::awaitable<bool> stopped_after_wait(std::shared_ptr<Session> session, TurnOrigin origin,
                                                std::optional<TurnAck> ack) {
    co_return co_await run_sink_save(*session->sink, [&session, &origin, &ack] {
        return Session::stop_cancelled_unstarted_turn(session, origin, ack);
    });
}

// The platform's acknowledgement of a request's turn, with the blocks to
// send; none when the task ended in a refusal, give-up or deferral.
boost::asio::awaitable<std::optional<std::pair<TurnAck, Json>>> acknowledge(std::shared_ptr<Session> session,
                                                                            Json content, TurnOrigin origin) {
    auto sid = session->sid;
    auto asked = origin;
    auto pending = session->sink->turn_ack(std::move(sid), std::move(asked), std::nullopt);
    auto answer = co_await std::move(pending);
    const std::optional<TurnAck> ack = answer ? std::optional<TurnAck>{*answer} : std::nullopt;
    auto stopping = stopped_after_wait(session, origin, ack);
    if (co_await std::move(stopping)) co_return std::nullopt;
    const auto id = origin.request()->request;
    const auto forget = [id](Inner& in) {
        in.admission_attempts.erase(id);
        in.yielding_requests.erase(id);
        in.retry_not_before.erase(id);
    };
    if (answer) {
        if (answer->request != id || answer->turn == 0) {
            Session::refuse_unstarted_turn(session, origin,
                                           "Corvane returned a stale turn acknowledgement; update Corvane and retry");
            co_return std::nullopt;
        }
        session->inner.with(forget);
        if (answer->prompt) content = Json::array({text_block(*answer->prompt)});
        co_return std::pair{std::move(*answer), std::move(content)};
    }
    auto failure = std::move(answer.error());
    if (failure.refused) {
        session->inner.with(forget);
        Session::refuse_unstarted_turn(session, origin, failure.message);
        co_return std::nullopt;
    }
    const auto now = session->clock->monotonic_now();
    const auto [give_up, repeated] = session->inner.with([&](Inner& in) {
        bool give_up = false;
        if (!failure.uncounted) {
            auto& [count, first] = in.admission_attempts.try_emplace(id, 0u, now).first->second;
            if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - first);
            give_up = failure.held ? elapsed >= held_give_up : count > counted_give_up || elapsed >= plain_give_up;
        }
        if (failure.held) in.yielding_requests.insert(id);
        if (failure.retry_after)
            in.retry_not_before[id] = now + *failure.retry_after;
        else
            in.retry_not_before.erase(id);
        const bool repeated = in.last_deferral == LastDeferral{.request = true, .id = id, .reason = failure.message};
        if (give_up) forget(in);
        return std::pair{give_up, repeated};
    });
    if (give_up) {
        log::warn(target, "agents: {} turn ack for request {} given up: {}", session->sid, id, failure.message);
        if (failure.held) session->sink->recovery_given_up(RecoveredInput{to_json(origin)});
        Session::give_up_unstarted_turn(session, origin,
                                        "Corvane did not accept this request after repeated tries: " + failure.message);
        co_return std::nullopt;
    }
    if (!repeated) log::warn(target, "agents: {} turn ack for request {} deferred: {}", session->sid, id, failure.message);
    Session::defer(session, std::move(content), std::move(origin), failure.message);
    co_return std::nullopt;
}

// True: the input goes on to its admission. Otherwise it was stopped, or
// kept at the front of the queue.
bool passes_early_checks(const std::shared_ptr<Session>& session, const Json& content, const TurnOrigin& origin) {
    const auto& sink = session->sink;
    const auto* request = origin.request();
    enum class Early { go_on, stop, kept, kept_recompute };
    const auto now = session->clock->monotonic_now();
    const auto early = session->inner.with([&](Inner& in) {
        // Work not enabled yet: the input waits at the front for the next
        // re-drive rather than leaving the session busy with no turn.
        if (!sink->work_enabled()) {
            put_back(in, content, origin);
            return Early::kept;
        }
        if (in.cancelling || !in.busy) return Early::stop;
        if (in.queue_hold || in.draining) {
            put_back(in, content, origin);
            return Early::kept;
        }
        if (request != nullptr) {
            const auto until = in.retry_not_before.find(request->request);
            if (until != in.retry_not_before.end() && until->second > now) {
                put_back(in, content, origin);
                return Early::kept_recompute;
            }
        }
        return Early::go_on;
    });
    if (early == Early::stop) static_cast<void>(Session::stop_cancelled_unstarted_turn(session, origin, std::nullopt));
    if (early == Early::kept_recompute) session->recompute_state();
    return early == Early::go_on;
}

// The engine's options must still be the ones the session was started with;
// false when they changed and the input was refused.
bool engine_options_unchanged(const std::shared_ptr<Session>& session, const TurnOrigin& origin) {
    const bool confirmed = session->inner.with([&](const Inner& in) {
        const bool permission = !in.applied_permission || in.applied_permission->confirmed(in.config_options);
        return permission && personal_options_confirmed(*session, in);
    });
    if (confirmed) return true;
    const auto text = session->sink->personal_lane()
                          ? "The engine\u2019s configured model, effort or permission mode changed. Restart the "
                            "agent before sending more work."
                          : "The engine\u2019s permission mode changed. Restart the agent before sending more work.";
    Session::refuse_unstarted_turn(session, origin, text);
    return false;
}

void note_admission_warning(Session& session, const usage::AvailabilityBlock& block) {
    Json payload = Json::object();
    payload["detail"] = block.reason == usage::AdmissionReason::resources ? "this computer is busy"
                                                                          : "this account is signed out";
    session.journal("admission_warning", std::move(payload));
}

void end_deferral_run(Session& session) {
    session.inner.with([](Inner& in) {
        in.admission_deferred_since.reset();
        in.admission_retry_at.reset();
        in.admission_deferrals = 0;
    });
}

// A deferral retries later, unless the run of deferrals has lasted too long.
void defer_or_abandon(const std::shared_ptr<Session>& session, Json content, TurnOrigin origin,
                      const usage::AvailabilityBlock& block) {
    const auto since = session->inner.with([](const Inner& in) { return in.admission_deferred_since; });
    const auto elapsed = session->clock->monotonic_now() - (since ? *since : Instant{});
    if (!since || std::chrono::duration_cast<std::chrono::seconds>(elapsed) < abandon_after) {
        Session::defer_admission(session, std::move(content), std::move(origin), block.detail);
        return;
    }
    log::warn(target, "agents: {} admission deferral abandoned after {}s: {}", session->sid, abandon_after.count(),
              block.detail);
    Json payload = Json::object();
    payload["detail"] = block.detail;
    session->journal("admission_deferral_abandoned", std::move(payload));
    end_deferral_run(*session);
    const auto text = block.reason == usage::AdmissionReason::resources
                          ? "this computer held new work back for 10 minutes: " + block.detail
                          : "Corvane could not be reached for 10 minutes: " + block.detail;
    Session::give_up_unstarted_turn(session, origin, text);
}

// The content to send once the turn is admitted; none when the task ended
// in a stop, deferral, refusal or the blocked hand-off.
boost::asio::awaitable<std::optional<Json>> admit_turn(std::shared_ptr<Session> session, Json content,
                                                       TurnOrigin origin) {
    auto summary = session->summary();
    auto asked = session->sink->admit(std::move(summary));
    auto block = co_await std::move(asked);
    auto stopping = stopped_after_wait(session, origin, std::nullopt);
    if (co_await std::move(stopping)) co_return std::nullopt;
    bool blocked = false;
    if (block) {
        const auto group = group_of(block->reason, origin.request() != nullptr);
        if (group == Admission::deferral) {
            defer_or_abandon(session, std::move(content), std::move(origin), *block);
            co_return std::nullopt;
        }
        if (group == Admission::warning)
            note_admission_warning(*session, *block);
        else
            blocked = true;
    }
    // Admitted, or blocked: the deferral run ends either way.
    end_deferral_run(*session);
    if (blocked) {
        auto handing = hand_off_blocked(session, std::move(content), std::move(origin), std::move(*block));
        co_await std::move(handing);
        co_return std::nullopt;
    }
    if (Session::stop_cancelled_unstarted_turn(session, origin, std::nullopt)) co_return std::nullopt;
    if (Session::refuse_held_turn(session, origin)) co_return std::nullopt;
    co_return std::move(content);
}

struct Acknowledged {
    std::optional<TurnAck> ack;
    Json content;
};

// An owner input's pre-dispatch answer, with the text that replaces its
// content; none when the task ended.
boost::asio::awaitable<std::optional<Json>> pre_dispatch_owner_input(std::shared_ptr<Session> session, Json content,
                                                                     TurnOrigin origin) {
    auto sid = session->sid;
    auto asked_origin = origin;
    auto pending = session->sink->owner_pre_dispatch(std::move(sid), std::move(asked_origin));
    auto answer = co_await std::move(pending);
    if (!answer) {
        if (answer.error().refused)
            Session::refuse_unstarted_turn(session, origin, answer.error().message);
        else
            Session::defer(session, std::move(content), std::move(origin), answer.error().message);
        co_return std::nullopt;
    }
    auto stopping = stopped_after_wait(session, origin, std::nullopt);
    if (co_await std::move(stopping)) co_return std::nullopt;
    if (*answer) content = Json::array({text_block(std::move(**answer))});
    co_return std::move(content);
}

// Owner inputs and requests are acknowledged before they start; other
// inputs go on as they are.
boost::asio::awaitable<std::optional<Acknowledged>> acknowledge_turn(std::shared_ptr<Session> session, Json content,
                                                                     TurnOrigin origin) {
    if (origin.owner_input() != nullptr) {
        auto asking = pre_dispatch_owner_input(session, std::move(content), std::move(origin));
        auto answered = co_await std::move(asking);
        if (!answered) co_return std::nullopt;
        co_return Acknowledged{.ack = std::nullopt, .content = std::move(*answered)};
    }
    if (origin.request() != nullptr) {
        auto asking = acknowledge(session, std::move(content), std::move(origin));
        auto acknowledged = co_await std::move(asking);
        if (!acknowledged) co_return std::nullopt;
        co_return Acknowledged{.ack = std::move(acknowledged->first), .content = std::move(acknowledged->second)};
    }
    co_return Acknowledged{.ack = std::nullopt, .content = std::move(content)};
}

// No connection to send on: the turn ends before it started.
void end_unconnected_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                          const std::string& failure) {
    log::warn(target, "agents: {} prompt failed: {}", session->sid, failure);
    if (const auto* request = origin.request(); request != nullptr)
        session->report_unstarted_failure(*request);
    // The owner of a private-lane input still waits for its answer.
    if (origin.owner_input() != nullptr && session->sink->personal_lane())
        session->persist_owner_completion(
            origin,
            OwnerCompletion{.outcome = OwnerCompletion::Outcome::not_dispatched, .text = session->scrubbed(failure),
                            .response = std::nullopt, .completed = false});
    session->inner.with([](Inner& in) {
        in.busy = false;
        in.dispatching.reset();
        in.dispatch_flag = false;
        in.turn_origin = TurnOrigin{};
        in.turn_ack.reset();
    });
    session->recompute_state();
}

// Marks the turn as running; false when the session ended or the input was
// stopped meanwhile.
bool begin_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin, const std::optional<TurnAck>& ack) {
    enum class Start { ended, stop, started };
    const auto started_at = session->clock->monotonic_now();
    const auto start = session->inner.with([&](Inner& in) {
        if (is_final(in.state)) return Start::ended;
        if (in.cancelling || !in.busy) return Start::stop;
        if (in.turn_no != std::numeric_limits<std::uint64_t>::max()) ++in.turn_no;
        in.turn_origin = origin;
        in.turn_ack = ack;
        in.turn_ending = false;
        in.begin_turn_records();
        in.last_activity = started_at;
        in.interrupted_turn.reset();
        // The turn end's and the replies' per-turn marks.
        in.interrupt_reason.reset();
        in.context_supplied = false;
        in.prompt_procs.clear();
        if (in.detail) {
            in.detail.reset();
            in.raise_revision();
        }
        in.prompt_receipt = std::numeric_limits<std::uint64_t>::max();
        return Start::started;
    });
    if (start == Start::ended) return false;
    if (start == Start::stop) {
        static_cast<void>(Session::stop_cancelled_unstarted_turn(session, origin, ack));
        return false;
    }
    session->recompute_state();
    session->sink->changed(session->summary());
    return true;
}

std::shared_ptr<ActionState> dispatch_action_for(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                                                 Acknowledged acknowledged, acp::Handle handle, std::string acp_sid) {
    auto action = std::make_shared<ActionState>();
    action->session = session;
    action->origin = origin;
    action->ack = std::move(acknowledged.ack);
    action->content = std::move(acknowledged.content);
    action->handle = std::move(handle);
    action->acp_sid = std::move(acp_sid);
    return action;
}

// Exactly one commit; the action sends the prompt inside it.
auto dispatch_commit_of(std::shared_ptr<Session> session, TurnOrigin origin, std::shared_ptr<ActionState> action) {
    const DispatchFacts facts{.outcome = DispatchFacts::Outcome::dispatched,
                              .turn = action->ack ? std::optional{action->ack->turn} : std::nullopt};
    return [session = std::move(session), origin = std::move(origin), facts, action = std::move(action)] {
        return session->sink->dispatch_commit(session->sid, origin, facts,
                                              [action] { return dispatch_action(*action); });
    };
}

// True when the prompt went to the engine; a commit that failed before it
// did refuses the input.
bool prompt_sent(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                 const std::expected<void, std::string>& committed, const ActionState& action) {
    if (!committed && !action.pending) {
        Session::refuse_unstarted_turn(session, origin, committed.error());
        return false;
    }
    if (!committed)
        // The prompt is already with the engine: the turn goes on.
        log::warn(target, "agents: {} dispatch commit failed after the prompt was sent: {}", session->sid,
                  committed.error());
    return action.pending.has_value();
}

void record_admitted_prompt(Session& session, const ActionState& action) {
    session.sink->update(session.sid, *action.line);
    if (action.disk_generation) {
        Json payload = Json::object();
        payload["generation"] = *action.disk_generation;
        session.journal("disk_notice", std::move(payload));
    }
}

// A turn's reply is taken once its prompt is answered, which a close may
// make happen after the pump's last event: the hold keeps the session's
// values known until the turn is over.
boost::asio::awaitable<void> holding(local_secrets::OutputHold hold, boost::asio::awaitable<void> turn) {
    static_cast<void>(hold);
    co_await std::move(turn);
}

}  // namespace

bool Session::personal_configuration_confirmed() const {
    return inner.with([&](const Inner& in) { return personal_options_confirmed(*this, in); });
}

void Session::send_turn(const std::shared_ptr<Session>& session, Json content, TurnOrigin origin) {
    if (session->runtime == nullptr) {
        // A session built without a runtime cannot run turns: keep the input.
        log::error(target, "agents: {} has no runtime for its turns", session->sid);
        session->inner.with([&](Inner& in) { put_back(in, std::move(content), origin); });
        session->recompute_state();
        return;
    }
    local_secrets::OutputHold hold{session->sid};
    agents::task_group(*session->runtime)
        .spawn("agents: session turn", holding(std::move(hold), run_turn(session, std::move(content), std::move(origin))));
}

boost::asio::awaitable<void> Session::run_turn(std::shared_ptr<Session> session, Json content, TurnOrigin origin) {
    // A cancel may have come between the input's taking and the task's start.
    auto stopping = stopped_after_wait(session, origin, std::nullopt);
    if (co_await std::move(stopping)) co_return;
    if (!passes_early_checks(session, content, origin)) co_return;
    if (!engine_options_unchanged(session, origin)) co_return;
    auto admitting = admit_turn(session, std::move(content), origin);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return;
    auto acknowledging = acknowledge_turn(session, std::move(*admitted), origin);
    auto acknowledged = co_await std::move(acknowledging);
    if (!acknowledged) co_return;

    // Under the connection lock from the turn's start through the commit.
    std::optional<ConnectionSlot::Guard> connection;
    connection.emplace(co_await session->conn.lock());
    auto stopped = stopped_after_wait(session, origin, acknowledged->ack);
    if (co_await std::move(stopped)) co_return;
    if (refuse_held_turn(session, origin)) co_return;
    auto handle = session->cx();
    auto acp_sid = session->acp_sid();
    if (!handle || !acp_sid) {
        end_unconnected_turn(session, origin, !handle ? handle.error() : acp_sid.error());
        co_return;
    }
    const auto ack = acknowledged->ack;
    if (!begin_turn(session, origin, ack)) co_return;
    auto action =
        dispatch_action_for(session, origin, std::move(*acknowledged), std::move(*handle), std::move(*acp_sid));
    auto commit = dispatch_commit_of(session, origin, action);
    // A lane's commit waits for the sign-in's commit fence, and a lane's or
    // a durable session's commit writes the input's receipt under the
    // session's lock, so that it is on disk before the prompt goes: off the
    // workers. Elsewhere it runs at once: the task does not suspend between
    // the turn's start and the prompt.
    auto committing = run_sink_save(*session->sink, std::move(commit));
    const std::expected<void, std::string> committed = co_await std::move(committing);
    if (!prompt_sent(session, origin, committed, *action)) co_return;
    record_admitted_prompt(*session, *action);
    auto pending = std::move(*action->pending);
    action.reset();
    connection.reset();
    auto waiting = await_prompt(session, std::move(pending), std::move(origin));
    co_await std::move(waiting);
}

}  // namespace corvane::agents::session
