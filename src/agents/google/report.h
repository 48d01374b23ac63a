#pragma once

// The Google accounts of the setup report.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::google {

// The rows of `report_rows` for this sign-in, after the accounts that lost
// their sign-in are marked; [] before the agent side has started.
[[nodiscard]] nlohmann::ordered_json report(framework::App& app, std::string_view origin, std::uint64_t owner);

}  // namespace corvane::agents::google
