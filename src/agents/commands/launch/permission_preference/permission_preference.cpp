/*
 * Maps a permission preference onto an engine in two steps around the adapter's start, using the
 * modes and arguments in the engine's static descriptor. prepare_spawn comes first and either
 * accepts the launch arguments or swaps in the Full Access ones. Once the adapter has reported its
 * options, resolve_for_spawn checks those arguments or finds the one option that offers the wanted
 * value. The AppliedPermission it returns is then used to judge later option changes and to check
 * that the engine still reports the value.
 */
#include "agents/commands/launch/permission_preference/permission_preference.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::agents::permission_preference {

namespace {

using engines::EngineId;
using Json = nlohmann::ordered_json;

constexpr std::string_view unsupported_word = "This agent has an unsupported permission preference. Update My Corvane.";
// Also the answer when more than one option offers the value, not just when none does.
constexpr std::string_view not_offered =
    "The engine does not offer this agent\u2019s permission preference. Update the engine or choose another "
    "preference in Agent settings.";
// Claude Code offers its bypass mode to root only when told it runs in a
// sandbox, which engines never hear from the program.
constexpr std::string_view full_access_as_root =
    "Claude Code does not offer Full Access to the root account, and My Corvane runs as root on this computer. "
    "Run the headless service as an ordinary account, then start this agent again.";
constexpr std::string_view unnamed_option = "The engine did not identify its permission option.";

// An engine with no modes has Full Access by its launch command alone.
std::string named_full_only(EngineId engine) {
    return fmt::format(
        "{} supports Full Access for named agents. Ask for Approval and Auto Approve are not supported yet. Choose "
        "Full Access in Agent settings, or use an owner session.",
        engines::spec(engine).label);
}

std::string no_mode_map(EngineId engine) {
    return fmt::format(
        "{} does not report a permission mode this app can map. Choose a preference the engine supports, or run it "
        "as an owner session.",
        engines::spec(engine).label);
}

std::string no_full_mode(EngineId engine) {
    return fmt::format(
        "{} has no Full Access mode this app can map. Choose Ask for Approval or Auto Approve in Agent settings, or "
        "run it as an owner session.",
        engines::spec(engine).label);
}

// Decides whether the preference is carried by launch arguments instead of an option.
// check_supported, prepare_spawn and resolve_for_spawn all branch on it and must agree;
// value_for_on and resolve_on do not consult it.
bool process_policy(PermissionPreference preference, EngineId engine) {
    return preference == PermissionPreference::full && !engines::spec(engine).full_access_args.empty();
}

// "id" when the key exists (whatever its type), else "configId".
const Json* id_member(const Json& entry) {
    if (!entry.is_object()) return nullptr;
    if (auto at = entry.find("id"); at != entry.end()) return &*at;
    if (auto at = entry.find("configId"); at != entry.end()) return &*at;
    return nullptr;
}

// An "id" of the wrong type is not rescued by "configId": {"id": 7, "configId": "mode"} does not
// match "mode".
bool id_is(const Json& entry, std::string_view id) {
    const Json* member = id_member(entry);
    return member != nullptr && member->is_string() && member->get_ref<const std::string&>() == id;
}

bool category_is_mode(const Json& entry) {
    auto at = entry.find("category");
    return at != entry.end() && at->is_string() && at->get_ref<const std::string&>() == "mode";
}

// Either sign is enough, so an option with an id of its own still counts when its category is
// "mode".
bool is_permission_option(const Json& entry) {
    return entry.is_object() && (id_is(entry, "mode") || category_is_mode(entry));
}

// Declared ahead because `offering` calls it before its definition.
bool offers(const Json& entry, std::string_view value);

// Counts options, not choices: an option that lists the value twice adds one. Anything but an
// array counts as zero.
std::size_t offering(const Json& config_options, std::string_view value) {
    if (!config_options.is_array()) return 0;
    return static_cast<std::size_t>(std::count_if(config_options.begin(), config_options.end(), [&](const Json& entry) {
        return is_permission_option(entry) && offers(entry, value);
    }));
}

// Choices may be nested in groups, so an item that does not match is searched for "options" of its
// own. [{"options": [{"value": "x"}]}] offers "x" although the outer item has no value.
bool offers(const Json& entry, std::string_view value) {
    auto choices = entry.find("options");
    if (choices == entry.end() || !choices->is_array()) return false;
    return std::any_of(choices->begin(), choices->end(), [&](const Json& item) {
        if (!item.is_object()) return false;
        if (auto v = item.find("value"); v != item.end() && v->is_string() && v->get_ref<const std::string&>() == value)
            return true;
        return offers(item, value);
    });
}

// Compares length, order and text. The conversion to string_view lets owned strings be compared
// with the descriptor's views.
template <typename A, typename B>
bool same_words(std::span<A> a, std::span<B> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return std::string_view{x} == std::string_view{y}; });
}

// An engine without a CLI launch yields an empty span, which matches only an empty argument list.
std::span<const std::string_view> standard_args(EngineId engine) {
    const auto* cli = engines::spec(engine).cli_launch();
    return cli != nullptr ? cli->args : std::span<const std::string_view>{};
}

}  // namespace

std::string_view wire_word(PermissionPreference preference) {
    switch (preference) {
        case PermissionPreference::ask: return "ask";
        case PermissionPreference::automatic: return "auto";
        case PermissionPreference::full: return "full";
    }
    // Reached only by a value outside the enum.
    return "ask";
}

// The result has two levels: empty text is a success that holds no preference, while an unknown
// word is an error. Nothing is trimmed or folded, so "Full" and " full" are errors.
std::expected<std::optional<PermissionPreference>, std::string> parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text == "ask") return PermissionPreference::ask;
    if (text == "auto") return PermissionPreference::automatic;
    if (text == "full") return PermissionPreference::full;
    return std::unexpected(std::string{unsupported_word});
}

std::span<const std::string_view> full_access_args(EngineId engine) { return engines::spec(engine).full_access_args; }

std::expected<void, std::string> check_supported(PermissionPreference preference, EngineId engine) {
    // Comes before the mode checks because an engine run by process policy may have no modes at
    // all.
    if (process_policy(preference, engine)) return {};
    const auto& spec = engines::spec(engine);
    if (!spec.default_mode) return std::unexpected(no_mode_map(engine));
    if (preference == PermissionPreference::full && !spec.full_access_mode) return std::unexpected(no_full_mode(engine));
    return {};
}

// A default mode is required for each preference, not just for ask; an engine without one is
// treated as having no modes to map.
std::expected<std::string, std::string> value_for_on(PermissionPreference preference, EngineId engine) {
    const auto& spec = engines::spec(engine);
    if (!spec.default_mode) return std::unexpected(no_mode_map(engine));
    switch (preference) {
        case PermissionPreference::ask: return std::string{*spec.default_mode};
        case PermissionPreference::automatic:
            if (!spec.auto_mode) return std::unexpected(no_mode_map(engine));
            return std::string{*spec.auto_mode};
        case PermissionPreference::full:
            if (!spec.full_access_mode) return std::unexpected(no_full_mode(engine));
            return std::string{*spec.full_access_mode};
    }
    return std::unexpected(no_mode_map(engine));
}

// Works only from what the engine advertised: knowing the value is not enough, because the id of
// the option that carries it has to come from `config_options`.
std::expected<AppliedPermission, std::string> resolve_on(PermissionPreference preference, EngineId engine,
                                                         const Json& config_options) {
    auto value = value_for_on(preference, engine);
    if (!value) return std::unexpected(value.error());
    const Json* found = nullptr;
    std::size_t matches = 0;
    if (config_options.is_array()) {
        for (const auto& entry : config_options) {
            if (!is_permission_option(entry) || !offers(entry, *value)) continue;
            found = &entry;
            ++matches;
        }
    }
    // Exactly one option must offer the value. With none there is nothing to set, and with two it
    // would be unclear which one governs permissions.
    if (matches != 1) return std::unexpected(std::string{not_offered});
    // An option found by its category may lack a usable id, and without one the value could not be
    // applied or confirmed later.
    const Json* id = id_member(*found);
    if (id == nullptr || !id->is_string()) return std::unexpected(std::string{unnamed_option});
    return AppliedPermission{.option = std::pair{id->get<std::string>(), std::move(*value)}, .preference = preference};
}

// Uses the effective user, so a process started by an ordinary user but running with root's rights
// counts as root.
RunsAs runs_as() { return ::geteuid() == 0 ? RunsAs::root : RunsAs::ordinary; }

// Pass the arguments as prepare_spawn left them; under process policy they are the only evidence
// that Full Access is in force.
std::expected<AppliedPermission, std::string> resolve_for_spawn(PermissionPreference preference, EngineId engine,
                                                                std::span<const std::string> adapter_args,
                                                                const Json& config_options, RunsAs runs_as) {
    if (process_policy(preference, engine)) {
        if (!same_words(adapter_args, full_access_args(engine)))
            return std::unexpected(
                fmt::format("{} Full Access requires its dedicated process policy.", engines::spec(engine).label));
        return AppliedPermission{.option = std::nullopt, .preference = preference};
    }
    // Gives a clearer reason than the general refusal, and only when no option offers the value.
    // If the engine does offer it to root, the normal resolution goes on.
    if (runs_as == RunsAs::root && preference == PermissionPreference::full && engine == EngineId::claude)
        if (const auto value = value_for_on(preference, engine); value && offering(config_options, *value) == 0)
            return std::unexpected(std::string{full_access_as_root});
    return resolve_on(preference, engine, config_options);
}

// `args` changes only on the process-policy path, and only after the check passes; on a refusal or
// for any other preference it stays as given.
std::expected<void, std::string> prepare_spawn(PermissionPreference preference, EngineId engine,
                                               std::vector<std::string>& args) {
    if (process_policy(preference, engine)) {
        // The Full Access arguments replace the whole list, so the list must first equal the known
        // standard one; otherwise arguments added elsewhere would be silently lost. A second call
        // on an already replaced list is refused if the two lists differ.
        if (!same_words(std::span<const std::string>{args}, standard_args(engine)))
            return std::unexpected(fmt::format("{}'s launch command changed. Update My Corvane before using Full Access.",
                                               engines::spec(engine).label));
        const auto full = full_access_args(engine);
        args.assign(full.begin(), full.end());
        return {};
    }
    const auto& spec = engines::spec(engine);
    // Only ask and auto can reach this with Full Access arguments present, since full took the
    // branch above. The message can therefore name Full Access as the choice that works.
    if (!spec.default_mode && !spec.full_access_args.empty()) return std::unexpected(named_full_only(engine));
    if (preference == PermissionPreference::full) {
        if (!spec.full_access_mode) return std::unexpected(no_full_mode(engine));
        return {};
    }
    if (!spec.default_mode) return std::unexpected(no_mode_map(engine));
    return {};
}

bool AppliedPermission::permits_option(std::string_view option_id, const Json& value,
                                       const Json& config_options) const {
    if (option) {
        if (option_id != option->first) return true;
        // The applied option may only be set again to the value it already has; a value that is
        // not a string is refused.
        return value.is_string() && value.get_ref<const std::string&>() == option->second;
    }
    // Under process policy no option was applied, so any permission option could undercut the
    // launch arguments. The id "mode" is refused even when the engine advertised nothing.
    if (option_id == "mode") return false;
    if (!config_options.is_array()) return true;
    // Catches permission options under other ids: an advertised option "access" with category
    // "mode" is refused, while "model" without that category is permitted.
    return std::none_of(config_options.begin(), config_options.end(), [&](const Json& entry) {
        return id_is(entry, option_id) && category_is_mode(entry);
    });
}

bool AppliedPermission::confirmed(const Json& config_options) const {
    // Process policy has no option to read back, so there is nothing the engine could contradict.
    if (!option) return true;
    if (!config_options.is_array()) return false;
    // A missing option, or a current value that is absent or not a string, counts as not
    // confirmed.
    return std::any_of(config_options.begin(), config_options.end(), [&](const Json& entry) {
        if (!id_is(entry, option->first)) return false;
        auto current = entry.find("currentValue");
        return current != entry.end() && current->is_string() &&
               current->get_ref<const std::string&>() == option->second;
    });
}

}  // namespace corvane::agents::permission_preference
