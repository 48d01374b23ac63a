#pragma once

// One batch of held mail sorted: by the platform when the account's
// settings say so (until it answers a sort request with HTTP 404), else on
// this computer by a one-shot model run whose verdicts go to the platform;
// then the outcome written into the account's watch record.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/mail/watch/plans.h"
#include "agents/mail/watch/schema.h"
#include "agents/mail/watch/triage.h"
#include "durable/file_ops.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}

namespace corvane::agents::watch {

inline constexpr std::string_view sort_path = "desktop/google/watch/sort";
inline constexpr std::string_view triage_path = "desktop/google/watch/triage";
inline constexpr std::string_view sort_model = "gemini-3.8-flash";
inline constexpr std::string_view sort_effort = "low";

struct Accepted {
    std::vector<std::string> ids;  // every id the accepted request carried
    friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Failed {
    std::string word;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Quota {
    std::int64_t until = 0;  // the Gemini plan's pause ends, Unix seconds
    friend bool operator==(const Quota&, const Quota&) = default;
};
using Sorted = std::variant<Accepted, Failed, Quota>;

struct SortResult {
    Sorted outcome;
    std::vector<PlanRow> plans{};
};

// Set once the platform answered a sort request with HTTP 404; then every
// batch of every account is sorted here until the program ends.
[[nodiscard]] std::atomic<bool>& sort_unsupported();

// Never fails as such: every failure is its outcome.
[[nodiscard]] boost::asio::awaitable<SortResult> sort_batch(Triage triage, framework::App& app, std::string account,
                                                            auth::AuthContext context,
                                                            std::vector<nlohmann::ordered_json> rows,
                                                            std::uint64_t user);
// The platform's sort; none when the platform does not sort.
[[nodiscard]] boost::asio::awaitable<std::optional<SortResult>> ask_server(Triage triage, framework::App& app,
                                                                           std::string account,
                                                                           auth::AuthContext context,
                                                                           std::vector<nlohmann::ordered_json> rows,
                                                                           std::uint64_t user);

// The first verdict of each of the batch's messages in the model's answer.
[[nodiscard]] Verdicts verdicts(const nlohmann::ordered_json& answer, const std::vector<std::string>& ids);
// The ids of the posted rows when the platform accepted them, else "refused".
[[nodiscard]] std::expected<std::vector<std::string>, std::string_view> taken_by(
    const nlohmann::ordered_json& answer, const nlohmann::ordered_json& body);

// Writes the outcome into the record under `record_lock()` and logs the
// account's trouble when its word changed. Once `stopped` (the worker's
// stop flag, set under that lock) is set, nothing is written or logged, so
// a disconnection that follows the stop leaves no record. Blocking file
// work.
void settle_batch(const std::filesystem::path& path, std::string_view account, const std::vector<std::string>& ids,
                  const Sorted& outcome, std::int64_t now, durable::FileOps& ops = durable::system_ops(),
                  const std::atomic<bool>* stopped = nullptr);

// The outcome of a model run that found the Gemini plan used up.
[[nodiscard]] Sorted quota_wait(framework::App& app);

}  // namespace corvane::agents::watch
