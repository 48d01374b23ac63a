#include "agents/capacity.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::capacity {

nlohmann::ordered_json to_json(const Snapshot& snapshot) {
    using Json = nlohmann::ordered_json;
    const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{{"revision", snapshot.revision},
                {"limits", nullptr},
                {"checked_at", or_null(snapshot.checked_at)},
                {"last_attempt_at", or_null(snapshot.last_attempt_at)},
                {"state", snapshot.state},
                {"error", or_null(snapshot.error)},
                {"saved", snapshot.saved},
                {"history", Json::array()}};
}

}  // namespace corvane::agents::capacity
