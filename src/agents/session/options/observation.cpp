// The stamp of an advertised option list, beside the catalogs' record of it
// that the session records only name.

#include <utility>

#include "agents/engines/options/catalogs.h"
#include "agents/session/records/session.h"

namespace corvane::agents::session {

options::OptionsObservation observation_at(std::uint64_t receipt, Json config_options,
                                           std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return options::OptionsObservation{
        .config_options = std::move(config_options),
        .receipt = receipt,
        .at = secs > 0 ? static_cast<std::uint64_t>(secs) : 0,
    };
}

}  // namespace corvane::agents::session
