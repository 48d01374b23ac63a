#pragma once

// The durable input queue "agents/context_refresh.json": every input
// addressed to an agent and every refresh operation, kept so that nothing is
// lost or applied twice across crashes and restarts.
//
// The one Store lives behind the mutex of context_refresh::RefreshState; it
// takes no lock itself. Every change is made on a copy, written whole, and
// kept only when the write succeeded, so the lock is held across the file
// write: call its changing methods on the blocking pool (or in the agent
// side's start-up), never on a runtime worker or the GUI thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/inbox/outbox/outbox.h"
#include "agents/session/records/session.h"
#include "durable/file_ops.h"
#include "json/reader.h"
#include "text/words.h"

namespace corvane::agents::refresh_store {

using Json = session::Json;
using session::AgentProvenance;
using session::ReplyFact;
using session::TurnOrigin;
using Sids = std::unordered_set<std::string>;

struct Rebind {
    std::string source_sid;
    std::string target_sid;
    std::uint64_t turn = 0;
    friend bool operator==(const Rebind&, const Rebind&) = default;
};

struct Cancellation {
    std::string sid;
    std::uint64_t turn = 0;
    friend bool operator==(const Cancellation&, const Cancellation&) = default;
};

// The words of the file's `state` and `phase`. A record keeps a word outside
// its table as read, and counts it as no listed value.
enum class InputState : std::uint8_t {
    queued,
    dispatched,
    awaiting_reply,
    uncertain,
    completed,
    returned,
    parked,
    cancelled,
};

inline constexpr auto input_state_words = text::words<InputState>({
    {InputState::queued, "queued"},
    {InputState::dispatched, "dispatched"},
    {InputState::awaiting_reply, "awaiting_reply"},
    {InputState::uncertain, "uncertain"},
    {InputState::completed, "completed"},
    {InputState::returned, "returned"},
    {InputState::parked, "parked"},
    {InputState::cancelled, "cancelled"},
});

enum class Phase : std::uint8_t {
    preparing,
    waiting,
    switching,
    recovering,
    promoted,
    complete,
    cancelling,
    cancelled,
    unsupported,
    failed,
    blocked,
};

inline constexpr auto phase_words = text::words<Phase>({
    {Phase::preparing, "preparing"},
    {Phase::waiting, "waiting"},
    {Phase::switching, "switching"},
    {Phase::recovering, "recovering"},
    {Phase::promoted, "promoted"},
    {Phase::complete, "complete"},
    {Phase::cancelling, "cancelling"},
    {Phase::cancelled, "cancelled"},
    {Phase::unsupported, "unsupported"},
    {Phase::failed, "failed"},
    {Phase::blocked, "blocked"},
});

// The word as the file holds it; one outside the table is kept as read.
[[nodiscard]] inline text::OpenWord<InputState> input_state_of(std::string_view word) {
    return text::OpenWord<InputState>::of(word, input_state_words);
}
[[nodiscard]] inline text::OpenWord<Phase> phase_of(std::string_view word) {
    return text::OpenWord<Phase>::of(word, phase_words);
}

struct Input {
    bool cancel_pending = false;
    std::optional<Cancellation> cancellation;
    std::uint64_t cancel_retry_at = 0;
    bool interrupted = false;
    std::optional<std::uint64_t> acknowledged_turn;
    std::optional<Rebind> rebind;
    std::string id;
    std::string sid;
    std::optional<std::string> custody_sid;
    AgentProvenance source;
    std::vector<Json> blocks;
    TurnOrigin origin;
    text::OpenWord<InputState> state;
    std::string digest;
    std::optional<ReplyFact> reply;
    std::uint32_t reconcile_attempts = 0;
    std::optional<std::string> refusal;
    std::uint32_t unsent_refusals = 0;
    bool held_live = false;
    // A refused request whose failure notice may not have reached the
    // platform yet: the next offer of it sends the notice again, unless the
    // outbox still holds one.
    bool notice_owed = false;
    // A refusal's retry time for a quota or paid-usage block, which every
    // notice of it carries again.
    std::optional<std::int64_t> retry_at = std::nullopt;
    // A parked or unconfirmed input (its request's next offer gets its
    // notice): when pruning first found it so, in seconds since the Unix
    // epoch. Past the outbox's day with no offer it is pruned like any
    // settled input: the platform has long given the request up.
    std::optional<std::uint64_t> unoffered_since = std::nullopt;

    // The session that holds the input now.
    [[nodiscard]] const std::string& holder() const { return custody_sid ? *custody_sid : sid; }
    [[nodiscard]] bool is_settled() const;
    friend bool operator==(const Input&, const Input&) = default;
};

struct Operation {
    bool recovery = false;
    std::string operation;
    std::string source_sid;
    std::string target_sid;
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    AgentProvenance source;
    Json binding;  // stored verbatim; null is a value
    text::OpenWord<Phase> phase;
    std::uint64_t expires = 0;
    std::uint64_t retry_at = 0;
    std::optional<std::string> checkpoint;
    std::optional<std::uint64_t> final_seq;
    std::optional<std::string> detail;

    // Complete, cancelled or unsupported; a word outside the table is open.
    [[nodiscard]] bool is_closed() const;
    // The body context refresh posts to the platform for this operation.
    [[nodiscard]] Json wire(std::string_view machine_uid, std::string_view action) const;
    friend bool operator==(const Operation&, const Operation&) = default;
};

struct Data {
    std::uint64_t version = 1;
    std::vector<Operation> operations;
    std::vector<Input> inputs;

    // Every session the queue names; housekeeping keeps these.
    [[nodiscard]] Sids sids() const;
    friend bool operator==(const Data&, const Data&) = default;
};

// The compact byte form; fails only on text that is not UTF-8.
[[nodiscard]] std::optional<std::string> encode(const Data& data);
// One record's byte form, as it appears in the file.
[[nodiscard]] std::optional<std::string> encode(const Operation& operation);
[[nodiscard]] std::optional<std::string> encode(const Input& input);

// The byte form of every record of a queue, one string each, in file order:
// the file is these joined inside a fixed frame, so a change re-encodes only
// the records it touched.
struct Encoded {
    std::vector<std::string> operations;
    std::vector<std::string> inputs;

    [[nodiscard]] static std::optional<Encoded> of(const Data& data);
    [[nodiscard]] std::uint64_t file_size(std::uint64_t version) const;
    [[nodiscard]] std::string file(std::uint64_t version) const;
};
// The reading rules of the file, without the version check.
[[nodiscard]] std::expected<Data, json::Error> decode(std::string_view bytes);

// A retry of a recovery operation or of a cancelled input's settlement is
// set a minute ahead, in wall time. Whether one set for `retry_at` is due
// at `now`: also when it stands further ahead than that, as it does after
// the clock went back, so the retry does not wait however far it went.
inline constexpr std::uint64_t retry_step_secs = 60;
[[nodiscard]] inline bool retry_due(std::uint64_t retry_at, std::int64_t now) {
    const auto at = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    return retry_at <= at || retry_at - at > retry_step_secs;
}

inline constexpr std::size_t max_depth = 127;
inline constexpr std::uint64_t default_limit = 33'554'432;
inline constexpr std::uint32_t reconcile_ceiling = 10;

// The identity text, none for an origin of kind "owner".
[[nodiscard]] std::optional<std::string> input_id(const TurnOrigin& origin);
// SHA-256 of the compact `[blocks, origin]`, 64 lower-case hex digits.
[[nodiscard]] std::string fingerprint(const std::vector<Json>& blocks, const TurnOrigin& origin);

enum class FreezeCause { write_failed, disk_full, unreadable };
[[nodiscard]] std::string_view fault_sentence(FreezeCause cause);

struct LoadedQueue {
    Data data;
    std::uint64_t bytes = 0;
    bool missing = false;
    std::optional<FreezeCause> freeze;
};

// Never fails and never writes: an unusable file gives an empty queue
// marked unreadable, and the file is left as it is.
[[nodiscard]] LoadedQueue read_file(const std::filesystem::path& path, durable::FileOps& ops = durable::system_ops());

struct WriteFailure {
    std::string message;
    bool disk_full = false;
    // Only the folder flush failed: the target already holds the new bytes.
    bool replaced = false;
    friend bool operator==(const WriteFailure&, const WriteFailure&) = default;
};

// Replaces the whole file through "<name>.tmp" (mode 0600), fsync, rename
// and a flush of the folder; no backup copy. A failure of the folder flush
// alone leaves the new content in place. Two writes of one target must not
// run at once. Reports each outcome to the write-warning limiter.
[[nodiscard]] std::expected<void, WriteFailure> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                                             durable::FileOps& ops = durable::system_ops());

// What pruning keeps: one flag per operation, and the sessions still needed.
struct Kept {
    std::vector<bool> operations;
    Sids needed;
};

[[nodiscard]] Kept kept(const Data& data, const Sids& open);
// Positions of the operations whose saved context is abandoned.
[[nodiscard]] std::vector<std::size_t> abandoned(const Data& data, const Sids& open);
std::size_t clear_abandoned(Data& data, const Sids& open);
// Strips a finished input to what identifies it.
void compact(Input& input);
void mark_cancelled(Input& input);
// An outcome saved for the record, by a turn's result or a receipt's word,
// is the request's answer: no cancellation of it is left to report
// (cancel_unreported), and settling one then would replace that answer.
void end_pending_cancel(Input& input);
void settle(Input& input);

struct PruneCounts {
    std::uint64_t operations = 0;
    std::uint64_t contexts = 0;
};

// A session's queued turn.
struct Turn {
    std::vector<Json> blocks;
    TurnOrigin origin;
    friend bool operator==(const Turn&, const Turn&) = default;
};

// What a platform request is to the queue when an answer to it is decided:
// the state of the input that holds it, with what an ended one was told.
enum class Standing : std::uint8_t {
    unknown,         // no input holds it
    queued,
    dispatched,
    awaiting_reply,
    uncertain,       // or a state word a newer build wrote
    completed,       // the platform confirmed its answer
    exhausted,       // completed by the reconcile ceiling, its outcome never confirmed
    returned,
    parked,
    cancelled,       // cancelled here, with no cancellation pending
    cancel_pending,  // restart recovery still reconciles its cancellation
    refused_owed,    // refused, its notice perhaps not yet with the platform
    refused_told,    // refused, and its notice went
};

inline constexpr auto standing_words = text::words<Standing>({
    {Standing::unknown, "unknown"},
    {Standing::queued, "queued"},
    {Standing::dispatched, "dispatched"},
    {Standing::awaiting_reply, "awaiting_reply"},
    {Standing::uncertain, "uncertain"},
    {Standing::completed, "completed"},
    {Standing::exhausted, "exhausted"},
    {Standing::returned, "returned"},
    {Standing::parked, "parked"},
    {Standing::cancelled, "cancelled"},
    {Standing::cancel_pending, "cancel_pending"},
    {Standing::refused_owed, "refused_owed"},
    {Standing::refused_told, "refused_told"},
});

// What an input's request is to the queue, as held() reads it.
[[nodiscard]] Standing standing_of(const Input& input);

// A request's standing, record by record: the questions every path that
// answers, prunes, classifies, refills or cancels asks of a record, each
// answered here alone (standing.cpp).
//
// Whether its turn started: dispatched, its reply owed, or its outcome in
// doubt. A settled record's turn is not known to have started: a notice, a
// 409 or restart recovery may have ended it without a turn.
[[nodiscard]] bool turn_started(const Input& input);
// Whether its turn started and the queue holds no outcome of it: dispatched,
// or uncertain whether it ran.
[[nodiscard]] bool turn_in_doubt(const Input& input);
// A platform request's turn in doubt: restart recovery settles it with the
// stopped turn's notice when its session's stop cut it off.
[[nodiscard]] bool unanswered_turn(const Input& input);
// Whether it is open: its turn still to run (queued) or started. Restart
// recovery classifies and recovers only open records; a word a newer build
// wrote is left to that build.
[[nodiscard]] bool is_open(const Input& input);
// Whether an ending of its own settled it (completed, returned or parked):
// nothing sends it again, and a cancel finds it answered. A cancelled record
// is settled by its cancel.
[[nodiscard]] bool is_ended(const Input& input);
// Whether a cancellation of the record still has to be reported to the
// platform: its cancel is pending and the record is still cancelled. A turn's
// result saved after the cancel (a reply, even the failed one of a turn the
// cancel stopped before it started, or an outcome in doubt) is the request's
// answer and ends the pending cancel: settling the cancel then would replace
// that answer with a refusal of a cancel the platform had no turn to take.
// Saving an outcome clears the flag (end_pending_cancel); this question also
// reads a record an earlier build saved flagged over an outcome, and the
// record as it is when a settlement's edit is made after its question to the
// platform. Every path that keeps, classifies, hands over, prunes or shows a
// record by its cancel asks this, never the raw flag.
[[nodiscard]] bool cancel_unreported(const Input& input);
// Whether the record's refusal is its request's answer and its failure
// notice may not have reached the platform yet: the next offer, start-up's
// refill and restart recovery's tick send it, pruning keeps the record, and
// a reply of the request is held back behind it. A turn's result saved
// after the refusal changes none of that (result()). Every path that
// refills, flushes, prunes, posts or holds a reply back asks this, through
// standing_of()'s refused_owed, never the raw flag.
[[nodiscard]] bool owes_notice(const Input& input);
// Whether its turn has no outcome yet, as held() reads it: queued, or
// dispatched (the receipt is saved just before the prompt goes, and the
// session may still refuse it unrun). A refusal that takes the input from
// its turn, or a notice the platform took for it, ends it.
[[nodiscard]] bool unstarted(Standing standing);
// Whether the record answers its request on its own, at the next start if
// not before, by what the queue's file holds of it: an input still open
// (its turn, or restart recovery, answers it) or a reply it awaits the post
// of. A refusal is the request's answer whatever state the record was left
// in, and an ended record answers nothing more. While a record answers on
// its own, an answer of its request held elsewhere (a notice the outbox
// posts) is the only thing that stops it answering a second time.
[[nodiscard]] constexpr bool answers_on_its_own(Standing standing, bool refused) {
    switch (standing) {
        case Standing::queued:
        case Standing::dispatched:
        case Standing::uncertain:
        case Standing::cancel_pending: return true;
        case Standing::awaiting_reply: return !refused;
        case Standing::unknown:
        case Standing::completed:
        case Standing::exhausted:
        case Standing::returned:
        case Standing::parked:
        case Standing::cancelled:
        case Standing::refused_owed:
        case Standing::refused_told: return false;
    }
    return false;
}
// Whether the record still owes its request's answer: it is open (to run,
// running, in doubt, or its reply unposted; a word a newer build wrote
// counts as open) or it owes its failure notice.
[[nodiscard]] bool owes_answer(const Input& input);
// Whether two records hold the same platform request of one sign-in under
// different attempts. Which of them the platform holds current the queue
// cannot tell from the file: its order is the order of saving, and a
// refusal of a request held outside the queue is saved after a newer
// attempt's record. A record without an attempt, or a recovery
// continuation, has no other attempt.
[[nodiscard]] bool other_attempt(const Input& a, const Input& b);
// What a cancel's receipt finds of the record: a queued or cancelled one is
// cancelled; one whose turn started, or that an ending of its own settled,
// is answered, and stays as it is; so does one with a word a newer build
// wrote, left to that build.
[[nodiscard]] session::CancelFound cancel_finds(const Input& input);

// The attempts of each platform request among some records, indexed once
// for a pass over them (pruning asks it of every record): the questions
// above that look across records. Records whose identity a later list
// repeats stand for the earlier: the refusals kept in memory stand for the
// file's records of the same inputs.
// It points into the lists it was given: they outlive it, unchanged.
class Attempts {
public:
    explicit Attempts(const std::vector<Input>& stored) : Attempts(stored, none_) {}
    Attempts(const std::vector<Input>& stored, const std::vector<Input>& unsaved);
    explicit Attempts(std::vector<Input>&&) = delete;
    Attempts(std::vector<Input>&&, const std::vector<Input>&) = delete;
    Attempts(const std::vector<Input>&, std::vector<Input>&&) = delete;
    // Whether a record of this attempt of the request owes its answer.
    [[nodiscard]] bool owes(const AgentProvenance& source, std::uint64_t request,
                            const std::optional<std::string>& attempt) const;
    // Whether another attempt is the current one: a record holds the request
    // under another attempt after every record of this one. The records'
    // order is the order the platform offered the attempts in (a refusal of
    // a copy held outside the queue is placed before the records made while
    // it was held, note_refused()); a refusal kept in memory stands in the
    // place of the file's record it changes, and one the file does not hold
    // comes last. An attempt the platform offered after every other is the
    // current one whatever answer the platform refuses for it.
    [[nodiscard]] bool newer_held(const AgentProvenance& source, std::uint64_t request,
                                  const std::optional<std::string>& attempt) const;
    // Whether a record of another attempt than `in`'s owes its answer.
    [[nodiscard]] bool other_owes(const Input& in) const;
    // Whether a record of the request under another attempt than this one
    // owes its answer.
    [[nodiscard]] bool other_owes(const AgentProvenance& source, std::uint64_t request,
                                  const std::optional<std::string>& attempt) const;

private:
    // What a look-up compares, kept here rather than read from the record,
    // so that a pass reads the records in their order and no more.
    struct Held {
        Input const* record;
        std::string const* attempt;  // the record's own attempt text
        std::uint64_t request;
        std::size_t hash;     // of the request and its sign-in, hash_of()
        std::uint32_t order;  // the record's place among the records, from 1
        bool owes;
    };
    // An open-addressed table of positions in held_, by the hash of the
    // request and its sign-in, each slot with a part of that hash: small and
    // flat, so that a pass over many records stays within what the
    // processor's caches hold. A position of 0 marks a free slot.
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t at = 0;
    };
    [[nodiscard]] static std::size_t hash_of(const AgentProvenance& source, std::uint64_t request);
    // Whether `pred` holds for a record of this request of this sign-in;
    // `self`, when given, is a record known to be of it.
    template <typename Pred>
    [[nodiscard]] bool any_of(const AgentProvenance& source, std::uint64_t request, Pred pred,
                              const Input* self = nullptr) const;
    std::vector<Held> held_;
    std::vector<Slot> slots_;
    // The stored list, and for each of its records whether it is the only
    // record held of its request and sign-in: a pass asking of each record
    // in turn then reads this in order instead of the table.
    const std::vector<Input>* stored_;
    std::vector<bool> alone_;
    // The position of `record` in the stored list, none when elsewhere.
    [[nodiscard]] std::optional<std::size_t> stored_at_of(const Input* record) const;
    static inline const std::vector<Input> none_{};
};

struct Held {
    Standing standing = Standing::unknown;
    std::string sid;      // the session that holds the input
    std::string refusal;  // the reason an ended input was given
    std::optional<ReplyFact> reply;  // awaiting_reply: what the platform is owed
    std::optional<std::int64_t> retry_at = std::nullopt;  // the refusal's retry time, when it has one
    std::optional<std::string> attempt = std::nullopt;    // the attempt of the request the input holds
    friend bool operator==(const Held&, const Held&) = default;
};

// The failure a session reports for a queued input it ended before the
// input started.
inline constexpr std::string_view ended_before_start = "session ended before queued work started";

// The failure a running turn reports when its session is stopped, which a
// turn cut off by its session's stop is settled with.
using session::stopped_turn;

// How a refusal the queue notes leaves the input that holds the request.
enum class Ending : std::uint8_t {
    stays,     // the input keeps its state (a request it does not hold gets a settled record)
    settled,   // taken from its turn: completed
    returned,  // given back at an update exit
};

// Whether a refusal the queue notes owes the platform a notice.
enum class Owed : std::uint8_t {
    yes,  // its notice is pushed or held, or goes with the next offer or start: owed until that post is final
    no,   // the outbox holds another answer of the request (a reply), or the platform itself ended it
};

// The reply item the outbox carries for a reply of session `sid`.
[[nodiscard]] outbox::Item reply_item(const std::string& sid, const std::optional<AgentProvenance>& source,
                                      const ReplyFact& reply);
// The failure notice item the outbox carries for a refused request.
[[nodiscard]] outbox::Item notice_item(const std::optional<AgentProvenance>& source, std::uint64_t request,
                                       std::string reason, const std::optional<std::string>& attempt,
                                       std::optional<std::int64_t> retry_at);

// Failures are whole sentences for the person, passed on unchanged.
template <typename T = void>
using Result = std::expected<T, std::string>;

// Requests held outside the queue (a parked ask) and fetches of the
// platform's inbox still being delivered: memory only, behind a lock of
// their own, so a runtime worker notes them without waiting on the queue's
// lock, which is held across the queue's file writes. Thread-safe.
class Claims {
public:
    // A hold taken twice is released twice. A request is told by its number
    // and attempt, as its notices tell it.
    void hold(std::uint64_t request, const std::optional<std::string>& attempt);
    void release(std::uint64_t request, const std::optional<std::string>& attempt);
    [[nodiscard]] bool holds(std::uint64_t request, const std::optional<std::string>& attempt) const;
    // The attempts of the request held now.
    [[nodiscard]] std::vector<std::optional<std::string>> attempts_held(std::uint64_t request) const;
    // A fetch opens with the next number and closes once its last ask is
    // delivered.
    [[nodiscard]] std::uint64_t open_fetch();
    void close_fetch(std::uint64_t fetch);
    // The number the next fetch will open with.
    [[nodiscard]] std::uint64_t next_fetch() const;
    // The number of the oldest fetch open now, if any.
    [[nodiscard]] std::optional<std::uint64_t> oldest_open() const;

private:
    mutable std::mutex mutex_;
    std::multiset<std::pair<std::uint64_t, std::optional<std::string>>> held_;  // guarded by mutex_
    std::multiset<std::uint64_t> open_;                                         // guarded by mutex_
    std::uint64_t next_ = 1;                                                    // guarded by mutex_
};

class Store {
public:
    Store() = default;
    Store(std::filesystem::path path, LoadedQueue loaded, durable::FileOps& ops = durable::system_ops(),
          std::uint64_t limit = default_limit);
    [[nodiscard]] static Store load(const std::filesystem::path& path, durable::FileOps& ops = durable::system_ops());

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const Data& data() const { return data_; }
    [[nodiscard]] std::uint64_t limit() const { return limit_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] const std::optional<Sids>& open_sids() const { return open_sids_; }
    [[nodiscard]] bool warned() const { return warned_; }
    [[nodiscard]] std::optional<FreezeCause> freeze() const { return freeze_; }

    // The edit gets the whole working copy; its result is returned once saved.
    template <typename Edit>
    [[nodiscard]] auto commit(Edit&& edit) -> Result<std::invoke_result_t<Edit&, Data&>> {
        using R = std::invoke_result_t<Edit&, Data&>;
        if (freeze_) return std::unexpected(std::string{fault_sentence(*freeze_)});
        Data working = data_;
        if constexpr (std::is_void_v<R>) {
            edit(working);
            return save(std::move(working));
        } else {
            R result = edit(working);
            if (auto saved = save(std::move(working)); !saved) return std::unexpected(std::move(saved.error()));
            return result;
        }
    }
    [[nodiscard]] Result<> update(std::string_view operation, const std::function<void(Operation&)>& edit);
    [[nodiscard]] Result<> edit_input(const AgentProvenance& source, const TurnOrigin& origin,
                                      const std::function<void(Input&)>& edit);

    // Pruning; a step's error is dropped and counts as 0. `now` is whole
    // seconds since the Unix epoch: a parked or unconfirmed input is timed
    // from the first pruning that finds it so.
    [[nodiscard]] PruneCounts prune(const Sids& open, std::uint64_t now);
    [[nodiscard]] Result<> prune_closed(const Sids& open, std::uint64_t now);
    [[nodiscard]] Result<std::uint64_t> clear_checkpoints(const Sids& open);
    [[nodiscard]] Result<PruneCounts> prune_finished(const Sids& open);
    [[nodiscard]] Result<> prune_superseded_checkpoints();

    // Accepting and delivering. accept: true when stored, false for a repeat.
    // receipt: `outcome` is a dispatch word ("dispatched", "cancelled") or
    // the state word the input takes; a dispatch of an input cancelled
    // meanwhile is refused as `cancelled_before_dispatch`.
    [[nodiscard]] Result<bool> accept(const std::string& sid, const AgentProvenance& source,
                                      const std::vector<Json>& blocks, const TurnOrigin& origin);
    [[nodiscard]] std::expected<void, session::ReceiptError> receipt(const AgentProvenance& source,
                                                                     const TurnOrigin& origin, std::string_view outcome,
                                                                     const std::string& sid);
    [[nodiscard]] std::optional<Input> input(const AgentProvenance& source, const TurnOrigin& origin) const;
    [[nodiscard]] Sids custody(const Operation& operation) const;
    [[nodiscard]] std::vector<Turn> queued(const Operation& operation) const;
    [[nodiscard]] bool uncertain(const Operation& operation) const;
    // True when a write fault was cleared by rewriting what is on disk,
    // with the refusals noted meanwhile.
    [[nodiscard]] Result<bool> recover();

    // Results and replies, each written whatever the size limit. A result
    // leaves a completed, returned or parked input as it is: the platform has
    // its answer, or is told by a notice; a cancelled one's turn's reply is
    // its answer.
    [[nodiscard]] Result<> result(const AgentProvenance& source, const std::string& sid, const TurnOrigin& origin,
                                  const std::optional<ReplyFact>& reply, bool completed);
    [[nodiscard]] Result<> acknowledge(const AgentProvenance& source, const std::string& sid, const TurnOrigin& origin,
                                       std::uint64_t turn);
    // The platform has this reply of session `sid`: every input of the
    // session awaiting a reply to the same request attempt and turn is
    // completed, whatever its stored text, and so is one still "dispatched"
    // whose result could not be written yet; the failure report of an input
    // cancelled before it started is kept as that input's refusal, told; a
    // notice owed for the request is owed no more. The input judged is the
    // one held_reply() reads. True when one was.
    [[nodiscard]] Result<bool> settle_reply(const AgentProvenance& source, const std::string& sid,
                                            const ReplyFact& reply);
    [[nodiscard]] std::vector<outbox::Item> pending_replies() const;
    // The ids of the outbox entries the queue still needs, of `entries`: a
    // reply it still awaits the post of, or that answers an input it holds;
    // a notice it owes, or whose refusal it keeps in memory only once the
    // platform accepted it, or an earlier run's not yet posted of an attempt
    // it holds no record of. A notice's request is told by its number and
    // attempt, as every look-up of it tells it. One pass: the awaited
    // replies are listed once.
    [[nodiscard]] std::vector<std::uint64_t> needed_entries(const std::vector<outbox::Entry>& entries) const;
    // The ids of the reply entries of `entries` not yet answered whose post
    // the queue awaits, in one pass.
    [[nodiscard]] std::vector<std::uint64_t> awaited_entries(const std::vector<outbox::Entry>& entries) const;
    // The notices the stored refusals still owe, as the outbox carries them.
    [[nodiscard]] std::vector<outbox::Item> owed_notices() const;
    // Restart recovery settles an input with `refusal`. Owed::no where the
    // platform's own refusal ended the request; Owed::yes where the request
    // may still be open there, so the refusal's notice goes with the next
    // offer of it or the next start. A refusal the input already holds was
    // noted with its own notice: it owes no second one.
    [[nodiscard]] Result<> settle_refused(const AgentProvenance& source, const TurnOrigin& origin,
                                          const std::string& refusal, Owed owed);
    // Restart recovery settles an input whose outcome the platform never
    // confirmed: completed as the reconcile ceiling completes one, with no
    // refusal, so that the next offer of its request gets the notice of an
    // unconfirmed request (no notice was sent for it).
    [[nodiscard]] Result<> settle_unconfirmed(const AgentProvenance& source, const TurnOrigin& origin);
    // What this request is to the queue; a refusal kept in memory counts.
    [[nodiscard]] Held held(const AgentProvenance& source, const TurnOrigin& origin) const;
    // What the request a reply of session `sid` answers is to the queue,
    // told by request, attempt and turn as the settle tells it.
    [[nodiscard]] Held held_reply(const AgentProvenance& source, const std::string& sid, const ReplyFact& reply) const;
    // This request is answered with a failure notice for `refusal`, owed
    // until notice_settled(): a request the queue does not hold gets a
    // settled record, so that the platform's next offer of it is a repeat;
    // one it holds ends as `ending` says. Written whatever the size limit;
    // while the queue cannot be written the record stays in memory, counts
    // all the same, and is written by save_refusals() or recover().
    // `retry_at` is kept with the refusal, and every notice of it carries it.
    // With `Owed::no` the request's answer is a reply the outbox already
    // holds: the refusal is recorded as told, and the reply's post settles it.
    void note_refused(const std::string& sid, const AgentProvenance& source, const TurnOrigin& origin,
                      const std::string& refusal, Ending ending, std::optional<std::int64_t> retry_at = std::nullopt,
                      Owed owed = Owed::yes);
    // The failure notice of this request reached the platform, or never
    // will: its refusal owes none any more. Kept in memory while the queue
    // cannot be written, like a refusal.
    void notice_settled(const AgentProvenance& source, std::uint64_t request, const std::optional<std::string>& attempt);
    // Where the refusal of this request (told by request and attempt) is
    // kept: in the file, in memory only (a change of it not yet written), or
    // nowhere. Until the file holds it, the outbox keeps the refusal's
    // notice, so that an offer after a restart finds the answer in one of
    // the two.
    enum class Kept : std::uint8_t { saved, unsaved, none };
    [[nodiscard]] Kept refusal_kept(const AgentProvenance& source, std::uint64_t request,
                                    const std::optional<std::string>& attempt) const;
    // Whether a record of this attempt of the request still owes its answer
    // (owes_answer()) while another attempt is the current one
    // (Attempts::newer_held()): with the platform's 409 for this attempt's
    // answer, that says the platform offered the request again and takes no
    // answer to this one any more. A 409 for the answer of the attempt
    // offered last is a refusal like any other, tried again.
    [[nodiscard]] bool owes_replaced(const AgentProvenance& source, std::uint64_t request,
                                     const std::optional<std::string>& attempt) const;
    // Writes the refusals kept in memory into the file as it is, leaving a
    // frozen queue frozen: a refusal needs only the room of its own record.
    // True when there were some and they are written.
    [[nodiscard]] bool save_refusals();
    [[nodiscard]] bool has_unsaved_refusals() const { return !unsaved_refusals_.empty(); }
    // The size of the file that save_refusals() writes.
    [[nodiscard]] std::uint64_t size_with_refusals() const;
    [[nodiscard]] Result<> note_reconcile_attempt(const AgentProvenance& source, const TurnOrigin& origin);
    [[nodiscard]] Result<std::uint64_t> clear_exhausted();

    // Cancellation, hand-over and parking.
    [[nodiscard]] Result<> cancel_owned(const AgentProvenance& source, const Sids& sessions);
    [[nodiscard]] Result<> cancel_queued(const Operation& operation);
    [[nodiscard]] Result<> settle_cancellation(const AgentProvenance& source, const TurnOrigin& origin);
    // The handed turns the target is to run, saved whole or not at all.
    [[nodiscard]] Result<std::vector<Turn>> handoff_queued(const AgentProvenance& source, const std::string& target,
                                                           std::vector<Turn> turns);
    [[nodiscard]] Result<> promote(const Operation& operation);
    [[nodiscard]] Result<> park(const AgentProvenance& source, const TurnOrigin& origin, const std::string& reason);
    [[nodiscard]] std::vector<Input> related_inputs(const Operation& operation) const;

    // The edits context refresh and restart recovery make through the three
    // forms. `now` is whole seconds since the Unix epoch; "now plus 60" is 60
    // while the clock reads before the epoch.
    // Context refresh: a session's first refresh operation, kept only when
    // no operation starts from its session yet.
    [[nodiscard]] Result<> open_refresh(Operation operation);
    [[nodiscard]] Result<> retry_preparation(Operation operation, const std::string& reason, std::int64_t now);
    [[nodiscard]] Result<> invalidate(const std::vector<std::string>& operations);
    // Completed refreshes whose successor was lost on restart become
    // promoted again; `lost_on_restart` answers for a successor's session.
    [[nodiscard]] Result<> recover_lost(const std::function<bool(const std::string&)>& lost_on_restart);
    // Restart recovery's classification: positions in `inputs` as read
    // under the same hold of the lock. A position marked to suppress
    // cancels a queued input, and settles a dispatched or uncertain one of
    // a request with the stopped turn's failure notice owed, `stopped` its
    // reason: its session ended before the turn's own answer was saved, and
    // nothing will run it again.
    [[nodiscard]] Result<> classify_returned(const std::vector<std::pair<std::size_t, bool>>& positions,
                                             std::string_view stopped = stopped_turn);
    [[nodiscard]] Result<> classify_interrupted(const std::vector<std::size_t>& positions, Operation operation);
    [[nodiscard]] Result<> retry_later(std::string_view operation, std::int64_t now);
    [[nodiscard]] Result<> set_lease(std::string_view operation, std::uint64_t expires);
    [[nodiscard]] Result<> set_phase(std::string_view operation, Phase phase,
                                     std::optional<std::string> detail = std::nullopt);
    [[nodiscard]] Result<> set_checkpoint(std::string_view operation, std::string checkpoint, std::uint64_t final_seq);
    [[nodiscard]] Result<> record_restart_cancellation(std::string_view operation);
    [[nodiscard]] Result<> stop_for_change(std::string_view operation);
    [[nodiscard]] Result<> conclude_recovery(std::string_view operation, bool completed);
    [[nodiscard]] Result<> set_target(std::string_view operation, std::string target_sid);
    [[nodiscard]] Result<> resume_promoted(std::string_view operation);
    [[nodiscard]] Result<> bridge_committed(std::string_view operation);
    [[nodiscard]] Result<> park_operation(std::string_view operation, std::string reason, std::int64_t now);
    [[nodiscard]] Result<> conclude_cancelled(std::string_view operation, std::string text);
    [[nodiscard]] Result<> rebind_input(const AgentProvenance& source, const TurnOrigin& origin, std::uint64_t turn,
                                        std::string source_sid, std::string target_sid);
    [[nodiscard]] Result<> set_restart_counts(const AgentProvenance& source, const TurnOrigin& origin,
                                              std::uint32_t unsent_refusals, bool held_live);
    [[nodiscard]] Result<> acknowledge_restarted(const AgentProvenance& source, const TurnOrigin& origin,
                                                 std::string sid, std::uint64_t turn);
    [[nodiscard]] Result<> record_cancellation(const AgentProvenance& source, const TurnOrigin& origin,
                                               Cancellation cancellation);
    [[nodiscard]] Result<> defer_cancellation(const AgentProvenance& source, const TurnOrigin& origin,
                                              std::int64_t now);

    // What the program holds of a request outside the queue, in memory: the
    // queue keeps the record of the request's answer while anything may
    // still answer it, whatever the file's size, so that a second path finds
    // it answered. None of it is written.
    //
    // A copy of the request held elsewhere (a parked ask): held until its
    // holder has answered or delivered it; a hold taken twice is released
    // twice.
    // A request is told by its number and attempt, as its notices tell it.
    void hold_request(std::uint64_t request, const std::optional<std::string>& attempt);
    void release_request(std::uint64_t request, const std::optional<std::string>& attempt);
    [[nodiscard]] bool holds_request(const Input& in) const;
    // A fetch of the platform's inbox, from before it is sent until its last
    // ask is delivered: it may carry a request settled before it opened, so
    // no input found settled while it is open is pruned until it closes.
    [[nodiscard]] std::uint64_t open_fetch();
    void close_fetch(std::uint64_t fetch);
    // The holds and fetches above, to note without the queue's lock; the
    // same object for the store's life.
    [[nodiscard]] Claims& claims() const { return *claims_; }

private:
    // Whether a change is held to the size limit: the limit refuses new
    // input, never the record of an answer to one, nor an edit that settles,
    // leases, acknowledges or records the cancel of an input it holds.
    enum class Room : std::uint8_t { limited, waived };
    // Whether a file of `length` bytes is refused by the limit: only growth
    // past it is.
    [[nodiscard]] bool grows_past_limit(std::uint64_t length) const;
    // update() for an edit that settles or leases an operation.
    [[nodiscard]] Result<> update(std::string_view operation, const std::function<void(Operation&)>& edit, Room room);
    // commit() for restart recovery's classification of the inputs it holds
    // and the operation it records for them: never refused as full.
    template <typename Edit>
    [[nodiscard]] Result<> commit_waived(Edit&& edit) {
        if (freeze_) return std::unexpected(std::string{fault_sentence(*freeze_)});
        Data working = data_;
        edit(working);
        return save(std::move(working), Room::waived);
    }
    // Encodes, checks the limit, writes; keeps the copy only once written.
    [[nodiscard]] Result<> save(Data working, Room room = Room::limited);
    // The same cycle for a change of one record of data_: `at` is its
    // position (the list's size adds it at the end), none writes data_ as it
    // is. Copies and encodes only that record; a change that needs the size
    // limit's clearing goes through save().
    template <typename Record>
    [[nodiscard]] Result<> save_one(std::size_t at, std::optional<Record> changed, Room room = Room::limited);
    // The records of `working`, reusing the bytes of those equal to data_'s.
    [[nodiscard]] std::optional<Encoded> encode_reusing(const Data& working) const;
    // Logs the three-quarter warning and writes the bytes; answers whether
    // memory is to take the change, and the caller's answer.
    [[nodiscard]] std::pair<bool, Result<>> write_out(const std::string& bytes);
    [[nodiscard]] std::optional<std::string> fault() const;
    // The refused input with this identity not yet written, or the stored
    // one.
    [[nodiscard]] const Input* known(std::string_view id, const AgentProvenance& source) const;
    // The same for the ask that `origin` names, as every look-up of an
    // answer tells it: a platform request by its number and attempt,
    // whatever action the origin names (a notice names none); anything else
    // by its identity text `id`.
    [[nodiscard]] const Input* known_ask(std::string_view id, const TurnOrigin& origin,
                                         const AgentProvenance& source) const;
    // Replaces the unwritten record of the same input, or adds it.
    void keep_unsaved(Input in);
    // The file's records with the unwritten refusals in place.
    [[nodiscard]] std::optional<LoadedQueue> with_refusals() const;
    enum class Thaw : std::uint8_t { no, yes };
    // Writes those records; `Thaw::yes` lifts the fault once the write is
    // whole. True when written.
    [[nodiscard]] Result<bool> rewrite_with_refusals(Thaw thaw);
    // A queue frozen by a write that failed for another cause than a full
    // disk tries the write again without lifting the fault: the disk may
    // have filled since, and a refusal names the fault the disk has now.
    void recheck_write_fault();
    // A transaction on the first matching input of a working copy.
    [[nodiscard]] Result<> on_input(const AgentProvenance& source, const TurnOrigin& origin,
                                    const std::function<void(Input&)>& edit, Room room = Room::limited);

    std::filesystem::path path_;
    Data data_;
    std::uint64_t limit_ = default_limit;
    std::uint64_t size_ = 0;
    std::optional<Sids> open_sids_;
    bool warned_ = false;
    std::optional<FreezeCause> freeze_;
    durable::FileOps* ops_ = &durable::system_ops();
    // The byte form of data_, once a save has needed it.
    std::optional<Encoded> encoded_;
    // Refusals noted or changed while the queue could not be written.
    std::vector<Input> unsaved_refusals_;
    // The inputs refused in this run. A told refusal among them outlives
    // pruning while the file is under its limit: the supervisor may still
    // hold a parked copy of its request (in memory, so never past this run),
    // and pruned, the record could not tell that copy the request has its
    // answer.
    std::set<std::string, std::less<>> refused_this_run_;
    // The records made in this run while the supervisor held a copy of
    // their request under another attempt, by that request and attempt: the
    // copy was offered before them, so its refusal's record goes before
    // them (note_refused()). A parked copy lives in memory only, never past
    // this run.
    std::map<std::pair<std::uint64_t, std::optional<std::string>>, std::set<std::string, std::less<>>> made_while_held_;
    void note_made(const Input& in);
    // Where a new record of a request's attempt goes when the supervisor
    // held a copy of it while records of other attempts were made: before
    // the first of them. None where it goes last.
    [[nodiscard]] std::optional<std::size_t> place_held(const Input& in);
    // The requests held outside the queue and the fetches open now. Shared,
    // so the store stays movable.
    std::shared_ptr<Claims> claims_ = std::make_shared<Claims>();
    // Each settled input pruning has found, by its identity text, with the
    // number the next fetch was to open with when it did: a fetch opened
    // before may carry it. Flat (the texts in one buffer, an open-addressed
    // table of positions), so that a pass over many records allocates
    // nothing for each and stays within what the processor's caches hold.
    class FoundSince {
    public:
        // The number kept for `id`, keeping `next` for it when it has none.
        std::uint64_t note(std::string_view id, std::uint64_t next);
        // Forgets every identity no record of `inputs` has.
        void keep_only(const std::vector<Input>& inputs);
        void reserve(std::size_t count);

    private:
        struct Entry {
            std::size_t offset;  // of the text in names_
            std::size_t size;
            std::uint64_t since;
        };
        // As Attempts' table: a part of the hash, and a position in entries_
        // from 1, 0 marking a free slot.
        struct Slot {
            std::uint32_t tag = 0;
            std::uint32_t at = 0;
        };
        [[nodiscard]] static std::size_t hash_text(std::string_view id);
        [[nodiscard]] std::string_view name(const Entry& entry) const;
        // The position of `id` in entries_, from 1; 0 when it has none.
        [[nodiscard]] std::uint32_t find(std::string_view id, std::size_t hash) const;
        void place(std::size_t hash, std::uint32_t at);
        void grow(std::size_t count);
        std::string names_;
        std::vector<Entry> entries_;
        std::vector<Slot> slots_;
    };
    FoundSince prunable_since_;
    // Whether pruning needs room: this run's told refusals go then too.
    enum class Need : std::uint8_t { tidy, room };
    // Whether pruning drops `in`, whose session `keep` does not name; a
    // parked or unconfirmed input only once its day is over at `now`, and
    // never without a time.
    // What a pass reads once for all its records: the attempts' index and
    // the fetches.
    struct Pass {
        const Attempts& attempts;
        std::uint64_t next_fetch;
        std::optional<std::uint64_t> oldest_open;
    };
    [[nodiscard]] bool prunable(const Input& in, const Sids& keep, Need need, std::optional<std::uint64_t> now,
                                const Pass& pass);
    // What pruning drops of `inputs`, one flag each, in one pass, and
    // whether the pass met a parked or unconfirmed input with no time yet.
    struct Pruned {
        std::vector<bool> dropped;
        bool untimed = false;
    };
    [[nodiscard]] Pruned prunable_of(const std::vector<Input>& inputs, const Sids& keep, Need need,
                                     std::optional<std::uint64_t> now);
    // The sessions whose inputs pruning keeps: the open ones, those that
    // still hold an unsettled input, and those an open operation of `data`
    // still needs.
    [[nodiscard]] static Sids kept_sessions(const Data& data, const Sids& open);
};

// The first input in file order with this identity and provenance.
[[nodiscard]] Input* find_input(Data& data, std::string_view id, const AgentProvenance& source);
[[nodiscard]] const Input* find_input(const Data& data, std::string_view id, const AgentProvenance& source);

}  // namespace corvane::agents::refresh_store
