/*
 * Holds the checks a start passes through, most of them returning a refusal text on failure. They
 * cover the account choice, sign-in and engine readiness, work folders, private lanes and the
 * tools state. Most judge values handed in; those that need shared state read it inside that
 * state's own callback and return copies. check_launch_choice and resolve_profile serve the owned
 * launch choice, validate_personal_choice runs check_personal_config under the auth fence, and
 * step_failure turns a failed step into a noted, typed failure.
 */
#include "agents/commands/launch/checks/start_checks.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/recovery/journal/journal.h"
#include "agents/resources/runner/runner.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "text/digest.h"

namespace corvane::agents::commands {

namespace {

constexpr std::string_view no_binding = "choose an AI Engine account for this agent in Agents on this computer";
constexpr std::string_view choice_changed =
    "this agent\u2019s account choice changed \u2014 reconcile it in Agents and start afresh";

// Gives the unexpected part alone, so it converts to each expected type here whose error is a
// Refusal.
std::unexpected<Refusal> refuse(std::string_view text) { return std::unexpected(Refusal{text}); }

// Component by component, so a trailing separator does not matter; no
// canonicalisation.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    // "/a/b/" splits into "/", "a", "b" and an empty part; dropping the empty one makes it equal
    // to "/a/b". "/a/../b" stays different from "/b", and links are not followed.
    const auto parts = [](const std::filesystem::path& path) {
        std::vector<std::filesystem::path> out;
        for (const auto& part : path)
            if (!part.empty()) out.push_back(part);
        return out;
    };
    return parts(a) == parts(b);
}

// The switch has no default, so a compiler can warn when a new step is not mapped. A value outside
// the enum ends as unknown.
supervisor::Reason reason_of(FailedStep step) {
    switch (step) {
        case FailedStep::signed_in: return supervisor::Reason::signed_out;
        case FailedStep::identity: return supervisor::Reason::binding;
        case FailedStep::start_folders:
        case FailedStep::start_dir: return supervisor::Reason::folder;
        case FailedStep::headless_permission: return supervisor::Reason::permission_mode;
    }
    return supervisor::Reason::unknown;
}

}  // namespace

// Decides whether the stored binding still allows the engine and account asked for. It has two
// paths: a fallback start must match a backup on the stored list, and a normal start must match
// the binding's own account. Both return the stored binding, so the caller goes on with what the
// registry holds and not with launch_binding.
std::expected<profiles::AgentBinding, Refusal> check_launch_choice(
    const profiles::Profiles& profiles, const profiles::AgentBinding& launch_binding, std::string_view engine,
    const std::optional<std::string>& account, const std::optional<profiles::FallbackAccount>& fallback) {
    const std::optional<std::string_view> account_view =
        account ? std::optional<std::string_view>{*account} : std::nullopt;
    if (fallback) {
        if (auto follows = fallback->follows_type(); !follows) return refuse(follows.error());
        if (auto resolved = profiles.resolve_account(engine, account_view); !resolved)
            return refuse(resolved.error());
        auto stored = profiles.effective_binding(launch_binding.key());
        if (!stored) return refuse(no_binding);
        // Compared as a whole value, so a backup that was edited or removed since the start was
        // planned no longer counts.
        const bool listed = std::ranges::find(stored->fallbacks, *fallback) != stored->fallbacks.end();
        // The stored profile is not compared here, since a backup differs from the main account.
        // The stored engine is held against launch_binding and the asked engine against the
        // fallback, so a binding on engine A may start its listed backup on engine B.
        if (stored->engine == launch_binding.engine && listed && fallback->engine == engine && account &&
            fallback->profile == *account && profiles.known(engine, *account))
            return std::move(*stored);
        return refuse(choice_changed);
    }
    if (!engines::parse_engine(launch_binding.engine))
        return refuse("choose this agent\u2019s AI Engine in Agents before choosing or starting an account");
    auto stored = profiles.effective_binding(launch_binding.key());
    if (!stored) return refuse(no_binding);
    // "default" is an explicit choice; only an absent or empty name is not.
    if (!account || account->empty())
        return refuse("agent Start requires an explicit account, including Default \u2014 choose it in Agents");
    // An exact match is needed. If the binding says "work" and the request says "default", the
    // start is refused and neither account is put in place of the other.
    if (stored->engine != launch_binding.engine || stored->engine != engine || stored->profile != *account)
        return refuse(choice_changed);
    // Asked before resolve_account, so that a missing account gets the text that tells the user to
    // choose a replacement.
    if (!profiles.known(engine, *account))
        return refuse(
            "this agent\u2019s chosen account is missing on this computer \u2014 choose a replacement in Agents");
    // Resolved just for its error; the value is dropped, and resolve_profile gets it again when
    // the launch needs it.
    if (auto resolved = profiles.resolve_account(engine, account_view); !resolved) return refuse(resolved.error());
    return std::move(*stored);
}

// An absent account is passed on as nullopt for the registry to resolve, whereas a normal start in
// check_launch_choice refuses it.
std::expected<profiles::ResolvedAccount, Refusal> resolve_profile(profiles::ProfilesState& accounts,
                                                                  engines::EngineId engine,
                                                                  const std::optional<std::string>& account) {
    const auto wire = engines::wire_name(engine);
    return accounts.profiles.with([&](const profiles::Profiles& profiles) {
        return profiles.resolve_account(wire, account ? std::optional<std::string_view>{*account} : std::nullopt);
    });
}

// Judges the sign-in state alone and does not ask whether the engine can launch;
// check_agent_readiness covers that.
Check check_signed_in(const engines::EngineReadiness& row, std::string_view account) {
    const engines::ProfileReadiness* found = row.profile(account);
    // A named account with a row reads like "Engine (Work)". The default account, or one without a
    // row, shows the engine's label alone.
    const std::string name =
        found != nullptr && account != "default" ? fmt::format("{} ({})", row.label, found->label) : row.label;
    using State = engines::SignedIn::State;
    const std::optional<State> state = found != nullptr ? std::optional{found->signed_in.state} : std::nullopt;
    const std::optional<std::string> fix = found != nullptr ? found->fix : std::nullopt;
    // An empty state equals none of the values compared here, so an account without a row falls
    // through to the last refusal.
    if (state == State::yes || state == State::not_required) return {};
    if (state == State::no)
        return refuse(fix ? fmt::format("{} is not signed in \u2014 {}", name, *fix)
                          : fmt::format("{} is not signed in", name));
    if (state == State::stalled)
        return refuse(fix ? fmt::format("couldn't read {}'s sign-in \u2014 {}", name, *fix)
                          : fmt::format("couldn't read {}'s sign-in in time \u2014 it will be checked again", name));
    return refuse(fmt::format("couldn't confirm {} is signed in \u2014 open Accounts and re-check", name));
}

// Needs the engine and the account to be ready, but of the sign-in states just "no" blocks. A
// stalled sign-in therefore passes here when the account counts as ready, while check_signed_in
// refuses it.
Check check_agent_readiness(const engines::EngineReadiness& row, std::string_view account) {
    const engines::ProfileReadiness* found = row.profile(account);
    if (found == nullptr) return refuse("this agent\u2019s selected account is unavailable \u2014 re-check AI Engines");
    const bool launches = row.engine_ready();
    if (launches && found->ready && found->signed_in.state != engines::SignedIn::State::no) return {};
    std::string reason;
    // The account's own fix goes first, even when it is the engine that cannot launch. The texts
    // below are derived when no fix is given.
    if (found->fix) {
        reason = *found->fix;
    } else if (!launches) {
        // Narrowed down in order: an engine launched through its CLI lacks the CLI, another lacks
        // its adapter, and with the adapter installed the Node version is named.
        if (std::holds_alternative<engines::CliLaunch>(engines::spec(row.id).launch))
            reason = "install this engine\u2019s CLI";
        else if (row.adapter.installed() == nullptr)
            reason = "install this engine\u2019s adapter";
        else
            reason = "install the required Node version";
    } else {
        reason = "sign in to this selected account and re-check AI Engines";
    }
    return refuse(fmt::format("{}: {}", found->label, reason));
}

// Runs the same check first, so a reason is given exactly when check_agent_readiness refuses. The
// order then matters: a missing account comes before an engine that is not ready, and what is left
// counts as signed out, including an account that is merely not ready.
std::optional<supervisor::Reason> readiness_reason(const engines::EngineReadiness& row, std::string_view account) {
    if (check_agent_readiness(row, account)) return std::nullopt;
    if (row.profile(account) == nullptr) return supervisor::Reason::binding;
    if (!row.engine_ready()) return row.cli_blocked ? supervisor::Reason::engine_blocked : supervisor::Reason::adapter;
    return supervisor::Reason::signed_out;
}

// agent_start_folders looks saved lists up by this exact text. A changed prefix or key format
// would no longer find them.
std::string folder_storage_key(const profiles::BindingKey& key) {
    return "owned-agent:" + profiles::compact_text(key);
}

std::string workspace_storage_key(std::uint64_t group) { return fmt::format("workspace:{}", group); }

// Keeps the keys and the order of entries. The order has meaning, because the first folder is the
// one expected as the working directory.
FolderLists folder_lists(const repos::Repos& repos) {
    FolderLists lists;
    for (const auto& [key, list] : repos.mappings) {
        auto& folders = lists[key];
        for (const auto& entry : list) folders.push_back(entry.path);
    }
    return lists;
}

std::optional<std::vector<std::filesystem::path>> agent_start_folders(const FolderLists& folders,
                                                                      const profiles::BindingKey& key) {
    // The agent's own list is tried first and its group's second. An empty list counts as none, so
    // an emptied override falls back to the workspace's folders.
    for (const auto& name : {folder_storage_key(key), workspace_storage_key(key.group)})
        if (auto list = folders.find(name); list != folders.end() && !list->second.empty()) return list->second;
    return std::nullopt;
}

Check check_agent_start_folders(const FolderLists& folders, const profiles::BindingKey& key,
                                const std::filesystem::path& cwd,
                                const std::vector<std::filesystem::path>& additional_dirs) {
    const auto list = agent_start_folders(folders, key);
    if (!list)
        return refuse(
            "Choose workspace folders on this computer, or set this agent\u2019s folder override, before starting.");
    // The test for an empty list must come first, because size() - 1 would wrap around at zero.
    // The sizes are compared before std::equal, which reads as many list entries as there are
    // additional folders. A list of /a, /b, /c needs /a as the working directory and /b, /c as the
    // others; /c, /b is refused.
    const bool same = !list->empty() && same_components(list->front(), cwd) &&
                      additional_dirs.size() == list->size() - 1 &&
                      std::equal(additional_dirs.begin(), additional_dirs.end(), list->begin() + 1, same_components);
    if (!same)
        return refuse("Workspace folders or this agent\u2019s override changed. Reload its folders before starting.");
    return {};
}

// The lookup uses the validated path, so the folder found on record is the same one that is
// returned.
std::expected<std::filesystem::path, Refusal> recorded_dir(repos::ReposState& repos_state, std::string_view folder) {
    auto valid = session::validate_cwd(folder, repos_state.home().string());
    if (!valid) return std::unexpected(valid.error());
    const bool recorded = repos_state.repos.with([&](const repos::Repos& repos) { return repos.is_recorded(*valid); });
    if (!recorded) return refuse("choose that folder with the repository picker first");
    return std::move(*valid);
}

// Group 3 and agent 9 give agents/agents/3/9 under the data directory. This just builds the path
// and creates nothing.
std::filesystem::path agent_workdir(const std::filesystem::path& data_dir, std::uint64_t group, std::uint64_t agent) {
    return data_dir / "agents" / "agents" / std::to_string(group) / std::to_string(agent);
}

std::expected<std::filesystem::path, Refusal> persona_workdir(const std::filesystem::path& data_dir,
                                                              std::uint64_t group, std::string_view persona) {
    // A page names the persona: "../x" or "a/b" must not name a folder
    // outside the group's.
    if (!session::valid_persona(persona)) return refuse("unknown role");
    return data_dir / "agents" / "personas" / std::to_string(group) / std::string{persona};
}

// Gives each combination of epoch, origin and owner a folder of its own, named by a hash. An epoch
// of 0 stays in data_dir itself when the caller asks to keep legacy data, and gets a hashed folder
// otherwise.
std::filesystem::path custody_data_dir(const std::filesystem::path& data_dir,
                                       const session::AgentProvenance& provenance, KeepLegacy keep) {
    if (keep == KeepLegacy::yes && provenance.ownership_epoch == 0) return data_dir;
    // The ordered type writes keys in the order they are added, so that order is part of the hash.
    // Renaming or reordering a key would lead to a different folder for existing data.
    nlohmann::ordered_json key = nlohmann::ordered_json::object();
    key["ownership_epoch"] = provenance.ownership_epoch;
    key["origin"] = provenance.origin;
    key["owner"] = provenance.owner;
    // Written without whitespace. The replace handler swaps invalid UTF-8 for a replacement
    // character, where the default handler would throw.
    const auto text = key.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return data_dir / "custody" / text::sha256_hex(text);
}

// A user id of 0 counts as signed out. The epoch is 0, as in the provenance that
// check_personal_config builds for a lane proof.
std::expected<session::AgentProvenance, Refusal> personal_source(const auth::AuthContext& context) {
    if (!context.user_id || *context.user_id == 0) return refuse("Sign in to start your private My Agent");
    if (context.api_base.empty()) return refuse("My Agent needs a Corvane server");
    return session::AgentProvenance{.ownership_epoch = 0, .origin = context.api_base, .owner = *context.user_id};
}

// Checks in turn that the configuration is valid, that the proof fits the anchor, that the lane
// exists and matches the request, and that its engine supports the policy. The first failure is
// returned.
Check check_personal_config(const personal_jobs::Config& config, const personal_jobs::LaneProof& proof,
                            const StartRequest& request) {
    if (auto valid = config.validate(); !valid) return refuse(valid.error());
    // The proof is checked against its own scope: whether that scope is the
    // current sign-in is the entry's check.
    const session::AgentProvenance own{.ownership_epoch = 0, .origin = proof.scope.origin, .owner = proof.scope.owner};
    if (auto valid = proof.validate(request.anchor, own); !valid) return refuse(valid.error());
    const auto found = config.lanes.find(proof.lane);
    if (found == config.lanes.end()) return refuse("This private lane is not configured.");
    const personal_jobs::LaneConfig& lane = found->second;
    // Nothing is adjusted to fit. A request without a profile matches a lane on "default", but it
    // must name a model, and a mode, allow_spent or an additional folder rules it out. Paid usage
    // works one way: a request that asks for it needs the configuration's consent, while one that
    // does not passes either way.
    const bool fits = config.revision == proof.config_revision && config.policy == proof.policy && lane.enabled &&
                      lane.engine == request.engine && lane.profile == request.profile.value_or("default") &&
                      request.model && request.model == lane.model && request.effort == lane.effort &&
                      !request.mode && !request.allow_spent && request.additional_dirs.empty() &&
                      (!request.allow_paid_usage || config.allow_paid_usage);
    if (!fits)
        return refuse("The private lane configuration changed. No substitute account, model or policy was used.");
    const auto engine = engines::parse_engine(lane.engine);
    if (!engine) return refuse("Choose a supported AI Engine for this lane.");
    auto preference = permission_preference::parse(proof.policy);
    if (!preference) return refuse(preference.error());
    // A policy can parse without an error and still hold no preference, so the empty case is
    // refused separately before the value is used.
    if (!*preference) return refuse("Choose an owner action policy.");
    if (auto supported = permission_preference::check_supported(**preference, *engine); !supported)
        return refuse(supported.error());
    return {};
}

Check validate_personal_choice(auth::AuthState& auth, const auth::AuthContext& context,
                               personal_jobs::State& lanes, const std::filesystem::path& data_dir,
                               const personal_jobs::LaneProof& proof, const StartRequest& request) {
    // Waits for the commit lock at most the fence's wait, so a long commit
    // elsewhere becomes a refusal instead of a stuck start.
    return auth.fenced(context, auth::fence_wait, [&]() -> Check {
        // The configuration is read inside both the fence and the store callback, so the proof is
        // compared with what the store holds at that point and not with an earlier copy.
        return lanes.with_store(data_dir, proof.scope, [&](const personal_jobs::Store& store) -> Check {
            auto config = store.config();
            if (!config) return refuse(config.error());
            return check_personal_config(*config, proof, request);
        });
    });
}

// Settles what a session without brokered tools reports. When tools are required, this is a
// refusal; otherwise the start goes on, with the account's own configured tools if it has them, or
// marked unavailable with the reason.
std::expected<session::CorvaneToolsState, Refusal> unbrokered_state(
    ToolsRequired required, const std::optional<engines::CorvaneTools>& account_tools, std::string_view reason) {
    if (required == ToolsRequired::yes)
        return refuse(
            fmt::format("This agent cannot start until scoped Corvane tools are available \u2014 {}", reason));
    if (account_tools && account_tools->state == engines::CorvaneTools::State::configured)
        return session::CorvaneToolsState{session::CorvaneToolsState::EngineConfig{account_tools->scope}};
    return session::CorvaneToolsState{session::CorvaneToolsState::Unavailable{std::string{reason}}};
}

// An agent's key comes from its id alone, as in "agent:42", so a continuation is not looked at.
// Another anchor takes the key of the session it continues, and gets none for a new conversation
// or a session that is not in the index.
std::optional<std::string> resources_start_key(SessionsState& state, const session::SessionAnchor& anchor,
                                               const StartSeed& seed) {
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&anchor.kind))
        return fmt::format("agent:{}", agent->agent);
    if (!seed.continue_from) return std::nullopt;
    const std::string& source = seed.continue_from->sid;
    return state.index.with([&](journal::Index& index) -> std::optional<std::string> {
        // The entry points into the index, so the key is worked out before the callback ends.
        const journal::IndexEntry* entry = state.index_entry(index, source);
        if (entry == nullptr) return std::nullopt;
        return resources::runner::key_of(summary_from_entry(*entry), index.sessions);
    });
}

// Notes and types a failure as Refuser does, for callers that hold a RefusalContext and a failed
// step. A context without notes or without an agent skips the note and still gives the failure.
model_selection::StartFailure step_failure(const RefusalContext& context, FailedStep step, std::string text) {
    const supervisor::Reason reason = reason_of(step);
    if (context.notes != nullptr && context.agent)
        context.notes->note_refusal(*context.agent, reason,
                                    std::pair{context.engine, context.account.value_or("default")});
    return {supervisor::is_candidate(reason) ? model_selection::FailureKind::candidate
                                             : model_selection::FailureKind::plain,
            std::move(text)};
}

std::expected<void, model_selection::StartFailure> after_headless_permission(
    const RefusalContext& context, std::optional<std::string> refusal,
    std::expected<void, model_selection::StartFailure> before) {
    // Without a refusal, the earlier result passes through unchanged, its own error included. With
    // one, the permission failure takes its place, even if the earlier result had already failed.
    if (!refusal) return before;
    return std::unexpected(step_failure(context, FailedStep::headless_permission, std::move(*refusal)));
}

}  // namespace corvane::agents::commands
