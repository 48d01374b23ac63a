#include "agents/google/report.h"

#include <nlohmann/json.hpp>

#include "agents/google/states.h"
#include "agents/runtime/state/state.h"
#include "framework/app.h"

namespace corvane::agents::google {

nlohmann::ordered_json report(framework::App& app, std::string_view origin, std::uint64_t owner) {
    const auto* agents = app.try_state<AgentsState>();
    if (agents == nullptr) return nlohmann::ordered_json::array();
    static_cast<void>(note_lost_sign_ins(agents->data_dir()));
    return report_rows(agents->data_dir(), origin, owner);
}

}  // namespace corvane::agents::google
