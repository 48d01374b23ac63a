// Turning an engine's shared default account into an isolated successor.

#include <set>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/support.h"

namespace corvane::agents::profiles {

namespace {

// Edits the account in place and only when both engine and id match, so another engine's default
// keeps its name.
void rename_default(std::string_view engine, const std::string& successor, std::string& account_engine,
                    std::string& account) {
    if (account_engine == engine && account == default_id) account = successor;
}

// Bindings and workspace lists that named the engine's "default" now name
// the successor; resolving "default" of a converted engine is refused, so a
// list left alone would strand every follower of that workspace.
void rewrite_uses(Profiles& registry, std::string_view engine, const std::string& successor,
                  bool drop_repeats_in_bindings) {
    for (auto& binding : registry.agent_bindings) {
        rename_default(engine, successor, binding.engine, binding.profile);
        for (auto& backup : binding.fallbacks) rename_default(engine, successor, backup.engine, backup.profile);
        // The successor may already be a backup of the same binding. With main default and backup
        // S, the rename gives S twice, and the backup is then dropped because validate_roster
        // would refuse it.
        if (drop_repeats_in_bindings)
            std::erase_if(binding.fallbacks, [&](const FallbackAccount& backup) {
                return backup.engine == binding.engine && backup.profile == binding.profile;
            });
    }
    for (auto& list : registry.workspace_accounts) {
        // Lists that never named this engine's default are skipped and keep their entries exactly
        // as they are.
        bool named = false;
        for (const auto& entry : list.accounts) named = named || (entry.engine == engine && entry.profile == default_id);
        if (!named) continue;
        for (auto& entry : list.accounts) rename_default(engine, successor, entry.engine, entry.profile);
        // Keeps the first entry for each engine and account, so the order of preference survives:
        // default, S, B becomes S, S, B and then S, B.
        std::set<std::pair<std::string, std::string>> seen;
        std::vector<FallbackAccount> kept;
        for (auto& entry : list.accounts)
            if (seen.emplace(entry.engine, entry.profile).second || kept.empty()) kept.push_back(std::move(entry));
        list.accounts = std::move(kept);
    }
}

}  // namespace

std::expected<Profile, std::string> Profiles::isolate_default(const std::filesystem::path& data_dir,
                                                              std::string_view engine) {
    const auto id = engines::parse_engine(engine);
    if (!id) return std::unexpected(std::string{"unknown profile"});
    // A repeated call does not make a second account. It returns the recorded successor while that
    // still exists, and otherwise fails with a request to add one.
    if (auto converted = default_conversions.find(std::string{engine}); converted != default_conversions.end()) {
        if (converted->second != default_id)
            if (const auto* successor = find(engine, converted->second); successor != nullptr) return *successor;
        return std::unexpected(
            std::string{"The converted account was forgotten. Add or adopt an isolated account in AI capacity."});
    }
    auto name = *label(engine, default_id);
    // The successor takes over the default's label, but the generic word gives way to the engine's
    // own label.
    if (name == "Default") name = std::string{engines::spec(*id).label};
    auto successor = add_at_limit(data_dir, engine, name, new_account_id(), now_seconds(), Limit::skip);
    if (!successor) return successor;
    // Runs only after the account was added, so a failed add leaves every use on the default.
    rewrite_uses(*this, engine, successor->id, false);
    // From here on check_account refuses this engine's default, which is why the uses are renamed
    // first.
    default_conversions[std::string{engine}] = successor->id;
    return successor;
}

// Returns whether anything changed. An error on one engine stops the loop, but the conversions
// already made for earlier engines stay in the registry.
std::expected<bool, std::string> Profiles::retire_defaults(const std::filesystem::path& data_dir) {
    bool result = false;
    bool relabelled = false;
    for (const auto engine : engines::all_engines) {
        auto list = by_engine.find(std::string{engines::wire_name(engine)});
        if (list == by_engine.end()) continue;
        for (auto& account : list->second) {
            if (account.label != "Default") continue;
            account.label = std::string{engines::spec(engine).label};
            relabelled = true;
        }
    }
    if (relabelled) {
        // One bump covers all accounts renamed in this pass.
        ++label_revision;
        changed = true;
        result = true;
    }
    for (const auto engine : engines::all_engines) {
        const auto& spec = engines::spec(engine);
        const std::string wire{engines::wire_name(engine)};
        // Skips engines without a config_dir_env and those already converted, so running this
        // again does not convert an engine twice.
        if (!spec.config_dir_env || default_conversions.contains(wire)) continue;
        // When nothing names the default no successor is needed; the entry alone is enough to stop
        // the default from resolving.
        if (!binds(wire, default_id)) {
            default_conversions[wire] = "";
        } else if (auto list = by_engine.find(wire); list != by_engine.end() && !list->second.empty()) {
            const Profile* successor = &list->second.front();
            // Picks the most recently used account, and on a tie the later one: last_used values
            // 5, 9, 9 select the third.
            for (const auto& account : list->second)
                if (account.last_used >= successor->last_used) successor = &account;
            const auto successor_id = successor->id;
            rewrite_uses(*this, wire, successor_id, true);
            default_conversions[wire] = successor_id;
        } else {
            // The default's label is set before the conversion because isolate_default reads it to
            // name the new account.
            if (*label(wire, default_id) == "Default") {
                default_labels[wire] = std::string{spec.label};
                ++label_revision;
            }
            if (auto made = isolate_default(data_dir, wire); !made) return std::unexpected(made.error());
        }
        changed = true;
        result = true;
    }
    return result;
}

}  // namespace corvane::agents::profiles
