#pragma once

// The record of the plans an account ran here, google/watch/<local>.plans.json,
// so that a plan the platform returns again is answered from it and never
// carried out twice. A plan is marked running before its first tool call
// and gets its result after; one still marked running was cut off and what
// it did is unknown. Blocking file work: call from the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/mail/watch/plans.h"
#include "durable/durable.h"

namespace corvane::agents::watch {

inline constexpr std::chrono::seconds plans_keep{7 * 24 * 3600};
inline constexpr std::size_t plans_most = 1'000;

struct LedgerPlan {
    std::uint64_t id = 0;
    std::int64_t at = 0;                    // Unix seconds of the last change
    std::optional<PlanResult> result{};     // none while running
    friend bool operator==(const LedgerPlan&, const LedgerPlan&) = default;
};

class PlanLedger {
public:
    // {"version":1,"plans":[...]}; anything else refuses the whole text.
    [[nodiscard]] static std::optional<PlanLedger> parse(std::string_view bytes);
    [[nodiscard]] std::string to_bytes() const;

    [[nodiscard]] const LedgerPlan* find(std::uint64_t id) const;
    void mark_running(std::uint64_t id, std::int64_t now);
    void set_result(std::uint64_t id, std::int64_t now, PlanResult result);
    // Drops plans older than `plans_keep`, then the oldest past `plans_most`.
    void prune(std::int64_t now);

    [[nodiscard]] const std::vector<LedgerPlan>& plans() const { return plans_; }

private:
    LedgerPlan& plan(std::uint64_t id);

    std::vector<LedgerPlan> plans_;  // oldest change first
};

// Beside the account's watch record; none for a name that is not a local name.
[[nodiscard]] std::optional<std::filesystem::path> plans_file(const std::filesystem::path& data_dir,
                                                              std::string_view local);

// An empty ledger when there is no file; none when it is there and cannot
// be read or is not a ledger, so nothing may run.
[[nodiscard]] std::optional<PlanLedger> read_plans(const std::filesystem::path& path,
                                                   durable::FileOps& ops = durable::system_ops());
// Pruned at `now`, owner-only, compact, folders created.
[[nodiscard]] std::expected<void, durable::IoError> save_plans(const std::filesystem::path& path, PlanLedger& ledger,
                                                               std::int64_t now,
                                                               durable::FileOps& ops = durable::system_ops());

}  // namespace corvane::agents::watch
