#pragma once

// What sessions teach about an engine's options: the learned options file
// and the per-account model catalogs, fed and cleared here; the pages see
// catalog changes through a republication of the engine rows.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {

namespace engines {
struct EngineReadiness;
}
namespace options {
struct CatalogSource;
struct OptionsObservation;
}  // namespace options

// Saves "agents/options.json" only when the options changed; a stored row
// of the engine takes them, else a copy of `template_row` becomes it.
void remember_options(framework::App& app, engines::EngineId engine, const nlohmann::ordered_json& advertised,
                      const engines::EngineReadiness* template_row = nullptr);

// `source` names the session's engine and account as captured when it
// started.
void catalog_observe(framework::App& app, const options::CatalogSource& source, const std::string& sid,
                     const options::OptionsObservation& observation);

void catalog_invalidate(framework::App& app, engines::EngineId engine, std::string_view account,
                        std::string_view reason);
void catalog_invalidate_engine(framework::App& app, engines::EngineId engine, std::string_view reason);

}  // namespace corvane::agents
