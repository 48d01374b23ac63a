/*
 * Renders one read as a JSON object in which an absent fact is an explicit null rather than a
 * missing key, and gives the time as whole Unix seconds.
 */
#include "agents/capacity/usage/read.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::usage {

namespace {
using Json = nlohmann::ordered_json;
}

Json to_json(const Probed& probed) {
    Json limits = Json::object();
    // The ordered object keeps the engine's order; a key that comes twice keeps its first place
    // and takes the later entry.
    for (const auto& [key, entry] : probed.limits) limits[key] = entry;
    Json sign_in = nullptr;
    if (probed.sign_in)
        sign_in = Json{{"method", probed.sign_in->method ? Json(*probed.sign_in->method) : Json(nullptr)},
                       {"state", engines::signed_in_state_words.to_word(probed.sign_in->state)}};
    return Json{{"account", probed.account ? engines::to_json(*probed.account) : Json(nullptr)},
                {"limits", std::move(limits)},
                {"plan", probed.plan ? Json(*probed.plan) : Json(nullptr)},
                {"failure", probed.failure ? Json(*probed.failure) : Json(nullptr)},
                {"sign_in", std::move(sign_in)},
                {"billing", engines::wire_word(probed.billing)},
                {"provider", probed.provider ? engines::to_json(*probed.provider) : Json(nullptr)}};
}

std::int64_t now_secs(std::chrono::system_clock::time_point now) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which becomes 0 so that callers never see a
    // negative time.
    return since < 0 ? 0 : since;
}

std::int64_t now_secs() { return now_secs(std::chrono::system_clock::now()); }

}  // namespace corvane::agents::usage
