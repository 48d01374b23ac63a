// The queue store: creation, the transaction forms, the save step, recovery
// of a write fault, and pruning.

#include "agents/queue/refresh_store/refresh_store.h"

#include "log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace corvane::agents::refresh_store {

namespace {

constexpr std::string_view log_target = "corvane::agents::refresh_store";
constexpr std::string_view sentence_not_encoded = "The refresh queue could not be encoded.";
constexpr std::string_view sentence_full =
    "The durable input queue is full. Resolve pending input before sending more.";
constexpr std::string_view sentence_no_identity = "Missing durable input identity.";
constexpr std::string_view sentence_no_operation = "Refresh operation is missing.";
constexpr std::string_view sentence_no_input = "Saved input was not found.";

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string{sentence}); }

bool links_forward(const Operation& op) { return op.phase == Phase::promoted || op.phase == Phase::complete; }

// Sessions joined by refresh operations, with path halving.
class Chains {
public:
    std::size_t id(const std::string& sid) {
        auto [it, added] = ids_.try_emplace(sid, parent_.size());
        if (added) parent_.push_back(parent_.size());
        return it->second;
    }
    std::size_t root(std::size_t at) {
        while (parent_[at] != at) {
            parent_[at] = parent_[parent_[at]];
            at = parent_[at];
        }
        return at;
    }
    void join(const std::string& source, const std::string& target) {
        const auto from = root(id(source));
        const auto to = root(id(target));
        parent_[from] = to;
    }

private:
    std::unordered_map<std::string, std::size_t> ids_;
    std::vector<std::size_t> parent_;
};

// Sources of promoted or completed operations that carry a saved context:
// sessions that were themselves refreshed with one.
Sids refreshed_with_context(const Data& data) {
    Sids out;
    for (const auto& op : data.operations)
        if (links_forward(op) && op.checkpoint) out.insert(op.source_sid);
    return out;
}

// A parked or unconfirmed input that pruning has not timed yet: its day
// starts with the pass that finds it so.
bool untimed(const Input& in) {
    const auto standing = standing_of(in);
    return (standing == Standing::parked || standing == Standing::exhausted) && !in.unoffered_since;
}

// What keeps a record's place across a change: an edited record keeps
// it, a dropped one gives it up.
bool same_record(const Input& a, const Input& b) { return a.id == b.id && a.source == b.source; }
bool same_record(const Operation& a, const Operation& b) { return a.operation == b.operation; }
std::string identity(const Input& in) {
    return fmt::format("{}\n{}\n{}\n{}", in.id, in.source.ownership_epoch, in.source.origin, in.source.owner);
}
const std::string& identity(const Operation& op) { return op.operation; }

// Encodes `now`, taking the bytes of each record equal to its counterpart
// in `before` (already encoded as `bytes`). Records keep their order across
// a change; a counterpart is the next unmatched record of the same
// identity, found at once for records edited in place, through an index
// when records were dropped or added in between.
template <typename Record>
bool reuse(const std::vector<Record>& now, const std::vector<Record>& before, const std::vector<std::string>& bytes,
           std::vector<std::string>& out) {
    out.reserve(now.size());
    std::unordered_multimap<std::string, std::size_t> index;
    bool indexed = false;
    std::size_t next = 0;
    for (const auto& record : now) {
        std::optional<std::size_t> match;
        if (next < before.size() && same_record(before[next], record)) {
            match = next;
        } else {
            if (!indexed) {
                for (std::size_t i = 0; i < before.size(); ++i) index.emplace(identity(before[i]), i);
                indexed = true;
            }
            auto [first, last] = index.equal_range(identity(record));
            for (; first != last; ++first)
                if (first->second >= next && (!match || first->second < *match)) match = first->second;
        }
        if (match) next = *match + 1;
        if (match && before[*match] == record) {
            out.push_back(bytes[*match]);
            continue;
        }
        auto encoded = encode(record);
        if (!encoded) return false;
        out.push_back(std::move(*encoded));
    }
    return true;
}

// Drops the inputs flagged, keeping the others' order; answers how many went.
std::size_t drop_flagged(std::vector<Input>& inputs, const std::vector<bool>& flags) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (flags[i]) continue;
        if (kept != i) inputs[kept] = std::move(inputs[i]);
        ++kept;
    }
    const auto dropped = inputs.size() - kept;
    inputs.resize(kept);
    return dropped;
}

}  // namespace

Input* find_input(Data& data, std::string_view id, const AgentProvenance& source) {
    for (auto& in : data.inputs)
        if (in.id == id && in.source == source) return &in;
    return nullptr;
}

const Input* find_input(const Data& data, std::string_view id, const AgentProvenance& source) {
    for (const auto& in : data.inputs)
        if (in.id == id && in.source == source) return &in;
    return nullptr;
}

void compact(Input& input) {
    if (input.digest.empty()) input.digest = fingerprint(input.blocks, input.origin);
    input.blocks.clear();
    input.reply.reset();
}

void mark_cancelled(Input& input) {
    const auto* request = input.origin.request();
    if (input.state == InputState::queued && request != nullptr && request->attempt && !request->recovery)
        input.cancel_pending = true;
    input.state = InputState::cancelled;
    input.interrupted = false;
}

void end_pending_cancel(Input& input) { input.cancel_pending = false; }

void settle(Input& input) {
    input.cancel_pending = false;
    input.cancellation.reset();
    input.rebind.reset();
    input.interrupted = false;
    input.state = InputState::completed;
    compact(input);
}

Kept kept(const Data& data, const Sids& open) {
    Kept result;
    result.needed = open;
    auto& needed = result.needed;
    for (const auto& in : data.inputs) {
        needed.insert(in.sid);
        needed.insert(in.holder());
        if (in.rebind) {
            needed.insert(in.rebind->source_sid);
            needed.insert(in.rebind->target_sid);
        }
        if (in.cancellation) needed.insert(in.cancellation->sid);
    }
    Chains chains;
    std::unordered_map<std::string, std::vector<std::string>> successors;
    for (const auto& op : data.operations) {
        if (!op.is_closed()) {
            needed.insert(op.source_sid);
            needed.insert(op.target_sid);
        }
        chains.join(op.source_sid, op.target_sid);
        if (links_forward(op)) successors[op.source_sid].push_back(op.target_sid);
    }
    std::unordered_set<std::size_t> live_roots;
    for (const auto& sid : needed) live_roots.insert(chains.root(chains.id(sid)));
    for (const auto& op : data.operations)
        result.operations.push_back(live_roots.contains(chains.root(chains.id(op.source_sid))));
    std::vector<std::string> work(needed.begin(), needed.end());
    while (!work.empty()) {
        const auto sid = std::move(work.back());
        work.pop_back();
        auto found = successors.find(sid);
        if (found == successors.end()) continue;
        for (const auto& next : found->second)
            if (needed.insert(next).second) work.push_back(next);
    }
    return result;
}

std::vector<std::size_t> abandoned(const Data& data, const Sids& open) {
    // Only a saved context can be abandoned; without one the sessions the
    // inputs need are not read.
    const auto saved = [](const Operation& op) { return op.checkpoint.has_value(); };
    if (std::none_of(data.operations.begin(), data.operations.end(), saved)) return {};
    const auto needed = kept(data, open).needed;
    const auto refreshed = refreshed_with_context(data);
    std::unordered_map<std::string, std::size_t> by_source;
    std::unordered_map<std::string, std::size_t> by_target;
    for (std::size_t i = 0; i < data.operations.size(); ++i) {
        const auto& op = data.operations[i];
        if (!op.checkpoint) continue;
        if (op.phase == Phase::complete && refreshed.contains(op.target_sid)) continue;
        by_source[op.source_sid] = i;
        by_target[op.target_sid] = i;
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < data.operations.size(); ++i) {
        const auto& op = data.operations[i];
        if ((op.phase != Phase::unsupported && op.phase != Phase::cancelled) || !op.checkpoint) continue;
        const auto later_source = by_source.find(op.source_sid);
        const bool source_moved_on =
            by_target.contains(op.source_sid) || (later_source != by_source.end() && later_source->second > i);
        const auto later_target = by_target.find(op.target_sid);
        const bool target_free =
            !needed.contains(op.target_sid) || (later_target != by_target.end() && later_target->second > i);
        if (source_moved_on && target_free) out.push_back(i);
    }
    return out;
}

std::size_t clear_abandoned(Data& data, const Sids& open) {
    const auto listed = abandoned(data, open);
    for (const auto at : listed) data.operations[at].checkpoint.reset();
    return listed.size();
}

Store::Store(std::filesystem::path path, LoadedQueue loaded, durable::FileOps& ops, std::uint64_t limit)
    : path_{std::move(path)},
      data_{std::move(loaded.data)},
      limit_{limit},
      size_{loaded.bytes},
      freeze_{loaded.freeze},
      ops_{&ops} {}

Store Store::load(const std::filesystem::path& path, durable::FileOps& ops) { return Store{path, read_file(path, ops), ops}; }

bool Store::grows_past_limit(std::uint64_t length) const {
    // The records of answers are written past the limit: once there, an edit
    // that shrinks the file or keeps its size must still pass, or pruning,
    // acknowledgements and cancels would all be refused as full.
    return length > limit_ && length > size_;
}

std::optional<std::string> Store::fault() const {
    if (!freeze_) return std::nullopt;
    return std::string{fault_sentence(*freeze_)};
}

Result<> Store::save(Data working, Room room) {
    auto records = encode_reusing(working);
    if (!records) return refuse(sentence_not_encoded);
    if (room == Room::limited && grows_past_limit(records->file_size(working.version)) && open_sids_) {
        // New input needs room: what pruning would take goes first, this
        // run's told refusals with it unless something may still answer them.
        const auto keep = kept_sessions(working, *open_sids_);
        const auto dropped = prunable_of(working.inputs, keep, Need::room, std::nullopt).dropped;
        const auto closed = drop_flagged(working.inputs, dropped);
        if (clear_abandoned(working, *open_sids_) + closed > 0) {
            records = encode_reusing(working);
            if (!records) return refuse(sentence_not_encoded);
        }
    }
    const auto length = records->file_size(working.version);
    if (room == Room::limited && grows_past_limit(length)) return refuse(sentence_full);
    auto [keep, answer] = write_out(records->file(working.version));
    if (keep) {
        data_ = std::move(working);
        encoded_ = std::move(records);
        size_ = length;
    }
    return answer;
}

template <typename Record>
Result<> Store::save_one(std::size_t at, std::optional<Record> changed, Room room) {
    constexpr bool is_input = std::is_same_v<Record, Input>;
    auto& records = [this]() -> auto& {
        if constexpr (is_input) return data_.inputs;
        else return data_.operations;
    }();
    const auto slow = [&] {
        Data working = data_;
        auto& list = [&]() -> auto& {
            if constexpr (is_input) return working.inputs;
            else return working.operations;
        }();
        if (changed) {
            if (at == list.size()) list.push_back(std::move(*changed));
            else list[at] = std::move(*changed);
        }
        return save(std::move(working), room);
    };
    if (!encoded_) encoded_ = Encoded::of(data_);
    if (!encoded_) return slow();
    auto& bytes = [this]() -> auto& {
        if constexpr (is_input) return encoded_->inputs;
        else return encoded_->operations;
    }();
    std::string record;
    if (changed) {
        auto encoded = encode(*changed);
        if (!encoded) return refuse(sentence_not_encoded);
        record = std::move(*encoded);
        if (at == bytes.size()) bytes.emplace_back();
        std::swap(bytes[at], record);
    }
    // `bytes` holds the change from here on; put it back unless it is kept.
    const auto restore = [&] {
        if (!changed) return;
        if (at + 1 == bytes.size() && at == records.size()) bytes.pop_back();
        else std::swap(bytes[at], record);
    };
    const auto length = encoded_->file_size(data_.version);
    if (room == Room::limited && grows_past_limit(length)) {
        restore();
        return slow();
    }
    auto [keep, answer] = write_out(encoded_->file(data_.version));
    if (!keep) {
        restore();
        return answer;
    }
    if (changed) {
        if (at == records.size()) records.push_back(std::move(*changed));
        else records[at] = std::move(*changed);
    }
    size_ = length;
    return answer;
}

template Result<> Store::save_one<Input>(std::size_t, std::optional<Input>, Room);
template Result<> Store::save_one<Operation>(std::size_t, std::optional<Operation>, Room);

std::pair<bool, Result<>> Store::write_out(const std::string& bytes) {
    const auto length = static_cast<std::uint64_t>(bytes.size());
    const auto threshold = limit_ / 4 * 3;
    if (length > threshold && !warned_)
        log::warn(log_target, "agents: the saved refresh queue is past three quarters of its limit ({} bytes)", length);
    warned_ = length > threshold;
    auto written = atomic_write(path_, bytes, *ops_);
    if (written) return {true, {}};
    freeze_ = written.error().disk_full ? FreezeCause::disk_full : FreezeCause::write_failed;
    // Past the rename the file already holds the new queue: memory follows
    // it so the caller is not told a saved change was lost; the fault stays
    // until recover() has flushed the folder again.
    if (written.error().replaced) return {true, {}};
    return {false, std::unexpected(std::move(written.error().message))};
}

std::optional<Encoded> Store::encode_reusing(const Data& working) const {
    if (!encoded_) return Encoded::of(working);
    Encoded out;
    if (!reuse(working.operations, data_.operations, encoded_->operations, out.operations) ||
        !reuse(working.inputs, data_.inputs, encoded_->inputs, out.inputs))
        return std::nullopt;
    return out;
}

Result<> Store::update(std::string_view operation, const std::function<void(Operation&)>& edit) {
    // Restart recovery's operations carry the inputs it holds to their end:
    // the limit refuses none of their edits.
    const auto found = std::find_if(data_.operations.begin(), data_.operations.end(),
                                    [&](const Operation& op) { return op.operation == operation; });
    const bool recovering = found != data_.operations.end() && found->recovery;
    return update(operation, edit, recovering ? Room::waived : Room::limited);
}

Result<> Store::update(std::string_view operation, const std::function<void(Operation&)>& edit, Room room) {
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    for (std::size_t at = 0; at < data_.operations.size(); ++at) {
        if (data_.operations[at].operation != operation) continue;
        std::optional<Operation> changed = data_.operations[at];
        edit(*changed);
        return save_one(at, std::move(changed), room);
    }
    return refuse(sentence_no_operation);
}

Result<> Store::edit_input(const AgentProvenance& source, const TurnOrigin& origin,
                           const std::function<void(Input&)>& edit) {
    return on_input(source, origin, edit);
}

Result<> Store::on_input(const AgentProvenance& source, const TurnOrigin& origin,
                         const std::function<void(Input&)>& edit, Room room) {
    const auto id = input_id(origin);
    if (!id) return refuse(sentence_no_identity);
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    const auto* found = find_input(data_, *id, source);
    if (found == nullptr) return refuse(sentence_no_input);
    std::optional<Input> changed = *found;
    edit(*changed);
    return save_one(static_cast<std::size_t>(found - data_.inputs.data()), std::move(changed), room);
}

std::optional<LoadedQueue> Store::with_refusals() const {
    auto loaded = read_file(path_, *ops_);
    if (loaded.freeze) return std::nullopt;
    if (loaded.missing && (!data_.inputs.empty() || !data_.operations.empty())) {
        log::warn(log_target, "agents: the saved refresh queue file is gone; the queue stays frozen");
        return std::nullopt;
    }
    for (const auto& in : unsaved_refusals_) {
        if (auto* stored = find_input(loaded.data, in.id, in.source)) *stored = in;
        else loaded.data.inputs.push_back(in);
    }
    return loaded;
}

Result<bool> Store::rewrite_with_refusals(Thaw thaw) {
    auto loaded = with_refusals();
    if (!loaded) return false;
    auto records = Encoded::of(loaded->data);
    if (!records) return refuse(sentence_not_encoded);
    const auto bytes = records->file(loaded->data.version);
    auto written = atomic_write(path_, bytes, *ops_);
    // Past the rename the file holds the refusals, whatever the folder flush
    // did; only a thaw needs the flush as well.
    if (!written && (thaw == Thaw::yes || !written.error().replaced)) {
        freeze_ = written.error().disk_full ? FreezeCause::disk_full : FreezeCause::write_failed;
        return false;
    }
    data_ = std::move(loaded->data);
    encoded_ = std::move(records);
    size_ = bytes.size();
    if (thaw == Thaw::yes) freeze_.reset();
    unsaved_refusals_.clear();
    return true;
}

void Store::recheck_write_fault() {
    if (freeze_ == FreezeCause::write_failed) static_cast<void>(rewrite_with_refusals(Thaw::no));
}

Result<bool> Store::recover() {
    if (!freeze_ || *freeze_ == FreezeCause::unreadable) return false;
    return rewrite_with_refusals(Thaw::yes);
}

bool Store::save_refusals() {
    if (unsaved_refusals_.empty() || !freeze_ || *freeze_ == FreezeCause::unreadable) return false;
    return rewrite_with_refusals(Thaw::no).value_or(false);
}

std::uint64_t Store::size_with_refusals() const {
    std::uint64_t total = size_;
    for (const auto& in : unsaved_refusals_)
        if (const auto record = encode(in)) total += record->size() + 1;
    return total;
}

PruneCounts Store::prune(const Sids& open, std::uint64_t now) {
    PruneCounts counts;
    static_cast<void>(prune_closed(open, now));
    if (auto cleared = clear_checkpoints(open)) counts.contexts += *cleared;
    if (auto finished = prune_finished(open)) {
        counts.operations = finished->operations;
        counts.contexts += finished->contexts;
    }
    static_cast<void>(prune_superseded_checkpoints());
    return counts;
}

Sids Store::kept_sessions(const Data& data, const Sids& open) {
    Sids keep = open;
    // A session that still holds a waiting input is not done with, whatever
    // its row says: one lost on restart keeps what restart recovery has yet
    // to take, and its settled inputs still answer a late repeat as one.
    for (const auto& in : data.inputs)
        if (!in.is_settled()) keep.insert(in.holder());
    for (const auto& op : data.operations) {
        if (op.is_closed()) continue;
        keep.insert(op.source_sid);
        keep.insert(op.target_sid);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& op : data.operations)
            if (keep.contains(op.target_sid) && keep.insert(op.source_sid).second) grew = true;
    }
    return keep;
}

bool Store::prunable(const Input& in, const Sids& keep, Need need, std::optional<std::uint64_t> now,
                     const Pass& pass) {
    if (cancel_unreported(in) || !in.is_settled() || keep.contains(in.holder())) return false;
    // A refusal that may not have reached the platform stays until its
    // notice settles, and so does an input whose notice the next offer sends
    // (parked, or settled without a confirmed outcome): pruned, that offer
    // would run the request. The platform offers a request for a day at
    // most, as long as the outbox tries an answer.
    switch (standing_of(in)) {
        case Standing::refused_owed: return false;
        case Standing::parked:
        case Standing::exhausted:
            if (!now || !in.unoffered_since || *now < *in.unoffered_since ||
                *now - *in.unoffered_since <= outbox::expiry_secs)
                return false;
            break;
        case Standing::unknown:
        case Standing::queued:
        case Standing::dispatched:
        case Standing::awaiting_reply:
        case Standing::uncertain:
        case Standing::completed:
        case Standing::returned:
        case Standing::cancelled:
        case Standing::cancel_pending: break;
        case Standing::refused_told:
            // Kept for the rest of its run while the queue has room, for the
            // offers of its request that nothing here holds any more.
            if (need == Need::tidy && size_ <= limit_ && refused_this_run_.contains(in.id)) return false;
            break;
    }
    // While something may still answer the request, the record that tells
    // it the request has its answer stays, whatever the file's size.
    if (holds_request(in)) return false;
    // A record of another attempt stays while a record of the request under
    // another attempt may still owe an answer (its turn open, its reply or
    // notice unposted): the platform's 409 for that answer settles that
    // record only while the queue holds an attempt that replaced it, and the
    // file's order does not tell which attempt is the newer.
    if (pass.attempts.other_owes(in)) return false;
    const auto since = prunable_since_.note(in.id, pass.next_fetch);
    return !pass.oldest_open || *pass.oldest_open >= since;
}

Store::Pruned Store::prunable_of(const std::vector<Input>& inputs, const Sids& keep, Need need,
                                 std::optional<std::uint64_t> now) {
    // One index of the attempts for the pass, and one reading of each
    // record, so that the pass stays linear in the records: it runs under
    // the queue's lock.
    const Attempts attempts{inputs, unsaved_refusals_};
    prunable_since_.reserve(inputs.size());
    const Pass pass{.attempts = attempts, .next_fetch = claims_->next_fetch(), .oldest_open = claims_->oldest_open()};
    Pruned pruned;
    pruned.dropped.reserve(inputs.size());
    for (const auto& in : inputs) {
        pruned.dropped.push_back(prunable(in, keep, need, now, pass));
        if (!pruned.untimed && untimed(in)) pruned.untimed = true;
    }
    return pruned;
}

Result<> Store::prune_closed(const Sids& open, std::uint64_t now) {
    const auto keep = kept_sessions(data_, open);
    // Every input is looked at, so that each settled one is noted as found.
    const auto [dropped, any_untimed] = prunable_of(data_.inputs, keep, Need::tidy, now);
    const bool any = std::find(dropped.begin(), dropped.end(), true) != dropped.end();
    if (!any && !any_untimed) return {};
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    // Only the records that stay are copied.
    Data working;
    working.version = data_.version;
    working.operations = data_.operations;
    working.inputs.reserve(data_.inputs.size());
    for (std::size_t i = 0; i < data_.inputs.size(); ++i) {
        if (dropped[i]) continue;
        auto& in = working.inputs.emplace_back(data_.inputs[i]);
        if (untimed(in)) in.unoffered_since = now;
    }
    // The times are part of what ends the records, so they are written
    // whatever the size limit.
    if (auto saved = save(std::move(working), Room::waived); !saved) return saved;
    prunable_since_.keep_only(data_.inputs);
    return {};
}

std::size_t Store::FoundSince::hash_text(std::string_view id) { return std::hash<std::string_view>{}(id); }

std::string_view Store::FoundSince::name(const Entry& entry) const {
    return std::string_view{names_}.substr(entry.offset, entry.size);
}

std::uint32_t Store::FoundSince::find(std::string_view id, std::size_t hash) const {
    if (slots_.empty()) return 0;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const auto mask = slots_.size() - 1;
    for (auto at = hash & mask; slots_[at].at != 0; at = (at + 1) & mask)
        if (slots_[at].tag == tag && name(entries_[slots_[at].at - 1]) == id) return slots_[at].at;
    return 0;
}

void Store::FoundSince::place(std::size_t hash, std::uint32_t at) {
    const auto mask = slots_.size() - 1;
    auto slot = hash & mask;
    while (slots_[slot].at != 0) slot = (slot + 1) & mask;
    slots_[slot] = Slot{.tag = static_cast<std::uint32_t>(hash >> 32), .at = at};
}

void Store::FoundSince::grow(std::size_t count) {
    // At most two thirds full, as Attempts' table.
    std::size_t size = 16;
    while (size * 2 < count * 3) size *= 2;
    if (size <= slots_.size()) return;
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i)
        place(hash_text(name(entries_[i])), static_cast<std::uint32_t>(i + 1));
}

void Store::FoundSince::reserve(std::size_t count) {
    entries_.reserve(count);
    grow(count);
}

std::uint64_t Store::FoundSince::note(std::string_view id, std::uint64_t next) {
    const auto hash = hash_text(id);
    if (const auto at = find(id, hash); at != 0) return entries_[at - 1].since;
    if ((entries_.size() + 1) * 3 > slots_.size() * 2) grow(entries_.size() + 1);
    entries_.push_back(Entry{.offset = names_.size(), .size = id.size(), .since = next});
    names_.append(id);
    place(hash, static_cast<std::uint32_t>(entries_.size()));
    return next;
}

void Store::FoundSince::keep_only(const std::vector<Input>& inputs) {
    if (entries_.empty()) return;
    std::vector<bool> held(entries_.size(), false);
    for (const auto& in : inputs)
        if (const auto at = find(in.id, hash_text(in.id)); at != 0) held[at - 1] = true;
    FoundSince kept;
    kept.reserve(static_cast<std::size_t>(std::count(held.begin(), held.end(), true)));
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!held[i]) continue;
        const auto id = name(entries_[i]);
        kept.entries_.push_back(Entry{.offset = kept.names_.size(), .size = id.size(), .since = entries_[i].since});
        kept.names_.append(id);
        kept.place(hash_text(id), static_cast<std::uint32_t>(kept.entries_.size()));
    }
    *this = std::move(kept);
}

void Claims::hold(std::uint64_t request, const std::optional<std::string>& attempt) {
    std::lock_guard lock{mutex_};
    held_.emplace(request, attempt);
}

void Claims::release(std::uint64_t request, const std::optional<std::string>& attempt) {
    std::lock_guard lock{mutex_};
    if (const auto found = held_.find({request, attempt}); found != held_.end()) held_.erase(found);
}

bool Claims::holds(std::uint64_t request, const std::optional<std::string>& attempt) const {
    std::lock_guard lock{mutex_};
    return held_.contains({request, attempt});
}

std::vector<std::optional<std::string>> Claims::attempts_held(std::uint64_t request) const {
    std::lock_guard lock{mutex_};
    std::vector<std::optional<std::string>> out;
    for (auto at = held_.lower_bound({request, std::nullopt}); at != held_.end() && at->first == request; ++at)
        if (out.empty() || out.back() != at->second) out.push_back(at->second);
    return out;
}

std::uint64_t Claims::open_fetch() {
    std::lock_guard lock{mutex_};
    const auto fetch = next_++;
    open_.insert(fetch);
    return fetch;
}

void Claims::close_fetch(std::uint64_t fetch) {
    std::lock_guard lock{mutex_};
    if (const auto found = open_.find(fetch); found != open_.end()) open_.erase(found);
}

std::uint64_t Claims::next_fetch() const {
    std::lock_guard lock{mutex_};
    return next_;
}

std::optional<std::uint64_t> Claims::oldest_open() const {
    std::lock_guard lock{mutex_};
    if (open_.empty()) return std::nullopt;
    return *open_.begin();
}

void Store::hold_request(std::uint64_t request, const std::optional<std::string>& attempt) {
    claims_->hold(request, attempt);
}

void Store::release_request(std::uint64_t request, const std::optional<std::string>& attempt) {
    claims_->release(request, attempt);
}

bool Store::holds_request(const Input& in) const {
    const auto* asked = in.origin.request();
    return asked != nullptr && claims_->holds(asked->request, asked->attempt);
}

std::uint64_t Store::open_fetch() { return claims_->open_fetch(); }

void Store::close_fetch(std::uint64_t fetch) { claims_->close_fetch(fetch); }

Result<std::uint64_t> Store::clear_checkpoints(const Sids& open) {
    open_sids_ = open;
    const auto listed = abandoned(data_, open);
    if (listed.empty()) return 0;
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working = data_;
    for (const auto at : listed) working.operations[at].checkpoint.reset();
    if (auto saved = save(std::move(working)); !saved) return std::unexpected(std::move(saved.error()));
    return listed.size();
}

Result<PruneCounts> Store::prune_finished(const Sids& open) {
    open_sids_ = open;
    if (data_.operations.empty()) return PruneCounts{};
    const auto flags = kept(data_, open).operations;
    PruneCounts counts;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) continue;
        ++counts.operations;
        if (data_.operations[i].checkpoint) ++counts.contexts;
    }
    if (counts.operations == 0) return counts;
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working;
    working.version = data_.version;
    working.inputs = data_.inputs;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) working.operations.push_back(data_.operations[i]);
    if (auto saved = save(std::move(working)); !saved) return std::unexpected(std::move(saved.error()));
    return counts;
}

Result<> Store::prune_superseded_checkpoints() {
    const auto refreshed = refreshed_with_context(data_);
    const auto superseded = [&](const Operation& op) {
        return op.phase == Phase::complete && refreshed.contains(op.target_sid);
    };
    const bool any = std::any_of(data_.operations.begin(), data_.operations.end(),
                                 [&](const Operation& op) { return superseded(op) && op.checkpoint; });
    if (!any) return {};
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working = data_;
    for (auto& op : working.operations)
        if (superseded(op)) op.checkpoint.reset();
    return save(std::move(working));
}

}  // namespace corvane::agents::refresh_store
