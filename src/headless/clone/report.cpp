#include "headless/clone/report.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/state.h"
#include "framework/app.h"
#include "headless/clone/flight/flight.h"
#include "headless/clone/registry.h"
#include "text/utf8.h"

namespace corvane::headless::clone {

namespace {

using Json = nlohmann::ordered_json;

Json row(std::string_view repository, const std::filesystem::path& path, std::string_view state,
         std::optional<std::uint8_t> percent) {
    Json out = Json::object();
    out["repository"] = std::string{repository};
    out["path"] = text::lossy_utf8(path.native(), {.nul = text::Nul::text});
    out["state"] = std::string{state};
    out["percent"] = percent ? Json(*percent) : Json(nullptr);
    return out;
}

}  // namespace

std::vector<Json> report(framework::App& app) {
    const auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return {};
    const auto context = auth->context();
    if (!context || !context->user_id) return {};
    const auto file = registry_path(app);
    return in_flight().with([&](FlightMap& map) {
        std::vector<Json> rows;
        // The map's order is the keys' bytewise order.
        for (const auto& [key, record] : map)
            if (record.api_base == context->api_base && record.user_id == *context->user_id &&
                record.auth_generation == context->generation)
                rows.push_back(row(key, record.dest, "copying", record.percent));
        if (file)
            for (const auto& entry : Registry::load(*file).held(context->api_base, *context->user_id)) {
                if (rows.size() >= report_limit) break;
                if (map.contains(entry.repository)) continue;
                rows.push_back(row(entry.repository, entry.path, "ready", std::nullopt));
            }
        if (rows.size() > report_limit) rows.resize(report_limit);
        return rows;
    });
}

}  // namespace corvane::headless::clone
