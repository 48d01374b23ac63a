/*
 * Runs one round of private-lane work against the platform. It posts stored results first, then
 * checks that this computer is the chosen host, brings each lane's session up to date, publishes
 * the lanes' status, stops cancelled inputs, and claims and hands out new jobs. A Pass carries the
 * sign-in, scope and configuration through these steps, and the receipt store links one pass to
 * the next. Because the coroutine is suspended many times, the sign-in is checked again through
 * the fence before steps that depend on it.
 */
#include "agents/personal_jobs/pass/pass.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/inbox_state.h"
#include "agents/inbox/poll_gate.h"
#include "agents/personal_jobs/calls.h"
#include "agents/personal_jobs/inputs.h"
#include "agents/personal_jobs/replies.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/personal_jobs/records/store.h"
#include "agents/runtime/fields/json_fields.h"
#include "agents/runtime/state/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::personal_jobs {

namespace {

namespace asio = boost::asio;
using Outcome = std::expected<void, std::string>;
using SessionPtr = std::shared_ptr<session::Session>;

constexpr std::string_view pass_log = "corvane::agents::lanes";
// Lanes are looked at, started and listed in the claim in this order.
constexpr std::array<std::string_view, 3> lane_order{"quick", "intelligent", "deep"};

std::unexpected<std::string> failed(std::string_view text) { return std::unexpected(std::string{text}); }

// One store step of `scope`, off the workers.
template <typename F>
auto store_step(framework::App& app, const Scope& scope, F step) {
    // Scope and step move into the lambda because it runs on another thread; app is held by
    // reference and must outlive the call.
    return rt::blocking(app.state<rt::Runtime>(),
                        [&app, scope, step = std::move(step)]() mutable { return with_store(app, scope, step); });
}

// `step` inside the pass's fence, awaited, on the blocking pool.
template <typename F>
auto fenced_step(framework::App& app, const auth::AuthContext& context, F step) {
    return fence_async(app, context, std::move(step));
}

// The step does nothing, so the result is just the fence's own answer on whether the pass may go
// on under its sign-in.
auto fence_check(framework::App& app, const auth::AuthContext& context) {
    return fenced_step(app, context, []() -> Outcome { return {}; });
}

// Waiting alone is not enough: the session's tools must also be ready and in the brokered state
// before it counts as free for work.
bool idle(const session::SessionSummary& summary) {
    return summary.state == session::State::waiting && summary.corvane_tools_ready &&
           std::holds_alternative<session::CorvaneToolsState::Brokered>(summary.corvane_tools.state);
}

// The lane proof a session's summary carries; one that does not read is
// none.
std::optional<LaneProof> proof_of(const session::SessionSummary& summary) {
    if (!summary.personal_lane) return std::nullopt;
    auto proof = json::read<LaneProof>(*summary.personal_lane);
    if (!proof) return std::nullopt;
    return std::move(*proof);
}

// Epoch, revision and policy are left out, so sessions started under older settings are found too.
// look_at compares the full proof afterwards.
bool belongs(const std::optional<LaneProof>& proof, const Scope& scope, std::string_view lane) {
    return proof && proof->scope == scope && proof->lane == lane;
}

// Unlike live_session this ignores the state, so a session that was just started is found whatever
// state it is in.
SessionPtr session_named(framework::App& app, const std::string& sid) {
    for (auto& session : sessions(app))
        if (session->sid == sid) return session;
    return nullptr;
}

// A receipt with a stored result still counts as open while it is listed; only a refused delivery
// stops it from holding the lane.
bool open_receipt(const std::vector<Receipt>& receipts, std::string_view lane) {
    for (const auto& receipt : receipts)
        if (receipt.binding.lane == lane && !receipt.delivery_refused) return true;
    return false;
}

// What the pass keeps between its steps.
struct Pass {
    framework::App& app;
    // Context and scope are taken once at the start, so a change of sign-in during the pass makes
    // the fence refuse instead of mixing two accounts.
    auth::AuthContext context;
    Scope scope;
    Config config;
    std::uint64_t host_epoch = 0;
    std::uint64_t home_group = 0;
    bool paid_usage = false;
    // Filled by look_at and read by hand_out, which finds a job's session by lane name.
    std::map<std::string, SessionPtr, std::less<>> lane_sessions;
};

// The receipt must have a final result; it is read here without a check.
Json result_body(const Scope& scope, const Receipt& receipt) {
    Json body = Json::object();
    body["machine_uid"] = scope.machine_uid;
    body["binding"] = to_json(receipt.binding);
    body["state"] = receipt.final_result->state.word(final_state_words);
    body["text"] = receipt.final_result->text;
    body["usage"] = receipt.final_result->usage;
    return body;
}

// These kinds are taken as the platform's last word on a result. After any other error the receipt
// stays as it is and a later pass posts it again.
bool final_refusal(const inbox::PostError& error) {
    using K = inbox::PostErrorKind;
    return error.kind == K::not_here || error.kind == K::gone || error.kind == K::conflict;
}

// The settlement of one posted result, by the post's outcome.
Outcome settle(Store& store, const inbox::CallOutcome& posted, const Receipt& receipt) {
    const auto& binding = receipt.binding;
    const auto& result = *receipt.final_result;
    if (posted) {
        // A reply that does not echo this binding and state proves nothing, so the receipt is left
        // unsettled and the result is posted again later.
        if (result_echoed(*posted, binding, result.state.word(final_state_words))) return store.settled(binding, result);
        return {};
    }
    if (!final_refusal(posted.error())) return {};
    // A result of work that was submitted is kept and marked as refused, while an attempt that
    // never reached the engine is simply retired.
    if (receipt.dispatch_intent) return store.delivery_refused(binding, result);
    return store.retire_unsent(binding);
}

// Every recorded result is posted; an attempt whose session is gone first
// gets the result a restart leaves it.
asio::awaitable<Outcome> flush_private(Pass& pass) {
    auto& app = pass.app;
    auto receipts = co_await store_step(app, pass.scope, [](Store& store) { return store.receipts(); });
    if (!receipts) co_return failed(receipts.error());
    for (const auto& listed : *receipts) {
        if (listed.delivery_refused) continue;
        // Checked for each receipt, since the sign-in can change during the awaits of the round
        // before.
        if (auto current = co_await fence_check(app, pass.context); !current) co_return current;
        // No live session can finish this attempt any more. With an intent stored the engine may
        // have worked on the prompt, so the outcome is interrupted_unknown; without one it was
        // never submitted and counts as failed.
        if (!listed.final_result && live_session(app, listed.binding.sid) == nullptr) {
            const Final left{.state = listed.dispatch_intent ? FinalState::interrupted_unknown : FinalState::failed,
                             .text = std::string{listed.dispatch_intent ? stopped_after_submission
                                                                        : restarted_before_submission},
                             .usage = Json{{"state", "unknown"}}};
            auto finish = [binding = listed.binding, left](Store& store) { return store.finish(binding, left); };
            auto finished = co_await store_step(app, pass.scope, std::move(finish));
            if (!finished) co_return finished;
        }
        // Read again because the list is a snapshot: the line above or the session itself may have
        // stored a result since. An attempt still without one is running and is left alone.
        auto read = [binding = listed.binding](Store& store) { return store.receipt(binding); };
        auto receipt = co_await store_step(app, pass.scope, std::move(read));
        if (!receipt) co_return failed(receipt.error());
        if (!receipt->final_result) continue;
        auto body = result_body(pass.scope, *receipt);
        auto posted = co_await post(app, pass.scope, "desktop/my-agent/result", std::move(body));
        // Everything but app is captured by value, as the step runs on the blocking pool. A stop
        // between the post and this step leaves the receipt unsettled, so the same result is
        // posted again.
        auto update = [&app, scope = pass.scope, posted, receipt = *receipt] {
            return with_store(app, scope, [&](Store& store) { return settle(store, posted, receipt); });
        };
        auto settled = co_await fenced_step(app, pass.context, std::move(update));
        if (!settled) co_return settled;
    }
    co_return Outcome{};
}

struct Lane {
    std::string name;
    LaneConfig config;
    LaneProof proof;
    // Starts as "starting" or "disabled", is changed by look_at and is published as the lane's
    // reason.
    std::string status;
    bool open = false;
    // Set only for a session whose proof equals this lane's current one; null otherwise.
    SessionPtr session;
};

// One lane: its session, started when missing, and its status.
asio::awaitable<Outcome> look_at(Pass& pass, Lane& lane) {
    auto& app = pass.app;
    if (auto current = co_await fence_check(app, pass.context); !current) co_return current;
    auto receipts = co_await store_step(app, pass.scope, [](Store& store) { return store.receipts(); });
    if (!receipts) co_return failed(receipts.error());
    lane.open = open_receipt(*receipts, lane.name);

    for (auto& session : sessions(app)) {
        const auto summary = session->summary();
        const auto proof = proof_of(summary);
        if (!belongs(proof, pass.scope, lane.name) || !session::is_live(summary.state)) continue;
        // The proofs must be equal in full. A session started under revision 4 no longer fits once
        // revision 5 is saved and falls through to the checks below.
        if (lane.config.enabled && *proof == lane.proof) {
            lane.session = session;
            break;
        }
        // An outdated session is not closed while it has open receipts, a turn or a permission
        // request. The lane then reports busy, which also keeps a second session from being
        // started below.
        if (lane.open || !idle(summary) || summary.pending_permissions != 0) {
            lane.status = "busy";
            break;
        }
        // An idle session of an older epoch, revision or policy, or of a
        // lane switched off.
        co_await session->close();
    }

    // An open receipt blocks a start even when no session is left. The lane then keeps its
    // "starting" status and is not offered for claims.
    if (lane.config.enabled && !lane.session && !lane.open && lane.status != "busy") {
        auto started = co_await app.state<LaneStarter>().start(app, lane.proof, pass.home_group, pass.paid_usage);
        // A failed start marks only this lane as unsupported; the pass goes on with the others.
        if (!started)
            lane.status = "unsupported";
        else
            lane.session = session_named(app, started->sid);
    }

    if (lane.session) {
        const auto summary = lane.session->summary();
        // An attempt that was accepted but not yet acknowledged keeps the lane open. The lane
        // still reports ready when its session is idle, so that it stays in the claim; without
        // this case it would show as busy.
        const bool waits_for_ack = std::ranges::any_of(*receipts, [&](const Receipt& receipt) {
            return receipt.binding.sid == summary.sid && !receipt.acknowledged && !receipt.final_result;
        });
        // The order decides which reason is shown. An unconfirmed configuration comes before a
        // pending permission, and both come before ready, so neither kind of session gets new
        // jobs.
        if (!lane.session->personal_configuration_confirmed())
            lane.status = "unsupported";
        else if (summary.pending_permissions != 0)
            lane.status = "waiting_owner";
        else if (waits_for_ack && idle(summary))
            lane.status = "ready";
        else if (lane.open)
            lane.status = "busy";
        else
            lane.status = idle(summary) ? "ready" : "busy";
        pass.lane_sessions.insert_or_assign(lane.name, lane.session);
    }
    co_return Outcome{};
}

// Every live session holding an attempt of a job the platform cancelled
// stops its input.
asio::awaitable<Outcome> interrupt_cancelled(Pass& pass, const Json& inbox) {
    auto& app = pass.app;
    for (const auto& job : cancelled_jobs(inbox)) {
        // Read anew for each cancelled job, so results and attempts stored during the earlier
        // rounds are seen.
        auto receipts = co_await store_step(app, pass.scope, [](Store& store) { return store.receipts(); });
        if (!receipts) co_return failed(receipts.error());
        for (const auto& receipt : *receipts) {
            if (receipt.binding.job != job) continue;
            auto stop = [&app, receipt]() -> Outcome {
                // The session is looked up inside the fence, and a missing one or a refused
                // interrupt is ignored. Only a failed store read ends this step with an error.
                if (auto session = live_session(app, receipt.binding.sid))
                    static_cast<void>(session->interrupt_owner_input(receipt.binding.job));
                return {};
            };
            static_cast<void>(co_await fenced_step(app, pass.context, std::move(stop)));
        }
    }
    co_return Outcome{};
}

// A session already holding another attempt of the job gives way to a
// fresh one with the same proof.
asio::awaitable<std::expected<std::pair<SessionPtr, Binding>, std::string>> replacement(Pass& pass,
                                                                                        SessionPtr session,
                                                                                        const Json& job) {
    const auto summary = session->summary();
    // Closing a session during a turn or an open permission request would cut off its work, so the
    // job fails here instead.
    if (!idle(summary) || summary.pending_permissions != 0) co_return failed(previous_session_busy);
    auto proof = proof_of(summary);
    if (!proof) co_return failed(proof_missing);
    // The old session closes first because reserve gives no permit for a lane that a live session
    // holds.
    co_await session->close();
    auto started = co_await pass.app.state<LaneStarter>().start(pass.app, std::move(*proof), pass.home_group,
                                                                pass.paid_usage);
    if (!started) co_return failed(started.error());
    auto fresh = session_named(pass.app, started->sid);
    if (fresh == nullptr) co_return failed(replacement_unavailable);
    // The binding contains the sid, so it has to be read again for the new session.
    auto binding = binding_from(job, fresh->sid);
    if (!binding) co_return failed(binding.error());
    co_return std::pair{std::move(fresh), std::move(*binding)};
}

// One claimed job, handed to its lane's session.
asio::awaitable<Outcome> hand_out(Pass& pass, const Json& job) {
    auto& app = pass.app;
    const auto* lane = fields::text_member(job, "lane");
    // A job without a lane, or for a lane that has no session in this pass, is skipped without an
    // error.
    if (lane == nullptr) co_return Outcome{};
    const auto held = pass.lane_sessions.find(*lane);
    if (held == pass.lane_sessions.end()) co_return Outcome{};
    SessionPtr session = held->second;
    auto binding = binding_from(job, session->summary().sid);
    if (!binding) co_return failed(binding.error());
    if (!session->sink->accepts_personal_attempt(*binding)) {
        auto fresh = co_await replacement(pass, session, job);
        if (!fresh) co_return failed(fresh.error());
        session = std::move(fresh->first);
        binding = std::move(fresh->second);
        // Later jobs of the same reply for this lane must go to the new session, not to the closed
        // one.
        held->second = session;
    }

    const auto* prompt = fields::text_member(job, "prompt");
    if (prompt == nullptr || prompt->empty() || prompt->size() > max_prompt_bytes) co_return failed(prompt_invalid);
    const auto* policy = fields::text_member(job, "policy");
    // The job must match what this pass published. With host epoch 7 here, a job claimed for epoch
    // 6 is refused before anything is stored or queued.
    if (binding->host_epoch != pass.host_epoch || binding->config_revision != pass.config.revision ||
        policy == nullptr || *policy != pass.config.policy)
        co_return failed(claim_config_changed);

    // Recorded before the prompt is queued: a failed record queues nothing.
    auto accept = [&app, scope = pass.scope, binding = *binding, policy = pass.config.policy, prompt = *prompt,
                   session]() -> Outcome {
        auto accepted = with_store(app, scope, [&](Store& store) { return store.accept(binding, policy, prompt); });
        if (!accepted) return accepted;
        Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
        // The job id becomes the input id, by which Inputs later finds the receipt.
        const session::TurnOrigin origin{session::TurnOrigin::OwnerInput{binding.job}};
        if (auto taken = session::Session::prompt_from(session, std::move(content), origin); !taken)
            return std::unexpected(std::move(taken.error().message));
        return {};
    };
    // The record and the queueing share one fenced step, so both happen under the pass's sign-in.
    co_return co_await fenced_step(app, pass.context, std::move(accept));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> poll_inner(framework::App& app) {
    auto now = current(app);
    if (!now) co_return failed(now.error());
    Pass pass{.app = app, .context = std::move(now->context), .scope = std::move(now->scope), .config = {},
              .host_epoch = 0, .home_group = 0, .paid_usage = false, .lane_sessions = {}};

    // Comes before the checks of configuration and host, so finished results are still delivered
    // when no lane is configured or another computer was chosen.
    if (auto flushed = co_await flush_private(pass); !flushed) co_return flushed;

    auto config = co_await store_step(app, pass.scope, [](Store& store) { return store.config(); });
    if (!config) co_return failed(config.error());
    pass.config = std::move(*config);
    // Nothing was ever saved for this scope, so there are no lanes to run.
    if (pass.config.revision == 0) co_return Outcome{};

    auto host = co_await get(app, pass.scope, "my-agent/host");
    if (!host) co_return failed(host.error());
    const auto checked = read_host(*host, pass.scope.machine_uid);
    // Another computer is the person's agent computer.
    if (std::holds_alternative<OtherComputer>(checked)) co_return Outcome{};
    if (std::holds_alternative<NoHostEpoch>(checked)) co_return failed(select_computer_again);
    pass.host_epoch = std::get<std::uint64_t>(checked);

    auto agent = co_await get(app, pass.scope, "my-agent");
    if (!agent) co_return failed(agent.error());
    const auto settings = read_agent(*agent);
    if (settings.home_group == 0) co_return failed(choose_home_workspace);
    pass.home_group = settings.home_group;
    pass.paid_usage = settings.allow_paid_usage;

    Json manifest = Json::object();
    std::vector<std::string> ready;
    for (const auto name : lane_order) {
        const auto found = pass.config.lanes.find(std::string{name});
        // A lane missing from the configuration gets the default settings and still appears in the
        // manifest.
        const auto config = found != pass.config.lanes.end() ? found->second : LaneConfig{};
        Lane lane{.name = std::string{name},
                  .config = config,
                  .proof = LaneProof{.scope = pass.scope, .host_epoch = pass.host_epoch, .lane = std::string{name},
                                     .config_revision = pass.config.revision, .policy = pass.config.policy},
                  .status = config.enabled ? "starting" : "disabled",
                  .open = false,
                  .session = nullptr};
        // An error here ends the pass before anything is published; a lane that merely cannot run
        // reports that through its status.
        if (auto looked = co_await look_at(pass, lane); !looked) co_return looked;
        // A lane waiting for a permission is published as enabled, not ready, with the reason
        // "waiting_owner".
        manifest[lane.name] = Json{{"enabled", lane.config.enabled}, {"ready", lane.status == "ready"},
                                   {"reason", lane.status}};
        if (lane.status == "ready") ready.push_back(lane.name);
    }

    // Looking at the lanes can take long, as sessions are closed and started, so the sign-in is
    // checked again before publishing.
    if (auto current = co_await fence_check(app, pass.context); !current) co_return current;
    Json host_body = Json::object();
    host_body["machine_uid"] = pass.scope.machine_uid;
    host_body["host_epoch"] = pass.host_epoch;
    host_body["config_revision"] = pass.config.revision;
    host_body["policy"] = pass.config.policy;
    host_body["lanes"] = std::move(manifest);
    // Publishing must succeed before any claim, so jobs are not claimed against a status the
    // platform did not take.
    if (auto published = co_await post(app, pass.scope, "desktop/my-agent/host", std::move(host_body)); !published)
        co_return failed(manifest_unpublished);

    const auto inbox_path = fmt::format("desktop/my-agent/inbox?machine_uid={}&host_epoch={}",
                                        pass.scope.machine_uid, pass.host_epoch);
    auto inbox = co_await get(app, pass.scope, inbox_path);
    if (!inbox) co_return failed(inbox.error());
    // Cancelled inputs are stopped before new work is claimed, and also when no lane is ready.
    if (auto interrupted = co_await interrupt_cancelled(pass, *inbox); !interrupted) co_return interrupted;

    if (ready.empty()) co_return Outcome{};
    Json claim = Json::object();
    claim["machine_uid"] = pass.scope.machine_uid;
    claim["host_epoch"] = pass.host_epoch;
    claim["lanes"] = ready;
    auto claimed = co_await post(app, pass.scope, "desktop/my-agent/claim", std::move(claim));
    if (!claimed) co_return failed(claim_unconfirmed);
    // Jobs are handed out one after another, and the first failure ends the pass.
    for (const auto& job : claimed_jobs(*claimed))
        if (auto handed = co_await hand_out(pass, job); !handed) co_return handed;
    co_return Outcome{};
}

// The store check blocks and therefore runs off the workers. The permit lets one pass run at a
// time: a second caller returns at once instead of waiting, and the permit is held until this
// coroutine ends.
asio::awaitable<void> run_pass(framework::App& app) {
    auto& state = app.state<AgentsState>();
    if (state.stopping.load()) co_return;
    const bool wanted = co_await rt::blocking(app.state<rt::Runtime>(), [&app] { return should_poll(app); });
    if (!wanted) co_return;
    auto permit = state_of(app).private_pass.try_acquire();
    if (!permit) co_return;
    auto done = co_await poll_inner(app);
    // The error always goes to failing_calls, and the warning is written only when that call
    // returns true.
    if (!done && app.state<inbox::InboxState>().failing_calls.fail(fmt::format("private jobs: {}", done.error())))
        log::warn(pass_log, "agents: the private-jobs pass stopped: {}", done.error());
}

// Returns at once; the check runs on the blocking pool and, if there is work, asks for an inbox
// poll instead of running the pass itself.
void request_pass(framework::App& app) {
    app.state<rt::Runtime>().post_blocking([&app] {
        if (should_poll(app)) inbox::request_poll(app);
    });
}

}  // namespace corvane::agents::personal_jobs
