/*
 * Keeps one scope's lane settings and job receipts in a JSON file, moving each receipt through
 * fixed steps: accept, acknowledge, dispatch, finish, then either settle, which removes it, or
 * mark the result refused, which keeps it. An attempt not yet dispatched can also be retired.
 * Opening loads and checks the file, and falls back to defaults with a recovery flag when the
 * content can't be used. Each change checks the stored receipt, edits a copy of the data and hands
 * it to `commit`, which checks, encodes and writes the whole document before replacing the copy in
 * memory.
 */
#include "agents/personal_jobs/records/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "agents/accounts/profiles/profiles.h"
#include "agents/queue/refresh_store/refresh_store.h"

namespace corvane::agents::personal_jobs {

namespace {

// The two cases part ways in `Store::open`: a missing file is a normal first use, while an
// unusable one puts the store into recovery so that its content isn't overwritten.
enum class FileRead { missing, unusable };

// The whole file, read only when it is no larger than the store's limit.
std::expected<std::string, FileRead> read_bounded(const std::filesystem::path& path, durable::FileOps& ops) {
    const int fd = ops.open(path, O_RDONLY | O_CLOEXEC, 0);
    // Only ENOENT counts as missing. Any other failure, such as a permission error, may hide an
    // existing file, so it must not look like an empty store.
    if (fd < 0) return std::unexpected(errno == ENOENT ? FileRead::missing : FileRead::unusable);
    // Closes the descriptor on every return below, including the early ones from the read loop.
    struct Closer {
        durable::FileOps& ops;
        int fd;
        ~Closer() { static_cast<void>(ops.close(fd)); }
    } closer{ops, fd};
    const auto size = ops.size_of(fd);
    if (!size || *size > max_file_bytes) return std::unexpected(FileRead::unusable);
    std::string bytes;
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t got = ops.read(fd, chunk.data(), chunk.size());
        // A read interrupted by a signal has delivered nothing, so it is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(FileRead::unusable);
        if (got == 0) return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
        // A file that grew while it was read is not read further.
        if (bytes.size() > max_file_bytes) return std::unexpected(FileRead::unusable);
    }
}

// Ties the flags to the order of the steps: dispatch needs an acknowledgement, and a refused
// delivery needs both dispatch and a final result. A final result without dispatch is allowed,
// since `finish` records failed or cancelled work that never started. The map key must equal the
// job in the binding, because lookups go by key.
bool valid_receipt(const std::string& job, const Receipt& receipt) {
    return job == receipt.binding.job && receipt.binding.validate() && is_policy(receipt.policy) &&
           receipt.prompt.size() <= max_prompt_bytes && (!receipt.dispatch_intent || receipt.acknowledged) &&
           (!receipt.delivery_refused || (receipt.dispatch_intent && receipt.final_result)) &&
           (!receipt.final_result || receipt.final_result->validate());
}

}  // namespace

std::filesystem::path Store::path_of(const std::filesystem::path& data_dir, const Scope& scope) {
    return data_dir / "personal-jobs" / scope.digest() / "receipts.json";
}

Store Store::open(const std::filesystem::path& data_dir, const Scope& scope, durable::FileOps& ops) {
    auto path = path_of(data_dir, scope);
    Data fresh{.version = 1, .scope = scope, .config = Config::defaults(), .receipts = {}};
    auto bytes = read_bounded(path, ops);
    if (!bytes) {
        // A missing file normally gives a usable store with defaults. If the scope itself doesn't
        // validate, the defaults fail the check too, and the store starts in recovery.
        const bool needs = bytes.error() == FileRead::unusable || !valid(fresh, fresh);
        return Store{std::move(path), std::move(fresh), needs, ops};
    }
    auto data = read_data(*bytes);
    // Content that parses but breaks a rule, or belongs to another scope, is treated like an
    // unreadable file: the defaults stand in and the recovery flag blocks reads and changes.
    if (!data || !valid(*data, fresh)) return Store{std::move(path), std::move(fresh), true, ops};
    return Store{std::move(path), std::move(*data), false, ops};
}

// Only the scope of `reference` is used. For a loaded file it is the scope asked for; for a change
// it is the scope already held, so no change can move a store to another scope.
bool Store::valid(const Data& candidate, const Data& reference) {
    if (candidate.version != 1 || candidate.scope != reference.scope || !reference.scope.validate() ||
        !candidate.config.validate() || candidate.receipts.size() > max_receipts)
        return false;
    for (const auto& [job, receipt] : candidate.receipts)
        if (!valid_receipt(job, receipt)) return false;
    return true;
}

// The pointer leads into `data_`, so it must not be used after a successful `commit`, which
// replaces that data.
const Receipt* Store::same_attempt(const Binding& binding) const {
    const auto found = data_.receipts.find(binding.job);
    if (found == data_.receipts.end() || found->second.binding != binding) return nullptr;
    return &found->second;
}

// Callers pass a whole changed copy. The steps that take a policy or prompt leave its content
// rules to this check, so an unknown policy word or a prompt over 32,768 bytes is refused here.
Result<> Store::commit(Data changed) {
    if (!valid(changed, data_)) return refusal(receipt_invalid);
    const auto bytes = compact(to_json(changed));
    if (!bytes) return refusal(receipt_not_encoded);
    // Applies the same limit as reading; a larger file would be written once and then open in
    // recovery.
    if (bytes->size() > max_file_bytes) return refusal(store_full);
    const auto folder = path_.parent_path();
    if (folder.empty()) return refusal(store_path_invalid);
    if (auto made = profiles::ensure_dir(folder); !made) return std::unexpected(std::move(made.error()));
    if (auto written = refresh_store::atomic_write(path_, *bytes, *ops_); !written) return refusal(receipt_not_saved);
    // Comes last, so a failed write leaves memory matching the earlier state.
    data_ = std::move(changed);
    return {};
}

Result<Config> Store::config() const {
    if (needs_recovery_) return refusal(recovery_read);
    return data_.config;
}

Result<std::vector<Receipt>> Store::receipts() const {
    if (needs_recovery_) return refusal(recovery_read);
    std::vector<Receipt> out;
    out.reserve(data_.receipts.size());
    for (const auto& [job, receipt] : data_.receipts) out.push_back(receipt);
    return out;
}

Result<Receipt> Store::receipt(const Binding& binding) const {
    if (needs_recovery_) return refusal(recovery_read);
    const Receipt* stored = same_attempt(binding);
    if (stored == nullptr) return refusal(attempt_changed);
    return *stored;
}

Result<Receipt> Store::input(const LaneProof& proof, std::string_view sid, std::string_view job) const {
    if (needs_recovery_) return refusal(recovery_read);
    const auto found = data_.receipts.find(std::string{job});
    if (found == data_.receipts.end() || data_.scope != proof.scope) return refusal(no_matching_input);
    const Receipt& stored = found->second;
    const Binding& bound = stored.binding;
    // The caller names only a job, so the session is matched by its sid and by the epoch, lane,
    // configuration revision and policy it was launched under. Every mismatch gives the same
    // refusal as an unknown job.
    if (bound.sid != sid || bound.host_epoch != proof.host_epoch || bound.lane != proof.lane ||
        bound.config_revision != proof.config_revision || stored.policy != proof.policy)
        return refusal(no_matching_input);
    return stored;
}

Result<Config> Store::configure(Config config, std::uint64_t expected) {
    if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
    if (needs_recovery_) return refusal(recovery_refusal);
    // Guards against lost updates: with revision 4 stored, a caller expecting 4 saves revision 5,
    // and a second caller still expecting 4 is refused.
    if (expected != data_.config.revision) return refusal(configuration_changed);
    // Adding one to the largest value would wrap to 0.
    if (expected == std::numeric_limits<std::uint64_t>::max()) return refusal(revision_exhausted);
    // Whatever revision the caller put in `config` is overwritten.
    config.revision = expected + 1;
    Data changed = data_;
    changed.config = config;
    if (auto committed = commit(std::move(changed)); !committed) return std::unexpected(std::move(committed.error()));
    return config;
}

Result<> Store::accept(const Binding& binding, std::string_view policy, std::string_view prompt) {
    if (auto valid = binding.validate(); !valid) return valid;
    if (needs_recovery_) return refusal(recovery_refusal);
    // Looked up before the limits below, so repeating an accepted attempt still succeeds when the
    // store is full or the lane is busy with that same attempt.
    if (const auto found = data_.receipts.find(binding.job); found != data_.receipts.end()) {
        // A repeat keeps the first prompt; the file is written all the same.
        if (found->second.binding == binding && found->second.policy == policy) return commit(data_);
        return refusal(attempt_changed);
    }
    if (data_.receipts.size() >= max_receipts) return refusal(lane_unsettled);
    // A lane holds one unfinished receipt per host epoch. Receipts from another epoch, or with a
    // final result, don't block it.
    for (const auto& [job, receipt] : data_.receipts)
        if (receipt.binding.host_epoch == binding.host_epoch && receipt.binding.lane == binding.lane &&
            !receipt.final_result)
            return refusal(lane_unsettled);
    Data changed = data_;
    changed.receipts.emplace(binding.job, Receipt{.binding = binding,
                                                  .policy = std::string{policy},
                                                  .prompt = std::string{prompt},
                                                  .acknowledged = false,
                                                  .dispatch_intent = false,
                                                  .final_result = std::nullopt,
                                                  .delivery_refused = false});
    return commit(std::move(changed));
}

Result<> Store::acknowledge(const Binding& binding, std::string_view policy, std::string_view prompt) {
    if (needs_recovery_) return refusal(recovery_refusal);
    const Receipt* stored = same_attempt(binding);
    if (stored == nullptr) return refusal(ack_attempt_changed);
    // The first acknowledgement may replace the accepted prompt; a repeat must bring the same one.
    // After dispatch or a final result, nothing can be acknowledged.
    if (stored->policy != policy || stored->dispatch_intent || stored->final_result ||
        (stored->acknowledged && stored->prompt != prompt))
        return refusal(ack_changed);
    Data changed = data_;
    Receipt& receipt = changed.receipts.at(binding.job);
    receipt.prompt = std::string{prompt};
    receipt.acknowledged = true;
    return commit(std::move(changed));
}

Result<> Store::dispatch(const Binding& binding, std::string_view prompt, std::string_view policy) {
    if (needs_recovery_) return refusal(recovery_refusal);
    const Receipt* stored = same_attempt(binding);
    if (stored == nullptr) return refusal(attempt_changed);
    // The prompt must equal the acknowledged one, and the intent can be set only once, so a second
    // dispatch of the same attempt is refused.
    if (!stored->acknowledged || stored->prompt != prompt || stored->dispatch_intent || stored->final_result ||
        stored->policy != policy)
        return refusal(already_dispatched);
    Data changed = data_;
    changed.receipts.at(binding.job).dispatch_intent = true;
    return commit(std::move(changed));
}

Result<> Store::finish(const Binding& binding, const Final& result) {
    if (auto valid = result.validate(); !valid) return valid;
    if (needs_recovery_) return refusal(recovery_refusal);
    const Receipt* stored = same_attempt(binding);
    if (stored == nullptr) return refusal(attempt_changed);
    if (stored->final_result) {
        // Repeating the same result succeeds, while a different one never replaces the first.
        if (*stored->final_result == result) return commit(data_);
        return refusal(final_changed);
    }
    // Undispatched work can still end as failed, cancelled or interrupted, just not as completed.
    if (!stored->dispatch_intent && result.state == FinalState::completed) return refusal(no_completion_evidence);
    Data changed = data_;
    changed.receipts.at(binding.job).final_result = result;
    return commit(std::move(changed));
}

Result<> Store::delivery_refused(const Binding& binding, const Final& result) {
    if (needs_recovery_) return refusal(recovery_refusal);
    const Receipt* stored = same_attempt(binding);
    if (stored == nullptr) return refusal(refused_attempt_changed);
    // The caller's result must equal the stored one, so a refusal of some other result can't mark
    // this receipt.
    if (!stored->dispatch_intent || !stored->final_result || !(*stored->final_result == result))
        return refusal(not_submitted);
    Data changed = data_;
    changed.receipts.at(binding.job).delivery_refused = true;
    // Refused receipts were never removed, so they filled the file until
    // every result was refused as the store being full. The page lists the
    // first of them by job id; those are the ones kept.
    std::size_t refused = 0;
    std::optional<std::string> largest;
    for (const auto& [job, receipt] : changed.receipts) {
        if (!receipt.delivery_refused) continue;
        ++refused;
        largest = job;  // the map is ordered by job id
    }
    // With 20 refused receipts stored, marking another makes 21 and one goes. That may be the
    // receipt just marked, if its job id is the largest; the call still succeeds.
    if (refused > max_refused && largest) changed.receipts.erase(*largest);
    return commit(std::move(changed));
}

Result<> Store::settled(const Binding& binding, const Final& result) {
    if (needs_recovery_) return refusal(recovery_refusal);
    const auto found = data_.receipts.find(binding.job);
    // A repeat after a successful settlement ends here, with a refusal distinct from that for a
    // changed attempt or result.
    if (found == data_.receipts.end()) return refusal(already_settled);
    const Receipt& stored = found->second;
    if (stored.binding != binding || !stored.final_result || !(*stored.final_result == result))
        return refusal(settlement_changed);
    Data changed = data_;
    changed.receipts.erase(binding.job);
    return commit(std::move(changed));
}

Result<> Store::retire_unsent(const Binding& binding) {
    if (needs_recovery_) return refusal(recovery_refusal);
    const Receipt* stored = same_attempt(binding);
    if (stored == nullptr) return refusal(unsent_changed);
    // Once the intent is saved, the work may have run, so the receipt can't be dropped this way
    // and must go through `finish` and `settled`.
    if (stored->dispatch_intent) return refusal(dispatched_keeps_result);
    Data changed = data_;
    changed.receipts.erase(binding.job);
    return commit(std::move(changed));
}

}  // namespace corvane::agents::personal_jobs
