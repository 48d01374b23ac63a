#include "agents/usage.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::usage {

namespace {

using Json = nlohmann::ordered_json;

const char* word(HeadroomState state) {
    switch (state) {
    case HeadroomState::figure: return "figure";
    case HeadroomState::blocked: return "blocked";
    case HeadroomState::unread: return "unread";
    case HeadroomState::unknown: break;
    }
    return "unknown";
}

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json headroom(const AccountHeadroom& h) {
    return Json{{"engine", h.engine},           {"profile", h.profile},       {"state", word(h.state)},
                {"remaining", or_null(h.remaining)}, {"window", or_null(h.window)}, {"resets_at", or_null(h.resets_at)}};
}

}  // namespace

Json to_json(const LaunchReason& reason) {
    Json considered = Json::array();
    for (const auto& c : reason.considered)
        considered.push_back(
            Json{{"engine", c.engine}, {"profile", c.profile}, {"state", word(c.state)}, {"remaining", or_null(c.remaining)}});
    return Json{{"kind", reason.kind},
                {"outcome", reason.outcome},
                {"primary", headroom(reason.primary)},
                {"chosen", reason.chosen ? headroom(*reason.chosen) : Json(nullptr)},
                {"considered", std::move(considered)},
                {"at", reason.at}};
}

}  // namespace corvane::agents::usage
