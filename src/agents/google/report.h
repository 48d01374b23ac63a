#pragma once

// The Google accounts row of the setup report. A stand-in: it reports no
// accounts until the Google helper's accounts are here.

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::google {

inline constexpr bool report_is_stand_in = true;

// The Google accounts of this computer, as the platform reads them: [].
[[nodiscard]] nlohmann::ordered_json report(framework::App& app);

}  // namespace corvane::agents::google
