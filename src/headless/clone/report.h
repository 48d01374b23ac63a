#pragma once

// The repository rows of the headless setup report: the copies in flight
// of the current sign-in ("copying", with their progress), then its
// recorded copies that are ready, at most 64 rows.

#include <cstddef>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::headless::clone {

inline constexpr std::size_t report_limit = 64;

// {"repository","path","state","percent"} rows; none while signed out or
// without a user id.
[[nodiscard]] std::vector<nlohmann::ordered_json> report(framework::App& app);

}  // namespace corvane::headless::clone
