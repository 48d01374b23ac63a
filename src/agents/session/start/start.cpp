// The start of a live session: the checks before any adapter runs, the
// session's first records and the hand-over.

#include "agents/session/start/start.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/disk/gitwatch/gitwatch.h"
#include "agents/recovery/marked/marked.h"
#include "agents/session/start/start_steps.h"
#include "agents/session/echo/checks.h"
#include "rt/clock.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using model_selection::StartFailure;

namespace {

// The adapter's default resource slot size when the launch gave none.
constexpr std::uint64_t default_slot_number = 4096;

constexpr std::string_view lane_mismatch = "The private lane must confirm its exact model and captured owner policy.";
constexpr std::string_view preference_needs_agent = "Only a named agent can carry an owner permission preference.";

// No selection counts as not strict. check_lane relies on that: this test guards the reads of
// `spec.selection` that follow it in the same condition.
bool is_strict(const std::optional<model_selection::Selection>& selection) {
    return selection && (selection->source == "pin" || selection->source == "capacity" || selection->source == "mapping");
}

// A private lane's start must carry exactly what the lane confirmed.
std::expected<void, std::string> check_lane(const StartSpec& spec, const personal_jobs::LaneProof& proof) {
    if (auto valid = proof.validate(spec.anchor, spec.agent_provenance); !valid) return valid;
    auto policy = permission_preference::parse(proof.policy);
    if (!policy) return std::unexpected(std::move(policy.error()));
    // Everything must agree at once: policy, a non-empty model, a strict source, and the requested
    // model and effort. A spec for model "a" whose selection requested "b" is refused, as is an
    // effort set on one side only.
    const bool matches = *policy == spec.permission_preference && spec.model && !spec.model->empty() &&
                         is_strict(spec.selection) && spec.selection->requested_model == spec.model &&
                         spec.selection->requested_effort == spec.effort;
    if (!matches) return std::unexpected(std::string{lane_mismatch});
    return {};
}

// Needs a selection whose `workload` is set, since it is dereferenced unchecked;
// write_first_records tests it first. A missing model type or mapping version is written as null,
// so both keys are present in each line.
Json workload_line(const model_selection::Selection& selection) {
    Json payload = Json::object();
    payload["policy"] = workload::to_json(*selection.workload);
    payload["model_type"] = selection.model_type ? Json(*selection.model_type) : Json(nullptr);
    payload["mapping_version"] = selection.mapping_version ? Json(*selection.mapping_version) : Json(nullptr);
    payload["child_model_evidence"] = "configured; execution not independently confirmed";
    payload["child_usage"] = "unknown; provider aggregates may overlap parent usage";
    return payload;
}

void write_first_records(Session& session, const StartSpec& spec) {
    // The "starting" line is the object's own first line.
    if (spec.selection) {
        session.journal("runtime_selection", model_selection::to_json(*spec.selection));
        if (spec.selection->workload) session.journal("workload_policy", workload_line(*spec.selection));
        if (spec.selection->workload_unavailable)
            session.say_helper_unavailable(*spec.selection->workload_unavailable, *spec.selection);
    }
    if (auto reason = session.sink->launch_reason()) session.journal("launch_reason", usage::to_json(*reason));
    // One publish covers the whole group of records, after the last of them is journaled.
    session.publish_change();
}

}  // namespace

// A session already held is killed before the new one replaces it. The source ends up empty, so
// its destructor kills nothing. Without the self-assignment test, a guard assigned to itself would
// kill the adapter it protects.
StartupGuard& StartupGuard::operator=(StartupGuard&& other) noexcept {
    if (this != &other) {
        if (session_) session_->kill_group();
        session_ = std::move(other.session_);
    }
    return *this;
}

// Covers each way out of a start: an early co_return and a dropped task both destroy the StartRun
// that holds the guard. After release() the pointer is null and nothing is killed.
StartupGuard::~StartupGuard() {
    if (session_) session_->kill_group();
}

std::expected<void, StartFailure> check_strict_selection(const StartSpec& spec, const Json& config_options) {
    return check_selection_echo(spec.engine, spec.model, spec.effort, config_options);
}

// Reads the summary from `run.session`, so it can be used only once the session has been created.
// Earlier failures in try_start_typed return a bare StartFailure instead.
StepEnd failed_start(const StartRun& run, StartFailure failure) {
    return std::unexpected(std::move(failure).with_summary(run.session->summary()));
}

asio::awaitable<std::expected<std::shared_ptr<Session>, StartFailure>> Session::try_start_typed(
    StartSpec spec, std::shared_ptr<SessionSink> sink) {
    // Lives in the coroutine's frame, so what it owns is destroyed with the task, whether that
    // finishes or is dropped at a wait.
    StartRun run;
    run.agent_anchored = spec.anchor.is_agent();

    const auto proof = sink->personal_lane();
    if (proof) {
        if (auto checked = check_lane(spec, *proof); !checked) co_return std::unexpected(StartFailure{checked.error()});
    }
    if (spec.permission_preference) {
        // A private lane passes without an agent anchor, because check_lane has already compared
        // its policy with this preference.
        if (!run.agent_anchored && !proof)
            co_return std::unexpected(StartFailure{std::string{preference_needs_agent}});
        // Works with the spawn arguments, so it has to come before acp::spawn uses them.
        if (auto prepared = permission_preference::prepare_spawn(*spec.permission_preference, spec.engine,
                                                                 spec.spawn.args);
            !prepared)
            co_return std::unexpected(StartFailure{prepared.error()});
    }

    auto clock = spec.clock ? spec.clock : std::make_shared<rt::SystemClock>();
    // git as the adapter will find it, and the head its turns' commits are
    // counted from.
    auto git = gitwatch::Git::resolve(spec.spawn.env);
    // Awaited before the early spawn, so a commit made by that adapter cannot already be part of
    // the starting head.
    auto head = co_await git.head(spec.cwd);

    if (!spec.spawn.slot) spec.spawn.slot = resources::Slot{.key = spec.sid, .number = default_slot_number};

    if (spec.spawner) {
        // The empty error is only a placeholder; both branches below assign `child` before it is
        // tested.
        std::expected<process::OwnedChild, std::string> child = std::unexpected(std::string{});
        if (spec.fenced_spawn) {
            // The job borrows `spec` from this coroutine's frame. It must therefore not run after
            // the await below has ended, and `spec` is moved away only further down.
            SpawnJob job = [&spec] { return acp::spawn(spec.spawn, spec.spawner); };
            auto fenced = spec.fenced_spawn(std::move(job));
            child = co_await std::move(fenced);
        } else {
            child = acp::spawn(spec.spawn, spec.spawner);
        }
        if (!child) co_return std::unexpected(StartFailure{child.error()});
        run.early_child.emplace(std::move(*child));
    }

    SessionSetup setup;
    setup.invocation = spec.invocation;
    setup.start_selection = spec.selection;
    setup.anchor = spec.anchor;
    setup.sid = spec.sid;
    setup.profile = spec.profile;
    setup.cwd = spec.cwd;
    setup.git = std::move(git);
    setup.start_head = std::move(head);
    setup.provenance = spec.agent_provenance;
    setup.sign_in_hint = spec.sign_in_hint;
    // The boundary stays unset when the engine and tool state give none.
    if (auto boundary = HelperBoundary::of(spec.engine, spec.corvane_tools))
        setup.helper_boundary = std::make_shared<const HelperBoundary>(std::move(*boundary));
    setup.sink = sink;
    setup.enforcer = spec.enforcer;
    setup.engine = spec.engine;
    setup.clock = clock;
    setup.runtime = spec.runtime;
    setup.model = spec.model;
    setup.effort = spec.effort;
    setup.corvane_tools = spec.corvane_tools;
    setup.mcp_servers = spec.mcp_servers;
    setup.additional_dirs = spec.additional_dirs;
    setup.limits = spec.limits;
    run.session = Session::create(std::move(setup));
    // The setup above copies its fields because the whole spec is moved here. From this point on
    // only `run.spec` may be read.
    run.spec = std::move(spec);

    write_first_records(*run.session, run.spec);
    // No wait lies between creating the session and arming the guard, so the task cannot be
    // dropped in that gap.
    run.guard = StartupGuard{run.session};

    // A step that returns a value has ended the start, and that value becomes the result; an empty
    // one means go on. The guard is still armed during both steps, so leaving here kills the
    // adapter group unless the step released it.
    if (auto ended = co_await start_conversation(run)) co_return std::move(*ended);
    if (auto ended = co_await start_options(run)) co_return std::move(*ended);

    // Brings the state up to date before the is_live test below reads it.
    run.session->recompute_state();
    // Must wait until both steps have passed: from here on the adapter outlives this call.
    run.guard.release();
    // The work lives while one of its sessions does; a start without a tag
    // (a test's own adapter) has none to end.
    if (auto work = marked::work_of(run.spec.spawn.env); work && is_live(run.session->state()))
        marked::works().begin(run.spec.sid, std::move(*work), run.spec.cwd);
    // A session that has already ended is still returned; only the work record above depends on
    // its being live.
    co_return run.session;
}

}  // namespace corvane::agents::session
