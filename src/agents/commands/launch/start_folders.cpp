/*
 * Works out the folders, ids and index entry a new session starts with. `prepare_start_folders`
 * drives it: it picks the data folder, settles the start folder through `resolve_start_dir` or the
 * lane's own folder, fixes label, workflow and session id, and then builds the entry from those
 * values. The `deep_work` hook runs in between and may rewrite the request's model and effort, so
 * the entry has to be filled after it. The first failing step ends the preparation with a refusal.
 * The inventory hold is taken last, when no later step can refuse.
 */
#include "agents/commands/launch/start_folders.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/google/sessions.h"
#include "agents/commands/launch/owned/continuation_start.h"
#include "agents/recovery/marked/marked.h"
#include "agents/runtime/state/sessions.h"
#include "agents/recovery/journal/journal.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/object/object.h"
#include "agents/engines/workload/delegation.h"
#include "agents/capacity/usage/usage.h"
#include "rt/random_id.h"
#include "text/overloaded.h"

namespace corvane::agents::commands {
namespace {

using model_selection::FailureKind;
using model_selection::StartFailure;

// The returned `unexpected` converts to any `expected` with a `Refusal` error, so one helper
// serves `StartDir` results and the optional results of the visitor below.
std::unexpected<Refusal> refuse(std::string text) { return std::unexpected(std::move(text)); }

// An own folder takes no repository: only itself, or nothing, may be asked.
std::expected<StartDir, Refusal> own_folder(const std::filesystem::path& own, const std::filesystem::path& cwd,
                                            std::size_t additional_dirs, std::string_view refusal) {
    // Checked before anything touches the disk, so a refused request creates no folder.
    if (additional_dirs > 0) return refuse(std::string{refusal});
    // An empty `cwd` means the caller leaves the choice to us. The lexical comparison accepts
    // equal spellings without asking the file system: "/d/x/../a" normalises to "/d/a" and matches
    // an own folder "/d/a".
    if (!cwd.empty() && cwd.lexically_normal() != own.lexically_normal()) {
        std::error_code a_error;
        std::error_code b_error;
        // Different spellings may still name one folder through a symlink. The weak form is needed
        // because the own folder may not exist yet, and `canonical` fails on a missing path. An
        // error on either side counts as a mismatch, so an unresolvable path is refused.
        const auto a = std::filesystem::weakly_canonical(cwd, a_error);
        const auto b = std::filesystem::weakly_canonical(own, b_error);
        if (a_error || b_error || a != b) return refuse(std::string{refusal});
    }
    if (auto made = profiles::ensure_dir(own); !made) return refuse(std::move(made.error()));
    std::error_code error;
    // Has to follow `ensure_dir`, since `canonical` needs an existing path. The session records
    // this resolved path, not the spelling that was built from the data folder.
    auto canonical = std::filesystem::canonical(own, error);
    if (error) return refuse(fmt::format("create {}: {}", own.string(), error.message()));
    return StartDir{.path = std::move(canonical), .recorded_repository = false};
}

// Takes the time from the sessions' clock and not the system's, so a replaced clock also governs
// the recorded start time.
std::uint64_t now_secs(SessionsState& sessions) {
    return static_cast<std::uint64_t>(session::unix_secs(sessions.clock()));
}

}  // namespace

// The outer optional in `Own` separates two outcomes: a value is the final answer, folder or
// refusal, while `nullopt` sends the request on to the recorded repositories. Extra folders are
// refused here for own-folder starts alone; for a repository start their count is ignored, and
// `prepare_start_folders` looks up each of them itself.
std::expected<StartDir, Refusal> resolve_start_dir(repos::ReposState& repos_state, const session::SessionAnchor& anchor,
                                                   bool repository_agent, const std::filesystem::path& cwd,
                                                   std::size_t additional_dirs) {
    using Anchor = session::SessionAnchor;
    // A role session, and an agent that works outside repositories, runs in
    // its own folder; none here: the session goes to a recorded repository.
    using Own = std::optional<std::expected<StartDir, Refusal>>;
    auto own = std::visit(
        text::overloaded{
            [&](const Anchor::Persona& persona) -> Own {
                auto folder = persona_workdir(repos_state.data_dir(), persona.group, persona.persona);
                if (!folder) return refuse(std::move(folder.error()));
                return own_folder(*folder, cwd, additional_dirs,
                                  "a role session runs in its own folder — it takes no repository");
            },
            [&](const Anchor::Agent& agent) -> Own {
                // Agent 0 stands for no agent, so it is refused before a folder is built from the
                // number.
                if (agent.agent == 0) return refuse("unknown agent");
                if (!repository_agent)
                    return own_folder(agent_workdir(repos_state.data_dir(), agent.group, agent.agent), cwd,
                                      additional_dirs,
                                      "an agent session runs in its own folder — it takes no repository");
                // Refused here so that the person is told to choose a folder, instead of getting
                // whatever the lookup of an empty path would answer.
                if (cwd.empty()) return refuse("this agent works in a repository — choose a folder for it first");
                return std::nullopt;
            },
            [](const Anchor::Item&) -> Own { return std::nullopt; },
            [](const Anchor::NewTask&) -> Own { return std::nullopt; },
            [](const Anchor::Discuss&) -> Own { return std::nullopt; },
        },
        anchor.kind);
    if (own) return std::move(*own);
    auto recorded = recorded_dir(repos_state, cwd.string());
    if (!recorded) return refuse(std::move(recorded.error()));
    return StartDir{.path = std::move(*recorded), .recorded_repository = true};
}

// Reads `folders.work`, so call it after the work id is set. `runtime_selection` and
// `launch_reason` are written as null when there is none, while `worker` and `personal_lane` are
// left out altogether; a reader must handle both forms of absence.
session::Json start_metadata(const PreparedFolders& folders, const FolderInputs& inputs) {
    session::Json meta = session::Json::object();
    meta["host_handoff"] = inputs.seed.handoff;
    meta["work"] = folders.work;
    meta["refresh_standby"] = inputs.facts.refresh_standby;
    meta["runtime_selection"] = inputs.selection ? model_selection::to_json(*inputs.selection) : session::Json(nullptr);
    meta["launch_reason"] =
        inputs.seed.launch_reason ? usage::to_json(*inputs.seed.launch_reason) : session::Json(nullptr);
    if (inputs.launch != nullptr && inputs.launch->worker) {
        const auto& [parent, index] = *inputs.launch->worker;
        meta["worker"] = {{"parent", parent.agent}, {"parent_epoch", parent.ownership_epoch}, {"index", index}};
    }
    if (inputs.seed.lane_proof) meta["personal_lane"] = personal_jobs::to_json(*inputs.seed.lane_proof);
    return meta;
}

namespace {

// Expects `in.selection` to hold a value, which `apply_deep_work` checks first. `in` is const, but
// its `request` and `selection` members are references, so the writes below reach the caller's
// objects. Returning success without those writes means the start goes on with the model and
// effort it already had.
std::expected<void, StartFailure> apply_policy(workload::Policy policy, const DeepWork& in) {
    // A choice the account cannot run now would strand the session mid-task.
    if (!in.admits(policy.routine.model) || !in.admits(policy.deep.model)) return {};
    if (in.engine == engines::EngineId::codex) {
        if (!in.codex_allows) return {};
        // Written before the request or selection changes, so a failed write refuses the start and
        // leaves both as they were.
        if (auto written = workload::prepare_codex(policy, in.data_dir / "agents" / "workload-config"); !written)
            return std::unexpected(StartFailure{FailureKind::plain, std::move(written.error())});
    }
    in.request.model = policy.routine.model;
    in.request.effort = policy.routine.effort;
    // The selection has to repeat what the request now says, because the metadata is built from
    // the selection and the index entry from the request. The policy is moved last, after its
    // routine fields have been copied.
    in.selection->requested_model = policy.routine.model;
    in.selection->requested_effort = policy.routine.effort;
    in.selection->workload = std::move(policy);
    return {};
}

}  // namespace

std::expected<void, StartFailure> apply_deep_work(workload::Resolved resolved, const DeepWork& in) {
    if (!in.selection) return {};
    using Applied = std::expected<void, StartFailure>;
    // `resolved` is a by-value parameter visited as an lvalue, which lets the handlers take
    // mutable references and move the content out. An unavailable policy is recorded on the
    // selection and does not refuse the start.
    return std::visit(text::overloaded{
                          [](workload::NoPolicy&) -> Applied { return {}; },
                          [&](workload::Unavailable& unavailable) -> Applied {
                              in.selection->workload_unavailable = std::move(unavailable);
                              return {};
                          },
                          [&](workload::Policy& policy) -> Applied { return apply_policy(std::move(policy), in); },
                      },
                      resolved);
}

// The order of steps matters: the start folder depends on the data folder, the hook needs the
// folders and ids, and the entry needs what the hook may have changed. `inputs` is const but
// refers to a mutable seed, which this function can update for the caller.
std::expected<PreparedFolders, StartFailure> prepare_start_folders(SessionsState& sessions,
                                                                   repos::ReposState& repos_state,
                                                                   const FolderInputs& inputs) {
    const auto& request = inputs.request;
    PreparedFolders out;
    // A lane proof counts as well as an agent anchor, so a start with another anchor can still own
    // its tools.
    out.owned_tools = request.anchor.is_agent() || inputs.seed.lane_proof.has_value();
    out.repository_agent = inputs.launch != nullptr && inputs.launch->agent.repository_workdir;

    // 1. Data folder.
    if (request.anchor.is_my_agent()) {
        if (!inputs.facts.provenance) return std::unexpected(StartFailure{std::string{ownership_missing_text}});
        // Private to its owner, never the shared data folder.
        out.data_dir = custody_data_dir(sessions.data_dir(), *inputs.facts.provenance, KeepLegacy::no);
    } else {
        out.data_dir = inputs.launch_data_dir.value_or(sessions.data_dir());
    }

    // 2. Folders.
    if (inputs.launch != nullptr && inputs.launch->folder_key.ownership_epoch != 0 && out.repository_agent) {
        // The lists are taken in one access to the repositories, and the check then runs on that
        // result outside the access. Starts without a launch, with ownership epoch 0 or outside
        // repositories skip this check.
        const auto lists = repos_state.repos.with([](const repos::Repos& repos) { return folder_lists(repos); });
        auto checked = check_agent_start_folders(lists, inputs.launch->folder_key, request.cwd, request.additional_dirs);
        if (!checked) return std::unexpected(step_failure(inputs.refusal, FailedStep::start_folders, checked.error()));
    }
    // A lane works in a folder of its own lane and host epoch, inside its
    // owner's custody folder.
    std::expected<StartDir, Refusal> start_dir = std::unexpected(Refusal{});
    if (inputs.seed.lane_proof && request.anchor.is_my_agent()) {
        auto lane_dir = inputs.seed.lane_proof->directory(out.data_dir);
        if (!lane_dir) return std::unexpected(StartFailure{std::move(lane_dir.error())});
        // The lane folder follows the same rule as other own folders: the request may name that
        // very folder or nothing, and no extra folders.
        start_dir = own_folder(*lane_dir, request.cwd, request.additional_dirs.size(),
                               "a role session runs in its own folder — it takes no repository");
    } else {
        start_dir =
            resolve_start_dir(repos_state, request.anchor, out.repository_agent, request.cwd,
                              request.additional_dirs.size());
    }
    if (!start_dir) return std::unexpected(step_failure(inputs.refusal, FailedStep::start_dir, start_dir.error()));
    out.start_dir = std::move(*start_dir);
    // One folder without a recorded match refuses the whole start. For an own-folder start this
    // list is empty by now, because `own_folder` has refused any extras.
    for (const auto& extra : request.additional_dirs) {
        auto recorded = recorded_dir(repos_state, extra.string());
        if (!recorded) return std::unexpected(step_failure(inputs.refusal, FailedStep::start_dir, recorded.error()));
        out.additional_dirs.push_back(std::move(*recorded));
    }

    // 3, 4. Label, workflow and session id.
    out.label = trimmed(request.label, label_limit);
    out.workflow = trimmed(request.workflow, workflow_limit);
    // A refresh launch has its session id fixed in its operation, so that id is taken over;
    // generating another would separate the new session from the operation that names it.
    out.sid = inputs.seed.refresh_launch ? inputs.seed.refresh_launch->operation.target_sid : rt::random_uuid();

    // 5.
    if (inputs.deep_work) {
        // The hook sees folders, label, workflow and session id, but `work` and `entry` are still
        // empty at this point.
        if (auto applied = inputs.deep_work(out); !applied) return std::unexpected(std::move(applied.error()));
    }

    // 6 before 7: a restored continuation shares its source's work.
    restore_workload_continuation(inputs.seed, inputs.selection);
    // A fresh start is its own work: session "s2" gets work "s2". If it continues "s1", it gets
    // the root found for "s1" in the index.
    out.work = inputs.seed.continue_from
                   ? sessions.index.with([&](const journal::Index& index) {
                         return marked::root_of(index.sessions, inputs.seed.continue_from->sid);
                     })
                   : out.sid;

    // 9. Google helpers run on Gemini only.
    if (inputs.launch != nullptr && google::carries_accounts(inputs.launch->settings) &&
        request.engine != engines::wire_name(engines::EngineId::gemini)) {
        if (inputs.refusal.notes != nullptr && inputs.refusal.agent)
            inputs.refusal.notes->note_refusal(*inputs.refusal.agent, supervisor::Reason::binding,
                                               std::pair{inputs.refusal.engine, inputs.refusal.account.value_or("default")});
        return std::unexpected(StartFailure{std::string{google_gemini_only_text}});
    }

    // 8. Index entry.
    auto& entry = out.entry;
    entry.sid = out.sid;
    entry.engine = request.engine;
    // Model and effort are read from the request here, after `deep_work`, so the entry shows the
    // policy's routine choice when one was applied.
    entry.model = request.model;
    entry.effort = request.effort;
    entry.cwd = out.start_dir.path.string();
    for (const auto& extra : out.additional_dirs) entry.additional_dirs.push_back(extra.string());
    entry.anchor = session::to_json(request.anchor);
    entry.state = session::State::starting;
    entry.started = now_secs(sessions);
    entry.label = out.label;
    entry.custom_label = inputs.seed.custom_label;
    entry.workflow = out.workflow;
    entry.invocation = request.invocation;
    // "default" and no profile are stored alike, as an unset field; a profile named "work" is
    // stored by name.
    if (request.profile && *request.profile != "default") entry.profile = request.profile;
    if (inputs.facts.provenance) entry.agent_provenance = session::to_json(*inputs.facts.provenance);
    // The index is written as strict JSON; a proof it cannot write would
    // leave the lane session without its proof after a restart.
    if (inputs.seed.lane_proof && !personal_jobs::compact(personal_jobs::to_json(*inputs.seed.lane_proof)))
        return std::unexpected(StartFailure{std::string{lane_proof_unsaved_text}});
    // Needs `out.work` and the owned launch's worker, so it comes after both are settled. Each
    // top-level key becomes an extra of the entry.
    auto metadata = start_metadata(out, inputs);
    for (auto& [key, value] : metadata.items()) entry.set_extra(key, std::move(value));

    // 11. Inventory hold.
    if (inputs.unpublished != nullptr)
        out.hold.emplace(inputs.unpublished->begin(out.sid, inputs.facts.agent, request.anchor.private_to_owner(),
                                                   inputs.facts.provenance));
    return out;
}

}  // namespace corvane::agents::commands
