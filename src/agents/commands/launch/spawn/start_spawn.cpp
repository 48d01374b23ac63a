#include "agents/commands/launch/spawn/start_spawn.h"

#include <chrono>
#include <utility>
#include <vector>

#include "agents/accounts/profiles/state.h"
#include "agents/capacity/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/engines/claude_token/claude_token.h"
#include "agents/personal_jobs/records/state.h"
#include "agents/engines/claude_wrapper/claude_wrapper.h"
#include "agents/commands/launch/spawn/retire_attempt.h"
#include "agents/commands/sink/sink.h"
#include "agents/commands/launch/spawn/spawn_gate.h"
#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/engines/accounts.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/engines/state.h"
#include "agents/engines/options/state.h"
#include "agents/recovery/marked/marked.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/resources/runner/runner.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "agents/engines/workload/delegation.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;
using model_selection::FailureKind;
using model_selection::StartFailure;
using session::SessionSummary;

namespace {

constexpr auto tools_ready_limit = std::chrono::seconds(15);
// The slot a session gets while resource protection is not started.
constexpr std::uint64_t default_resource_budget = 4096;

constexpr std::string_view grant_gone_text = "the scoped Corvane grant disappeared before startup";
constexpr std::string_view tools_late_text =
    "Corvane tools did not become ready; open the session, stop it, then update or restart the agent";
constexpr std::string_view codex_delegation_text =
    "Codex delegation settings changed. Restart the agent to use its baseline model.";
constexpr std::string_view no_fence_text = "Missing refresh ownership fence.";
constexpr std::string_view no_hooks_text = "start-up did not set the start's recovery and refresh hooks";

using Finished = std::expected<SessionSummary, StartFailure>;

const profiles::Profile* account_of(const SpawnPhase& phase) {
    return phase.checked.account.isolated ? &*phase.checked.account.isolated : nullptr;
}

// The fence the spawn and completion run under: the launch authority's, or
// a "my-agent" start's own sign-in.
std::optional<auth::AuthContext> fence_of(const SpawnPhase& phase) {
    if (phase.launch != nullptr) return phase.launch->auth;
    if (phase.request.anchor.is_my_agent()) {
        if (auto context = phase.app.state<auth::AuthState>().context()) return *context;
    }
    return std::nullopt;
}

// The program the engine's environment names: the generated wrapper for
// the bundled Claude Code, the row's tool for the others.
std::optional<std::filesystem::path> env_program(const SpawnPhase& phase,
                                                 const std::optional<std::filesystem::path>& adapter_dir) {
    const auto& row = phase.checked.row;
    if (engines::spec(phase.engine).runs_bundled_claude) {
        if (!adapter_dir) return std::nullopt;
        claude_wrapper::prepare(*adapter_dir);
        return claude_wrapper::program(*adapter_dir);
    }
    if (row.cli) return row.cli->path;
    return std::nullopt;
}

// The mode's process limit for the session whose scope the child enters.
resources::Slot slot_of(const SpawnPhase& phase) {
    return resources::runner::budget(phase.app, phase.folders.sid)
        .value_or(resources::Slot{.key = phase.folders.sid, .number = default_resource_budget});
}

std::expected<acp::SpawnSpec, std::string> adapter_command(const SpawnPhase& phase) {
    const auto& spec = engines::spec(phase.engine);
    const auto command = engines::launch_command(spec, phase.checked.launch);
    const auto adapter_dir = engines::adapter_dir_for(phase.app.state<SessionsState>().data_dir() / "adapters", spec,
                                                      phase.checked.row.adapter);
    auto extra = engines::engine_extra_env(spec, env_program(phase, adapter_dir), account_of(phase));
    if (phase.grant.codex_config && spec.merged_config_env)
        extra.emplace_back(*spec.merged_config_env, *phase.grant.codex_config);
    auto env = phase.env.child_env(extra);
    if (auto attached = claude_token::attach_with(env, spec, account_of(phase), *phase.services.tokens); !attached)
        return std::unexpected(std::move(attached.error().sentence));
    // Last, so nothing the account or the engine sets can replace the tag
    // every process of the work inherits.
    marked::tag(env, phase.folders.work);
    return acp::SpawnSpec{.program = command.program.string(),
                          .args = command.args,
                          .env = std::move(env),
                          .cwd = phase.folders.start_dir.path,
                          .slot = slot_of(phase)};
}

// The grant must be ready at the broker; a lane start then re-checks its
// private choice.
asio::awaitable<std::optional<std::string>> wait_for_tools(StartServices* services, framework::App* app,
                                                           std::string sid,
                                                           std::optional<personal_jobs::LaneProof> proof,
                                                           StartRequest request) {
    const auto waited = co_await services->grants->wait_ready(sid, tools_ready_limit);
    if (waited == broker::GrantWait::gone) co_return std::string{grant_gone_text};
    if (waited == broker::GrantWait::timed_out) co_return std::string{tools_late_text};
    if (!proof) co_return std::nullopt;
    co_return co_await recheck_personal_choice(*app, std::move(*proof), std::move(request));
}

// Each time the session asks.
session::StartupGate tools_ready_wait(const SpawnPhase& phase) {
    auto wait = [services = &phase.services, app = &phase.app, sid = phase.folders.sid,
                 proof = phase.seed.lane_proof,
                 request = phase.request] { return wait_for_tools(services, app, sid, proof, request); };
    return std::make_shared<const std::function<asio::awaitable<std::optional<std::string>>()>>(std::move(wait));
}

// Renews the session's tools with a fresh brokered entry.
session::RestartHook tools_rebuild(const SpawnPhase& phase) {
    auto* services = &phase.services;
    auto sid = phase.folders.sid;
    // Only an own-config start found the account's Codex configuration.
    const bool own_config = phase.entry.own_config;
    auto codex_file = phase.codex_file;
    auto workdir = phase.folders.start_dir.path;
    auto policy = phase.selection ? phase.selection->workload : std::nullopt;
    // The secrets and Google entries follow the brokered one.
    auto rest = own_config ? phase.grant.config_servers : phase.grant.servers;
    if (!rest.empty()) rest.erase(rest.begin());
    auto rebuild = [services, sid, own_config, codex_file, workdir, policy,
                    rest]() -> std::expected<session::Restart, std::string> {
        bool has_own_entry = false;
        if (own_config) {
            if (policy && !workload::codex_allows(codex_file, workdir))
                return std::unexpected(std::string{codex_delegation_text});
            auto own = engines::read_codex_config_corvane(codex_file);
            if (!own) return std::unexpected(std::move(own.error()));
            has_own_entry = *own;
        }
        auto entry = services->grants->rotate_entry(sid);
        if (!entry) return std::unexpected(std::move(entry.error()));
        std::vector<session::Json> servers{std::move(*entry)};
        servers.insert(servers.end(), rest.begin(), rest.end());
        if (!own_config) return session::Restart{.mcp_servers = std::move(servers), .codex_config = std::nullopt};
        auto config = services->broker->codex_config(servers, has_own_entry);
        if (config && policy) config = workload::codex_config(*policy, *config);
        if (!config) return std::unexpected(std::move(config.error()));
        return session::Restart{.mcp_servers = {}, .codex_config = std::move(*config)};
    };
    return std::make_shared<const std::function<std::expected<session::Restart, std::string>()>>(std::move(rebuild));
}

std::shared_ptr<Gate> gate_of(const SpawnPhase& phase, const std::optional<auth::AuthContext>& fence) {
    const auto* account = account_of(phase);
    const bool owned = phase.launch != nullptr;
    std::optional<std::string> second_model;
    if (owned && phase.selection && phase.selection->workload) second_model = phase.selection->workload->deep.model;
    return std::make_shared<Gate>(Gate{
        .capacity = phase.app.state<capacity::CapacityState>(),
        .sessions = phase.app.state<SessionsState>(),
        .profiles = phase.app.state<profiles::ProfilesState>(),
        .repos = phase.app.state<repos::ReposState>(),
        .lanes = phase.app.state<personal_jobs::State>(),
        .engine_state = phase.app.state<engines::EnginesState>(),
        .services = phase.services,
        .auth = phase.app.state<auth::AuthState>(),
        .fence = fence,
        .engine = phase.engine,
        .account = phase.checked.facts.profile,
        .requested_account = phase.request.profile,
        .account_dir = account != nullptr ? std::optional{account->config_dir} : std::nullopt,
        .prepared_row = phase.checked.row,
        .model = phase.request.model,
        .allow_paid_usage = phase.checked.allow_paid_usage,
        .agent = owned ? phase.checked.facts.agent : std::nullopt,
        .binding = owned ? std::optional{phase.launch->binding} : std::nullopt,
        .backup = owned ? phase.seed.backup : std::nullopt,
        .refresh = owned ? phase.seed.refresh_launch : std::nullopt,
        .second_model = std::move(second_model),
        .ensure_dir = owned && account != nullptr ? std::optional{*account} : std::nullopt,
        .lane_proof = owned ? std::nullopt : phase.seed.lane_proof,
        .request = owned ? std::nullopt : std::optional{phase.request},
        .entry = phase.folders.entry,
        .touch_repos = !owned && phase.folders.start_dir.recorded_repository,
        .slot = slot_of(phase),
        .observed = std::make_shared<ObservedIdentity>(),
        .block = std::make_shared<BlockCell>(),
        .record_once = std::make_shared<std::atomic<bool>>(true),
    });
}

process::Spawner spawner_of(std::shared_ptr<Gate> gate, bool owned) {
    return std::make_shared<const process::SpawnerFn>(
        [gate = std::move(gate), owned](process::Command& command) -> std::expected<process::OwnedChild, std::string> {
            return owned ? check_and_spawn(*gate, command) : check_and_spawn_unbound(*gate, command);
        });
}

// The start's fence is awaited, never waited for on a worker: the spawner's
// own fenced call then runs at once on the pool thread that holds it.
asio::awaitable<std::expected<process::OwnedChild, std::string>> spawn_under_fence(framework::App& app,
                                                                                  auth::AuthContext fence,
                                                                                  session::SpawnJob job) {
    co_return co_await app.state<auth::AuthState>().with_context_async(app.state<rt::Runtime>(), std::move(fence),
                                                                       std::move(job));
}

std::optional<std::string> sign_in_instruction(const SpawnPhase& phase, bool fenced) {
    const auto* account = phase.checked.row.profile(phase.checked.facts.profile);
    if (account != nullptr && account->fix) return account->fix;
    if (!fenced) return phase.checked.row.fix;
    return sign_in_hint(std::nullopt, engines::spec(phase.engine));
}

// The trigger writes the queue file, so it runs on the blocking pool, not
// on the worker that read the usage report.
asio::awaitable<void> refresh_trigger(framework::App& app, StartServices::UsageHook trigger, SessionSummary summary) {
    co_await rt::blocking(app.state<rt::Runtime>(), [&] { trigger(app, summary); });
}

std::shared_ptr<WebViewSink> sink_of(const SpawnPhase& phase, const std::shared_ptr<ObservedIdentity>& observed) {
    SinkSetup setup;
    setup.catalog = phase.app.state<options::OptionsState>().catalogs.with([&](const options::Catalogs& catalogs) {
        return catalogs.capture(phase.request.engine, phase.checked.facts.profile);
    });
    setup.refresh = phase.seed.refresh_launch;
    setup.launch_reason = phase.seed.launch_reason;
    setup.data_dir = phase.app.state<SessionsState>().data_dir();
    setup.agent_provenance = phase.checked.facts.provenance;
    setup.personal_lane = phase.seed.lane_proof;
    setup.observed_identity = observed;
    setup.allow_paid_usage = phase.checked.allow_paid_usage;
    setup.host_handoff = phase.seed.handoff;
    setup.recovery_version = phase.request.anchor.is_agent() ? 1 : 0;
    set_sink_neighbours(phase.app, phase.services, setup.neighbours);
    return std::make_shared<WebViewSink>(phase.app, std::move(setup));
}

FailedAttempt failed_attempt(const SpawnPhase& phase) {
    const bool noted = phase.checked.facts.agent && !phase.checked.facts.refresh_standby;
    return FailedAttempt{.agent = noted ? phase.checked.facts.agent : std::nullopt,
                         .entry = phase.folders.entry,
                         .provenance = phase.checked.facts.provenance};
}

asio::awaitable<StartFailure> retire(const SpawnPhase& phase, StartFailure failure) {
    // Out of the inventory hold before its end is reported.
    phase.folders.hold.reset();
    auto retired = co_await retire_failed_attempt(phase.app, phase.services, failed_attempt(phase), std::move(failure));
    co_return retired;
}

// A lane runs under the owner's policy its proof captured, never the
// launch's.
std::expected<std::optional<permission_preference::PermissionPreference>, std::string> preference_of(
    const SpawnPhase& phase) {
    if (phase.seed.lane_proof) return permission_preference::parse(phase.seed.lane_proof->policy);
    if (phase.launch != nullptr) return phase.launch->agent.permission_preference;
    return std::nullopt;
}

// Registration under the start's fence; a refresh standby never registers
// without one.
asio::awaitable<std::expected<SessionSummary, std::string>> complete_start(const SpawnPhase& phase,
                                                                           const Registration& started,
                                                                           std::optional<auth::AuthContext> fence) {
    if (fence) {
        co_return co_await phase.app.state<auth::AuthState>().with_context_async(
            phase.app.state<rt::Runtime>(), std::move(*fence),
            [&] { return register_started_session(phase.app, phase.services, started); });
    }
    if (started.refresh) co_return std::unexpected(std::string{no_fence_text});
    co_return register_started_session(phase.app, phase.services, started);
}

}  // namespace

void set_sink_neighbours(framework::App& app, const StartServices& services, SinkNeighbours& neighbours) {
    // Giving up edits the saved queue under its lock: off the workers.
    neighbours.recovery_give_up = [&app, give_up = services.give_up](const session::AgentProvenance& provenance,
                                                                      const session::RecoveredInput& input) {
        auto origin = session::read_origin(input.value);
        if (!origin) return;
        app.state<rt::Runtime>().post_blocking(
            [&app, give_up, provenance, origin = std::move(*origin)] { give_up(app, provenance, origin); });
    };
    neighbours.refresh_on_usage = [&app, trigger = services.on_usage](const SessionSummary& summary) {
        if (auto* runtime = app.try_state<rt::Runtime>())
            agents::task_group(*runtime).spawn("agents: context refresh trigger",
                                               refresh_trigger(app, trigger, summary));
    };
    // A session that ended gives its grant back.
    if (auto* broker = services.broker)
        neighbours.revoke_grant = [broker](const std::string& sid) { broker->revoke(sid); };
}

asio::awaitable<std::optional<std::string>> recheck_personal_choice(framework::App& app,
                                                                    personal_jobs::LaneProof proof,
                                                                    StartRequest request) {
    auto& auth = app.state<auth::AuthState>();
    auto context = auth.context();
    if (!context) co_return std::string{private_sign_in_changed_text};
    auto& sessions = app.state<SessionsState>();
    auto& lanes = app.state<personal_jobs::State>();
    // The fence is awaited, holding no thread while another commit runs; the
    // check then runs on the blocking pool, its own fenced call at once.
    auto check = [&auth, &context, &sessions, &lanes, &proof, &request] {
        return validate_personal_choice(auth, *context, lanes, sessions.data_dir(), proof, request);
    };
    auto valid = co_await auth.with_context_async(app.state<rt::Runtime>(), *context, std::move(check));
    if (!valid) co_return std::move(valid.error());
    co_return std::nullopt;
}

asio::awaitable<Finished> start_and_register(SpawnPhase phase) {
    const bool agent_anchor = phase.request.anchor.is_agent();

    if (!phase.services.give_up || !phase.services.on_usage || !phase.services.validate_refresh) {
        StartFailure refused{FailureKind::plain, std::string{no_hooks_text}};
        auto failure = co_await retire(phase, std::move(refused));
        co_return std::unexpected(std::move(failure));
    }

    auto command = adapter_command(phase);
    if (!command) {
        StartFailure refused{FailureKind::plain, std::move(command.error())};
        auto failure = co_await retire(phase, std::move(refused));
        co_return std::unexpected(std::move(failure));
    }

    auto preference = preference_of(phase);
    if (!preference) {
        StartFailure refused{FailureKind::plain, std::move(preference.error())};
        auto failure = co_await retire(phase, std::move(refused));
        co_return std::unexpected(std::move(failure));
    }

    const auto fence = fence_of(phase);
    auto gate = gate_of(phase, fence);
    const auto block = gate->block;
    const auto observed = gate->observed;

    session::StartSpec spec;
    spec.invocation = phase.request.invocation;
    spec.sid = phase.folders.sid;
    spec.engine = phase.engine;
    spec.profile = phase.checked.facts.profile;
    spec.cwd = phase.folders.start_dir.path;
    spec.additional_dirs = phase.folders.additional_dirs;
    spec.anchor = phase.request.anchor;
    spec.agent_provenance = phase.checked.facts.provenance;
    spec.selection = phase.selection;
    spec.model = phase.request.model;
    spec.effort = phase.request.effort;
    spec.permission_preference = *preference;
    spec.spawn = std::move(*command);
    spec.mcp_servers = phase.grant.servers;
    spec.corvane_tools = phase.grant.tools;
    spec.continue_from = phase.seed.continue_from;
    spec.spawner = spawner_of(gate, phase.launch != nullptr);
    if (fence)
        spec.fenced_spawn = [&app = phase.app, fence = *fence](session::SpawnJob job) {
            return spawn_under_fence(app, fence, std::move(job));
        };
    if (phase.folders.owned_tools) {
        spec.startup_gate = tools_ready_wait(phase);
        spec.restart_hook = tools_rebuild(phase);
    }
    spec.sign_in_hint = sign_in_instruction(phase, fence.has_value());
    spec.enforcer = phase.services.enforcer;
    spec.runtime = &phase.app.state<rt::Runtime>();

    auto sink = sink_of(phase, observed);
    auto started = co_await session::Session::try_start_typed(std::move(spec), sink);
    if (!started) {
        auto failure = std::move(started.error());
        if (auto stored = block->take()) {
            const auto* own = failure.summary();
            auto blocked = StartFailure::admission(std::move(*stored));
            failure = own != nullptr ? std::move(blocked).with_summary(*own) : std::move(blocked);
        }
        if (agent_anchor) {
            auto retired = co_await retire(phase, std::move(failure));
            co_return std::unexpected(std::move(retired));
        }
        phase.services.broker->revoke(phase.folders.sid);
        phase.folders.hold.reset();
        co_return std::unexpected(std::move(failure));
    }

    auto session = std::move(*started);
    const Registration registration{.session = session,
                                    .refresh = phase.seed.refresh_launch,
                                    .engine = phase.engine,
                                    .account = phase.checked.facts.profile,
                                    .row = phase.checked.row,
                                    .minted = phase.grant.minted,
                                    .agent_anchor = agent_anchor,
                                    .lane = phase.seed.lane_proof.has_value(),
                                    .touch_repos = phase.folders.start_dir.recorded_repository,
                                    .entry = &phase.folders.entry,
                                    .label = phase.folders.label,
                                    .workflow = phase.folders.workflow};
    auto completing = complete_start(phase, registration, fence);
    auto summary = co_await std::move(completing);
    if (!summary) {
        phase.services.broker->revoke(phase.folders.sid);
        session->fail(summary.error());
        co_await session->teardown();
        co_return std::unexpected(StartFailure{FailureKind::plain, std::move(summary.error())});
    }
    if (!phase.seed.refresh_launch) {
        emit_sessions(phase.app);
        if (agent_anchor) session->publish_change();
    }
    phase.folders.hold.reset();
    co_return std::move(*summary);
}

}  // namespace corvane::agents::commands
