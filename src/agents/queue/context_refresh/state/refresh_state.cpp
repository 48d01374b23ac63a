/*
 * Keeps the run-time state around the durable queue: the store behind one lock, and beside it
 * tables of successor sessions, running tasks, promotion flags and invalidated operations, each
 * with its own lock. A queue is loaded into one state, which a second state with a clock then
 * takes over. Changes through with_store or add_successor notify the tasks parked in park_while,
 * which ask their idle test again. The free functions further down mostly read the operation list,
 * oldest first, to derive session rows, successor links and restart outcomes.
 */
#include "agents/queue/context_refresh/state/refresh_state.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agents/recovery/journal/journal.h"
#include "rt/clock.h"

namespace corvane::agents::context_refresh {

namespace {

// Compared by exact text with a journal row's detail in recover_lost, so it has to stay identical
// to what the journal holds for such a session.
constexpr std::string_view lost_detail = "lost on restart";

bool promoted_or_complete(const refresh_store::Operation& operation) {
    return operation.phase == refresh_store::Phase::promoted || operation.phase == refresh_store::Phase::complete;
}

}  // namespace

std::unique_ptr<RefreshState> RefreshState::load(const std::filesystem::path& path, durable::FileOps& ops,
                                                 std::uint64_t limit) {
    // The state built here has no clock of its own, so clock() answers with the system clock until
    // the other constructor takes the contents over.
    return std::make_unique<RefreshState>(refresh_store::Store{path, refresh_store::read_file(path, ops), ops, limit});
}

rt::Clock& RefreshState::clock() const {
    // One instance serves every state without a clock; the language makes its first initialisation
    // thread-safe.
    static rt::SystemClock fallback;
    return clock_ != nullptr ? *clock_ : fallback;
}

// With a null `loaded` the members keep their defaults and only the clock is set. Otherwise the
// emptied state is destroyed as the constructor returns, which closes its own parking and not this
// one's.
RefreshState::RefreshState(std::unique_ptr<RefreshState> loaded, rt::Clock& clock) : clock_{&clock} {
    if (!loaded) return;
    // Nothing waits on `loaded` yet: its locks, permits and parking stay
    // behind unused.
    store_ = std::move(loaded->store_);
    health_ = std::move(loaded->health_);
    successors_.with([&](std::map<std::string, SessionPtr>& table) { table = loaded->held(); });
    tasks_ = std::move(loaded->tasks_);
    flags_ = std::move(loaded->flags_);
    invalidated_ = std::move(loaded->invalidated_);
    switching_.store(loaded->switching_.load());
    recovery_pass_ = std::move(loaded->recovery_pass_);
    successor_hooks_ = std::move(loaded->successor_hooks_);
}

// Copies the pointers out under the lock, so a caller can work on the sessions, in order of
// session id, without holding the table.
std::vector<SessionPtr> RefreshState::successors() const {
    return successors_.with([](const std::map<std::string, SessionPtr>& table) {
        std::vector<SessionPtr> out;
        for (const auto& [sid, session] : table) out.push_back(session);
        return out;
    });
}

std::map<std::string, SessionPtr> RefreshState::held() const { return successors_.copy(); }

SessionPtr RefreshState::held(const std::string& sid) const {
    return successors_.with([&](const std::map<std::string, SessionPtr>& table) -> SessionPtr {
        const auto found = table.find(sid);
        return found == table.end() ? nullptr : found->second;
    });
}

void RefreshState::add_successor(const std::string& sid, SessionPtr session) {
    successors_.with([&](std::map<std::string, SessionPtr>& table) { table.insert_or_assign(sid, std::move(session)); });
    // Comes after the insert: a woken task asks its idle test again at once and has to find the
    // new session in the table.
    wake_parked();
}

RefreshState::~RefreshState() {
    std::list<rt::Notify> waiting;
    {
        std::lock_guard lock{parking_->mutex};
        // Set in the same locked step that empties the list. From here a new waiter throws instead
        // of joining, and a leaving one no longer erases its entry.
        parking_->closed = true;
        waiting = std::move(parking_->waiting);
    }
    // Destroyed outside the lock: an aborted task may end on the spot and
    // leave the parking on its way out.
}

boost::asio::awaitable<void> RefreshState::park_while(std::function<bool()> idle) {
    // Counted before `idle` is asked, and uncounted however the wait ends.
    class Parked {
    public:
        explicit Parked(std::shared_ptr<Parking> parking) : parking_{std::move(parking)} {
            std::lock_guard lock{parking_->mutex};
            // Throws before anything is added or counted. The destructor does not run for a
            // half-built object, so a throw after the count went up would leave it too high for
            // good.
            if (parking_->closed) throw boost::system::system_error{boost::asio::error::operation_aborted};
            // A list keeps this iterator valid while other waiters come and go, so each task can
            // find and erase its own notifier.
            at_ = parking_->waiting.emplace(parking_->waiting.end());
            parking_->count.fetch_add(1);
        }
        Parked(const Parked&) = delete;
        Parked& operator=(const Parked&) = delete;
        ~Parked() {
            std::lock_guard lock{parking_->mutex};
            parking_->count.fetch_sub(1);
            // Once closed, the entry has moved to the list local to ~RefreshState, and erasing it
            // through parking_->waiting would name the wrong list.
            if (!parking_->closed) parking_->waiting.erase(at_);
        }
        rt::Notify& notify() { return *at_; }

    private:
        std::shared_ptr<Parking> parking_;
        std::list<rt::Notify>::iterator at_;
    };
    for (;;) {
        Parked parked{parking_};
        // Asked with the parking unlocked. A test that goes through with_store while the queue has
        // an entry notifies its own waiter, so the task would loop here instead of resting.
        if (!idle()) co_return;
        // After a wake the loop leaves this scope, so the task is uncounted, then counts itself
        // afresh and asks again. A wake that changed nothing costs one more turn.
        co_await parked.notify().notified();
    }
}

void RefreshState::wake_parked() {
    // Spares the lock when nobody waits. Callers make their change first: a task that counts
    // itself after this read asks `idle` later still, and so sees the change.
    if (parking_->count.load() == 0) return;
    std::lock_guard lock{parking_->mutex};
    for (auto& waiter : parking_->waiting) waiter.notify_one();
}

// Finding and erasing happen under one lock, so of two callers asking for the same session one
// gets it and the other gets null.
SessionPtr RefreshState::take_held(const std::string& sid) {
    return successors_.with([&](std::map<std::string, SessionPtr>& table) -> SessionPtr {
        const auto found = table.find(sid);
        if (found == table.end()) return nullptr;
        auto session = std::move(found->second);
        table.erase(found);
        return session;
    });
}

// Test and mark are one step: the insert answers false when the key is already there. Asking
// task_running first and starting on its answer would let two starters through.
bool RefreshState::begin_task(const std::string& key) {
    std::lock_guard lock{tasks_mutex_};
    return tasks_.insert(key).second;
}

void RefreshState::end_task(const std::string& key) {
    std::lock_guard lock{tasks_mutex_};
    tasks_.erase(key);
}

bool RefreshState::task_running(const std::string& key) const {
    std::lock_guard lock{tasks_mutex_};
    return tasks_.contains(key);
}

// Every caller for one target gets the same atomic, which is how a clear in invalidate reaches a
// successor already started with the flag.
Flag RefreshState::promotion_flag(const std::string& target_sid) {
    std::lock_guard lock{flags_mutex_};
    auto& flag = flags_[target_sid];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

// Unlike promotion_flag this adds no entry, so a null answer means that nobody has asked for the
// target's flag yet.
Flag RefreshState::find_promotion_flag(const std::string& target_sid) const {
    std::lock_guard lock{flags_mutex_};
    const auto found = flags_.find(target_sid);
    return found == flags_.end() ? nullptr : found->second;
}

bool RefreshState::is_invalidated(const std::string& operation) const {
    std::lock_guard lock{invalidated_mutex_};
    return invalidated_.contains(operation);
}

refresh_store::Result<> RefreshState::invalidate(const std::vector<OperationPair>& pairs, Lock lock) {
    // The two in-memory marks hold even when the queue refuses the write:
    // the launch checks consult them, so the refused operation still stops.
    {
        // This guard hides the parameter `lock` inside the block; the choice between waiting and
        // not waiting is read further down.
        std::lock_guard lock{invalidated_mutex_};
        for (const auto& [operation, target] : pairs) invalidated_.insert(operation);
    }
    {
        std::lock_guard lock{flags_mutex_};
        // A target without a flag is skipped, since promotion_flag would create it false anyway.
        for (const auto& [operation, target] : pairs)
            if (const auto found = flags_.find(target); found != flags_.end()) found->second->store(false);
    }
    // Nothing open: no rewrite, so a stop path with nothing to cancel never
    // touches the file.
    if (pairs.empty()) return {};
    std::vector<std::string> ids;
    ids.reserve(pairs.size());
    for (const auto& [operation, target] : pairs) ids.push_back(operation);
    const auto edit = [&](refresh_store::Store& store) { return store.invalidate(ids); };
    if (lock == Lock::wait) return with_store(edit);
    // Starts as success, and stays so when the store lock is taken and the edit never runs. A
    // caller that needs the queue changed cannot tell the two cases apart from the result.
    refresh_store::Result<> written;
    static_cast<void>(try_with_store([&](refresh_store::Store& store) { written = edit(store); }));
    return written;
}

bool used_at_least(const std::optional<nlohmann::ordered_json>& usage, std::uint64_t floor) {
    if (!usage || !usage->is_object()) return false;
    const auto used = usage->find("used");
    if (used == usage->end()) return false;
    // Tested first because the JSON library also calls an unsigned number an integer. The next
    // branch is left with values stored as signed.
    if (used->is_number_unsigned()) return used->get<std::uint64_t>() >= floor;
    // Compared as signed: a `used` of -1 is below a floor of 250000, while converted to unsigned
    // it would be the largest value and pass. The floor has to fit a signed 64-bit integer.
    if (used->is_number_integer()) return used->get<std::int64_t>() >= static_cast<std::int64_t>(floor);
    return false;
}

bool is_live_entry(const journal::IndexEntry& entry) { return !session::is_final(entry.state); }

refresh_store::Sids live_sessions(const journal::Index& index, const std::optional<std::string>& extra) {
    refresh_store::Sids live;
    for (const auto& entry : index.sessions)
        if (is_live_entry(entry)) live.insert(entry.sid);
    // Added whatever its index row says, even when it has none or a final one.
    if (extra) live.insert(*extra);
    return live;
}

void recover_lost(RefreshState& state, const journal::Index& index) {
    // A target the index does not know is not lost, nor is one whose row carries a stop, even if
    // the detail matches.
    const auto lost = [&index](const std::string& target) {
        const auto* entry = index.get(target);
        return entry != nullptr && entry->detail == lost_detail && !entry->stop;
    };
    static_cast<void>(state.with_store([&](refresh_store::Store& store) { return store.recover_lost(lost); }));
}

// For a complete operation from A to B, A gets a row with phase "promoted" and target B, and B
// gets none. Before promotion both get a row, with a null target.
std::optional<nlohmann::ordered_json> operation_snapshot(const refresh_store::Operation& operation,
                                                         std::string_view sid) {
    if (operation.phase == refresh_store::Phase::cancelled || operation.phase == refresh_store::Phase::unsupported)
        return std::nullopt;
    const bool promoted = promoted_or_complete(operation);
    if (sid == operation.target_sid && promoted) return std::nullopt;
    // A closing or complete operation shows as the phase the page knows.
    auto shown = operation.phase;
    if (shown == refresh_store::Phase::cancelling) shown = refresh_store::Phase::recovering;
    if (shown == refresh_store::Phase::complete) shown = refresh_store::Phase::promoted;
    nlohmann::ordered_json row;
    row["operation"] = operation.operation;
    row["recovery"] = operation.recovery;
    row["phase"] = shown.word(refresh_store::phase_words);
    row["target_sid"] = promoted ? nlohmann::ordered_json(operation.target_sid) : nlohmann::ordered_json(nullptr);
    row["detail"] = operation.detail ? nlohmann::ordered_json(*operation.detail) : nlohmann::ordered_json(nullptr);
    return row;
}

std::map<std::string, nlohmann::ordered_json> snapshot_rows(const refresh_store::Store& store) {
    std::map<std::string, nlohmann::ordered_json> rows;
    const auto& operations = store.data().operations;
    for (auto at = operations.rbegin(); at != operations.rend(); ++at)
        for (const auto* sid : {&at->source_sid, &at->target_sid}) {
            if (rows.contains(*sid)) continue;
            auto row = operation_snapshot(*at, *sid);
            // A null is stored too and holds the place, so an older operation cannot supply a row.
            // With A to B and then B to C, both complete, B shows its move to C, C is null and A
            // shows its move to B.
            rows.emplace(*sid, row ? std::move(*row) : nlohmann::ordered_json(nullptr));
        }
    return rows;
}

std::optional<nlohmann::ordered_json> snapshot(RefreshState& state, const std::string& sid) {
    return state.with_store([&](const refresh_store::Store& store) -> std::optional<nlohmann::ordered_json> {
        const auto& operations = store.data().operations;
        for (auto at = operations.rbegin(); at != operations.rend(); ++at)
            if (at->source_sid == sid || at->target_sid == sid) return operation_snapshot(*at, sid);
        return std::nullopt;
    });
}

std::string successor(RefreshState& state, const std::string& sid) {
    // The whole walk runs under one hold of the store lock, so the links cannot change between
    // steps. The lock is not recursive: calling this, snapshot or holds_sid from inside a
    // with_store action would deadlock.
    return state.with_store([&](const refresh_store::Store& store) {
        std::string current = sid;
        std::set<std::string> visited;
        // A loop of operations in a hand-edited queue ends the walk.
        while (visited.insert(current).second) {
            const auto& operations = store.data().operations;
            const auto next = std::find_if(operations.begin(), operations.end(), [&](const auto& operation) {
                return operation.source_sid == current && promoted_or_complete(operation);
            });
            if (next == operations.end()) break;
            current = next->target_sid;
        }
        return current;
    });
}

bool holds_sid(RefreshState& state, const std::string& sid) {
    return state.with_store([&](const refresh_store::Store& store) {
        return std::ranges::any_of(store.data().operations, [&](const refresh_store::Operation& operation) {
            return !operation.is_closed() && (operation.source_sid == sid || operation.target_sid == sid);
        });
    });
}

bool abandon_preparation(const std::vector<refresh_store::Operation>& operations, std::string_view source_sid) {
    // Recovery operations are left out of the count. Two cancelled refreshes still answer false,
    // the third turns it true.
    const auto cancelled = std::ranges::count_if(operations, [&](const refresh_store::Operation& operation) {
        return !operation.recovery && operation.source_sid == source_sid &&
               operation.phase == refresh_store::Phase::cancelled;
    });
    return cancelled > 2;
}

std::string abandon_reason(std::string_view reason, const std::optional<std::string>& cause) {
    if (!cause) return std::string{reason};
    std::string_view trimmed = *cause;
    // The cast matters: isspace is undefined for a negative char, which bytes outside ASCII can
    // be.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::string{reason};
    // A reason "Stopped" with the cause " timeout " gives "Stopped (timeout)".
    return std::string{reason} + " (" + std::string{trimmed} + ")";
}

std::optional<std::string> reply_phase(const nlohmann::ordered_json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto found = reply.find("phase");
    // A phase that is not a string counts as missing; a string is passed on without a check that
    // the word is known.
    if (found == reply.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::expected<bool, std::string> record_restart_cancellation(refresh_store::Store& store,
                                                             const refresh_store::Operation& operation,
                                                             const std::optional<nlohmann::ordered_json>& reply) {
    // A missing reply or phase leaves this empty, which equals neither word below and so ends in
    // the no-receipt error.
    const auto word = reply ? reply_phase(*reply) : std::nullopt;
    if (word == "cancelled") {
        // The receipt has to be recorded before false is answered; a refused write returns the
        // store's error instead.
        if (auto written = store.record_restart_cancellation(operation.operation); !written)
            return std::unexpected(std::move(written.error()));
        return false;
    }
    if (word == "promoted") {
        if (auto promoted = store.promote(operation); !promoted) return std::unexpected(std::move(promoted.error()));
        return true;
    }
    return std::unexpected(std::string{no_cancellation_receipt});
}

}  // namespace corvane::agents::context_refresh
