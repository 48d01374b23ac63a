#include "agents/session/echo/match/echo.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/case.h"

namespace corvane::agents::session {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 2> wide_suffixes = {"[1m]", "-1m"};
constexpr std::array<std::string_view, 3> claude_aliases = {"sonnet", "haiku", "opus"};
constexpr std::array<std::string_view, 3> never_resolved = {"best", "opusplan", "default"};

const std::string* text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto at = object.find(key);
    return at != object.end() && at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

// "id" when it is a text, else "configId".
const std::string* id_of(const Json& option) {
    if (const auto* id = text_member(option, "id")) return id;
    return text_member(option, "configId");
}

bool has_wide_suffix(std::string_view name) {
    return std::ranges::any_of(wide_suffixes, [&](std::string_view suffix) { return name.ends_with(suffix); });
}

std::string_view strip_wide_suffix(std::string_view name) {
    if (name.size() > 3 && name.ends_with("[1m]")) return name.substr(0, name.size() - 4);
    if (name.ends_with("-1m")) return name.substr(0, name.size() - 3);
    return name;
}

bool only(std::string_view text, auto allowed) { return std::ranges::all_of(text, allowed); }

bool is_version(std::string_view text) {
    if (text.empty()) return false;
    bool digit_before = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

// Claude answers a "glm-" model of an outside provider with one of its own
// aliases; the choice under that alias names the model it stands for.
std::optional<bool> glm_alias_matches(std::string_view requested, std::string_view echoed, const Json& config_options) {
    if (requested.size() <= 3 || !requested.starts_with("glm-")) return std::nullopt;
    if (std::ranges::find(claude_aliases, echoed) == claude_aliases.end()) return std::nullopt;
    const Json* model = nullptr;
    if (config_options.is_array())
        for (const auto& option : config_options)
            if (const auto* id = text_member(option, "id"); id != nullptr && *id == "model") {
                model = &option;
                break;
            }
    if (model == nullptr) return false;
    auto choices = model->find("options");
    if (choices == model->end() || !choices->is_array()) return false;
    const Json* found = nullptr;
    std::size_t count = 0;
    for (const auto& choice : *choices) {
        if (const auto* value = text_member(choice, "value"); value != nullptr && *value == echoed) {
            found = &choice;
            ++count;
        }
    }
    if (count != 1) return false;
    const auto* name = text_member(*found, "name");
    return name != nullptr && *name == requested;
}

}  // namespace

const Json* model_option(const Json& config_options) {
    if (!config_options.is_array()) return nullptr;
    for (const auto& option : config_options) {
        if (!option.is_object()) continue;
        auto id = option.find("id");
        const Json* key = id != option.end() ? &*id : nullptr;
        if (key == nullptr)
            if (auto config_id = option.find("configId"); config_id != option.end()) key = &*config_id;
        if (key != nullptr && key->is_string() && key->get_ref<const std::string&>() == "model") return &option;
    }
    return nullptr;
}

void choice_leaves(const Json& entries, std::vector<const Json*>& out) {
    if (!entries.is_array()) return;
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        if (entry.contains("value")) {
            out.push_back(&entry);
        } else if (auto group = entry.find("options"); group != entry.end()) {
            choice_leaves(*group, out);
        }
    }
}

std::optional<std::string> current_value_of(const Json& config_options, std::string_view option_id) {
    if (!config_options.is_array()) return std::nullopt;
    for (const auto& option : config_options) {
        if (const auto* id = id_of(option); id == nullptr || *id != option_id) continue;
        if (const auto* current = text_member(option, "currentValue")) return *current;
        return std::nullopt;
    }
    return std::nullopt;
}

bool requested_echo_matches(engines::EngineId engine, std::string_view word, std::string_view requested,
                            std::string_view echoed, const Json& config_options) {
    if (requested == echoed) return true;
    if (engine != engines::EngineId::claude || word != "model") return false;
    if (auto glm = glm_alias_matches(requested, echoed, config_options)) return *glm;
    if (has_wide_suffix(requested) && !has_wide_suffix(echoed)) return false;
    auto wanted = claude_catalog_model(requested, config_options, true);
    auto kept = claude_catalog_model(echoed, config_options, false);
    return wanted && kept && *wanted == *kept;
}

std::optional<std::string> claude_catalog_model(std::string_view name, const Json& config_options, bool scan_all) {
    const std::string_view base = strip_wide_suffix(name);
    if (base.size() > 7 && base.starts_with("claude-") &&
        only(base, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }))
        return std::string{base};
    if (base.empty() || !only(base, [](char c) { return c >= 'a' && c <= 'z'; }) ||
        std::ranges::find(never_resolved, base) != never_resolved.end())
        return std::nullopt;

    const Json* model = model_option(config_options);
    if (model == nullptr) return std::nullopt;
    std::vector<const Json*> choices;
    if (auto entries = model->find("options"); entries != model->end()) choice_leaves(*entries, choices);

    std::vector<const Json*> exact;
    for (const Json* choice : choices)
        if (const auto* value = text_member(*choice, "value"); value != nullptr && *value == name)
            exact.push_back(choice);
    if (exact.size() > 1) return std::nullopt;
    const std::vector<const Json*>& candidates = !exact.empty() ? exact : choices;
    if (exact.empty() && !scan_all) return std::nullopt;

    std::optional<std::string> answer;
    for (const Json* candidate : candidates) {
        const auto* value = text_member(*candidate, "value");
        const auto* label = text_member(*candidate, "name");
        if (value == nullptr || label == nullptr) continue;
        auto read = claude_label_version(*label);
        if (!read || read->first != base) continue;
        std::string version = read->second;
        std::ranges::replace(version, '.', '-');
        std::string id = fmt::format("claude-{}-{}", read->first, version);
        const std::string_view stripped = strip_wide_suffix(*value);
        if (stripped != base && stripped != id) continue;
        if (answer && *answer != id) return std::nullopt;  // two models claim the name
        answer = std::move(id);
    }
    return answer;
}

std::optional<std::pair<std::string, std::string>> claude_label_version(std::string_view label) {
    const std::string lower = text::lower(label);
    std::string_view rest = lower;
    if (rest.starts_with("claude ")) rest.remove_prefix(7);
    if (rest.size() > 12 && rest.ends_with(" (1m context)")) {
        rest.remove_suffix(13);
    } else if (rest.size() > 14 && rest.ends_with(" (200k context)")) {
        rest.remove_suffix(15);
    }
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view version = rest.substr(space + 1);
    if (!is_version(version)) return std::nullopt;
    return std::pair{std::string{rest.substr(0, space)}, std::string{version}};
}

std::string requested_option_refusal(std::string_view word, std::string_view requested,
                                     const std::optional<std::string>& current, bool refused) {
    const std::string what = refused ? fmt::format("refused the {} chosen for this agent", word)
                                     : fmt::format("kept a different {} than the one chosen for this agent", word);
    return fmt::format(
        "The engine {} (asked {}, kept {}). No work was started. Choose another preset for this agent's model "
        "setting, update My Corvane, or set it to Engine default.",
        what, requested, current ? std::string_view{*current} : std::string_view{"not reported"});
}

}  // namespace corvane::agents::session
