#pragma once

// The models each Claude account offers for engine steps, as the headless
// setup report tells the platform, which picks an order's "model" from it.

#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::engines {
struct EngineReadiness;
}
namespace corvane::agents::options {
class Catalogs;
}

namespace corvane::agents::engine_step {

inline constexpr std::size_t models_per_account = 6;

// {"claude-agent": {account id: entry}}, or an empty object when the step
// adapter is not installed or no ready account has an advertised list. The
// caller holds both owners' locks.
[[nodiscard]] nlohmann::ordered_json models(const std::vector<engines::EngineReadiness>& rows,
                                            const options::Catalogs& catalogs);

// One account's entry from its catalog's "config_options":
// {"models": [{"id", "label", "line"?}...], "default_line"?}.
[[nodiscard]] nlohmann::ordered_json account_models(const nlohmann::ordered_json& config_options);

}  // namespace corvane::agents::engine_step
