/*
 * Keeps the answer to the startup screen and judges starts by it. An unset choice blocks every
 * start, while a set but empty one blocks just the automatic ones. A headless run is always
 * decided with an empty set, so there choose never gets to store a selection.
 */
#include "agents/supervisor/startup/startup.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::startup {

Choice Choice::initial(bool headless) {
    Choice out;
    out.headless = headless;
    if (headless) out.chosen.emplace();
    return out;
}

void Choice::reset() {
    ++generation;
    chosen.reset();
    if (headless) chosen.emplace();
}

std::expected<void, std::string_view> Choice::check(std::uint64_t agent, bool automatic) const {
    if (!chosen) return std::unexpected(not_chosen_text);
    if (!automatic || chosen->contains(agent)) return {};
    return std::unexpected(kept_offline_text);
}

std::expected<void, std::string_view> Choice::choose(std::uint64_t asked_generation,
                                                     std::span<const std::uint64_t> ids) {
    // Checked first, so an outdated screen is told to reload even when a choice already stands.
    if (asked_generation != generation) return std::unexpected(generation_text);
    if (chosen) return std::unexpected(already_text);
    if (ids.size() > most_ids) return std::unexpected(invalid_text);
    for (const auto id : ids)
        if (id == 0) return std::unexpected(invalid_text);
    // The set drops repeats and sorts: 7, 3, 7 is kept as 3, 7. The size limit above counts the
    // ids before that.
    chosen.emplace(ids.begin(), ids.end());
    return {};
}

nlohmann::ordered_json Choice::snapshot() const {
    auto selected = nlohmann::ordered_json::array();
    if (chosen)
        for (const auto id : *chosen) selected.push_back(id);
    return nlohmann::ordered_json{{"generation", generation}, {"decided", chosen.has_value()}, {"selected", selected}};
}

}  // namespace corvane::agents::startup
