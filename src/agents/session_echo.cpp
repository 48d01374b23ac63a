/*
 * Accepts an echoed option value only if its text equals the requested one exactly; engine, option
 * and advertised values have no influence.
 */
#include "agents/session_echo.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::session {

bool requested_echo_matches(engines::EngineId engine, std::string_view option_id, std::string_view requested,
                            std::string_view echoed, const nlohmann::ordered_json& advertised) {
    static_cast<void>(engine);
    static_cast<void>(option_id);
    static_cast<void>(advertised);
    return requested == echoed;
}

}  // namespace corvane::agents::session
