/*
 * Turns the totals of a stop into JSON; ordered_json keeps insertion order, so the kinds come out
 * in the order of the map, sorted by their words.
 */
#include "agents/recovery/marked/stopped/stopped.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::agents::marked {

nlohmann::ordered_json to_json(const Stopped& stopped) {
    nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : stopped.kinds) kinds[std::string{process_kind_words.to_word(kind)}] = count;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["count"] = stopped.count;
    out["kinds"] = std::move(kinds);
    return out;
}

}  // namespace corvane::agents::marked
