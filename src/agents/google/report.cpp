#include "agents/google/report.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::google {

nlohmann::ordered_json report(framework::App&) { return nlohmann::ordered_json::array(); }

}  // namespace corvane::agents::google
