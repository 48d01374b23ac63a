#pragma once

// The machine orders "repo_usage" and "repo_clean": how much disk one
// repository's working copies take here, and giving back what the reclaim
// rules (on request: an hour idle, nothing unpushed) let go. Both answer
// at once when they refuse, otherwise later through the orders' ledger.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/orders/records/records.h"
#include "agents/disk/reclaim/reclaim.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::repo_space {

inline constexpr std::chrono::seconds usage_deadline{90};
inline constexpr std::chrono::seconds clean_deadline{1'200};
inline constexpr std::size_t most_copies = 64;
inline constexpr std::size_t answer_bound = 3'900;

// Blocking (the folder lookup reads the record and folders). None: the
// work was started and answers later.
[[nodiscard]] std::optional<orders::Answer> begin_usage(framework::App& app, std::uint64_t id, std::string_view repository,
                                                        std::optional<std::uint64_t> group, bool by_present,
                                                        const auth::AuthContext& context);
[[nodiscard]] std::optional<orders::Answer> begin_clean(framework::App& app, std::uint64_t id, std::string_view repository,
                                                        std::optional<std::uint64_t> group, bool by_present,
                                                        const auth::AuthContext& context);

// Runs `work` on the blocking pool, logs the outcome and answers the order
// later; a work that throws answers "failed: the read stopped part way".
void spawn(framework::App& app, std::uint64_t id, orders::OrderKind kind, std::function<orders::Answer()> work);

struct Seen {
    std::uint64_t bytes = 0;
    std::uint64_t build_bytes = 0;
    bool held = false;
    reclaim::KeepReason reason = reclaim::KeepReason::main_worktree;
};

struct CopiesReading {
    std::filesystem::path main{};
    std::uint64_t count = 0;
    std::vector<reclaim::Worktree> worktrees{};
};

struct UsageReading {
    std::vector<Seen> seen{};
    std::uint64_t count = 0;
    std::uint64_t unread = 0;
    std::uint64_t folder_build_bytes = 0;
    bool partial = false;
};

struct SharedBuild {
    std::uint64_t bytes = 0;
    std::uint64_t cap = 0;
};

struct UsageJob {
    std::filesystem::path folder{};
    bool own_copy = false;
    std::vector<std::filesystem::path> others{};
    std::string owner{};
    std::string name{};
};

struct CleanSummary {
    std::uint64_t removed = 0;
    std::uint64_t removed_bytes = 0;
    std::uint64_t stripped_bytes = 0;
    std::uint64_t build_bytes = 0;
    std::uint64_t folder_build_bytes = 0;
    std::uint64_t in_use = 0;
    std::uint64_t dirty = 0;
    std::uint64_t unpushed = 0;
    std::uint64_t more = 0;
    std::uint64_t failed = 0;
};

[[nodiscard]] std::vector<std::size_t> pick(const std::vector<std::uint64_t>& keys, std::size_t limit, bool oldest_first);
[[nodiscard]] std::optional<CopiesReading> read_copies(const std::filesystem::path& folder, bool oldest_first);
[[nodiscard]] std::optional<UsageReading> read_usage(const std::filesystem::path& folder,
                                                     const std::optional<sweep::OpenFiles>& open,
                                                     const std::vector<std::filesystem::path>& active,
                                                     const std::vector<std::filesystem::path>& recorded, std::uint64_t now,
                                                     reclaim::Deadline deadline);
[[nodiscard]] std::vector<std::filesystem::path> active_now(framework::App& app, std::uint64_t now);
[[nodiscard]] std::vector<std::filesystem::path> recorded_now(framework::App& app);
struct Sizes {
    std::uint64_t bytes = 0;
    bool complete = true;
};
[[nodiscard]] Sizes sizes(const std::vector<std::filesystem::path>& paths, reclaim::Deadline deadline);
// Whether work done for the order may still be reported (the commit fence,
// waiting at most 10 s for it).
[[nodiscard]] bool current(framework::App& app, const auth::AuthContext& context);
[[nodiscard]] std::string_view word_of(reclaim::KeepReason reason);
[[nodiscard]] nlohmann::ordered_json usage_answer_with(const UsageJob& job, const UsageReading& reading,
                                                       const std::optional<SharedBuild>& shared, std::uint64_t seconds,
                                                       std::size_t candidates, bool without_path = false);
// Dropping candidates from the end until the compact JSON is under 3,900 bytes.
[[nodiscard]] nlohmann::ordered_json usage_answer(const UsageJob& job, const UsageReading& reading,
                                                  const std::optional<SharedBuild>& shared, std::uint64_t seconds);

[[nodiscard]] std::expected<CleanSummary, std::string> clean_repo(const std::filesystem::path& folder,
                                                                  const sweep::OpenFiles& open,
                                                                  const std::vector<std::filesystem::path>& active,
                                                                  const std::vector<std::filesystem::path>& recorded,
                                                                  std::uint64_t now, reclaim::Deadline deadline,
                                                                  framework::App& app, const auth::AuthContext& context);
[[nodiscard]] nlohmann::ordered_json clean_answer(const CleanSummary& summary, std::uint64_t freed);

// The owner of "repo_clone", "repo_usage" and "repo_clean" in the orders'
// owner table: the copy to the repository copies, the other two to this
// module. Start-up installs it; the table sits below both.
void install_repository_orders(framework::App& app);

// The orders' blocking work, after their checks.
[[nodiscard]] orders::Answer usage_work(framework::App& app, const UsageJob& job, const auth::AuthContext& context);
[[nodiscard]] orders::Answer clean_work(framework::App& app, const std::filesystem::path& folder,
                                        const auth::AuthContext& context, std::uint64_t id);

}  // namespace corvane::agents::repo_space
