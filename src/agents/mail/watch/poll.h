#pragma once

// One poll of a watched account: its new mail and, when due, its calendar
// read in one direct run, the report to the platform, the settings of the
// reply applied, the new mail kept in the record, held mail offered for
// sorting and the reply's plans carried out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/google/gemini_use/gemini_use.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}

namespace corvane::agents::watch {

struct Read;
struct Watching;

inline constexpr std::string_view report_path = "desktop/google/watch/report";
inline constexpr std::chrono::seconds report_limit{20};
// Without a cursor the search looks this far back, and never further than
// a day; it always overlaps the last reading by two minutes.
inline constexpr std::int64_t first_look_secs = 900;
inline constexpr std::int64_t most_look_secs = 86'400;
inline constexpr std::int64_t overlap_secs = 120;
inline constexpr std::int64_t near_every_secs = 300;
inline constexpr std::int64_t wide_every_secs = 21'600;
// The third poll in a row that needs signing in pauses the worker.
inline constexpr std::uint32_t most_sign_in_misses = 2;

// Never fails as such: a failed reading or report is logged once per word
// and leaves the record as it was.
[[nodiscard]] boost::asio::awaitable<void> poll(framework::App& app, auth::AuthContext context, std::string account,
                                                Watching& watching);

// Where the mail search starts, Unix seconds.
[[nodiscard]] std::int64_t search_start(std::optional<std::int64_t> cursor, std::int64_t now);

// The report without `runs` and `quota`.
[[nodiscard]] nlohmann::ordered_json report_body(std::string_view machine_uid, std::string_view account,
                                                 std::optional<std::int64_t> cursor, const Read& read);
// Adds `runs` when there are any, and `quota` always (null without a pause).
void report_use(nlohmann::ordered_json& body, const std::vector<nlohmann::ordered_json>& runs,
                const std::optional<gemini_use::Pause>& pause);

}  // namespace corvane::agents::watch
