#pragma once

// One live agent session: the adapter's process group, the protocol
// connection and the engine session on it, the inputs waiting for turns,
// the turn in flight, and what the pages, the supervisor and the heartbeat
// read of it. Shared by reference count between the registry, the event
// pump, the turn tasks and whoever acts on it; a final state does not free
// it.
//
// Locks, always taken in this order: `conn` (a task mutex, held across one
// request and its reply) before `inner` (blocking, never held across a
// wait, I/O or a send) before `tree` (blocking). The functions here take
// only `inner`, never two locks at once. An exception escaping a locked
// section ends the program through the fatal path, which first kills every
// adapter group this program started; sections therefore do not throw.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/connection/process/process.h"
#include "agents/resources/model/mod.h"
#include "agents/session/records/session.h"
#include "agents/session/object/attribution.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/object/port.h"
#include "agents/session/object/sink.h"
#include "agents/session/steering/records.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/semaphore.h"
#include "text/words.h"

namespace corvane::rt {
class Runtime;
}
namespace corvane::agents::refresh_store {
class Store;
}
namespace corvane::agents::context_refresh {
class RefreshState;
}

namespace corvane::agents::session {

struct HelperBoundary;
struct StartSpec;  // session/start.h

// Taking a session lock again on the thread that holds it would deadlock.
// By default that ends the program; a test kit may install a handler that
// reports it and lets the section run on the lock already held.
using ReentryHandler = void (*)(std::string_view lock);
void set_reentry_handler(ReentryHandler handler);
[[noreturn]] void reentered_default(std::string_view lock);
namespace detail {
void reentered(std::string_view lock);
}  // namespace detail

// A value behind a blocking mutex. The section is noexcept: a throw inside
// terminates with the lock held, as a poisoned lock must.
template <typename T>
class Guarded {
public:
    explicit Guarded(std::string_view name) : name_{name} {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <typename F>
    decltype(auto) with(F&& section) {
        return enter(section, value_);
    }
    template <typename F>
    decltype(auto) with(F&& section) const {
        return enter(section, value_);
    }
    [[nodiscard]] bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

private:
    template <typename F, typename V>
    decltype(auto) enter(F& section, V& value) const {
        if (held_by_this_thread()) {
            detail::reentered(name_);
            return run(section, value);
        }
        std::unique_lock lock{mutex_};
        owner_.store(std::this_thread::get_id());
        struct Release {
            std::atomic<std::thread::id>& owner;
            ~Release() { owner.store(std::thread::id{}); }
        } release{owner_};
        return run(section, value);
    }
    template <typename F, typename V>
    static decltype(auto) run(F& section, V& value) noexcept {
        return section(value);
    }
    std::string_view name_;
    mutable std::mutex mutex_;
    mutable std::atomic<std::thread::id> owner_{};
    T value_{};  // guarded by mutex_
};

// The turn side's eight limits, fixed when the session is created; tests
// shorten them.
struct TurnLimits {
    std::chrono::nanoseconds stall = std::chrono::seconds(1200);
    std::chrono::nanoseconds cancel_answer = std::chrono::seconds(30);
    std::chrono::nanoseconds drain_wait = std::chrono::seconds(10);
    std::chrono::nanoseconds drain_limit = std::chrono::seconds(120);
    std::chrono::nanoseconds absorbed_deadline = std::chrono::seconds(120);
    std::chrono::nanoseconds absorbed_cancel_answer = std::chrono::seconds(60);
    std::chrono::nanoseconds hold_quiet = std::chrono::seconds(5);
    std::chrono::nanoseconds hold_limit = std::chrono::seconds(60);
};

// The platform request turn a permission request arrived in.
struct PermissionTurn {
    TurnOrigin origin;  // always of the request kind
    std::uint64_t turn = 0;      // the session's turn number
    std::uint64_t ack_turn = 0;  // the platform's, from the acknowledgement
    friend bool operator==(const PermissionTurn&, const PermissionTurn&) = default;
};

// One offered option of a permission request: its id and kind.
struct PermissionOption {
    enum class Kind : std::uint8_t { allow_once, allow_always, reject_once, reject_always };
    std::string id;
    std::optional<Kind> kind;  // none when the engine gave no kind, or one outside the table
    friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};

inline constexpr auto permission_kind_words = text::words<PermissionOption::Kind>({
    {PermissionOption::Kind::allow_once, "allow_once"},
    {PermissionOption::Kind::allow_always, "allow_always"},
    {PermissionOption::Kind::reject_once, "reject_once"},
    {PermissionOption::Kind::reject_always, "reject_always"},
});

// An open permission request of the engine, kept for the person; answered
// once, by whoever removes it from `pending_permissions` first.
struct PendingPermission {
    acp::JsonBox params;  // {"sessionId", "toolCall", "options"}
    std::optional<acp::Responder> responder;
    std::optional<PermissionTurn> turn;
    std::vector<PermissionOption> options;
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
    bool refreshed = false;
};

// The id of the first allow-once option, in offered order.
[[nodiscard]] std::optional<std::string> first_allow_once(const std::vector<PermissionOption>& options);

// A request reserved for steering: the inputs of that request taken out of
// the queue (queue order) and the steer that made the hold.
struct SteeringHold {
    std::vector<QueuedInput> held;
    std::uint64_t steer = 0;
};

// A cancel of an unstarted input whose "cancelled" receipt could not be
// saved; the periodic recovery pass saves it later.
struct CancelLatch {
    TurnOrigin origin;
    std::string message;  // the last save's failure, also shown as the detail
    std::optional<TurnAck> turn_ack;
    bool hold_set = false;  // creating the latch switched `queue_hold` on
};

// What the periodic recovery pass must resolve first, in this order.
enum class LatchState : std::uint8_t { cancel_latch, receipt_latch, unsaved_results, unsaved_cancels, none };

// Stall cancels since the program started; resource protection reports it.
inline std::atomic<std::uint64_t> STALLED_TURNS{0};
// A silence of `interval`: "{} min" for whole minutes (60 s or more), else "{} s".
[[nodiscard]] std::string silence_text(std::chrono::nanoseconds interval);

// Runs a step under the sign-in's commit fence: nothing, or the fence's
// refusal (the step did not run). Blocking.
using Fence = std::function<std::expected<void, std::string>(const std::function<void()>& step)>;

// A claimed steer delivery and what the steering task noted before it.
struct SteerRequest {
    steering::Delivery delivery;
    std::string claim;
    std::optional<PermissionTurn> noted;  // the running request turn at the claim
    std::chrono::nanoseconds answer_wait = std::chrono::seconds(15);
};

// A private-lane input being dispatched.
struct OwnerDispatch {
    TurnOrigin origin;
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
};

using Instant = std::chrono::steady_clock::time_point;

// The last deferral of a taken input, so a repeated cause is journalled once.
struct LastDeferral {
    bool request = false;
    std::uint64_t id = 0;  // the request id; unused for the owner kinds
    std::string reason;
    friend bool operator==(const LastDeferral&, const LastDeferral&) = default;
};

// Whole seconds since the Unix epoch on the clock's wall time; 0 before 1970.
[[nodiscard]] std::uint64_t unix_secs(const rt::Clock& clock);

// Everything that changes in a live session. Initial values are the start's.
struct Inner {
    // State machine and publishing.
    State state = State::starting;
    std::uint64_t revision = 0;     // saturating
    std::uint64_t journal_seq = 0;  // the last line handed out
    std::optional<local_secrets::Scrubbed> detail;  // may quote the adapter; from `Session::scrubbed`
    std::optional<Instant> idle_since;
    bool busy = false;
    bool cancelling = false;
    bool turn_ending = false;
    bool closing = false;
    // The teardown has finished: the engine's connection is closed.
    bool torn_down = false;
    bool draining = false;
    bool refresh_managed = false;
    bool refresh_activated = false;  // a successor's hand-off was activated; set once
    bool dispatch_flag = false;  // an input was accepted or a paced dispatch retried

    // The engine session.
    std::optional<std::string> acp_session_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<local_secrets::Scrubbed> title;  // from `Session::scrubbed`
    nlohmann::ordered_json config_options;
    std::uint64_t config_options_seq = 0;  // receipt of the kept observation
    nlohmann::ordered_json available_commands;
    nlohmann::ordered_json capabilities;
    std::optional<nlohmann::ordered_json> usage;
    std::optional<model_selection::Selection> selection_override;
    CorvaneToolsState corvane_tools;
    bool corvane_tools_ready = false;
    std::vector<nlohmann::ordered_json> mcp_servers;
    std::optional<permission_preference::AppliedPermission> applied_permission;
    std::vector<std::filesystem::path> additional_dirs;
    std::optional<ContinuedFrom> continued_from;
    bool embedded_context = false;

    // Connection handles.
    std::optional<acp::Handle> acp;
    std::optional<acp::EventSender> events;  // dropping it closes the pump's channel

    // The turn side's work.
    std::deque<QueuedInput> queue;
    std::set<std::string> recovery_tokens;  // only grows
    std::optional<TurnOrigin> turn_origin;
    std::optional<TurnOrigin> dispatching;
    std::optional<TurnAck> turn_ack;
    std::uint64_t turn_no = 0;  // saturating
    std::optional<std::uint64_t> interrupted_turn;
    std::optional<OwnerDispatch> owner_dispatch;
    std::map<std::string, PendingPermission> pending_permissions;
    std::map<std::uint64_t, SteeringHold> steering_holds;
    std::set<std::uint64_t> settled_steers;  // only grows
    std::optional<CancelLatch> cancel_latch;
    std::vector<PendingResult> unsaved_results;
    // Queued inputs the person cancelled whose cancellation the durable queue
    // could not save: it still has them "queued".
    std::vector<TurnOrigin> unsaved_cancels;
    // Of those, the platform requests the cancel dropped from the session's
    // queue: each one's failure report goes once its cancellation is saved,
    // never before (the queue still runs or reconciles it until then).
    std::vector<TurnOrigin> cancel_reports;
    // The person's cancel has not yet saved the cancellation of the session's
    // unsent inputs in the durable queue (it failed, or a receipt failed first).
    bool unsent_cancel_owed = false;
    // The failure text of the cancellations above; the detail shows it until
    // they are saved, unless something else took the detail meanwhile.
    std::optional<std::string> unsaved_cancel_text;
    std::vector<gitwatch::Commit> commits;
    std::vector<std::string> stderr_tail;
    bool queue_hold = false;
    bool cancel_requested = false;
    std::optional<Instant> admission_deferred_since;
    std::optional<Instant> admission_retry_at;
    std::uint32_t admission_deferrals = 0;  // saturating
    std::map<std::uint64_t, std::pair<std::uint32_t, Instant>> admission_attempts;
    std::set<std::uint64_t> yielding_requests;
    std::map<std::uint64_t, Instant> retry_not_before;
    TurnLimits limits;
    Instant created{};
    Instant last_activity{};

    // Turn road: dispatch and deferral.
    std::optional<std::string> pending_prefix;  // goes before the next prompt
    std::uint64_t disk_notice_seen = 0;         // generation of the last notice sent
    std::uint64_t prompt_receipt = std::numeric_limits<std::uint64_t>::max();  // none yet
    bool recovery_required = false;  // a "dispatched" receipt could not be saved
    std::optional<LastDeferral> last_deferral;

    // Turn road: the event pump and attribution (session/pump.cpp,
    // attribution.cpp). Dispatch empties the per-turn records when a turn
    // starts (`begin_turn_records`); the pump only adds to them.
    std::string reply_text;        // the turn's agent text
    std::string answer_text;       // the same without commentary chunks
    std::uint64_t answer_mark_tool = 0;  // length of `answer_text` at the last tool step
    std::uint64_t answer_mark_post = 0;  // ... at the last "post_in_room" step
    std::map<std::string, bool> brokered_calls;  // tool-call id: went to our own MCP server
    std::set<std::string> post_calls;            // "post_in_room" calls of a request turn
    std::optional<std::uint64_t> usage_bucket;   // 5-percent bucket of the last usage
    std::optional<Instant> usage_emitted_at;     // when usage last reached the sink
    std::uint64_t engine_updates = 0;            // updates and permission requests, saturating
    Instant last_engine_update{};
    bool own_turn_step = false;  // the last update was work the engine started on its own
    AbsorbWatch absorb;
    std::optional<std::uint64_t> helper_init_turn;  // turn whose init message confirmed the helper's tools

    void begin_turn_records() {
        reply_text.clear();
        answer_text.clear();
        answer_mark_tool = 0;
        answer_mark_post = 0;
        brokered_calls.clear();
        post_calls.clear();
        absorb = AbsorbWatch{};
    }
    void count_engine_update(Instant now) {
        if (engine_updates != std::numeric_limits<std::uint64_t>::max()) ++engine_updates;
        last_engine_update = now;
    }

    // End of the session.
    std::optional<StopFact> stop;
    std::optional<std::string> stop_note;
    std::optional<std::string> interrupt_reason;
    std::optional<marked::Stopped> stopped_work;

    // Turn road: turn end, replies and results (session/turn_end.cpp,
    // replies.cpp, results.cpp, prompt_wait.cpp).
    bool hold_requested = false;  // hold the queue once the running turn is over
    bool absorbed = false;        // the running turn's cancel was absorbed
    bool interrupted = false;     // a platform interrupt stopped the running turn
    bool context_supplied = false;  // the running request turn's context receipt went out
    std::optional<std::string> commit_base;  // the head the session last saw
    std::optional<Instant> sink_warned_at;
    std::map<std::int32_t, std::uint64_t> prompt_procs;  // pid: start identity, at the last prompt check

    // Configuration options: a list replaces the kept one only when its
    // receipt number is newer, for every session, so an older
    // "session/set_config_option" reply cannot undo options the pump stored
    // meanwhile. Numbers are process-wide and drawn on arrival, so nothing
    // newer is ever dropped.
    bool accept_config_options(std::uint64_t receipt, nlohmann::ordered_json options) {
        if (receipt <= config_options_seq) return false;
        config_options = std::move(options);
        config_options_seq = receipt;
        return true;
    }

    // Stays at the largest value once reached.
    void raise_revision() {
        if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
    }

    // Whether the session already has an input of `origin`: its running
    // turn, the one being sent, or a queued entry.
    [[nodiscard]] bool holds(const TurnOrigin& origin) const {
        if ((busy && turn_origin == origin) || dispatching == origin) return true;
        for (const auto& entry : queue)
            if (entry.origin == origin) return true;
        return false;
    }
};

// The running platform request turn, when permission requests now belong
// to it: live, busy, not cancelling or ending, acknowledged for the request
// that runs. Call under `inner`.
[[nodiscard]] std::optional<PermissionTurn> permission_turn(const Inner& in);

// What a session is built from; the start fills it.
// Why an input was not taken, with the sentence the page or the platform
// is shown; callers branch on `code`.
enum class PromptRefused {
    ended,
    preparing,
    draining,
    quitting,
    reserved_for_steering,
    continuation_queued,
    not_running,
    no_agent_session,
    not_accepted,  // the sink refused to record it
};
// The fixed sentence of `code`; empty for `ended` and `not_accepted`, whose
// words depend on the session's state or the sink.
[[nodiscard]] std::string_view to_message(PromptRefused code);
struct PromptRefusal {
    PromptRefused code;
    std::string message;
};

struct SessionSetup {
    std::optional<std::uint64_t> invocation{};
    std::optional<model_selection::Selection> start_selection{};
    SessionAnchor anchor{};
    std::string sid{};
    std::string profile{};
    std::filesystem::path cwd{};
    gitwatch::Git git{};
    std::optional<std::string> start_head{};  // the folder's HEAD commit at start
    std::optional<AgentProvenance> provenance{};
    std::optional<std::string> sign_in_hint{};
    std::shared_ptr<const HelperBoundary> helper_boundary{};
    std::shared_ptr<SessionSink> sink{};
    resources::Enforcer* enforcer = nullptr;  // the process-wide one when null
    engines::EngineId engine = engines::EngineId::claude;
    std::shared_ptr<rt::Clock> clock{};  // the computer's clocks when null
    // Registered state: runs the turn tasks and the blocking work of the
    // resource attach and release (inline without one; no turns then).
    rt::Runtime* runtime = nullptr;

    // Initial values of the changing members.
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    CorvaneToolsState corvane_tools{};
    std::vector<nlohmann::ordered_json> mcp_servers{};
    std::vector<std::filesystem::path> additional_dirs{};
    TurnLimits limits{};
};

// The connection slot: taken out at teardown.
class ConnectionSlot {
public:
    class Guard {
    public:
        [[nodiscard]] std::optional<acp::Connection>& operator*() { return *slot_; }
        [[nodiscard]] std::optional<acp::Connection>* operator->() { return slot_; }

    private:
        friend class ConnectionSlot;
        Guard(rt::AsyncMutex::Guard held, std::optional<acp::Connection>& slot)
            : held_{std::move(held)}, slot_{&slot} {}
        rt::AsyncMutex::Guard held_;
        std::optional<acp::Connection>* slot_;
    };

    [[nodiscard]] boost::asio::awaitable<Guard> lock();
    [[nodiscard]] std::optional<Guard> try_lock();

private:
    rt::AsyncMutex mutex_;
    std::optional<acp::Connection> conn_;  // guarded by mutex_
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // Builds the session in "starting" and journals its first line, the
    // "starting" state line with a null detail (seq 1).
    [[nodiscard]] static std::shared_ptr<Session> create(SessionSetup setup);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Fixed at start.
    const std::optional<std::uint64_t> invocation;
    const std::optional<model_selection::Selection> start_selection;
    const SessionAnchor anchor;
    const std::string sid;
    const std::string profile;
    const std::filesystem::path cwd;
    const gitwatch::Git git;
    const std::optional<std::string> start_head;
    const std::optional<AgentProvenance> provenance;
    const std::optional<std::string> sign_in_hint;
    const std::shared_ptr<const HelperBoundary> helper_boundary;
    const std::shared_ptr<SessionSink> sink;
    const std::shared_ptr<rt::Clock> clock;
    resources::Enforcer& enforcer;
    const std::uint64_t started;  // Unix seconds at creation
    const engines::EngineId engine;
    rt::Runtime* const runtime;  // may be null (tests without a pool): no turns then

    Guarded<Inner> inner{"inner"};
    Guarded<std::optional<process::ProcessTree>> tree{"tree"};
    ConnectionSlot conn;
    rt::Notify interrupt;  // one waiter: a disk stop or an owner-input interrupt
    rt::Notify commands;   // the engine's available commands arrived
    rt::Notify absorbed;   // one waiter: the running turn's background work went quiet
    rt::Semaphore turn_permit{1};

    // Accessors: each locks `inner` once, copies and unlocks; none waits.
    [[nodiscard]] State state() const;
    // Only while the state is not final.
    [[nodiscard]] bool busy() const;
    [[nodiscard]] std::expected<std::string, std::string> acp_sid() const;
    [[nodiscard]] std::vector<gitwatch::Commit> commits() const;
    // A copy of the protocol handle, to send on after the lock is released.
    [[nodiscard]] std::expected<acp::Handle, std::string> cx() const;
    // Also keeps `idle_since` by the idle rule.
    [[nodiscard]] supervisor::SessionFacts facts();
    [[nodiscard]] std::optional<InventoryFacts> inventory_facts() const;
    // The session takes no new work once draining; nothing else changes.
    [[nodiscard]] bool is_draining() const;
    // Whether the session still answers for its inputs itself, ended or
    // not: it has not ended, its teardown has not finished, a platform
    // request's turn is still to be reported, or a result it could not save
    // waits for its retry. Restart recovery leaves such a session's inputs
    // to it.
    [[nodiscard]] bool still_answering() const;
    void set_draining();
    // The group leader's process id, 0 without a group.
    [[nodiscard]] pid_t root_pid() const;
    // Whether a lane session's model, effort and permission mode still
    // match its lane proof's policy; true for a session of no lane.
    [[nodiscard]] bool personal_configuration_confirmed() const;

    // A consistent snapshot, built under `inner` (the sink's four plain
    // questions are asked there).
    [[nodiscard]] SessionSummary summary() const;

    // The state machine. Final states ignore every later change; a state
    // set to itself changes only together with a detail.
    void set_state(State next, std::optional<local_secrets::Scrubbed> detail = std::nullopt);
    void set_state(State next, std::string_view detail) { set_state(next, scrubbed(detail)); }
    // Text the session says outside its stream (its title, a detail or
    // failure, a private-lane answer, a commit subject), as its state keeps
    // it: the session's own short values hidden with every session's, now
    // and whenever it is scrubbed again. Every such text is made here.
    [[nodiscard]] local_secrets::Scrubbed scrubbed(std::string_view text) const {
        return local_secrets::scrubbed(sid, text);
    }
    // "running" exactly while a turn is in flight with no permission request
    // and no cancel pending; "waiting" at every other live moment.
    void recompute_state();
    // Numbers (from 1 per object), stamps and hands one line to the sink,
    // after the lock.
    void journal(std::string kind, nlohmann::ordered_json payload);
    void journal_state(std::string_view word, const std::optional<std::string>& detail);
    void publish_change();

    // Continuation, hand-off and recovery adoption; none refuses an input.
    void continued(std::string from, std::string memory, std::optional<std::string> detail);
    // At the back of the queue, in list order; then re-drives the session.
    void accept_handoff(std::vector<QueuedInput> inputs);
    // At the front of the queue, in list order; then re-drives the session.
    void adopt_recovered(std::vector<QueuedInput> inputs);
    void say_helper_unavailable(const workload::Unavailable& note, const model_selection::Selection& selection);

    // Scoped program tools: an "unavailable" state clears readiness.
    void set_corvane_tools(CorvaneToolsState next);
    // Stored without publishing; the next summary carries it.
    void stage_corvane_tools_ready(bool ready);

    // ---- configuration options and the capacity model switch
    // The option changes hold `conn` across the request (at most the
    // connection's option budget) and `inner` only briefly. None changes the
    // stored options, model or effort on failure.
    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, model_selection::StartFailure>>
    set_option_typed(std::string option_id, nlohmann::ordered_json value);
    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> set_option(
        std::string option_id, nlohmann::ordered_json value);
    struct StartOptionFlags {
        bool agent_anchored = false;
        bool strict = false;  // the selection came from a pin, capacity or a mapping
    };
    // A requested start value (`word` "model" or "effort") and the check of
    // the engine's echo; outside agent-anchored starts a refused value only
    // leaves a journal line.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, model_selection::StartFailure>> apply_start_option(
        std::string word, std::string option_id, std::string requested, StartOptionFlags flags);
    // Moves the live engine session to `model` after a capacity refusal; the
    // caller picks the model and retries on a candidate-kind failure.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, model_selection::StartFailure>> switch_capacity_model(
        std::string model);

    // ---- the start (session/start.h)
    // A session that is running or waiting; or, where the engine
    // conversation failed outside an agent's start, the failed session with
    // its detail.
    [[nodiscard]] static boost::asio::awaitable<std::expected<std::shared_ptr<Session>, model_selection::StartFailure>>
    try_start_typed(StartSpec spec, std::shared_ptr<SessionSink> sink);

    // Restarts pending permission refreshes and, when no turn runs and turns
    // may be dispatched, dispatches the next runnable queued input.
    static void retry_paced(const std::shared_ptr<Session>& session, bool restart_refreshes);

    // Turn road: intake, queue, dispatch and unstarted turns
    // (agents/session/turns/intake.cpp, queue.cpp, dispatch.cpp, unstarted.cpp).
    // Refusals are whole sentences and leave the session unchanged.
    [[nodiscard]] static std::expected<void, PromptRefusal> prompt_from(const std::shared_ptr<Session>& session,
                                                                        nlohmann::ordered_json content,
                                                                        TurnOrigin origin);
    // As an owner input with a fresh random id.
    [[nodiscard]] static std::expected<void, PromptRefusal> prompt(const std::shared_ptr<Session>& session,
                                                                   nlohmann::ordered_json content);
    // The text block, then one block per attachment; never fails.
    [[nodiscard]] nlohmann::ordered_json prompt_blocks(std::string_view text,
                                                       const std::vector<std::filesystem::path>& paths) const;
    // Answers open permission requests "cancelled"; with `yes` also drops
    // the queue, with the receipts and failed replies its cause calls for.
    void drop_pending(DropQueued queued);
    // drop_pending(DropQueued::yes) where its receipts may be written: on
    // the blocking pool where the sink keeps inputs on disk.
    [[nodiscard]] boost::asio::awaitable<void> drop_queued();
    void touch();
    // The caller has set `busy` and `dispatching`; the turn runs as its own
    // task and always leaves the session idle, queued or running.
    static void send_turn(const std::shared_ptr<Session>& session, nlohmann::ordered_json content, TurnOrigin origin);
    [[nodiscard]] static boost::asio::awaitable<void> run_turn(std::shared_ptr<Session> session,
                                                               nlohmann::ordered_json content, TurnOrigin origin);
    [[nodiscard]] static bool refuse_held_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin);
    static void refuse_unstarted_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                                      const std::string& reason);
    static void give_up_unstarted_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                                       const std::string& reason);
    // Ends a taken input whose cancel found it answered (its turn started
    // elsewhere, or another path ended it): nothing is reported of it, and
    // the queue goes on.
    static void release_answered_turn(const std::shared_ptr<Session>& session);
    // True: the input must not go on (stopped, or the session ended).
    [[nodiscard]] static bool stop_cancelled_unstarted_turn(const std::shared_ptr<Session>& session,
                                                            const TurnOrigin& origin,
                                                            const std::optional<TurnAck>& ack);
    [[nodiscard]] std::optional<TurnOrigin> unacknowledged_predispatch() const;
    static void defer_admission(const std::shared_ptr<Session>& session, nlohmann::ordered_json content,
                                TurnOrigin origin, const std::string& reason);
    static void defer(const std::shared_ptr<Session>& session, nlohmann::ordered_json content, TurnOrigin origin,
                      const std::string& reason);
    // Journal and detail only; the caller tells the platform.
    void refuse_delivery(std::uint64_t request, const std::string& reason);
    void report_reply_fact(ReplyFact fact);
    // A failure of a request's ask that never started: it names the ask's
    // attempt, so that an answer to an attempt the platform has replaced is
    // refused rather than taken for the request's.
    void report_unstarted_failure(const TurnOrigin::Request& request);

    // ---- Turn road: permission requests (session/permissions.cpp)
    // One "session/request_permission" from the pump, in event order:
    // answered at once (work disabled, no live turn, our own tool, the
    // Google helper's boundary) or kept open for the person. Never waits.
    static void receive_permission(const std::shared_ptr<Session>& session, acp::Permission request);
    // The person's choice for an open request. Refusals: "unknown permission
    // request", "unknown option" (the request stays open), "answer
    // permission: {} ({})" when the connection is gone (the request is gone
    // too). Never waits.
    [[nodiscard]] std::expected<void, std::string> answer_permission(const std::string& request_id,
                                                                     const std::string& option_id);

    // ---- Turn control: cancels, interrupts and receipt latches
    // (session/cancels.cpp). None holds `inner` across a send or a sink call
    // other than the receipts.

    // The person's cancel: every taken and queued input gets its
    // "cancelled" receipt (stopping at the first failure), the unsent saved
    // inputs are cancelled, pending work is dropped and the engine is told.
    // Refusals: the receipt's or queue's text (the engine is not told; the
    // detail shows it), "session is not running", "session has no agent
    // session yet", "cancel: {message} ({code})".
    [[nodiscard]] std::expected<void, std::string> cancel();
    // The platform's interrupt of request `request`'s running turn; true when
    // it was interrupted. The prompt wait then allows the cancel answer wait.
    bool interrupt_request(std::uint64_t request, std::string reason);
    // Withdraws the person's input `input` wherever it is (queued, taken or
    // running); true when found. Refusals: the receipt's text (nothing
    // changed), "cancel private input: {message} ({code})".
    [[nodiscard]] std::expected<bool, std::string> interrupt_owner_input(const std::string& input);
    // Ends an input cancelled before its turn started, with the failed reply
    // a durable, acknowledged request is owed.
    static void settle_cancelled_turn(const std::shared_ptr<Session>& session, const TurnOrigin& origin,
                                      const std::optional<TurnAck>& ack);
    [[nodiscard]] LatchState store_latch() const;
    // True when the latch was resolved (saved, or the session ended).
    static bool finish_latched_cancel(const std::shared_ptr<Session>& session);
    // Saves the cancellations that the durable queue could not save when the
    // person cancelled: of queued inputs, then of the session's unsent ones;
    // a refusal (the queue's text) keeps the rest for later and shows in the
    // detail. Before anything hands the saved queue on: it would move such an
    // input to run elsewhere. Call with no session lock held.
    [[nodiscard]] std::expected<void, std::string> save_cancellations();
    // True when the receipt latch may be given up for a restart of the agent.
    static bool take_receipt_latch(const std::shared_ptr<Session>& session);

    // ---- Turn control: stalls and absorbed cancels (session/stalls.cpp)
    // Deadlines on the session's monotonic clock; none when they do not apply.
    [[nodiscard]] std::optional<Instant> stall_deadline() const;
    [[nodiscard]] std::optional<Instant> absorbed_deadline() const;
    // Asks the engine to cancel a silent turn, or one blocked for `reason`.
    void stall_cancel_for(std::optional<std::string> reason);
    // Asks the engine to cancel a request turn it took into a turn of its own.
    void absorbed_cancel();
    // The turn whose engine did not answer its cancel ends the session.
    [[nodiscard]] static boost::asio::awaitable<void> fail_stalled(std::shared_ptr<Session> session, std::string kind,
                                                                   std::string reply_text, std::string failure_text);

    // ---- Turn control: the context-refresh hand-off (session/handoff.cpp).
    // None waits; `inner` is held for each whole body.
    void manage_refresh(bool managed);
    void request_refresh();
    [[nodiscard]] bool refresh_ready() const;
    [[nodiscard]] std::vector<QueuedInput> queued_refresh() const;
    [[nodiscard]] std::vector<QueuedInput> retire_refresh();
    // Refusal: the durable queue's text.
    [[nodiscard]] std::expected<bool, std::string> stage_refresh_input(const nlohmann::ordered_json& content,
                                                                       const TurnOrigin& origin);
    void supply_refresh_context(std::optional<std::string> context);
    void hold_refresh_activation();
    // Picks the durable queue's inputs for this successor, in queue order;
    // called with the refresh state's lock held.
    using RefreshSelector = std::function<std::vector<QueuedInput>(const refresh_store::Store&)>;
    // Takes the refresh state's lock inside the session's (that order only).
    static void activate_refresh(const std::shared_ptr<Session>& session, context_refresh::RefreshState& refresh,
                                 const RefreshSelector& select);
    [[nodiscard]] bool refresh_identity_valid() const;

    // ---- Turn control: the permission refresh (session/permission_refresh.cpp)
    // Starts a refresh of the open request `request_id` as a task of its own
    // when it applies; returns at once. `now` skips the 60 s spacing.
    static void begin_permission_refresh(const std::shared_ptr<Session>& session, std::string request_id, bool restart,
                                         bool now);
    void complete_permission_refresh(const std::string& request_id, const PermissionTurn& turn,
                                     const std::expected<TurnAck, TurnAckFailure>& answer);

    // ---- Turn control: automatic stops (session/stop_claim.cpp)
    // The reason to stop with, or none when the session is not truly idle;
    // a granted claim makes the session take no new work.
    [[nodiscard]] std::optional<supervisor::StopReason> claim_automatic_stop(const supervisor::StopReason& reason,
                                                                            Instant now);
    // True when the record was stored (once, after the session ended).
    bool note_stopped_work(marked::Stopped stopped);

    // ---- Steering of running turns (session/steering.cpp)
    // True when request `request` is now reserved; false for a settled steer.
    [[nodiscard]] bool quarantine_steering(std::uint64_t request, std::uint64_t steer);
    void release_steering(std::uint64_t request);
    // Ends the hold of `request` made by `steer`; never without an attempt.
    bool reconcile_steering_fallback(std::uint64_t request, std::uint64_t steer,
                                     const std::optional<std::string>& attempt);
    // Checks the target under `fence` (on the blocking pool), sends the steer
    // and waits for the engine's answer, handing its receipts to the sink.
    // `held` (the connection lock) is released once the answer came or the
    // answer wait passed, whichever is first.
    [[nodiscard]] static boost::asio::awaitable<void> steer_with(std::shared_ptr<Session> session,
                                                                 ConnectionSlot::Guard held, Fence fence,
                                                                 SteerRequest request);

    // ---- Lifecycle: open, close and teardown, failure and disk stop
    // (session/open.cpp, close.cpp, failure.cpp). The caller keeps the
    // session alive across each wait.

    // Starts the adapter (or adopts `args.child`), places it in the
    // session's resource scope, connects, starts the pump and sends
    // "initialize". Changes no state, journal line or revision.
    [[nodiscard]] boost::asio::awaitable<std::expected<Opened, OpenError>> open(OpenArgs args);
    // Closes whatever the state; "exited" is set after the adapter is gone.
    [[nodiscard]] boost::asio::awaitable<void> close();
    // Does nothing once final or closing; otherwise journals "stopped" with
    // the stop fact and sets "exited" before the adapter is closed.
    [[nodiscard]] boost::asio::awaitable<void> close_for(supervisor::StopReason reason);
    // Drops the event sender, closes the connection (5 s, then the group is
    // killed and its exit confirmed within 1 s), releases the resource
    // scope and the protocol handle. Safe to repeat.
    [[nodiscard]] boost::asio::awaitable<void> teardown();
    // SIGKILL to the adapter's group; takes only `tree`, briefly, and waits
    // for nothing, so it may be called from any thread at any time.
    void kill_group();
    // The state "failed" with `message` (unless final); logs the part before
    // the first " — ". The message may quote the engine: the log line, the
    // detail and the journal take it scrubbed. No teardown. It drops the
    // queue first, which writes the dropped inputs' cancel receipts where the
    // sink keeps inputs on disk: a task on a runtime worker calls
    // `fail_saved`.
    void fail(std::string message);
    // `fail`, its queue dropped where the receipts may be written: on the
    // blocking pool where the sink keeps inputs on disk.
    [[nodiscard]] boost::asio::awaitable<void> fail_saved(std::string message);
    // The message with the adapter's kept standard-error lines, then
    // `fail_saved` and `teardown`.
    [[nodiscard]] boost::asio::awaitable<void> fail_with_tail(std::string message);
    // Ends a Google helper session unless it is final or closing.
    [[nodiscard]] boost::asio::awaitable<void> end_helper(std::string message);
    // Interrupts a busy turn for low disk; the session lives on. False when
    // it left the session alone.
    bool stop_for_disk(std::string_view reason, std::uint64_t free_bytes);
    // Marks the session for the resource runner's close; false when final or
    // closing already.
    bool mark_resources(std::string_view note);
    // Sets draining and hands over the queued inputs, oldest first.
    [[nodiscard]] std::vector<QueuedInput> take_for_restart();

    // ---- Turn road: the prompt wait, turn end, replies and results
    // (session/prompt_wait.cpp, turn_end.cpp, replies.cpp, results.cpp).
    // Each takes `inner` only briefly and calls the sink with it released.

    // Watches a sent prompt until the engine answers (then the turn end) or
    // will not answer (then the stall failure).
    [[nodiscard]] static boost::asio::awaitable<void> await_prompt(std::shared_ptr<Session> session,
                                                                   acp::PendingResponse pending, TurnOrigin origin);
    // The explanation of a program that blocks the turn on a system prompt.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> prompt_check();
    // Settles an answered turn: drain, classification, reply and results,
    // capacity, commits, the own-turn hold and the next queued input. Holds
    // `conn` until the reply is reported.
    [[nodiscard]] static boost::asio::awaitable<void> turn_ended(
        std::shared_ptr<Session> session, std::expected<nlohmann::ordered_json, acp::ProtocolError> outcome);
    // Waits until the pump has handled every event sent before the answer;
    // the failure text otherwise.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> drain_turn_events();
    [[nodiscard]] boost::asio::awaitable<void> collect_commits();
    // True when a hold ended by a cancel.
    [[nodiscard]] boost::asio::awaitable<bool> hold_for_own_turn();

    // The reply as the input queue, the outbox and the platform all get it:
    // the session's known secret values hidden, once, where it is made.
    [[nodiscard]] ReplyFact scrubbed(ReplyFact reply) const;
    // The running turn's reply, scrubbed; none unless it is a request turn.
    [[nodiscard]] std::optional<ReplyFact> take_reply(std::string_view stop_word, std::optional<std::string> reason);
    [[nodiscard]] std::optional<ReplyFact> take_absorbed_reply();
    [[nodiscard]] OwnerCompletion take_owner_completion(OwnerCompletion::Outcome outcome,
                                                        std::optional<nlohmann::ordered_json> response, bool completed);
    // The reply of a turn that ended without an answer from the engine; its
    // saves run on the blocking pool where the sink keeps inputs on disk.
    [[nodiscard]] boost::asio::awaitable<void> report_interrupted_reply(std::optional<std::string> reason);
    void note_reply_dropped(std::uint64_t request, const std::string& reason);
    // From the pump, for every tool call, tool call update and non-empty
    // agent text: the request turn's context receipt, at most once per turn.
    void note_context_supplied(const acp::Update& update);
    void note_sink_time(std::string_view kind, std::chrono::nanoseconds took);

    // An outcome the sink refuses is kept for a retry and holds the queue.
    void persist_result(const TurnOrigin& origin, const std::optional<ReplyFact>& reply);
    void persist_owner_completion(const TurnOrigin& origin, OwnerCompletion completion);
    // True when nothing was left, or all was saved and the queue released.
    static bool retry_unsaved_results(const std::shared_ptr<Session>& session);
    static void release_refresh(const std::shared_ptr<Session>& session);

private:
    explicit Session(SessionSetup setup);
    // `fail` after its queue was dropped.
    void mark_failed(std::string message);
};

}  // namespace corvane::agents::session
