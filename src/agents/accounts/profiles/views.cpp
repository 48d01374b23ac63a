/*
 * Turns policy rows into worker links and follower keys, and turns bindings and workspace lists
 * into the vectors and JSON that callers send on. Rows go through links_from_rows and
 * followers_from_rows, and publish_links then stores both results in the registry together. A
 * follower has no binding of its own: its binding is derived from the workspace list with the same
 * origin, owner and group. Ownership runs through Person, so a person without a user id gets no
 * links, no followers and no bindings of their own.
 */
#include "agents/accounts/profiles/views.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "agents/engines/rows/rows.h"

namespace corvane::agents::profiles {

namespace {

using Json = nlohmann::ordered_json;

// Null covers three cases alike: no row for the engine, no such account in its row, or an account
// without a provider. The first row with the engine's name decides, and later ones are not
// searched. The pointer aims into `rows`, so it is good only while that vector stays unchanged.
const engines::Provider* provider_of(const std::vector<engines::EngineReadiness>& rows, std::string_view engine,
                                     std::string_view account) {
    for (const auto& row : rows) {
        if (engines::wire_name(row.id) != engine) continue;
        for (const auto& entry : row.profiles)
            if (entry.id == account) return entry.provider ? &*entry.provider : nullptr;
        return nullptr;
    }
    return nullptr;
}

// Reads user_id without a check, so callers must return early for a person who has none, as both
// callers here do.
BindingKey person_key(const Person& person, const PolicyFacts& row) {
    return BindingKey{row.ownership_epoch, person.origin, *person.user_id, row.group, row.agent};
}

}  // namespace

bool PolicyFacts::is_worker() const {
    // Zero means no parent, and an agent can't be its own. The upper bound is what lets
    // links_from_rows narrow the index to 32 bits without loss: 4294967296 would otherwise turn
    // into 0.
    return parent != 0 && parent != agent && worker_index >= 1 &&
           worker_index <= std::numeric_limits<std::uint32_t>::max();
}

bool Person::owns(std::string_view other_origin, std::uint64_t owner) const {
    return user_id && other_origin == origin && owner == *user_id;
}

std::vector<WorkerLink> links_from_rows(const std::vector<PolicyFacts>& rows, const Person& person) {
    std::vector<WorkerLink> links;
    if (!person.user_id) return links;
    for (const auto& row : rows) {
        if (!row.is_worker()) continue;
        for (const auto& parent : rows) {
            // The parent must be in the same group and not be a worker itself, so links are one
            // level deep. A worker whose parent has no such row gets no link at all.
            if (parent.is_worker() || parent.agent != row.parent || parent.group != row.group) continue;
            links.push_back(WorkerLink{person_key(person, row), person_key(person, parent),
                                       static_cast<std::uint32_t>(row.worker_index)});
            break;
        }
    }
    return links;
}

std::vector<BindingKey> followers_from_rows(const Profiles& registry, const std::vector<PolicyFacts>& rows,
                                            const Person& person) {
    std::vector<BindingKey> followers;
    if (!person.user_id) return followers;
    for (const auto& row : rows) {
        if (!row.uses_workspace_accounts || row.is_worker()) continue;
        const auto key = person_key(person, row);
        // An explicit binding wins over the workspace list, so an agent that has one is not a
        // follower.
        if (registry.binding(key)) continue;
        for (const auto& list : registry.workspace_accounts) {
            if (list.origin == person.origin && list.owner == *person.user_id && list.group == row.group) {
                followers.push_back(key);
                break;
            }
        }
    }
    return followers;
}

bool publish_links(Profiles& registry, std::vector<WorkerLink> links, std::vector<BindingKey> followers) {
    // Compare before the moves below, which empty the arguments. Order counts: the same links in
    // another sequence are reported as a difference.
    const bool differs = links != registry.worker_links || followers != registry.followers;
    registry.worker_links = std::move(links);
    registry.followers = std::move(followers);
    return differs;
}

std::vector<AgentBinding> own_bindings(const Profiles& registry, const Person& person,
                                       const std::vector<BindingKey>& followers) {
    std::vector<AgentBinding> out;
    for (const auto& binding : registry.agent_bindings)
        if (person.owns(binding.origin, binding.owner)) out.push_back(binding);
    for (const auto& key : followers) {
        // The explicit bindings were copied above, so a follower that has gained one since the
        // list was built is skipped here and does not appear twice.
        if (!person.owns(key.origin, key.owner) || registry.binding(key)) continue;
        // The follower list given may be a publication's, not yet stored.
        for (const auto& list : registry.workspace_accounts)
            if (list.origin == key.origin && list.owner == key.owner && list.group == key.group) {
                // A list may yield no binding; the follower is then left out. Either way the
                // search stops at the first list that matches.
                if (auto derived = list_binding(key, list.accounts)) out.push_back(std::move(*derived));
                break;
            }
    }
    return out;
}

std::string declared_backups(const AgentBinding& binding, const Profiles& registry,
                             const std::vector<engines::EngineReadiness>& rows) {
    Json out = Json::array();
    for (std::size_t i = 0; i < binding.fallbacks.size() && i < 4; ++i) {
        const auto& backup = binding.fallbacks[i];
        Json entry = Json::object();
        entry["engine"] = backup.engine;
        entry["profile"] = backup.profile;
        // The label, provider and follow keys are left out when there is nothing to say, rather
        // than written as null.
        if (registry.known(backup.engine, backup.profile))
            if (auto label = registry.label(backup.engine, backup.profile)) entry["label"] = *label;
        const auto* provider = provider_of(rows, backup.engine, backup.profile);
        // Only a third-party provider with a label is named; for other kinds the entry has no
        // provider key.
        if (provider != nullptr && provider->kind == engines::ProviderKind::third_party && provider->label)
            entry["provider"] = *provider->label;
        if (auto follows = backup.follows_type(); follows && *follows) entry["follow"] = "type";
        out.push_back(std::move(entry));
    }
    return out.dump();
}

void remove_stopped(Profiles& registry, const Person& person, std::uint64_t agent, std::uint64_t ownership_epoch) {
    // The epoch is part of the match, so stopping agent 7 of epoch 3 leaves a binding of agent 7
    // made under epoch 4 in place.
    const auto removed = std::erase_if(registry.agent_bindings, [&](const AgentBinding& binding) {
        return person.owns(binding.origin, binding.owner) && binding.agent == agent &&
               binding.ownership_epoch == ownership_epoch;
    });
    if (removed != 0) registry.changed = true;
}

std::string setup_bindings(const Profiles& registry, const Person& person, const PreferenceOf& preference) {
    Json out = Json::array();
    for (const auto& binding : registry.agent_bindings) {
        if (!person.owns(binding.origin, binding.owner)) continue;
        Json entry = Json::object();
        entry["group"] = binding.group;
        entry["agent"] = binding.agent;
        entry["engine"] = binding.engine;
        entry["profile"] = binding.profile;
        // An empty std::function throws when called, so a missing lookup is treated as no
        // preference.
        auto chosen = preference ? preference(binding.group, binding.agent) : std::nullopt;
        entry["permission_preference"] = chosen ? Json(*chosen) : Json(nullptr);
        Json fallbacks = Json::array();
        for (const auto& backup : binding.fallbacks) {
            Json one = Json::object();
            one["engine"] = backup.engine;
            one["profile"] = backup.profile;
            // `follow` holds JSON text, so the comparison includes the quotation marks: the six
            // characters "type" with its quotes match, the bare word does not. Other values are
            // reported as null.
            one["follow"] = backup.follow && *backup.follow == "\"type\"" ? Json("type") : Json(nullptr);
            fallbacks.push_back(std::move(one));
        }
        entry["fallbacks"] = std::move(fallbacks);
        out.push_back(std::move(entry));
    }
    return out.dump();
}

std::string setup_workspace_accounts(const Profiles& registry, const Person& person) {
    Json out = Json::array();
    for (const auto& list : registry.workspace_accounts) {
        if (!person.owns(list.origin, list.owner)) continue;
        Json accounts = Json::array();
        for (std::size_t i = 0; i < list.accounts.size(); ++i) {
            const auto& account = list.accounts[i];
            Json one = Json::object();
            one["engine"] = account.engine;
            one["profile"] = account.profile;
            // The first account in a list is the main one and the rest are its backups, so a
            // follow setting is reported from the second entry on.
            if (i > 0)
                if (auto follows = account.follows_type(); follows && *follows) one["follow"] = "type";
            accounts.push_back(std::move(one));
        }
        Json entry = Json::object();
        entry["group"] = list.group;
        entry["accounts"] = std::move(accounts);
        out.push_back(std::move(entry));
    }
    return out.dump();
}

std::vector<std::pair<std::string, std::string>> account_roster(const AgentBinding& binding) {
    std::vector<std::pair<std::string, std::string>> out{{binding.engine, binding.profile}};
    for (const auto& backup : binding.fallbacks) out.emplace_back(backup.engine, backup.profile);
    return out;
}

// Without a row to say otherwise, the main account counts as not third-party. The two branches
// treat an unknown backup differently: a third-party main account drops it, since nothing shows
// who pays, while another main account keeps it.
std::vector<FallbackAccount> one_payer(const std::vector<engines::EngineReadiness>& rows, std::string_view engine,
                                       std::string_view account, std::vector<FallbackAccount> backups) {
    const auto* main = provider_of(rows, engine, account);
    const bool third_party = main != nullptr && main->kind == engines::ProviderKind::third_party;
    std::erase_if(backups, [&](const FallbackAccount& backup) {
        const auto* provider = provider_of(rows, backup.engine, backup.profile);
        // For a third-party main account on host A, a backup stays only if it is third-party on
        // host A too. Hosts that are both absent compare as equal empty strings.
        if (third_party)
            return provider == nullptr || provider->kind != engines::ProviderKind::third_party ||
                   provider->host.value_or("") != main->host.value_or("");
        // Here a backup goes only when its provider is known and is not Anthropic.
        return provider != nullptr && provider->kind != engines::ProviderKind::anthropic;
    });
    return backups;
}

std::expected<std::optional<FallbackAccount>, std::string> refresh_ready(const Profiles& registry,
                                                                        const BindingKey& key,
                                                                        std::string_view engine,
                                                                        std::string_view account) {
    // Looks the binding up afresh, so a choice changed since the caller's context started is
    // noticed here.
    const auto binding = registry.effective_binding(key);
    if (!binding)
        return std::unexpected(std::string{"choose an AI Engine account for this agent in Agents on this computer"});
    // An empty optional is a success and means the main account; callers must not read it as a
    // refusal, which arrives as the error instead.
    if (binding->engine == engine && binding->profile == account) return std::optional<FallbackAccount>{};
    for (const auto& backup : binding->fallbacks)
        if (backup.engine == engine && backup.profile == account) return std::optional<FallbackAccount>{backup};
    return std::unexpected(
        std::string{"this agent’s account choice changed — reconcile it in Agents and start afresh"});
}

// Keys without an effective binding are skipped, so the result can be shorter than `owned` and
// positions in the two do not correspond.
std::vector<AgentBinding> owned_bindings(const Profiles& registry, const std::vector<BindingKey>& owned) {
    std::vector<AgentBinding> out;
    for (const auto& key : owned)
        if (auto binding = registry.effective_binding(key)) out.push_back(std::move(*binding));
    return out;
}

// All three of origin, owner and group must match, because a group number alone could belong to
// another sign-in.
std::vector<std::uint64_t> workspace_followers(const std::vector<BindingKey>& followers,
                                               const WorkspaceKey& workspace) {
    std::vector<std::uint64_t> out;
    for (const auto& key : followers)
        if (key.origin == workspace.origin && key.owner == workspace.owner && key.group == workspace.group)
            out.push_back(key.agent);
    return out;
}

}  // namespace corvane::agents::profiles
