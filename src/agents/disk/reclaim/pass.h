#pragma once

// The platform's answer to which tasks are finished, and the daily worktree
// reclaim pass built on it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/disk/housekeeping/tally.h"
#include "agents/disk/reclaim/reclaim.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::reclaim {

// Never fails: no answer when signed out, unreachable or refused (a status
// outside 2xx other than the first 401 is logged).
[[nodiscard]] boost::asio::awaitable<std::optional<StandingMap>> standing(framework::App& app,
                                                                         std::vector<std::uint64_t> tasks);
[[nodiscard]] StandingMap parse_standing(const nlohmann::ordered_json& reply);

// One pass; blocks the calling thread, which must not serve the runtime.
// Reads, plans and logs in every mode; changes nothing on a dry run or when
// the switch leaves it off. Open files come from the housekeeping pass's
// own listings.
[[nodiscard]] housekeeping::Tally run(framework::App& app, const std::vector<std::filesystem::path>& recorded,
                                      const std::vector<std::filesystem::path>& active, std::uint64_t now, bool dry_run,
                                      bool release_app, sweep::PassListings& listings);

}  // namespace corvane::agents::reclaim
