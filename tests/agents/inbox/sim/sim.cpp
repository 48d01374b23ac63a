#include "sim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/usage/usage.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/inbox/poll/deliver.h"
#include "agents/inbox/report/report.h"
#include "agents/init/states.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "disk.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/tasks.h"
#include "text/words.h"

namespace corvane::agents::sim {

namespace {

using Json = nlohmann::ordered_json;
using refresh_store::InputState;

constexpr std::string_view reply_path = "/api/corvane/desktop/agent/reply";
constexpr std::string_view failed_path = "/api/corvane/desktop/agent/failed";
constexpr std::uint64_t owner = 7;
constexpr std::uint64_t epoch = 3;
constexpr std::size_t session_count = 3;
// Rounds of the drain: enough for restart recovery's ceiling and the
// outbox's longest back-off.
constexpr int drain_rounds = 24;

constexpr auto kind_words = text::words<Kind>({
    {Kind::offer_new, "offer_new"},
    {Kind::offer_again, "offer_again"},
    {Kind::dispatch, "dispatch"},
    {Kind::reply, "reply"},
    {Kind::fail_unstarted, "fail_unstarted"},
    {Kind::cancel, "cancel"},
    {Kind::close, "close"},
    {Kind::drain, "drain"},
    {Kind::supervisor_refuse, "supervisor_refuse"},
    {Kind::update_exit, "update_exit"},
    {Kind::admission_block, "admission_block"},
    {Kind::recovery_settle, "recovery_settle"},
    {Kind::flush, "flush"},
    {Kind::prune_tick, "prune_tick"},
    {Kind::health_tick, "health_tick"},
    {Kind::answers, "answers"},
    {Kind::queue_write_fails, "queue_write_fails"},
    {Kind::outbox_write_fails, "outbox_write_fails"},
    {Kind::disk_full, "disk_full"},
    {Kind::disk_empties, "disk_empties"},
    {Kind::restart, "restart"},
    {Kind::clock_tick, "clock_tick"},
    {Kind::clock_prune, "clock_prune"},
    {Kind::clock_backoff, "clock_backoff"},
    {Kind::clock_day, "clock_day"},
    {Kind::supervisor_restart, "supervisor_restart"},
    {Kind::fsync_fails, "fsync_fails"},
    {Kind::folder_flush_fails, "folder_flush_fails"},
    {Kind::crash, "crash"},
    {Kind::wall_forward, "wall_forward"},
    {Kind::wall_back, "wall_back"},
});
static_assert(text::value_count<Kind> == kind_count, "kind_count counts every step kind");

// How the platform answers a post: 200, 409, 410, 503, or it takes the
// post and its answer is lost.
enum class Mode : std::uint8_t { ok, conflict, gone, unavailable, silent };
// An answers step's number picks one; half of them are 200.
constexpr std::array<Mode, 8> modes{Mode::ok,       Mode::ok,   Mode::ok,          Mode::ok,
                                    Mode::conflict, Mode::gone, Mode::unavailable, Mode::silent};
Mode mode_of(std::uint8_t a) { return modes[a % modes.size()]; }

// "reply" or "failed": which post an answer the platform took came by.
std::string kind_of(const std::string& answer) {
    return answer.starts_with(reply_path) ? "reply" : "failed";
}

// The platform's side: each request it offers, and every answer it took.
struct Oracle {
    struct Request {
        std::string sid;
        std::vector<std::string> answers;  // distinct bodies taken
        bool gone = false;                 // answered 410: the platform offers it no more
        // The window in which the first answer was taken: a fetch made
        // before that answer arrived may still bring the request once more,
        // until the program's next pruning tick or its restart.
        std::optional<std::uint64_t> answered_in;
    };

    support::FakeReply answer(const support::RecordedRequest& post) {
        std::lock_guard lock{mutex};
        const auto body = Json::parse(post.body, nullptr, false);
        const auto id = body.is_object() ? body.value("request", std::uint64_t{0}) : 0;
        auto& request = requests[id];
        const bool takes = mode == Mode::ok || mode == Mode::silent;
        if (takes) {
            const auto text = post.path() + " " + body.dump();
            if (std::find(request.answers.begin(), request.answers.end(), text) == request.answers.end()) {
                request.answers.push_back(text);
                if (!request.answered_in) request.answered_in = window;
                if (request.answers.size() > 1 && !broken)
                    broken = Failure{.invariant = "one answer per request",
                                     .cause = kind_of(request.answers[0]) + " then " + kind_of(request.answers[1]),
                                     .detail = fmt::format("request {} answered twice:\n  {}\n  {}", id,
                                                           request.answers[0], request.answers[1]),
                                     .step = 0};
            }
        }
        if (std::getenv("SIM_TRACE") != nullptr)
            std::fprintf(stderr, "  post %s %s: %d\n", post.path().c_str(), post.body.c_str(), static_cast<int>(mode));
        if (mode == Mode::gone) request.gone = true;
        switch (mode) {
            case Mode::ok: return {.status = 200, .body = R"({"status":true,"data":null})"};
            case Mode::conflict: return {.status = 409, .body = "{}"};
            case Mode::gone: return {.status = 410, .body = "{}"};
            case Mode::unavailable: return {.status = 503, .body = "{}"};
            case Mode::silent: return {.status = 200, .body = {}, .drop = true};
        }
        return {};
    }

    std::mutex mutex;
    Mode mode = Mode::ok;
    std::uint64_t window = 0;
    std::map<std::uint64_t, Request> requests;
    std::optional<Failure> broken;
};

// A session as the queue sees it through its sink: the turns it took, the
// one it runs, and the results it could not save yet. Memory only.
struct Turn {
    std::uint64_t request = 0;
    std::uint64_t turn = 0;
};
struct Session {
    std::string sid;
    bool live = true;
    bool draining = false;
    std::deque<std::uint64_t> queued;
    std::optional<Turn> running;
    std::vector<Turn> unsaved;
};

session::TurnOrigin origin_of(std::uint64_t request) {
    return session::TurnOrigin{.kind = session::TurnOrigin::Request{
                                   .request = request, .attempt = "a1", .action = std::nullopt, .recovery = std::nullopt}};
}

session::ReplyFact reply_of(const Turn& turn) {
    return session::ReplyFact{.request = turn.request, .turn = turn.turn, .attempt = "a1",
                              .context_supplied = std::nullopt, .text = fmt::format("done {}", turn.request),
                              .completion_text = std::nullopt, .stop_reason = "end_turn", .reason = std::nullopt};
}

// The file a fault step's number picks.
Disk::File file_of(std::uint8_t a) { return a % 2 == 0 ? Disk::File::queue : Disk::File::outbox; }

// How far a wall clock step's number moves the wall clock.
std::chrono::seconds jump_of(std::uint8_t a) {
    constexpr std::array<std::chrono::seconds, 4> jumps{
        std::chrono::seconds{5}, std::chrono::seconds{outbox::max_backoff_secs + 1}, std::chrono::hours{1},
        std::chrono::seconds{outbox::expiry_secs + 60}};
    return jumps[a % jumps.size()];
}

// The failure a session reports for an input it ended before it started.
session::ReplyFact failure_of(std::uint64_t request) {
    return session::ReplyFact{.request = request, .turn = std::nullopt, .attempt = std::nullopt,
                              .context_supplied = std::nullopt, .text = "", .completion_text = std::nullopt,
                              .stop_reason = "failed", .reason = std::nullopt};
}

// An input restart recovery answers for: open, and not one whose reply
// the refill gives back to the outbox.
bool open_input(const refresh_store::Input& in) {
    return !in.cancel_pending && recovery::open_state(in.state) && in.state != InputState::awaiting_reply;
}

class World {
public:
    explicit World(const Schedule& schedule) : schedule_{schedule} {
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        for (std::size_t index = 0; index < session_count; ++index)
            sessions_.push_back(Session{.sid = fmt::format("s-{}", index), .live = true, .draining = false,
                                        .queued = {}, .running = std::nullopt, .unsaved = {}});
        for (const auto path : {reply_path, failed_path})
            platform_.respond("POST", std::string{path},
                              [this](const support::RecordedRequest& post) {
                                  // A stopped program sends nothing: what it still posts never arrives.
                                  if (disk_.crashed()) return support::FakeReply{.status = 503, .body = "{}"};
                                  return oracle_.answer(post);
                              });
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":null})"});
        start();
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World() { stop(); }

    std::optional<Failure> run() {
        const bool trace = std::getenv("SIM_TRACE") != nullptr;
        for (std::size_t index = 0; index < schedule_.steps.size(); ++index) {
            step(schedule_.steps[index]);
            // A crash chosen earlier stopped the program inside this step.
            if (disk_.crashed()) restart();
            if (trace) std::fprintf(stderr, "step %zu %s: %s\n  outbox: %s\n", index,
                                    std::string{kind_words.to_word(schedule_.steps[index].kind)}.c_str(),
                                    queue_inputs().c_str(), outbox_entries().c_str());
            if (auto broken = check_answers()) {
                broken->step = index;
                return broken;
            }
        }
        auto drained = drain();
        if (drained) drained->step = schedule_.steps.size();
        return drained;
    }

private:
    // ---- The program ----

    void start() {
        auto created = framework::App::create({});
        if (!created) throw std::runtime_error("no app");
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "sim"});
        auto& runtime = app_->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        if (!client) throw std::runtime_error("no client");
        app_->manage<auth::AuthState>(platform_.origin(),
                                      auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                     .store = [] { return auth::CredsStore::file; }});
        app_->manage<report::ReportState>();
        app_->manage<machine::MachineState>(
            machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime).value()});
        const auto queue_path = data_.path() / "agents" / std::string{queue_name};
        auto store = schedule_.queue_limit
                         ? refresh_store::Store{queue_path, refresh_store::read_file(queue_path, disk_), disk_,
                                                *schedule_.queue_limit}
                         : refresh_store::Store::load(queue_path, disk_);
        Stores stores{.data_dir = data_.path(),
                      .refresh = std::make_unique<context_refresh::RefreshState>(std::move(store)),
                      .outbox = outbox::Outbox::load(data_.path() / "agents" / std::string{outbox_name}, disk_)};
        // Start-up's refill: what the queue still owes goes back into the outbox.
        take_owed_replies(*stores.refresh, stores.outbox, now());
        manage_states(*app_, std::move(stores), StateDeps{.runtime = &runtime, .clock = &clock_});
        auth::set_session(app_->state<auth::AuthState>(),
                          auth::Session{.token = "t1", .user = {{"id", owner}}});
        // The session index is a file of its own, which the program reads
        // at start: every session, live or ended, is known.
        for (const auto& one : sessions_) index_session(one);
        if (std::getenv("SIM_TRACE") != nullptr) std::fprintf(stderr, "  started: %s\n", queue_inputs().c_str());
    }

    void stop() {
        if (!app_) return;
        app_->state<rt::Runtime>().shutdown();
        app_.reset();
    }

    // The pruning tick; the platform's stale fetches end with it. Restart
    // recovery's tick settles the cancellations the platform confirms first:
    // left pending, they would grow the queue's file, and each edit's
    // rewrite with it, for the rest of a schedule.
    void prune_tick() {
        static_cast<void>(confirm_cancellations());
        context_refresh::tick(*app_);
        next_window();
    }
    // The platform confirms every pending cancellation: it offers the
    // request no more. False when the queue refused a settle (a frozen
    // queue does until the health watch has written it again).
    bool confirm_cancellations() {
        const bool settled = app_->state<context_refresh::RefreshState>().with_store([&](refresh_store::Store& store) {
            bool all = true;
            for (const auto& in : store.data().inputs)
                if (in.cancel_pending && in.origin.request()) {
                    all = store.settle_cancellation(in.source, in.origin).has_value() && all;
                    std::lock_guard lock{oracle_.mutex};
                    oracle_.requests[in.origin.request()->request].gone = true;
                }
            return all;
        });
        return settled;
    }
    void next_window() {
        std::lock_guard lock{oracle_.mutex};
        ++oracle_.window;
    }

    void restart() {
        disk_.stopped = true;
        stop();
        disk_.stopped = false;
        next_window();
        // Nothing in memory survives: the sessions come back with the
        // restart, their turns and the supervisor's parked asks gone.
        for (auto& one : sessions_) one = Session{.sid = one.sid, .live = true, .draining = false, .queued = {},
                                                  .running = std::nullopt, .unsaved = {}};
        parked_.clear();
        start();
    }

    void index_session(const Session& one) {
        app_->state<SessionsState>().index.with([&](journal::Index& index) {
            std::erase_if(index.sessions, [&](const journal::IndexEntry& entry) { return entry.sid == one.sid; });
            journal::IndexEntry entry;
            entry.sid = one.sid;
            entry.engine = "claude";
            entry.cwd = "/work/repo";
            entry.anchor = Json{{"kind", "discuss"}};
            entry.state = one.live ? session::State::running : session::State::exited;
            entry.started = 10;
            entry.agent_provenance = session::to_json(source());
            index.sessions.push_back(std::move(entry));
        });
    }

    [[nodiscard]] session::AgentProvenance source() const {
        return session::AgentProvenance{.ownership_epoch = epoch, .origin = platform_.origin(), .owner = owner};
    }
    [[nodiscard]] std::uint64_t now() const { return session::unix_secs(clock_); }
    [[nodiscard]] inbox::Deliverable ask(const std::string& sid, std::uint64_t request) const {
        return inbox::Deliverable{.sid = sid, .id = request, .ownership_epoch = epoch, .attempt = "a1",
                           .prompt = fmt::format("request {}", request)};
    }

    template <typename T>
    T await(boost::asio::awaitable<T> task) {
        return support::run_task(app_->state<rt::Runtime>(), std::move(task), std::chrono::seconds{60});
    }
    template <typename Edit>
    auto queue(Edit&& edit) {
        return app_->state<context_refresh::RefreshState>().with_store(std::forward<Edit>(edit));
    }
    // An edit a session or the tick makes; once the faults stop, none may
    // be refused.
    void edited(bool ok, std::string_view what) {
        if (!ok && draining_ && !refused_)
            refused_ = Failure{.invariant = "no edit refused once the faults stop", .cause = std::string{what},
                               .detail = fmt::format("{} was refused: {}", what, queue_fault()), .step = 0};
    }
    [[nodiscard]] std::string queue_fault() {
        return queue([](const refresh_store::Store& store) {
            return fmt::format("queue of {} bytes, limit {}, {}", store.size(), store.limit(),
                               store.freeze() ? std::string{refresh_store::fault_sentence(*store.freeze())} : "writable");
        });
    }

    // ---- The steps ----

    Session& session_at(std::uint8_t a) { return sessions_[a % sessions_.size()]; }

    void step(const Step& step) {
        switch (step.kind) {
            case Kind::offer_new: {
                const auto id = next_request_++;
                const auto& one = session_at(step.a);
                {
                    std::lock_guard lock{oracle_.mutex};
                    oracle_.requests[id].sid = one.sid;
                }
                offered_.push_back(id);
                offer(id);
                return;
            }
            case Kind::offer_again: {
                if (offered_.empty()) return;
                offer(offered_[(step.a * 256u + step.b) % offered_.size()]);
                return;
            }
            case Kind::dispatch: dispatch(session_at(step.a)); return;
            case Kind::reply: end_turn(session_at(step.a)); return;
            case Kind::fail_unstarted: fail_unstarted(session_at(step.a)); return;
            case Kind::cancel: {
                auto& one = session_at(step.a);
                if (!one.live) return;
                const auto cancelled = queue([&](refresh_store::Store& store) {
                    return store.cancel_owned(source(), refresh_store::Sids{one.sid}).has_value();
                });
                edited(cancelled, "the person's cancel");
                if (cancelled) fail_unstarted(one);
                return;
            }
            case Kind::close: {
                auto& one = session_at(step.a);
                if (!one.live) return;
                fail_unstarted(one);
                one.live = false;
                one.running.reset();
                one.unsaved.clear();
                index_session(one);
                return;
            }
            case Kind::drain: session_at(step.a).draining = true; return;
            case Kind::supervisor_refuse: {
                if (parked_.empty()) return;
                auto parked = parked_.front();
                parked_.pop_front();
                await(inbox::failed(*app_, std::move(parked), std::string{inbox::no_live_session}, inbox::Ends::nothing));
                return;
            }
            case Kind::update_exit: update_exit(); return;
            case Kind::admission_block: {
                auto& one = session_at(step.a);
                if (!one.live || one.queued.empty()) return;
                const auto request = one.queued.front();
                one.queued.pop_front();
                const bool quota = (step.b & 1u) != 0;
                usage::AvailabilityBlock block{
                    .reason = quota ? usage::AdmissionReason::quota : usage::AdmissionReason::lookup_failed,
                    .retry_at = quota ? std::optional<std::int64_t>{static_cast<std::int64_t>(now() + 3600)}
                                      : std::nullopt,
                    .detail = "blocked", .blocking_windows = {}};
                await(inbox::failed_admission(*app_, ask(one.sid, request), block, inbox::Ends::input));
                return;
            }
            case Kind::recovery_settle: recovery_settle(step.a, (step.b & 1u) != 0); return;
            case Kind::flush: await(inbox::flush(*app_)); return;
            case Kind::prune_tick: prune_tick(); return;
            case Kind::health_tick: health_tick(); return;
            case Kind::answers: {
                std::lock_guard lock{oracle_.mutex};
                oracle_.mode = mode_of(step.a);
                return;
            }
            case Kind::queue_write_fails: ++disk_.queue_fails; return;
            case Kind::outbox_write_fails: ++disk_.outbox_fails; return;
            case Kind::disk_full: disk_.full = true; return;
            case Kind::disk_empties: disk_.full = false; return;
            case Kind::restart: restart(); return;
            case Kind::clock_tick: clock_.advance(std::chrono::seconds{1}); return;
            case Kind::clock_prune: clock_.advance(std::chrono::seconds{5}); return;
            case Kind::clock_backoff: clock_.advance(std::chrono::seconds{outbox::max_backoff_secs + 1}); return;
            case Kind::clock_day: clock_.advance(std::chrono::seconds{outbox::expiry_secs + 60}); return;
            case Kind::supervisor_restart: {
                // The session's process is restarted: its running turn ends
                // with the restart's notice, its queued inputs stay.
                // A turn whose result could not be saved is still running to
                // the queue, and its result is lost with the session.
                auto& one = session_at(step.a);
                if (!one.live || (!one.running && one.unsaved.empty())) return;
                const auto request = one.running ? one.running->request : one.unsaved.front().request;
                if (one.running)
                    one.running.reset();
                else
                    one.unsaved.erase(one.unsaved.begin());
                await(inbox::failed(*app_, ask(one.sid, request), "restart", inbox::Ends::input));
                return;
            }
            case Kind::fsync_fails: disk_.fail_fsync(file_of(step.a)); return;
            case Kind::folder_flush_fails: disk_.fail_folder_flush(file_of(step.a)); return;
            case Kind::crash: disk_.crash_at(step.a % 12 + 1); return;
            case Kind::wall_forward: clock_.set_wall(clock_.wall_now() + jump_of(step.a)); return;
            case Kind::wall_back: clock_.set_wall(clock_.wall_now() - jump_of(step.a)); return;
        }
    }

    // The platform offers a request: to a session that is gone, delivery
    // refuses it; a live session's sink takes it into the queue after the
    // gate has said it is new, as delivery's live path does.
    void offer(std::uint64_t id) {
        {
            std::lock_guard lock{oracle_.mutex};
            const auto& request = oracle_.requests[id];
            if (request.gone) return;
            if (request.answered_in && *request.answered_in != oracle_.window) return;
        }
        const auto sid = [&] {
            std::lock_guard lock{oracle_.mutex};
            return oracle_.requests[id].sid;
        }();
        auto& one = *std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.sid == sid; });
        if (!one.live) {
            await(inbox::deliver(*app_, ask(sid, id), app_->state<auth::AuthState>().context().value()));
            return;
        }
        inbox::Asked again{.ask = ask(sid, id), .ends = inbox::Ends::nothing, .under = source()};
        if (await(inbox::answer(*app_, std::move(again), inbox::Said{inbox::Reoffered{}})) != inbox::Given::new_request)
            return;
        if (one.draining) {
            parked_.push_back(ask(sid, id));
            return;
        }
        const auto accepted = queue([&](refresh_store::Store& store) {
            return store.accept(sid, source(), {}, origin_of(id));
        });
        if (accepted) {
            if (*accepted) one.queued.push_back(id);
            return;
        }
        // The size limit refuses new input by design: not a wedged queue.
        auto why = accepted.error();
        if (queue([](const refresh_store::Store& store) { return store.freeze(); }) ==
            refresh_store::FreezeCause::disk_full)
            why = "disk_full";
        inbox::Asked refused{.ask = ask(sid, id), .ends = inbox::Ends::nothing, .under = source()};
        static_cast<void>(await(inbox::answer(*app_, std::move(refused),
                                              inbox::Said{inbox::Notice{.reason = why, .retry_at = std::nullopt}})));
    }

    void dispatch(Session& one) {
        if (!one.live || one.running || one.queued.empty()) return;
        retry_unsaved(one);
        const auto request = one.queued.front();
        const auto receipt = queue([&](refresh_store::Store& store) {
            return store.receipt(source(), origin_of(request), "dispatched", one.sid);
        });
        if (!receipt) {
            if (receipt.error().kind == session::ReceiptError::Kind::cancelled_before_dispatch) one.queued.pop_front();
            edited(receipt.error().kind != session::ReceiptError::Kind::not_saved, "a dispatch receipt");
            return;
        }
        one.queued.pop_front();
        const Turn turn{.request = request, .turn = next_turn_++};
        const bool acknowledged = queue([&](refresh_store::Store& store) {
            return store.acknowledge(source(), one.sid, origin_of(request), turn.turn).has_value();
        });
        edited(acknowledged, "a turn's acknowledgement");
        if (!acknowledged) {
            // No durable turn starts: the turn is given up with its notice.
            usage::AvailabilityBlock block{.reason = usage::AdmissionReason::lookup_failed, .retry_at = std::nullopt,
                                           .detail = "not acknowledged", .blocking_windows = {}};
            await(inbox::failed_admission(*app_, ask(one.sid, request), block, inbox::Ends::input));
            return;
        }
        one.running = turn;
    }

    // The running turn ends: its result is saved (kept for a retry when the
    // save fails), then its reply goes to the gate.
    void end_turn(Session& one) {
        if (!one.live) return;
        retry_unsaved(one);
        if (!one.running) return;
        const auto turn = *one.running;
        one.running.reset();
        const auto fact = reply_of(turn);
        const bool saved = queue([&](refresh_store::Store& store) {
            return store.result(source(), one.sid, origin_of(turn.request), fact, true).has_value();
        });
        edited(saved, "a turn's result");
        if (!saved) one.unsaved.push_back(turn);
        await(inbox::reply(*app_, one.sid, fact));
    }

    void retry_unsaved(Session& one) {
        std::vector<Turn> kept;
        for (const auto& turn : one.unsaved) {
            const bool saved = queue([&](refresh_store::Store& store) {
                return store.result(source(), one.sid, origin_of(turn.request), reply_of(turn), true).has_value();
            });
            edited(saved, "a turn's result, again");
            if (!saved) kept.push_back(turn);
        }
        one.unsaved = std::move(kept);
    }

    // The session drops its queued inputs: each receipt says cancelled,
    // and each request gets the session's failure report.
    void fail_unstarted(Session& one) {
        if (!one.live) return;
        const auto queued = std::exchange(one.queued, {});
        for (const auto request : queued) {
            const auto receipt = queue([&](refresh_store::Store& store) {
                return store.receipt(source(), origin_of(request), "cancelled", one.sid);
            });
            edited(receipt.has_value() || receipt.error().kind != session::ReceiptError::Kind::not_saved,
                   "a cancelled receipt");
        }
        for (const auto request : queued) await(inbox::reply(*app_, one.sid, failure_of(request)));
    }

    void update_exit() {
        for (auto& one : sessions_) {
            if (!one.live) continue;
            for (const auto request : std::exchange(one.queued, {}))
                await(inbox::failed(*app_, ask(one.sid, request), "app_update", inbox::Ends::returned));
        }
        for (auto& parked : std::exchange(parked_, {}))
            await(inbox::failed(*app_, std::move(parked), "app_update", inbox::Ends::nothing));
        restart();
    }

    // The inputs no live session runs: restart recovery's to settle.
    std::vector<refresh_store::Input> unheld() {
        const auto inputs = queue([](const refresh_store::Store& store) { return store.data().inputs; });
        std::vector<refresh_store::Input> out;
        for (const auto& in : inputs) {
            if (!open_input(in) || !in.origin.request()) continue;
            const auto request = in.origin.request()->request;
            const bool held = std::any_of(sessions_.begin(), sessions_.end(), [&](const Session& one) {
                return one.live && one.sid == in.sid &&
                       (std::find(one.queued.begin(), one.queued.end(), request) != one.queued.end() ||
                        (one.running && one.running->request == request) ||
                        std::any_of(one.unsaved.begin(), one.unsaved.end(),
                                    [&](const Turn& turn) { return turn.request == request; }));
            });
            if (!held) out.push_back(in);
        }
        return out;
    }

    // The platform's answer to recovery's question about an input: a
    // refusal settles it, any other answer counts toward the ceiling.
    void recovery_settle(std::uint8_t a, bool refused) {
        const auto inputs = unheld();
        if (inputs.empty()) return;
        const auto& in = inputs[a % inputs.size()];
        const recovery_wire::Error error{.kind = recovery_wire::refused_status,
                                         .status = static_cast<std::uint16_t>(refused ? 409 : 500)};
        static_cast<void>(recovery::status_refused(app_->state<context_refresh::RefreshState>(), in,
                                                   in.origin.request()->request, error));
        // A platform that refuses the request's recovery offers it here no
        // more; one that never confirms it still does.
        if (refused) {
            std::lock_guard lock{oracle_.mutex};
            oracle_.requests[in.origin.request()->request].gone = true;
        }
    }

    // The queue's health watch, once its retry is due: refusals kept in
    // memory are written, and a frozen queue is written whole again.
    void health_tick() {
        queue([&](refresh_store::Store& store) {
            if (store.has_unsaved_refusals() && !disk_.full) static_cast<void>(store.save_refusals());
            if (store.freeze() && !disk_.full) {
                auto recovered = store.recover();
                edited(recovered.has_value(), "the queue's rewrite");
            }
        });
    }

    // ---- The invariants ----

    std::optional<Failure> check_answers() {
        std::lock_guard lock{oracle_.mutex};
        return oracle_.broken;
    }

    std::optional<Failure> drain() {
        disk_.clear();
        draining_ = true;
        {
            std::lock_guard lock{oracle_.mutex};
            oracle_.mode = Mode::ok;
        }
        for (auto& one : sessions_) one.draining = false;
        for (int round = 0; round < drain_rounds; ++round) {
            // The pruning tick runs every 5 s: before anything else moves.
            clock_.advance(std::chrono::seconds{outbox::max_backoff_secs + 1});
            prune_tick();
            health_tick();
            while (!parked_.empty()) step(Step{.kind = Kind::supervisor_refuse, .a = 0, .b = 0});
            for (auto& one : sessions_) {
                while (one.live && (one.running || !one.queued.empty() || !one.unsaved.empty())) {
                    const auto before = one.queued.size() + (one.running ? 1 : 0) + one.unsaved.size();
                    dispatch(one);
                    end_turn(one);
                    if (one.queued.size() + (one.running ? 1 : 0) + one.unsaved.size() >= before) break;
                }
            }
            for (const auto& in : unheld()) {
                static_cast<void>(recovery::status_refused(app_->state<context_refresh::RefreshState>(), in,
                                                           in.origin.request()->request,
                                                           {.kind = recovery_wire::refused_status, .status = 500}));
            }
            // Outside the queue's lock: a refusal's detail reads the queue.
            edited(confirm_cancellations(), "a cancellation's settle");
            // Every request still unanswered is fetched again.
            for (const auto id : offered_) offer(id);
            await(inbox::flush(*app_));
            if (auto broken = check_answers()) return broken;
            if (refused_) return refused_;
            if (quiet()) break;
        }
        if (auto owed = settled()) return owed;
        // The sessions end, and pruning takes what they kept: the file is
        // back under its limit.
        for (auto& one : sessions_) {
            one.live = false;
            index_session(one);
        }
        prune_tick();
        if (refused_) return refused_;
        auto over = queue([&](const refresh_store::Store& store) -> std::optional<std::string> {
            if (store.size() <= store.limit()) return std::nullopt;
            return fmt::format("the queue's file is {} bytes after pruning, over its limit of {}", store.size(),
                               store.limit());
        });
        if (over)
            return Failure{.invariant = "the queue shrinks under its limit", .cause = "over its limit",
                           .detail = *over + "; the queue's inputs: " + queue_inputs(), .step = 0};
        return std::nullopt;
    }

    // Nothing left for the drain to move: no session work, no input for
    // restart recovery, no outbox entry, and every request answered or
    // withdrawn.
    bool quiet() {
        const bool idle = parked_.empty() && std::all_of(sessions_.begin(), sessions_.end(), [](const Session& one) {
            return !one.live || (!one.running && one.queued.empty() && one.unsaved.empty());
        });
        if (!idle || !unheld().empty()) return false;
        const bool empty =
            app_->state<inbox::InboxState>().outbox.with([](const outbox::Outbox& box) { return box.entries.empty(); });
        if (!empty) return false;
        std::lock_guard lock{oracle_.mutex};
        return std::all_of(offered_.begin(), offered_.end(), [&](std::uint64_t id) {
            const auto& request = oracle_.requests[id];
            return request.gone || !request.answers.empty();
        });
    }

    std::optional<Failure> settled() {
        {
            std::lock_guard lock{oracle_.mutex};
            for (const auto id : offered_) {
                const auto& request = oracle_.requests[id];
                if (!request.gone && request.answers.empty())
                    return Failure{.invariant = "every request offered ends with an answer", .cause = standing_of(id),
                                   .detail = fmt::format("request {} of {} has none; the queue holds it as {}", id,
                                                         request.sid, standing_of(id)),
                                   .step = 0};
            }
        }
        const auto entries = app_->state<inbox::InboxState>().outbox.with(
            [](const outbox::Outbox& box) { return box.entries; });
        if (!entries.empty())
            return Failure{.invariant = "nothing owed after the drain", .cause = "an outbox entry",
                           .detail = fmt::format("the outbox still holds {} entries, the first {}", entries.size(),
                                                 entries.front().item.dump()),
                           .step = 0};
        using Owed = std::pair<std::string, std::string>;  // cause, detail
        auto owed = queue([&](const refresh_store::Store& store) -> std::optional<Owed> {
            for (const auto& in : store.data().inputs) {
                const auto* request = in.origin.request();
                if (in.notice_owed)
                    return Owed{"a notice", fmt::format("request {} still owes its notice", request ? request->request : 0)};
                if (in.state == InputState::awaiting_reply)
                    return Owed{"a reply", fmt::format("request {} still awaits its reply's post",
                                                       request ? request->request : 0)};
            }
            if (store.has_unsaved_refusals()) return Owed{"refusals in memory", "refusals kept in memory only"};
            if (store.freeze())
                return Owed{"a frozen queue",
                            fmt::format("the queue is frozen: {}", refresh_store::fault_sentence(*store.freeze()))};
            return std::nullopt;
        });
        if (owed)
            return Failure{.invariant = "nothing owed after the drain", .cause = owed->first,
                           .detail = owed->second + "; the queue's inputs: " + queue_inputs(), .step = 0};
        return std::nullopt;
    }

    std::string outbox_entries() {
        return app_->state<inbox::InboxState>().outbox.with([](const outbox::Outbox& box) {
            std::string out;
            for (const auto& entry : box.entries)
                out += fmt::format("[{} {} queued {} next {} tries {}{}] ", entry.id, entry.item.value("kind", ""),
                                   entry.queued_at, entry.next_at, entry.attempts, entry.answered ? " answered" : "");
            return out;
        });
    }

    std::string queue_inputs() {
        return queue([](const refresh_store::Store& store) {
            std::string out;
            for (const auto& in : store.data().inputs)
                if (auto text = refresh_store::encode(in)) out += "\n    " + *text;
            return out;
        });
    }

    std::string standing_of(std::uint64_t id) {
        const auto asked_by = source();
        // Called with the oracle's lock held: the queue's lock is taken
        // inside it, never the other way round.
        const auto held = queue([&](const refresh_store::Store& store) { return store.held(asked_by, origin_of(id)); });
        return std::string{refresh_store::standing_words.to_word(held.standing)};
    }

    const Schedule& schedule_;
    support::TempDir config_{"corvane-sim"};
    support::TempDir data_{"corvane-sim"};
    Disk disk_;
    Oracle oracle_;
    support::FakePlatform platform_;
    rt::ManualClock clock_;
    std::unique_ptr<framework::App> app_;
    std::vector<Session> sessions_;
    std::deque<inbox::Deliverable> parked_;
    std::vector<std::uint64_t> offered_;
    std::uint64_t next_request_ = 100;
    std::uint64_t next_turn_ = 1;
    bool draining_ = false;
    std::optional<Failure> refused_;
};

// Weights of the step kinds drawn from a seed, in Kind's order.
constexpr std::array<unsigned, kind_count> weights{
    10, 8, 8, 8, 2,  // offers, dispatch, reply, fail_unstarted
    2,  2, 1, 2, 1,  // cancel, close, drain, supervisor_refuse, update_exit
    2,  3, 10, 3, 3, // admission_block, recovery_settle, flush, prune_tick, health_tick
    5,  3, 3, 1, 2,  // answers, queue and outbox write fails, disk full and empties
    2,  3, 2, 3, 1,  // restart, clocks
    2,               // supervisor_restart
    2,  2, 2, 1, 1,  // fsync and folder flush fails, crash, wall clock jumps
};

Step step_of(std::uint8_t kind, std::uint8_t a, std::uint8_t b) {
    return Step{.kind = static_cast<Kind>(kind % kind_count), .a = a, .b = b};
}

}  // namespace

Schedule from_seed(std::uint64_t seed, std::size_t steps) {
    std::mt19937_64 random{seed};
    std::discrete_distribution<unsigned> kinds(weights.begin(), weights.end());
    Schedule out;
    // A small limit for one seed in two: a few records fill it.
    if (random() % 2 == 0) out.queue_limit = 1'200 + random() % 2'000;
    for (std::size_t index = 0; index < steps; ++index) {
        const auto kind = static_cast<std::uint8_t>(kinds(random));
        out.steps.push_back(step_of(kind, static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())));
    }
    return out;
}

Schedule from_bytes(std::span<const std::uint8_t> bytes) {
    Schedule out;
    if (bytes.empty()) return out;
    if (bytes[0] % 2 == 1) out.queue_limit = 1'200 + bytes[0] * 8u;
    for (std::size_t at = 1; at + 3 <= bytes.size(); at += 3) out.steps.push_back(step_of(bytes[at], bytes[at + 1], bytes[at + 2]));
    return out;
}

void prepare() {
    // The program's states are registered in an App, which needs a display:
    // one private display for the whole process, unless it has one.
    static const auto display = std::getenv("DISPLAY") == nullptr ? std::make_unique<support::Display>() : nullptr;
}

std::optional<Failure> run(const Schedule& schedule) {
    prepare();
    // The program's warnings of every fault the schedule makes would drown
    // the one failure printed.
    log::set_max_level(log::Level::error);
    World world{schedule};
    return world.run();
}

Schedule shrink(Schedule schedule, const Failure& failure) {
    // A bounded number of replays: a long schedule shrinks in seconds, not
    // minutes, and what is left is printed all the same.
    std::size_t replays = 0;
    const auto still = [&](const Schedule& candidate) {
        if (++replays > 120) return false;
        auto again = run(candidate);
        return again && again->invariant == failure.invariant && again->cause == failure.cause;
    };
    // Only the steps up to the failure matter, unless it came in the drain.
    if (failure.step < schedule.steps.size()) schedule.steps.resize(failure.step + 1);
    for (std::size_t chunk = std::max<std::size_t>(schedule.steps.size() / 2, 1); chunk >= 1; chunk /= 2) {
        for (std::size_t at = 0; at < schedule.steps.size();) {
            auto candidate = schedule;
            const auto end = std::min(at + chunk, candidate.steps.size());
            candidate.steps.erase(candidate.steps.begin() + static_cast<std::ptrdiff_t>(at),
                                  candidate.steps.begin() + static_cast<std::ptrdiff_t>(end));
            if (still(candidate))
                schedule = std::move(candidate);
            else
                at += chunk;
        }
        if (chunk == 1) break;
    }
    return schedule;
}

std::optional<Schedule> parse(std::string_view text) {
    Schedule out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find(';', at);
        if (end == std::string_view::npos) end = text.size();
        std::istringstream words{std::string{text.substr(at, end - at)}};
        at = end + 1;
        std::string word;
        if (!(words >> word)) continue;
        if (word == "limit") {
            std::uint64_t limit = 0;
            if (!(words >> limit)) return std::nullopt;
            out.queue_limit = limit;
            continue;
        }
        const auto kind = kind_words.from_word(word);
        if (!kind) return std::nullopt;
        unsigned a = 0;
        unsigned b = 0;
        words >> a >> b;
        out.steps.push_back(Step{.kind = *kind,
                                 .a = static_cast<std::uint8_t>(a), .b = static_cast<std::uint8_t>(b)});
    }
    return out;
}

std::string describe(const Schedule& schedule) {
    std::string out = schedule.queue_limit ? fmt::format("queue limit {} bytes\n", *schedule.queue_limit)
                                           : std::string{"queue limit: the program's\n"};
    for (std::size_t index = 0; index < schedule.steps.size(); ++index) {
        const auto& step = schedule.steps[index];
        out += fmt::format("{:>4} {} {} {}\n", index, kind_words.to_word(step.kind), step.a, step.b);
    }
    return out;
}

}  // namespace corvane::agents::sim
