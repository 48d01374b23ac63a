#pragma once

// The exchange of a sort on this computer: the schema of the model's
// verdicts, the data it reads, its one-shot job and the body that posts its
// verdicts to the platform.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/connection/oneshot/job.h"

namespace corvane::agents::watch {

inline constexpr std::chrono::seconds triage_limit{150};
inline constexpr std::string_view sort_purpose = "sort";
// The longest text of a verdict passed on.
inline constexpr std::size_t most_verdict_chars = 500;

using BodyTexts = std::map<std::string, std::string>;
using Verdicts = std::map<std::string, nlohmann::ordered_json, std::less<>>;

[[nodiscard]] nlohmann::ordered_json triage_schema();
// The rows' model rows as one compact array, those with a body ending in it.
[[nodiscard]] std::string triage_data(const std::vector<nlohmann::ordered_json>& rows, const BodyTexts* bodies);
[[nodiscard]] oneshot::Job triage_job(const oneshot::Setting& setting, const std::string& words,
                                      const std::vector<nlohmann::ordered_json>& rows, const BodyTexts* bodies,
                                      std::chrono::nanoseconds limit = triage_limit);
// Rows without a verdict are left out.
[[nodiscard]] nlohmann::ordered_json triage_body(std::string_view machine_uid, std::string_view account,
                                                 const oneshot::Setting& setting,
                                                 const std::vector<nlohmann::ordered_json>& rows,
                                                 const Verdicts& verdicts);

}  // namespace corvane::agents::watch
