#pragma once

// Builders the capacity ledger's tests share: usage windows and reads, and a
// reserved check settled as the runner would.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/capacity/capacity.h"

namespace corvane::agents::capacity::testing {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t now = 1'700'000'000;
inline constexpr std::int64_t day = 86'400;

Json window(Json utilization, Json at = now, Json resets = nullptr);

usage::Probed probed_with(std::vector<std::pair<std::string, Json>> limits);

// A reserved check run to its end with `outcome`, as the runner does.
void settle(Ledger& ledger, const std::string& key, std::int64_t at, const Result& outcome, bool force = true);

}  // namespace corvane::agents::capacity::testing
