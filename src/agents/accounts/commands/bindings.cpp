/*
 * Changes and lists the accounts that agents run under, for the signed-in owner. A changing
 * command reads the owned agents together with the sign-in context, runs one closure in the fence
 * that validates and commits the registry, and then a second one that announces the change. The
 * closures hand their outcome back through a local captured by reference, so each command looks at
 * the fence's refusal first and at that local afterwards. The commands announce only a change that
 * was saved. Listing follows the same path of reading and then fencing, without a write.
 */
#include "agents/accounts/commands/bindings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/commands/owned_reads.h"
#include "agents/capacity/energy/energy.h"
#include "agents/engines/accounts.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/accounts/profiles/state.h"
#include "agents/engines/state.h"
#include <boost/asio/awaitable.hpp>
#include "framework/app.h"
#include "machine/state.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;
using profiles::AgentBinding;
using profiles::FallbackAccount;
using profiles::Profiles;

constexpr std::string_view not_owner_text = "only this agent’s owner can choose its account";
constexpr std::string_view epoch_text = "agent ownership changed — reopen setup";
constexpr std::string_view no_engine_text = "choose this agent’s AI Engine in Agents first";
constexpr std::string_view other_engine_text = "the chosen engine must match this agent’s current AI Engine";
constexpr std::string_view binding_unsaved_text =
    "could not save this agent’s account on this computer — the previous choice is unchanged";
constexpr std::string_view list_unsaved_text =
    "could not save this workspace’s accounts on this computer — the previous list is unchanged";

std::filesystem::path profiles_path(const profiles::ProfilesState& state) {
    return state.data_dir() / "agents" / "profiles.json";
}

// After every saved change of accounts or bindings; the wake is a plain
// one, gathered with the other kicks into one beat.
void note_saved(framework::App& app) {
    // The revision is raised before the wake, so work the wake sets off already finds the new
    // number.
    ++energy::SOURCE_REVISION;
    // Where no machine state is installed there is nothing to wake, and the save stands without
    // it.
    if (auto* machine = app.try_state<machine::MachineState>()) machine->wake();
}

// The owned agent the request names, checked as the request claims it.
std::expected<OwnedAgent, std::string> claimed(const std::vector<OwnedAgent>& owned, std::uint64_t agent,
                                               std::uint64_t ownership_epoch) {
    // Looks by agent number alone and compares the epoch afterwards, so the two refusals stay
    // apart. If the request says epoch 3 and the owned row says 4, the answer is `epoch_text`; if
    // no row has the agent, it is `not_owner_text`.
    const auto found = std::ranges::find_if(owned, [&](const OwnedAgent& a) { return a.key.agent == agent; });
    if (found == owned.end()) return std::unexpected(std::string{not_owner_text});
    if (found->key.ownership_epoch != ownership_epoch) return std::unexpected(std::string{epoch_text});
    // A copy, so the result does not depend on the lifetime of `owned`.
    return *found;
}

// The refusal text when the binding mixes providers, judged against the current engine rows; none
// when it may be saved. Both callers run this inside `profiles.with`, so the engine rows are
// entered while the registry is held. Keep that nesting in other code that needs both.
std::optional<std::string> mixed_refusal(const engines::EnginesState& engine_state, const AgentBinding& binding) {
    return engine_state.engines.with(
        [&](const std::vector<engines::EngineReadiness>& rows) { return engines::mixed_provider_refusal(rows, binding); });
}

}  // namespace

// A refusal of kind `unknown` is shown as it is. Any other kind gets the advice appended after a
// full stop, so its sentence must come without one: "X" becomes "X. The previous main account and
// backups ...".
std::string binding_validation_error(const profiles::BindingRefusal& refusal) {
    if (refusal.kind == profiles::BindingRefusal::Kind::unknown) return refusal.sentence;
    return refusal.sentence +
           ". The previous main account and backups on this computer are unchanged. Choose another main account, or "
           "cancel and reopen Settings to edit the backups.";
}

// Goes through the registry's own text form, so pages receive the same fields in the same order as
// `compact_text` writes them; `ordered_json` keeps that order.
Json binding_json(const AgentBinding& binding) { return Json::parse(profiles::compact_text(binding)); }

// With an empty `agents` no event is sent and nothing is released, yet the replan and the clearing
// of "binding" refusals still happen. That is the case of a workspace list which no agent follows.
// The releases come last, after the replan and the clearing.
void accounts_changed(framework::App& app, std::uint64_t group, const std::vector<std::uint64_t>& agents) {
    auto& neighbours = account_neighbours(app);
    for (const auto agent : agents) {
        Json payload = Json::object();
        payload["group"] = group;
        payload["agent"] = agent;
        neighbours.emit(app, "agent:bindings", std::move(payload));
    }
    neighbours.on_readiness_changed(app);
    neighbours.clear_page_refusal(app, "binding");
    for (const auto agent : agents) neighbours.release_for_accounts(app, agent);
}

// A key without an effective binding is left out, so the result can be shorter than `owned` and
// must not be matched to it by index.
std::vector<AgentBinding> owned_bindings(const Profiles& registry, const std::vector<profiles::BindingKey>& owned,
                                         std::uint64_t group) {
    std::vector<AgentBinding> out;
    for (const auto& key : owned)
        if (auto binding = registry.effective_binding(key)) out.push_back(std::move(*binding));
    for (const auto& link : registry.worker_links) {
        // Both conditions must hold: for group 7, a worker in group 8 is skipped even if its
        // parent is owned, and so is a worker in group 7 whose parent is not in `owned`.
        if (link.worker.group != group || std::ranges::find(owned, link.parent) == owned.end()) continue;
        if (auto binding = registry.effective_binding(link.worker)) out.push_back(std::move(*binding));
    }
    return out;
}

// Checks run from cheap to costly: ownership and epoch, then the engine, and only then the fence
// with the registry inside it. `request` is taken by value because it must live across the
// suspensions.
asio::awaitable<std::expected<AgentBinding, std::string>> set_binding_checked(framework::App& app,
                                                                             BindingRequest request) {
    auto read = co_await lookup_owned_agents(app, request.group);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Both fences below use the context the ownership was read under. Taking a fresh one later
    // would let a new sign-in save on the strength of the earlier person's ownership.
    const auto context = read->first;
    auto agent = claimed(read->second, request.agent, request.ownership_epoch);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    // Tested before the comparison, so an agent without a usable engine is told to choose one
    // instead of being told that the engines differ.
    if (!engines::parse_engine(agent->engine)) co_return std::unexpected(std::string{no_engine_text});
    if (request.engine != agent->engine) co_return std::unexpected(std::string{other_engine_text});

    auto& profiles_state = app.state<profiles::ProfilesState>();
    const auto& engine_state = app.state<engines::EnginesState>();
    // A placeholder that `save` overwrites on each of its paths. It is not read when the fence
    // refuses, because that returns first.
    std::expected<AgentBinding, std::string> saved = std::unexpected(std::string{});
    const std::function<void()> save = [&] {
        // The registry is held from preparing the binding to committing it, so what was validated
        // is what the commit starts from.
        saved = profiles_state.profiles.with([&](Profiles& registry) -> std::expected<AgentBinding, std::string> {
            auto binding = registry.prepare_binding(agent->key, request.engine, request.profile, request.fallbacks);
            if (!binding) return std::unexpected(binding_validation_error(binding.error()));
            // Only an absent list keeps the prepared models. A present but empty list replaces
            // them with none.
            if (request.capacity_models) binding->capacity_models = request.capacity_models;
            // Checked on the prepared binding, because only there are the main account and any
            // kept backups together. `kind` stays at its default here, and that default decides
            // whether the longer advice is added.
            if (auto mixed = mixed_refusal(engine_state, *binding))
                return std::unexpected(binding_validation_error({.sentence = std::move(*mixed)}));
            // The edit is made on the copy that `commit` hands in, never on `registry` directly.
            // Whatever error the commit gives, the caller gets the one unsaved text.
            auto committed = registry.commit(profiles_path(profiles_state),
                                             [&](Profiles& copy) { return copy.set_binding(*binding); });
            if (!committed) return std::unexpected(std::string{binding_unsaved_text});
            // Belongs to the save and not to the announcement, so the revision and the wake also
            // happen when the second fence refuses.
            note_saved(app);
            return committed;
        });
    };
    if (auto refused = co_await in_fence(app, context, save)) co_return std::unexpected(std::move(*refused));
    // A failed save ends here, before any page or the supervisor hears of a change.
    if (!saved) co_return saved;

    // Runs after `profiles.with` has ended, so the neighbours are not called while the registry is
    // held.
    const std::function<void()> tell = [&] { accounts_changed(app, request.group, {request.agent}); };
    if (auto refused = co_await in_fence(app, context, tell)) co_return std::unexpected(std::move(*refused));
    co_return saved;
}

// The first code is answered as a fixed word for the caller to recognise, the second as the
// sentence to show. The empty text at the end is reached only by a value outside the enumeration.
std::string to_message(const ClearRefusal& refusal) {
    switch (refusal.code) {
        case ClearRefusal::Code::no_workspace_accounts: return "no_workspace_accounts";
        case ClearRefusal::Code::refused: return refusal.sentence;
    }
    return {};
}

// Three outcomes: true when an explicit binding was removed and announced, false when there was
// none to remove, and a refusal otherwise.
asio::awaitable<std::expected<bool, ClearRefusal>> clear_binding_checked(framework::App& app, std::uint64_t group,
                                                                        std::uint64_t agent,
                                                                        std::uint64_t ownership_epoch) {
    // Returns the bare `unexpected`, which converts to the result type of both the coroutine and
    // the closure inside it.
    const auto refused = [](std::string sentence) {
        return std::unexpected(ClearRefusal{.code = ClearRefusal::Code::refused, .sentence = std::move(sentence)});
    };
    auto read = co_await lookup_owned_agents(app, group);
    if (!read) co_return refused(std::move(read.error()));
    const auto context = read->first;
    auto owned = claimed(read->second, agent, ownership_epoch);
    if (!owned) co_return refused(std::move(owned.error()));

    auto& profiles_state = app.state<profiles::ProfilesState>();
    const auto key = owned->key;
    std::expected<bool, ClearRefusal> removed = false;
    const std::function<void()> clear = [&] {
        removed = profiles_state.profiles.with([&](Profiles& registry) -> std::expected<bool, ClearRefusal> {
            // The workspace is built from the agent's own key, so the list looked for has the same
            // origin and owner as the binding being cleared.
            const profiles::WorkspaceKey workspace{key.origin, key.owner, group};
            const bool listed = std::ranges::any_of(
                registry.workspace_accounts, [&](const profiles::WorkspaceAccounts& w) { return w.key() == workspace; });
            // Tested before the binding itself, so without a workspace list the answer is
            // `no_workspace_accounts` even for an agent that has no explicit binding. Without this
            // test a clear could take away the agent's only account.
            if (!listed)
                return std::unexpected(ClearRefusal{.code = ClearRefusal::Code::no_workspace_accounts, .sentence = {}});
            // Nothing to remove: returns before the commit, so no file is written and no revision
            // is raised.
            if (!registry.binding(key)) return false;
            auto committed = registry.commit(profiles_path(profiles_state), [&](Profiles& copy) -> std::expected<bool, std::string> {
                return copy.clear_binding(key);
            });
            if (!committed) return refused(std::string{binding_unsaved_text});
            note_saved(app);
            return true;
        });
    };
    if (auto fence = co_await in_fence(app, context, clear)) co_return refused(std::move(*fence));
    // Passes on a refusal and a plain false alike; in both cases the registry did not change, so
    // there is nothing to announce.
    if (!removed || !*removed) co_return removed;

    const std::function<void()> tell = [&] { accounts_changed(app, group, {agent}); };
    if (auto fence = co_await in_fence(app, context, tell)) co_return refused(std::move(*fence));
    co_return true;
}

// Works on a whole workspace, so no single agent or epoch is checked. The list is stored under the
// signed-in person's own key, whichever agents they own in the group.
asio::awaitable<std::expected<void, std::string>> set_workspace_accounts_checked(framework::App& app,
                                                                                std::uint64_t group,
                                                                                std::vector<FallbackAccount> accounts) {
    auto read = co_await lookup_owned_agents(app, group);
    if (!read) co_return std::unexpected(std::move(read.error()));
    const auto context = read->first;
    // The owner is part of the workspace key, so a context without a user cannot name a list.
    if (!context.user_id) co_return std::unexpected(std::string{"sign in to Corvane again"});
    const profiles::WorkspaceKey workspace{context.api_base, *context.user_id, group};

    auto& profiles_state = app.state<profiles::ProfilesState>();
    const auto& engine_state = app.state<engines::EnginesState>();
    // Carries two things out of the closure: the error when the save failed, or the agents to
    // announce when it succeeded.
    std::expected<std::vector<std::uint64_t>, std::string> followers = std::unexpected(std::string{});
    const std::function<void()> save = [&] {
        followers = profiles_state.profiles.with([&](Profiles& registry) -> std::expected<std::vector<std::uint64_t>, std::string> {
            auto entries = accounts;
            // Carries the pins of the stored list over to the backups; the main account is not
            // passed through. For new entries A, B, C and a stored list A, B, `keep_pins` gets B,
            // C as backups and all of A, B as previous. `entries` is then cut to A and the
            // returned backups follow it. The size test also keeps `begin() + 1` away from an
            // empty list.
            if (entries.size() >= 2) {
                const auto current = std::ranges::find_if(
                    registry.workspace_accounts, [&](const profiles::WorkspaceAccounts& w) { return w.key() == workspace; });
                const std::vector<FallbackAccount> previous =
                    current != registry.workspace_accounts.end() ? current->accounts : std::vector<FallbackAccount>{};
                auto backups = profiles::keep_pins({entries.begin() + 1, entries.end()}, previous);
                entries.resize(1);
                entries.insert(entries.end(), backups.begin(), backups.end());
            }
            // The binding returned here serves only the provider check below. What gets stored is
            // `entries`.
            auto binding = registry.validate_workspace_accounts(workspace, entries);
            if (!binding) return std::unexpected(std::move(binding.error()));
            if (auto mixed = mixed_refusal(engine_state, *binding)) return std::unexpected(std::move(*mixed));
            auto committed = registry.commit(
                profiles_path(profiles_state), [&](Profiles& copy) { return copy.set_workspace_accounts(workspace, entries); });
            if (!committed) return std::unexpected(std::string{list_unsaved_text});
            note_saved(app);
            std::vector<std::uint64_t> agents;
            // Collected under the same hold as the save, so these are the followers at the moment
            // the list changed. Origin, owner and group must all match, as group numbers alone do
            // not tell two origins or owners apart.
            for (const auto& key : registry.followers)
                if (key.origin == workspace.origin && key.owner == workspace.owner && key.group == group)
                    agents.push_back(key.agent);
            return agents;
        });
    };
    if (auto refused = co_await in_fence(app, context, save)) co_return std::unexpected(std::move(*refused));
    if (!followers) co_return std::unexpected(std::move(followers.error()));

    // Kept in the coroutine's frame, because `tell` refers to it while the fence is awaited.
    const auto agents = std::move(*followers);
    const std::function<void()> tell = [&] { accounts_changed(app, group, agents); };
    if (auto refused = co_await in_fence(app, context, tell)) co_return std::unexpected(std::move(*refused));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Json, std::string>> agent_binding_set(framework::App& app, BindingRequest request) {
    auto saved = co_await set_binding_checked(app, std::move(request));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return binding_json(*saved);
}

// Rows are built inside the fence, so a list read for one sign-in is not answered after another
// has taken its place. The bindings are copied out of the registry first, and the conversion to
// JSON runs once the registry is released.
asio::awaitable<std::expected<Json, std::string>> agent_binding_list(framework::App& app, std::uint64_t group) {
    auto read = co_await shared_owned_agents(app, group);
    if (!read) co_return std::unexpected(std::move(read.error()));
    std::vector<profiles::BindingKey> keys;
    for (const auto& agent : read->second) keys.push_back(agent.key);
    auto& profiles_state = app.state<profiles::ProfilesState>();
    Json out = Json::array();
    const std::function<void()> list = [&] {
        const auto bindings =
            profiles_state.profiles.with([&](const Profiles& registry) { return owned_bindings(registry, keys, group); });
        for (const auto& binding : bindings) out.push_back(binding_json(binding));
    };
    if (auto refused = co_await in_fence(app, read->first, list)) co_return std::unexpected(std::move(*refused));
    co_return out;
}

}  // namespace corvane::agents::commands
