// Agent bindings, workspace account lists, and which binding an agent runs
// under: explicit, else derived from its workspace's list, else its parent's.

#include <algorithm>
#include <set>
#include <utility>

#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/support.h"
#include "text/trim.h"

namespace corvane::agents::profiles {

namespace {

using Refusal = std::unexpected<std::string>;

Refusal refuse(std::string_view text) { return std::unexpected(std::string{text}); }

// The kind defaults to invalid. Unknown is passed only when a binding's main engine or profile is
// not known, or when check_account finds no account for an id, so validate_roster's refusals about
// fallbacks count as invalid.
std::unexpected<BindingRefusal> refuse_binding(std::string text,
                                               BindingRefusal::Kind kind = BindingRefusal::Kind::invalid) {
    return std::unexpected(BindingRefusal{.kind = kind, .sentence = std::move(text)});
}

// An absent value is fine, but a present one must hold something besides whitespace, stay within
// 200 bytes and carry no control characters.
bool bad_fallback_text(const std::optional<std::string>& text) {
    if (!text) return false;
    return text::trim(*text, text::unicode_space).empty() || text->size() > 200 || has_control(*text);
}

}  // namespace

// The follow field holds JSON text, not a plain word, which is why the accepted policy is compared
// with its quotes on. Unset and JSON null both mean no policy; any other text is an error, not a
// false.
std::expected<bool, std::string> FallbackAccount::follows_type() const {
    if (!follow || *follow == "null") return false;
    if (*follow == "\"type\"") {
        if (model || effort) return refuse("a Follow model type backup cannot also specify a model or effort");
        return true;
    }
    return refuse("this backup has an unsupported Follow policy — edit its account settings");
}

// Drops the refusal kind and passes on just the sentence, for callers that need no more than a
// message.
std::expected<ResolvedAccount, std::string> Profiles::resolve_account(std::string_view engine,
                                                                      std::optional<std::string_view> account) const {
    auto resolved = check_account(engine, account);
    if (!resolved) return std::unexpected(std::move(resolved.error().sentence));
    return std::move(*resolved);
}

std::expected<ResolvedAccount, BindingRefusal> Profiles::check_account(std::string_view engine,
                                                                       std::optional<std::string_view> account) const {
    // A missing account becomes an empty id, so no account, a blank one and an explicit default_id
    // all take the default branch.
    const auto id = account ? text::trim(*account, text::unicode_space) : std::string_view{};
    if (id.empty() || id == default_id) {
        // Once an engine has an entry in default_conversions its default stops resolving, whatever
        // the entry holds. Otherwise the default resolves to an empty ResolvedAccount.
        if (default_conversions.contains(std::string{engine}))
            return refuse_binding("This Default account was made isolated. Choose its isolated account in AI capacity.");
        return ResolvedAccount{};
    }
    if (const auto* found = find(engine, id); found != nullptr) return ResolvedAccount{*found};
    return refuse_binding("unknown profile", BindingRefusal::Kind::unknown);
}

std::expected<void, BindingRefusal> Profiles::validate_roster(const AgentBinding& binding) const {
    if (!is_engine(binding.engine)) return refuse_binding("unknown engine", BindingRefusal::Kind::unknown);
    if (!known(binding.engine, binding.profile)) return refuse_binding("unknown profile", BindingRefusal::Kind::unknown);
    if (binding.fallbacks.size() > 4) return refuse_binding("choose at most four fallback accounts");
    // Seeding the set with the main account lets one insert catch both a backup that repeats the
    // main account and a backup listed twice. The same profile id under two engines counts as two
    // accounts.
    std::set<std::pair<std::string, std::string>> seen{{binding.engine, binding.profile}};
    for (const auto& backup : binding.fallbacks) {
        if (auto policy = backup.follows_type(); !policy) return refuse_binding(std::move(policy.error()));
        if (!is_engine(backup.engine)) return refuse_binding("unknown fallback engine");
        if (!known(backup.engine, backup.profile)) return refuse_binding("unknown fallback account");
        if (!seen.emplace(backup.engine, backup.profile).second)
            return refuse_binding("fallback accounts must be unique and differ from the primary");
        if (bad_fallback_text(backup.model) || bad_fallback_text(backup.effort))
            return refuse_binding("invalid fallback model or effort");
    }
    return {};
}

std::expected<void, BindingRefusal> Profiles::validate_binding(const AgentBinding& binding) const {
    if (binding.capacity_models) {
        const auto& models = *binding.capacity_models;
        std::set<std::string_view> seen;
        // A list that is absent or empty passes. Otherwise it may hold four IDs at most, each
        // distinct, 1 to 64 bytes long and without spaces or control characters. The short circuit
        // keeps the first failure, so later IDs are not inserted.
        bool bad = models.size() > 4;
        for (const auto& model : models)
            bad = bad || model.empty() || model.size() > 64 || has_space_or_control(model) ||
                  !seen.insert(model).second;
        if (bad) return refuse_binding("choose up to four distinct exact fallback model IDs");
    }
    // Agent 0 is refused here, so a workspace list, which is built with agent 0, has to go through
    // validate_roster instead. The ownership epoch is not checked.
    if (binding.origin.empty() || binding.owner == 0 || binding.group == 0 || binding.agent == 0)
        return refuse_binding("invalid agent account identity");
    return validate_roster(binding);
}

std::expected<AgentBinding, BindingRefusal> Profiles::prepare_binding(
    const BindingKey& key, std::string_view engine, std::string_view account,
    const std::optional<std::vector<FallbackAccount>>& fallbacks) const {
    AgentBinding candidate;
    // Starting from the stored binding keeps what the caller does not pass, such as
    // capacity_models. Fallbacks are kept too when the argument is absent, while an empty vector
    // clears them.
    if (auto stored = binding(key)) candidate = std::move(*stored);
    candidate.set_key(key);
    candidate.engine = std::string{engine};
    candidate.profile = std::string{account};
    if (fallbacks) candidate.fallbacks = *fallbacks;
    // check_account also refuses the default of a converted engine and keeps the refusal kind.
    // Nothing is stored here; the candidate takes effect only once it is given to set_binding.
    if (auto main = check_account(candidate.engine, candidate.profile); !main)
        return std::unexpected(main.error());
    for (const auto& backup : candidate.fallbacks) {
        if (auto policy = backup.follows_type(); !policy) return refuse_binding(std::move(policy.error()));
        if (auto resolved = check_account(backup.engine, backup.profile); !resolved)
            return std::unexpected(resolved.error());
    }
    if (auto valid = validate_binding(candidate); !valid) return std::unexpected(valid.error());
    return candidate;
}

std::expected<AgentBinding, std::string> Profiles::set_binding(const AgentBinding& binding) {
    if (auto valid = validate_binding(binding); !valid) return std::unexpected(std::move(valid.error().sentence));
    const auto key = binding.key();
    bool replaced = false;
    // The key identifies the record, so a match is overwritten whole and in place, and a new key
    // is appended. Fields the caller left unset are therefore lost unless the binding came from
    // prepare_binding.
    for (auto& stored : agent_bindings) {
        if (stored.key() == key) {
            stored = binding;
            replaced = true;
            break;
        }
    }
    if (!replaced) agent_bindings.push_back(binding);
    changed = true;
    return binding;
}

bool Profiles::clear_binding(const BindingKey& key) {
    // Only a real removal marks the registry as changed, so clearing a key that has no binding
    // causes no needless save.
    const auto removed = std::erase_if(agent_bindings, [&](const AgentBinding& b) { return b.key() == key; });
    if (removed != 0) changed = true;
    return removed != 0;
}

// The first entry becomes the main account and the rest become fallbacks in the same order: A, B,
// C gives main A with fallbacks B and C. An empty list gives no binding.
std::optional<AgentBinding> list_binding(const BindingKey& key, const std::vector<FallbackAccount>& entries) {
    if (entries.empty()) return std::nullopt;
    AgentBinding out;
    out.set_key(key);
    out.engine = entries.front().engine;
    out.profile = entries.front().profile;
    out.fallbacks.assign(entries.begin() + 1, entries.end());
    return out;
}

std::expected<AgentBinding, std::string> Profiles::validate_workspace_accounts(
    const WorkspaceKey& workspace, const std::vector<FallbackAccount>& entries) const {
    if (workspace.origin.empty() || workspace.owner == 0 || workspace.group == 0)
        return refuse("invalid workspace identity");
    if (entries.empty() || entries.size() > 5) return refuse("choose a first account and at most four backups");
    const auto& first = entries.front();
    // list_binding copies only engine and profile from the first entry, so a policy or pin set
    // there would be lost silently; it is refused instead.
    if (first.follow || first.model || first.effort)
        return refuse("the first account cannot follow a model type or pin a model");
    // The list belongs to a workspace and not to one agent, hence the zero epoch and agent. The
    // size check above guarantees that a binding comes back, which the later dereferences rely on.
    auto built = list_binding(BindingKey{0, workspace.origin, workspace.owner, workspace.group, 0}, entries);
    for (const auto& entry : entries)
        if (auto resolved = resolve_account(entry.engine, entry.profile); !resolved)
            return std::unexpected(resolved.error());
    if (auto roster = validate_roster(*built); !roster) return std::unexpected(std::move(roster.error().sentence));
    return std::move(*built);
}

std::expected<void, std::string> Profiles::set_workspace_accounts(const WorkspaceKey& workspace,
                                                                  const std::vector<FallbackAccount>& entries) {
    if (auto valid = validate_workspace_accounts(workspace, entries); !valid) return std::unexpected(valid.error());
    // Set only after validation, so a refused list leaves both the stored lists and the flag as
    // they were.
    changed = true;
    for (auto& stored : workspace_accounts) {
        if (stored.key() == workspace) {
            stored.accounts = entries;
            return {};
        }
    }
    workspace_accounts.push_back(WorkspaceAccounts{workspace.origin, workspace.owner, workspace.group, entries});
    return {};
}

// Carries model and effort over from the earlier list to entries with the same engine and profile.
// The old values win even when they are unset, and the first match decides.
std::vector<FallbackAccount> keep_pins(std::vector<FallbackAccount> fresh, const std::vector<FallbackAccount>& previous) {
    for (auto& backup : fresh) {
        // An entry with a follow policy must not gain a pin, because follows_type refuses that
        // combination.
        if (backup.follow) continue;
        for (const auto& old : previous) {
            if (old.engine == backup.engine && old.profile == backup.profile) {
                backup.model = old.model;
                backup.effort = old.effort;
                break;
            }
        }
    }
    return fresh;
}

std::optional<AgentBinding> Profiles::binding(const BindingKey& key) const {
    for (const auto& stored : agent_bindings)
        if (stored.key() == key) return stored;
    return std::nullopt;
}

std::optional<AgentBinding> Profiles::derived_binding(const BindingKey& key) const {
    // Only keys in followers take their workspace's list; other agents get nothing here, even when
    // such a list exists.
    if (std::find(followers.begin(), followers.end(), key) == followers.end()) return std::nullopt;
    // A list matches on origin, owner and group alone, so all followers in a workspace share it,
    // and each gets the result under its own key.
    for (const auto& list : workspace_accounts)
        if (list.origin == key.origin && list.owner == key.owner && list.group == key.group)
            return list_binding(key, list.accounts);
    return std::nullopt;
}

std::optional<AgentBinding> Profiles::rekeyed(const BindingKey& parent, const BindingKey& asking) const {
    // Looks at the parent's own binding and then its derived one, but not at the parent's parent.
    // The result carries the asking key, so callers see it as the worker's.
    auto found = binding(parent);
    if (!found) found = derived_binding(parent);
    if (found) found->set_key(asking);
    return found;
}

// The pointer leads into worker_links, so do not keep it across a change to that container.
const WorkerLink* Profiles::worker_link_of(const BindingKey& key) const {
    for (const auto& link : worker_links)
        if (link.worker == key) return &link;
    return nullptr;
}

std::optional<AgentBinding> Profiles::effective_binding(const BindingKey& key) const {
    if (auto explicit_binding = binding(key)) return explicit_binding;
    if (auto derived = derived_binding(key)) return derived;
    // Inheritance goes up one link. If a worker's parent has neither a stored nor a derived
    // binding, the answer is empty even if the parent is itself a worker.
    if (const auto* link = worker_link_of(key); link != nullptr) return rekeyed(link->parent, key);
    return std::nullopt;
}

// A worker shares its direct parent's key here; a key without a link stands for itself.
BindingKey Profiles::folder_owner(const BindingKey& key) const {
    const auto* link = worker_link_of(key);
    return link != nullptr ? link->parent : key;
}

// Matches exact names in main accounts, backups and workspace lists. Followers need no search of
// their own, since their accounts come from those lists. retire_defaults uses this to learn
// whether a default is still in use.
bool Profiles::binds(std::string_view engine, std::string_view account) const {
    const auto names = [&](const std::string& e, const std::string& p) { return e == engine && p == account; };
    for (const auto& stored : agent_bindings) {
        if (names(stored.engine, stored.profile)) return true;
        for (const auto& backup : stored.fallbacks)
            if (names(backup.engine, backup.profile)) return true;
    }
    for (const auto& list : workspace_accounts)
        for (const auto& entry : list.accounts)
            if (names(entry.engine, entry.profile)) return true;
    return false;
}

}  // namespace corvane::agents::profiles
