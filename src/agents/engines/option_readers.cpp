/*
 * Finds the model and effort options in an engine's JSON option list and pulls out the strings
 * they offer. JSON of another shape is not an error here: the readers check a value's type before
 * they look inside it and answer with nullopt, a null pointer or no values. effort_levels_of
 * relies on effort_option_of for the id, and both it and select_values_of pass the matching
 * option's choices to collect_select_values, which descends into groups. Nothing is kept between
 * calls.
 */
#include "agents/engines/option_readers.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::engines {

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> id_of(const Json& option) {
    if (!option.is_object()) return std::nullopt;
    // "id" wins over "configId", but an "id" that is not a string is passed over and "configId"
    // still gets its turn.
    for (const char* key : {"id", "configId"})
        if (auto found = option.find(key); found != option.end() && found->is_string()) return found->get<std::string>();
    return std::nullopt;
}

bool has_category(const Json& option, std::string_view category) {
    if (!option.is_object()) return false;
    auto found = option.find("category");
    return found != option.end() && found->is_string() && found->get_ref<const std::string&>() == category;
}

const Json* choices_of(const Json& option) {
    if (!option.is_object()) return nullptr;
    auto found = option.find("options");
    return found == option.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> effort_option_of(const Json& config_options) {
    if (!config_options.is_array()) return std::nullopt;
    for (const auto& option : config_options)
        if (has_category(option, "thought_level"))
            if (auto id = id_of(option)) return id;
    // This pass runs only when no option of the category had a usable id, so a categorised option
    // late in the list beats an earlier one called "effort".
    for (const auto& option : config_options)
        if (auto id = id_of(option); id && (*id == "reasoning_effort" || *id == "effort")) return id;
    return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<std::string>>> effort_levels_of(const Json& config_options) {
    if (!config_options.is_array()) return std::nullopt;
    const Json* model = nullptr;
    for (const auto& option : config_options) {
        // An option without an id compares unequal to "model" and can still match by category; the
        // first match in list order is taken.
        if (id_of(option) == "model" || has_category(option, "model")) {
            model = &option;
            break;
        }
    }
    if (model == nullptr) return std::nullopt;
    auto current = model->find("currentValue");
    if (current == model->end() || !current->is_string()) return std::nullopt;
    const auto effort_id = effort_option_of(config_options);
    if (!effort_id) return std::nullopt;
    for (const auto& option : config_options) {
        // effort_id holds a value by now, so options without an id are skipped. The first option
        // with that id decides, even when it offers no levels.
        if (id_of(option) != effort_id) continue;
        std::vector<std::string> levels;
        collect_select_values(choices_of(option), levels);
        if (levels.empty()) return std::nullopt;
        return std::pair{current->get<std::string>(), std::move(levels)};
    }
    return std::nullopt;
}

std::vector<std::string> select_values_of(const Json& config_options, std::string_view option_id) {
    std::vector<std::string> values;
    if (!config_options.is_array()) return values;
    for (const auto& option : config_options) {
        if (id_of(option) == option_id) {
            collect_select_values(choices_of(option), values);
            break;
        }
    }
    return values;
}

void collect_select_values(const Json* choices, std::vector<std::string>& out) {
    if (choices == nullptr || !choices->is_array()) return;
    for (const auto& entry : *choices) {
        if (!entry.is_object()) continue;
        // A string "value" makes the entry a choice and its own "options" are then not read. A
        // group such as {"options":[{"value":"low"},{"value":"high"}]} adds low, then high.
        if (auto value = entry.find("value"); value != entry.end() && value->is_string()) {
            out.push_back(value->get<std::string>());
        } else if (auto nested = entry.find("options"); nested != entry.end()) {
            collect_select_values(&*nested, out);
        }
    }
}

}  // namespace corvane::agents::engines
