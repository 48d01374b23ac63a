#pragma once

// The receipt store of one scope: `personal-jobs/<scope digest>/receipts.json`
// in the data folder, holding the lane settings and one receipt per job
// attempt. There is no long-lived store: every step opens it from disk
// under the private-lane state's lock (`State::with_store`), runs one
// operation and drops it.
//
// Every change is made on a copy, checked against the whole document,
// written crash-safely and only then taken in memory; any failure leaves
// the store as it was. A file that cannot be read or trusted puts the store
// into recovery: it is never overwritten, changes refuse with
// `recovery_refusal` and reads with `recovery_read`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/personal_jobs/records/records.h"
#include "durable/file_ops.h"

namespace corvane::agents::personal_jobs {

template <typename T = void>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view recovery_refusal =
    "ReDezidid's saved execution receipts need recovery; no work was sent.";
inline constexpr std::string_view recovery_read = "ReDezidid's saved execution receipts need recovery.";
inline constexpr std::string_view receipt_invalid = "The private job receipt is invalid.";
inline constexpr std::string_view receipt_not_encoded = "The private job receipt could not be encoded.";
inline constexpr std::string_view store_full = "The private job receipt store is full.";
inline constexpr std::string_view store_path_invalid = "The private job store path is invalid.";
inline constexpr std::string_view receipt_not_saved =
    "The private job receipt could not be saved; no new work was sent.";
inline constexpr std::string_view store_unavailable = "The private job store is unavailable.";
inline constexpr std::string_view attempt_changed = "The private job attempt changed.";
inline constexpr std::string_view lane_unsettled = "This private lane still has an unsettled receipt.";
inline constexpr std::string_view ack_attempt_changed = "The private ACK attempt changed.";
inline constexpr std::string_view ack_changed = "The private ACK prompt or captured policy changed.";
inline constexpr std::string_view already_dispatched = "This private attempt was already dispatched or its policy changed.";
inline constexpr std::string_view no_completion_evidence = "Undispatched work has no completion evidence.";
inline constexpr std::string_view final_changed = "The private final receipt changed.";
inline constexpr std::string_view refused_attempt_changed = "The refused result attempt changed.";
inline constexpr std::string_view not_submitted = "Only actual submitted result evidence may be retained as refused.";
inline constexpr std::string_view already_settled = "The private result is already settled.";
inline constexpr std::string_view settlement_changed = "The private result acknowledgement changed.";
inline constexpr std::string_view unsent_changed = "The private attempt changed.";
inline constexpr std::string_view dispatched_keeps_result = "A dispatched attempt must retain its result.";
inline constexpr std::string_view configuration_changed = "The local lane configuration changed.";
inline constexpr std::string_view revision_exhausted = "The local lane revision is exhausted.";
inline constexpr std::string_view no_matching_input = "This input has no matching private job receipt.";

// Refused results a scope keeps: the ones the settings page lists.
inline constexpr std::size_t max_refused = 20;

class Store {
public:
    // Reads and checks the file; never fails and never writes.
    [[nodiscard]] static Store open(const std::filesystem::path& data_dir, const Scope& scope,
                                    durable::FileOps& ops = durable::system_ops());
    // The whole-document check of a loaded file and of every change.
    [[nodiscard]] static bool valid(const Data& candidate, const Data& reference);
    [[nodiscard]] static std::filesystem::path path_of(const std::filesystem::path& data_dir, const Scope& scope);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool needs_recovery() const { return needs_recovery_; }

    // Reads.
    [[nodiscard]] Result<Config> config() const;
    // In ascending job-id order.
    [[nodiscard]] Result<std::vector<Receipt>> receipts() const;
    [[nodiscard]] Result<Receipt> receipt(const Binding& binding) const;
    // The receipt of the job when it belongs to this lane session.
    [[nodiscard]] Result<Receipt> input(const LaneProof& proof, std::string_view sid, std::string_view job) const;

    // Changes.
    // The configuration as saved, with revision `expected` + 1.
    [[nodiscard]] Result<Config> configure(Config config, std::uint64_t expected);
    [[nodiscard]] Result<> accept(const Binding& binding, std::string_view policy, std::string_view prompt);
    [[nodiscard]] Result<> acknowledge(const Binding& binding, std::string_view policy, std::string_view prompt);
    [[nodiscard]] Result<> dispatch(const Binding& binding, std::string_view prompt, std::string_view policy);
    [[nodiscard]] Result<> finish(const Binding& binding, const Final& result);
    // Keeps at most `max_refused` refused results: one more removes, in the
    // same write, the refused receipt with the largest job id.
    [[nodiscard]] Result<> delivery_refused(const Binding& binding, const Final& result);
    [[nodiscard]] Result<> settled(const Binding& binding, const Final& result);
    [[nodiscard]] Result<> retire_unsent(const Binding& binding);

private:
    Store(std::filesystem::path path, Data data, bool needs_recovery, durable::FileOps& ops)
        : path_{std::move(path)}, data_{std::move(data)}, needs_recovery_{needs_recovery}, ops_{&ops} {}

    // The stored receipt of the binding's job when its binding is equal.
    [[nodiscard]] const Receipt* same_attempt(const Binding& binding) const;
    [[nodiscard]] Result<> commit(Data changed);

    std::filesystem::path path_;
    Data data_;
    bool needs_recovery_ = false;
    durable::FileOps* ops_;
};

}  // namespace corvane::agents::personal_jobs
