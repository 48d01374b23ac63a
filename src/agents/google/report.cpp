#include "agents/google/report.h"

#include <nlohmann/json.hpp>

#include "agents/google/states.h"

namespace corvane::agents::google {

nlohmann::ordered_json report(const std::filesystem::path& data_dir, std::string_view origin, std::uint64_t owner) {
    static_cast<void>(note_lost_sign_ins(data_dir));
    return report_rows(data_dir, origin, owner);
}

}  // namespace corvane::agents::google
