/*
 * Carries a prepared start from the account check to a registered session.
 * `start_prepared_session` awaits the steps in order: account check, account choice and admission,
 * folders, tool entry, grant, spawn; the first one to fail ends the start with its `StartFailure`.
 * The steps share one request, seed and selection by reference, so what an earlier step changes is
 * what a later one reads. The deep-work policy is not a step of its own but a callback handed to
 * the folder step. The other helpers here build inputs for the grant.
 */
#include "agents/commands/launch/spawn/prepared_session.h"

#include <utility>

#include "agents/capacity/state.h"
#include "agents/google/sessions.h"
#include "agents/commands/launch/prepared/prepared_account.h"
#include "agents/commands/launch/start_folders.h"
#include "agents/commands/launch/grant/start_grant.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/launch/spawn/start_spawn.h"
#include "agents/engines/accounts.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/state/sessions.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/state.h"
#include "agents/session/object/object.h"
#include "agents/engines/workload/delegation.h"
#include "agents/engines/workload/policy.h"
#include "agents/engines/workload/resolve/resolve.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;
using model_selection::StartFailure;
using session::SessionSummary;

namespace {

// A listed profile's value is returned as it stands; the row's own value counts only when the
// profile is not listed at all. The tool entry and the grant both ask here, so they work from the
// same answer.
std::optional<engines::CorvaneTools> account_tools_of(const AccountChecked& checked) {
    if (const auto* account = checked.row.profile(checked.facts.profile)) return account->corvane_tools;
    return checked.row.corvane_tools;
}

// A Google helper's launch: its accounts' servers for a Gemini session,
// and whether the session keeps to a helper's tool boundary.
struct GoogleServers {
    std::vector<session::Json> servers;
    bool helper = false;
};

// Settles two separate answers. `helper` depends on the launch settings alone, whatever the
// engine, while servers also need the Gemini engine, accounts carried in the settings and a known
// user. A Codex launch whose `google_accounts` is an empty array therefore gives `helper` true and
// no servers.
asio::awaitable<GoogleServers> google_servers(framework::App& app, const std::optional<AgentLaunch>& launch,
                                              engines::EngineId engine, const shellenv::ShellEnv& env) {
    GoogleServers out;
    if (!launch) co_return out;
    const auto accounts = launch->settings.find("google_accounts");
    out.helper = launch->settings.is_object() && accounts != launch->settings.end() && accounts->is_array();
    // `helper` is already set at this point, so leaving early still reports it.
    if (engine != engines::EngineId::gemini || !google::carries_accounts(launch->settings) || !launch->auth.user_id)
        co_return out;
    const auto& data_dir = app.state<SessionsState>().data_dir();
    const auto owner = *launch->auth.user_id;
    // The captures are references into this suspended coroutine and its caller, so the work has to
    // be awaited here and not handed on.
    out.servers = co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        return google::prepare_servers(data_dir, launch->settings, env, launch->auth.api_base, owner);
    });
    co_return out;
}

// `policy` points into `selection`, which must outlive the returned value. The model is read from
// the request only now, after the folder step, whose deep-work callback is handed request and
// selection to change.
GrantStart grant_start(const StartRequest& request, const PreparedFolders& folders, const AccountChecked& checked,
                       const ToolEntry& entry, const RefusalContext& refusal,
                       const std::optional<model_selection::Selection>& selection, GoogleServers google) {
    return GrantStart{
        .subject = broker::GrantSubject{.sid = folders.sid,
                                        .anchor = request.anchor,
                                        .workflow = folders.workflow,
                                        .engine = request.engine,
                                        .model = request.model,
                                        .invocation = request.invocation,
                                        .server_name = entry.server_name},
        .provenance = checked.facts.provenance,
        .injection_block = entry.injection_block,
        .account_tools = account_tools_of(checked),
        .google_servers = std::move(google.servers),
        .google_helper = google.helper,
        .refusal = refusal,
        .own_config = entry.own_config,
        .has_own_entry = entry.has_own_entry,
        .policy = selection && selection->workload ? &*selection->workload : nullptr,
    };
}

// Borrowed inputs for a single `deep_work` call, built and used up inside the folder callback;
// nearly every member is a reference, so it must not be kept.
struct DeepWorkStart {
    SessionsState& sessions;
    capacity::CapacityState& capacity;
    const options::OptionsState& option_state;
    const PreparedNeighbours& neighbours;
    StartRequest& request;
    std::optional<model_selection::Selection>& selection;
    const session::Json& settings;
    // False when the seed is a backup start.
    bool bound_account = true;
    engines::EngineId engine{};
    const AccountChecked& checked;
    const std::filesystem::path& codex_file;
    const PreparedFolders& folders;
};

// An owned start's deep-work policy applies only when its account can run
// both of the policy's models now.
std::expected<void, StartFailure> deep_work(const DeepWorkStart& in) {
    const auto wire = engines::wire_name(in.engine);
    // The catalog is copied out of the shared state, so `resolve` can take a pointer to its
    // options without holding that state.
    const auto catalog = in.option_state.catalogs.with(
        [&](const options::Catalogs& catalogs) { return catalogs.catalog_for(wire, in.checked.facts.profile); });
    const auto cli_version = engines::session_cli_version(in.engine, in.checked.row, in.sessions.data_dir());
    // `selection` is dereferenced unchecked: the caller installs this step only when there is one.
    // Options that are JSON null are passed as no catalog at all.
    auto resolved = workload::resolve(workload::ResolveInput{
        .selection = *in.selection,
        .launch_settings = in.settings,
        .engine = in.engine,
        .bound_account = in.bound_account,
        .adapter = in.checked.row.adapter,
        .cli_version = cli_version,
        .catalog = catalog.config_options.is_null() ? nullptr : &catalog.config_options,
    });
    // Null when the row does not list the account; the admission question then goes out without
    // its readiness.
    const auto* account = in.checked.row.profile(in.checked.facts.profile);
    const auto admits = [&](const std::string& model) {
        // With no admission function set, every model counts as admitted.
        if (!in.neighbours.admission) return true;
        // Limits and clock are read anew on each call, so each model is judged by the state of
        // that moment. `AdmissionAsk` only refers to the limits, hence the local copy that
        // outlasts the question.
        const auto limits = limits_of(in.capacity, in.engine, in.checked.facts.profile);
        const PreparedNeighbours::AdmissionAsk ask{
            .limits = limits,
            .model = model,
            .now = static_cast<std::int64_t>(session::unix_secs(in.sessions.clock())),
            .billing = in.checked.billing,
            .allow_paid_usage = in.checked.allow_paid_usage,
            .account = account,
        };
        // Admission answers with a block or with nothing, and nothing means the model may run.
        return !in.neighbours.admission(ask).has_value();
    };
    // For other engines this is false without the Codex file being consulted.
    const bool codex_allows =
        in.engine == engines::EngineId::codex && workload::codex_allows(in.codex_file, in.folders.start_dir.path);
    return apply_deep_work(std::move(resolved), DeepWork{.selection = in.selection,
                                                         .request = in.request,
                                                         .engine = in.engine,
                                                         .admits = admits,
                                                         .codex_allows = codex_allows,
                                                         .data_dir = in.folders.data_dir});
}

}  // namespace

// The parameters are taken by value and live in this coroutine's frame. The bundles passed to the
// steps refer to them and to the locals below, so no step may hold on to a bundle once this
// coroutine has ended.
asio::awaitable<std::expected<SessionSummary, StartFailure>> start_prepared_session(
    framework::App& app, StartRequest request, StartSeed seed, std::optional<AgentLaunch> launch,
    std::optional<model_selection::Selection> selection, std::optional<ReservationKey> reservation,
    engines::EngineId engine) {
    auto& services = start_services(app);
    // One set of functions serves the account check, the account choice and the deep-work
    // admission, so the three judge by the same rules.
    const PreparedNeighbours neighbours = services.prepared();
    const PreparedInputs inputs{.request = request,
                                .seed = seed,
                                .launch = launch ? &*launch : nullptr,
                                .selection = selection,
                                .reservation = reservation,
                                .engine = engine};

    // Phases 1 to 3, then the account choice.
    auto checked = co_await check_prepared_account(app, inputs, neighbours);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The check above may pass with a usage block still held in `checked`, so only this step
    // decides whether the start is admitted.
    auto admitted = co_await choose_and_admit(app, inputs, neighbours, *checked);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));

    // Folders, ids, deep-work settings and start metadata.
    auto& sessions = app.state<SessionsState>();
    const auto& option_state = app.state<options::OptionsState>();
    // Fetched after admission, so a start refused above does not wait here for the login shell.
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    const auto& spec = engines::spec(engine);
    // Null for an account that is not isolated; otherwise it points into `checked`, which lasts to
    // the end of this coroutine.
    const profiles::Profile* account = checked->account.isolated ? &*checked->account.isolated : nullptr;
    // The file a start that merges its servers reads the account's own entry from.
    const auto codex_file = spec.corvane_config
                                ? engines::account_config_file(spec, env, account, spec.corvane_config->path)
                                : std::filesystem::path{};
    // Built from the checked facts, so a refresh standby stays unnoted in the folder and grant
    // steps too.
    const RefusalContext refusal = refusal_context(checked->facts, services.notes);
    // Stays empty unless the start has both an owned launch and provenance, since the call below
    // dereferences the provenance.
    std::optional<std::filesystem::path> launch_dir;
    if (launch && checked->facts.provenance)
        launch_dir = launch_custody_dir(launch, *checked->facts.provenance, request.anchor, sessions);
    // `launch_dir` is moved in and must not be read afterwards. The empty `deep_work` is what a
    // start without an owned launch or a selection keeps.
    FolderInputs folder_inputs{.request = request,
                               .seed = seed,
                               .facts = checked->facts,
                               .refusal = refusal,
                               .launch = inputs.launch,
                               .selection = selection,
                               .launch_data_dir = std::move(launch_dir),
                               .deep_work = {},
                               .unpublished = &sessions.unpublished};
    // This condition is what permits the unchecked use of `launch` in the callback and of
    // `selection` in `deep_work`.
    if (launch && selection) {
        // The policy needs the session's start and data folders, which are known only inside the
        // folder step, so it is passed in as a callback.
        folder_inputs.deep_work = [&](const PreparedFolders& folders) {
            return deep_work(DeepWorkStart{.sessions = sessions,
                                           .capacity = app.state<capacity::CapacityState>(),
                                           .option_state = option_state,
                                           .neighbours = neighbours,
                                           .request = request,
                                           .selection = selection,
                                           .settings = launch->settings,
                                           .bound_account = !seed.backup,
                                           .engine = engine,
                                           .checked = *checked,
                                           .codex_file = codex_file,
                                           .folders = folders});
        };
    }
    auto folders = prepare_start_folders(sessions, app.state<repos::ReposState>(), folder_inputs);
    if (!folders) co_return std::unexpected(std::move(folders.error()));

    // Which tool entry the engine gets, then the grant.
    auto entry = tool_entry(*services.broker, folders->sid, folders->owned_tools, engine, codex_file,
                            account_tools_of(*checked));
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // Comes after the tool entry, so a refusal there costs no server preparation.
    auto google = co_await google_servers(app, launch, engine, env);
    // `google` is moved into the grant's input and is spent after this call.
    auto grant = co_await start_grant(app.state<rt::Runtime>(), app.state<auth::AuthState>(),
                                      app.state<machine::MachineState>(),
                                      *services.broker,
                                      grant_start(request, *folders, *checked, *entry, refusal, selection,
                                                  std::move(google)));
    if (!grant) co_return std::unexpected(std::move(grant.error()));

    // Brings together the results of the earlier steps. It is a local of this coroutine, so it
    // stays in place while the spawn step is awaited.
    SpawnPhase phase{.app = app,
                     .services = services,
                     .request = request,
                     .seed = seed,
                     .launch = inputs.launch,
                     .selection = selection,
                     .engine = engine,
                     .checked = *checked,
                     .folders = *folders,
                     .entry = *entry,
                     .grant = *grant,
                     .env = env,
                     .codex_file = codex_file};
    auto started = co_await start_and_register(phase);
    // Success and failure of the spawn step both go back as they are.
    co_return started;
}

}  // namespace corvane::agents::commands
