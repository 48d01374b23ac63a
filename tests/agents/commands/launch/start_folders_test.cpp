/*
 * Checks how a start request becomes a working folder and an index entry, and how a deep-work
 * policy changes the chosen model. The fixture's make() builds the session and repository states
 * over one temporary directory with a single picked folder registered, and the tests pass them to
 * resolve_start_dir and prepare_start_folders. Start holds the inputs of one start, so a test
 * changes a field and prepares again, and later calls in the same test still see the earlier
 * changes. The deep-work test at the end uses no fixture and looks at what apply_deep_work wrote
 * into a request and a selection.
 */
#include "agents/commands/launch/start_folders.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/runtime/inventory/collect/collect.h"
#include "agents/runtime/inventory/inventory.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/records/session.h"
#include "auth/state.h"
#include "support/core.h"
#include "support/recording_broker.h"
#include "support/recording_refusals.h"

namespace corvane::agents::commands {
namespace {

namespace fs = std::filesystem;
using session::SessionAnchor;

// Folds success and refusal into one string, so a single table column can hold either "ok" or the
// exact refusal text.
template <typename T>
std::string outcome(const std::expected<T, std::string>& result) {
    return result ? std::string{"ok"} : result.error();
}

// The three state pointers are null until make() runs, so each test calls it first. Members are
// destroyed in reverse order, which keeps temp_ and its directory alive until the states that work
// in it are gone.
class StartFolders : public ::testing::Test {
protected:
    AgentsState& make(journal::Index index = {}) {
        repos::Repos repos;
        // The pick has to be registered before repos is moved into folders_ below. It is the only
        // folder registered, so any other path counts as not picked.
        static_cast<void>(repos.set_at("owned-agent:{}", picked_, 1));
        state_ = std::make_unique<AgentsState>(SharedFacts{.data_dir = data_, .home = temp_.path()});
        // The clock comes from state_, so state_ must be built before this line.
        sessions_ = std::make_unique<SessionsState>(data_, state_->clock(), std::move(index));
        folders_ = std::make_unique<repos::ReposState>(std::move(repos), data_, temp_.path());
        return *state_;
    }
    SessionsState& sessions() { return *sessions_; }
    support::TempDir temp_{"start-folders"};
    fs::path data_ = temp_.path() / "data";
    // The directory is created while the fixture is constructed, because the tests call
    // fs::canonical on it, and that fails for a path that does not exist.
    fs::path picked_ = [this] {
        auto path = temp_.path() / "picked";
        fs::create_directories(path);
        return path;
    }();
    std::unique_ptr<AgentsState> state_;
    std::unique_ptr<SessionsState> sessions_;
    std::unique_ptr<repos::ReposState> folders_;
};

TEST_F(StartFolders, StartDirRefusalsAndOwnFolders) {
    make();
    const SessionAnchor persona{SessionAnchor::Persona{4, "writer"}};
    const SessionAnchor agent{SessionAnchor::Agent{4, 9}};
    const SessionAnchor discuss{SessionAnchor::Discuss{4, std::nullopt}};
    const fs::path persona_dir = data_ / "agents" / "personas" / "4" / "writer";
    const fs::path other = temp_.path() / "other";
    fs::create_directories(other);
    // An empty cwd means the request named no folder. extra is only the number of additional
    // folders, so this step cannot judge which folders they are.
    struct Case {
        SessionAnchor anchor;
        bool repository_agent;
        fs::path cwd;
        std::size_t extra;
        std::string want;
    };
    // Personas and plain agents refuse a foreign folder, even a picked one, while a repository
    // agent and a discussion need a picked one. Naming persona_dir itself passes, though the test
    // never creates it. The last row passes with three extras because their paths are checked
    // later, in prepare_start_folders.
    const std::vector<Case> cases{
        {SessionAnchor{SessionAnchor::Persona{4, "../x"}}, false, {}, 0, "unknown role"},
        {SessionAnchor{SessionAnchor::Persona{4, "a/b"}}, false, {}, 0, "unknown role"},
        {persona, false, {}, 1, "a role session runs in its own folder — it takes no repository"},
        {persona, false, picked_, 0, "a role session runs in its own folder — it takes no repository"},
        {SessionAnchor{SessionAnchor::Agent{4, 0}}, false, {}, 0, "unknown agent"},
        {agent, false, picked_, 0, "an agent session runs in its own folder — it takes no repository"},
        {agent, true, {}, 0, "this agent works in a repository — choose a folder for it first"},
        {agent, true, other, 0, "choose that folder with the repository picker first"},
        {discuss, false, other, 0, "choose that folder with the repository picker first"},
        {persona, false, persona_dir, 0, "ok"},
        {discuss, false, picked_, 3, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(resolve_start_dir(*folders_, c.anchor, c.repository_agent, c.cwd, c.extra)), c.want)
            << c.cwd << " extra " << c.extra;

    // No persona folder was made for a refused name, and the own folder is private.
    EXPECT_FALSE(fs::exists(data_ / "agents" / "personas" / "x"));
    // With no cwd, the agent's folder is built from its group and id, so Agent{4, 9} lands in
    // agents/agents/4/9 under the data directory.
    const auto own = resolve_start_dir(*folders_, agent, false, {}, 0);
    ASSERT_TRUE(own);
    // The flag in StartDir is false for a session's own folder and true for a picked repository,
    // as the last check shows. Paths are compared in canonical form because the temporary
    // directory may be reached through a symbolic link.
    EXPECT_EQ(*own, (StartDir{fs::canonical(data_ / "agents" / "agents" / "4" / "9"), false}));
    // The mask drops the set-id and sticky bits, so the check is that the mode is 0700, with
    // nothing granted to group or others.
    EXPECT_EQ(fs::status(own->path).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(*resolve_start_dir(*folders_, agent, true, picked_, 0), (StartDir{fs::canonical(picked_), true}));
}

// The refusal context is given the address of this object's notes. A copied Start would still
// report into the original's notes, so each one is used where it was built.
struct Start {
    StartRequest request;
    StartSeed seed;
    StartFacts facts;
    support::RecordingRefusals notes;
    RefusalContext refusal;
    std::optional<model_selection::Selection> selection;
    // May stay null: the persona starts below succeed without a registry and are therefore not
    // counted in its snapshot.
    inventory::Unpublished* unpublished = nullptr;  // the agents state's
    // While this is empty the deep-work step is skipped. A test that sets it must clear it again
    // before preparing an ordinary start.
    std::function<std::expected<void, model_selection::StartFailure>(const PreparedFolders&)> deep_work;

    explicit Start(SessionAnchor anchor) {
        request.engine = "claude";
        request.anchor = std::move(anchor);
        // Reads the anchor from the request because the parameter has already been moved from. The
        // is_agent() test guards std::get, which would throw for another kind of anchor. For
        // Agent{4, 9} this stores 9, the number a noted refusal carries.
        if (request.anchor.is_agent()) facts.agent = std::get<SessionAnchor::Agent>(request.anchor.kind).agent;
        facts.engine = "claude";
        facts.profile = "default";
        refusal = refusal_context(facts, &notes);
    }
    // Called anew for every preparation, so that fields changed in between, such as unpublished or
    // deep_work, are picked up.
    [[nodiscard]] FolderInputs inputs(const AgentLaunch* launch = nullptr) {
        return {.request = request, .seed = seed, .facts = facts, .refusal = refusal, .launch = launch,
                .selection = selection, .deep_work = deep_work, .unpublished = unpublished};
    }
};

TEST_F(StartFolders, IndexEntryAndMetadataOfAFreshStart) {
    journal::Index index;
    journal::IndexEntry earlier;
    earlier.sid = "s-old";
    // The stored work id differs from the sid on purpose. The continuation further down can then
    // show that it inherits "w-root" and not "s-old".
    earlier.set_extra("work", "w-root");
    index.sessions.push_back(earlier);
    make(std::move(index));

    Start start{SessionAnchor{SessionAnchor::Discuss{4, std::nullopt}}};
    start.unpublished = &sessions().unpublished;
    start.request.cwd = picked_;
    // Trimming has to come before the cut to 120 characters. Cutting first would keep the two
    // spaces and 118 letters, and the expected label has 120 letters.
    start.request.label = "  " + std::string(121, 'l');
    // A workflow of blanks is stored as none, and so is the profile name "default" on the next
    // line.
    start.request.workflow = "   ";
    start.request.profile = "default";
    start.request.invocation = 12;
    auto fresh = prepare_start_folders(sessions(), *folders_, start.inputs());
    ASSERT_TRUE(fresh) << fresh.error().text();
    // A session that continues nothing is the root of its own work, so both ids are equal.
    EXPECT_EQ(fresh->work, fresh->sid);
    EXPECT_EQ(fresh->sid.size(), 36U);
    const auto& entry = fresh->entry;
    EXPECT_EQ(entry.state, session::State::starting);
    EXPECT_EQ(entry.cwd, fs::canonical(picked_).string());
    EXPECT_EQ(entry.label, std::string(120, 'l'));
    EXPECT_EQ(entry.workflow, std::nullopt);
    EXPECT_EQ(entry.profile, std::nullopt);
    EXPECT_EQ(entry.invocation, 12U);
    // Comparing the dumped text pins the key order and the explicit nulls as well as the values.
    EXPECT_EQ(entry.extra.dump(), R"({"host_handoff":false,"work":")" + fresh->sid +
                                      R"(","refresh_standby":false,"runtime_selection":null,"launch_reason":null})");

    // The heartbeat lists the session as starting until the prepared start is dropped.
    const auto listed = [&] {
        // The rows are collected again on each call, so the same lambda shows the list before and
        // after the hold is released.
        const auth::AuthContext context{.user_id = 7, .api_base = "https://corvane.test", .token = "t"};
        context_refresh::RefreshState refresh;
        return nlohmann::ordered_json(inventory::collect(sessions(), refresh, context, {}).rows).dump();
    };
    EXPECT_EQ(listed(), R"([{"sid":")" + fresh->sid + R"(","state":"starting"}])");
    // The hold alone keeps the start listed. Dropping it removes the row, even though fresh itself
    // is still alive.
    fresh->hold.reset();
    EXPECT_EQ(listed(), "[]");

    // Deep-work settings see the prepared folders and set the entry's model.
    start.deep_work = [&](const PreparedFolders& folders) -> std::expected<void, model_selection::StartFailure> {
        EXPECT_EQ(folders.start_dir.path, fs::canonical(picked_));
        // The hook writes to the request while prepare_start_folders is running. The model only
        // reaches the entry if the hook runs after the folder is resolved and before the entry
        // takes its model.
        start.request.model = "routine-model";
        return {};
    };
    auto deep = prepare_start_folders(sessions(), *folders_, start.inputs());
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->entry.model, "routine-model");
    start.deep_work = [](const PreparedFolders&) -> std::expected<void, model_selection::StartFailure> {
        // A failure in the hook ends the whole preparation, and its text is passed on unchanged.
        return std::unexpected(model_selection::StartFailure{"workload configuration not writable"});
    };
    auto unwritable = prepare_start_folders(sessions(), *folders_, start.inputs());
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().text(), "workload configuration not writable");
    start.deep_work = nullptr;

    // A continuation shares the root work id of what it continues.
    start.seed.continue_from = session::ContinueFrom{"s-old", std::nullopt, std::nullopt};
    // The work id is looked up through the index entry of "s-old", which is why make() was given
    // that index.
    auto continued = prepare_start_folders(sessions(), *folders_, start.inputs());
    ASSERT_TRUE(continued);
    EXPECT_EQ(continued->work, "w-root");
    EXPECT_NE(continued->sid, fresh->sid);

    // A refresh standby keeps the successor id its operation prepared.
    start.seed.refresh_launch = context_refresh::Launch{};
    // continue_from is still set here, so the prepared successor id has to win over a newly
    // generated one even for a continuation.
    start.seed.refresh_launch->operation.target_sid = "s-next";
    auto standby = prepare_start_folders(sessions(), *folders_, start.inputs());
    ASSERT_TRUE(standby);
    EXPECT_EQ(standby->sid, "s-next");
}

TEST_F(StartFolders, RefusalsAndWhatTheyNote) {
    make();
    const fs::path other = temp_.path() / "other";
    fs::create_directories(other);

    Start my_agent{SessionAnchor{SessionAnchor::Persona{4, "my-agent"}}};
    // The facts carry no provenance yet. Without it there is no owner whose custody folder could
    // be used, so the start is refused.
    auto missing = prepare_start_folders(sessions(), *folders_, my_agent.inputs());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "personal ownership is missing");
    const session::AgentProvenance mine{.ownership_epoch = 0, .origin = "https://corvane.test", .owner = 7};
    my_agent.facts.provenance = mine;
    auto private_start = prepare_start_folders(sessions(), *folders_, my_agent.inputs());
    ASSERT_TRUE(private_start) << private_start.error().text();
    // With provenance the start moves out of the shared data directory into one derived from the
    // origin and owner, and the entry records the same provenance.
    EXPECT_EQ(private_start->data_dir, custody_data_dir(data_, mine, KeepLegacy::no));
    EXPECT_NE(private_start->data_dir, data_);
    EXPECT_EQ(private_start->entry.agent_provenance, session::to_json(mine));

    // A null pointer means the key is absent, so a start without a lane proof leaves no
    // personal_lane in its metadata.
    EXPECT_EQ(private_start->entry.extra_field("personal_lane"), nullptr);

    // A lane works in its own folder of the custody folder and its proof
    // goes into the metadata; one the index cannot write refuses.
    const personal_jobs::LaneProof proof{.scope = {"https://corvane.test", 7, "m-1"},
                                         .host_epoch = 7,
                                         .lane = "quick",
                                         .config_revision = 1,
                                         .policy = "ask"};
    my_agent.seed.lane_proof = proof;
    auto lane = prepare_start_folders(sessions(), *folders_, my_agent.inputs());
    ASSERT_TRUE(lane) << lane.error().text();
    EXPECT_EQ(lane->start_dir.path, std::filesystem::canonical(lane->data_dir / "lanes" / "7" / "quick"));
    ASSERT_NE(lane->entry.extra_field("personal_lane"), nullptr);
    EXPECT_EQ(*lane->entry.extra_field("personal_lane"), personal_jobs::to_json(proof));
    // An epoch of 0 is refused as an invalid directory proof. The valid proof is put back
    // afterwards, so that the next case has one defect only.
    my_agent.seed.lane_proof->host_epoch = 0;
    auto no_epoch = prepare_start_folders(sessions(), *folders_, my_agent.inputs());
    ASSERT_FALSE(no_epoch);
    EXPECT_EQ(no_epoch.error().text(), "The private lane directory proof is invalid.");
    my_agent.seed.lane_proof = proof;
    // A lone 0xff byte is not valid UTF-8, and the JSON library throws when it has to write such a
    // string. The expected outcome is an ordinary refusal, not an exception.
    my_agent.seed.lane_proof->scope.machine_uid = "\xff";
    auto unsaved = prepare_start_folders(sessions(), *folders_, my_agent.inputs());
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error().text(), "The private lane proof could not be saved.");

    // A discussion in an unpicked extra folder: refused, nothing to note.
    Start discuss{SessionAnchor{SessionAnchor::Discuss{4, std::nullopt}}};
    discuss.unpublished = &sessions().unpublished;
    // The working folder is a picked one, so the refusal can only come from the extra folder.
    discuss.request.cwd = picked_;
    discuss.request.additional_dirs = {other};
    auto extra = prepare_start_folders(sessions(), *folders_, discuss.inputs());
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text(), "choose that folder with the repository picker first");
    EXPECT_TRUE(discuss.notes.refusals.empty());

    // An agent start notes its folder refusal.
    Start agent{SessionAnchor{SessionAnchor::Agent{4, 9}}};
    // The refused starts are given the registry too, so the snapshot at the end also proves that a
    // refusal leaves nothing registered.
    agent.unpublished = &sessions().unpublished;
    agent.request.cwd = other;
    auto folder = prepare_start_folders(sessions(), *folders_, agent.inputs());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "an agent session runs in its own folder — it takes no repository");
    EXPECT_EQ(folder.error().kind(), model_selection::FailureKind::plain);
    ASSERT_EQ(agent.notes.refusals.size(), 1U);
    EXPECT_EQ(agent.notes.refusals[0].reason, supervisor::Reason::folder);

    // An owned Claude agent carrying Google accounts runs on Gemini only.
    agent.request.cwd.clear();
    AgentLaunch launch;
    using Settings = nlohmann::ordered_json;
    const Settings row{{"local", std::string(32, 'a')}, {"name", "Work"}, {"state", "ready"}, {"id", 3}};
    // Settings::array states that this is a list with one row. A bare brace pair around a single
    // JSON value can be taken as a copy of that value.
    launch.settings = Settings{{"google_accounts", Settings::array({row})}};
    auto google = prepare_start_folders(sessions(), *folders_, agent.inputs(&launch));
    ASSERT_FALSE(google);
    EXPECT_EQ(google.error().text(), "A Google helper runs on Gemini only.");
    // Only the last note is compared because the folder refusal from before is still in the list.
    // This one also names the engine and profile, "claude" and "default", taken from the facts.
    EXPECT_EQ(agent.notes.refusals.back(),
              (support::RecordingRefusals::Refusal{9, supervisor::Reason::binding,
                                                   std::pair<std::string, std::string>{"claude", "default"}}));

    // Only the request changes, and facts.engine stays "claude". The Google check therefore goes
    // by the requested engine.
    agent.request.engine = "gemini";
    auto gemini = prepare_start_folders(sessions(), *folders_, agent.inputs(&launch));
    ASSERT_TRUE(gemini) << gemini.error().text();
    EXPECT_TRUE(gemini->owned_tools);
    // Only the start that got through is registered, as its agent's and
    // listed under its owner's sign-in alone.
    const auto pending = sessions().unpublished.snapshot();
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending[0].first, gemini->sid);
    EXPECT_EQ(pending[0].second.agent, 9U);
    EXPECT_TRUE(pending[0].second.scoped);
}

}  // namespace
}  // namespace corvane::agents::commands

namespace corvane::agents::commands {
namespace {

// Applying the policy is all or nothing: the model, the effort and the workload change together or
// not at all. A policy that does not apply still returns success, so the caller goes on with the
// model that was asked for.
TEST(DeepWork, AppliesOnlyWhenEveryChoiceMayRun) {
    support::TempDir dir{"deep-work"};
    workload::Policy policy;
    policy.version = 1;
    policy.routine = {"gpt-5.5", "medium"};
    policy.deep = {"gpt-5.5-pro", "high"};
    policy.trigger = "t";
    policy.max_turns = 3;
    struct Case {
        std::string name;
        engines::EngineId engine;
        std::string refused_model;  // admission refuses this one
        bool codex_allows;
        bool applies;
    };
    // Either refused model is enough to stop the policy, even the deep one that would not run
    // first. The last two rows differ in engine only and show that codex_allows counts for Codex
    // and is ignored for Claude.
    const std::vector<Case> cases{
        {"codex", engines::EngineId::codex, "", true, true},
        {"deep model refused", engines::EngineId::codex, "gpt-5.5-pro", true, false},
        {"routine model refused", engines::EngineId::claude, "gpt-5.5", true, false},
        {"codex configuration forbids", engines::EngineId::codex, "", false, false},
        {"claude needs no configuration", engines::EngineId::claude, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, since applying the policy overwrites the model in both the
        // request and the selection.
        StartRequest request;
        request.model = "asked";
        std::optional<model_selection::Selection> selection = model_selection::Selection::fixed("mapping", "asked", {});
        const DeepWork in{.selection = selection,
                          .request = request,
                          .engine = c.engine,
                          .admits = [&](const std::string& model) { return model != c.refused_model; },
                          .codex_allows = c.codex_allows,
                          .data_dir = dir.path()};
        ASSERT_TRUE(apply_deep_work(policy, in));
        // When the policy applies, the session starts on the routine pair, "gpt-5.5" with
        // "medium". The deep pair is not written here.
        EXPECT_EQ(request.model, c.applies ? "gpt-5.5" : "asked");
        EXPECT_EQ(selection->requested_effort, c.applies ? std::optional<std::string>{"medium"} : std::nullopt);
        EXPECT_EQ(selection->workload.has_value(), c.applies);
        if (c.applies && c.engine == engines::EngineId::codex) {
            ASSERT_TRUE(selection->workload->artifact);
            // For Codex the workload comes with a configuration file, which must lie under the
            // given data directory.
            EXPECT_EQ(selection->workload->artifact->path().parent_path(), dir.path() / "agents" / "workload-config");
        }
    }

    // An unavailable policy is recorded on the selection and changes nothing else.
    StartRequest request;
    std::optional<model_selection::Selection> selection = model_selection::Selection::fixed("mapping", "m", {});
    const workload::Unavailable old{"1.2.0", "0.154.0", workload::Unavailable::Reason::old,
                                    workload::Unavailable::Component::adapter};
    // Every model is admitted here, so the missing workload is due to the unavailable policy
    // alone. The call still succeeds.
    ASSERT_TRUE(apply_deep_work(old, {.selection = selection, .request = request, .engine = engines::EngineId::codex,
                                      .admits = [](const std::string&) { return true; }}));
    EXPECT_EQ(selection->workload_unavailable, old);
    EXPECT_FALSE(selection->workload);
}

}  // namespace
}  // namespace corvane::agents::commands
