/*
 * Brings the agent side up at launch in two phases. load_stores reads the saved files below the
 * data folder, repairs and prunes them, and gathers the results in one Stores value together with
 * a catch-up closure for the launch clean-up. init then moves that value into the app's managed
 * states, registers the states that build on them and starts the periodic tasks. The order matters
 * throughout: later loaders read stores filled by earlier ones, and several options are moved away
 * on use. Most failures on the way are logged and start-up goes on.
 */
#include "agents/init/init.h"
#include "agents/init/states.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "agents/broker/registry/registry.h"
#include "agents/browser_tools/browser_app/app.h"
#include "agents/engines/claude_token/claude_token.h"
#include "agents/disk/disk.h"
#include "agents/connection/engine_step/step_tools.h"
#include "agents/google/gemini_use/gemini_use.h"
#include "agents/google/keys.h"
#include "agents/google/states.h"
#include "agents/disk/housekeeping/journals.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/local_secrets/tools.h"
#include "agents/recovery/marked/known/known.h"
#include "agents/recovery/marked/marked.h"
#include "agents/runtime/tasks/periodic.h"
#include "agents/runtime/state/records.h"
#include "agents/capacity/capacity.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/signin/login/logins.h"
#include "agents/engines/options/options.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "agents/recovery/restart/recovery.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/resources/bridge/bridge.h"
#include "agents/resources/linux/platform/linux_platform.h"
#include "agents/resources/runner/runner.h"
#include "agents/supervisor/hooks.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/poll/poll.h"
#include "agents/inbox/report/report.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/commands/launch/entry/start_commands.h"
#include "agents/commands/launch/entry/start_entry.h"
#include "agents/personal_jobs/pass/pass.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "framework/paths.h"
#include "log/log.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "ua/ua.h"

namespace corvane::agents {

namespace {

constexpr std::string_view log_target = "corvane::agents";

boost::asio::awaitable<void> resources_startup(rt::Runtime& runtime) {
    // The start-up call may block, so it runs on the blocking pool and not on a thread that drives
    // coroutines.
    co_await rt::blocking(runtime, [] { resources::linux::platform::startup(); });
}

// The relay's client; the relay sets its own 120 s per request.
std::optional<net::HttpClient> broker_client(framework::App& app) {
    auto* runtime = app.try_state<rt::Runtime>();
    // No runtime, or a client that can't be created, yields nothing; the broker state is still
    // registered, only without a client.
    if (runtime == nullptr) return std::nullopt;
    auto client = net::HttpClient::create(*runtime, net::HttpClientOptions{.user_agent = std::string{ua::ua()}});
    if (!client) return std::nullopt;
    return std::move(*client);
}

std::uint64_t now_secs() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A system clock set before 1970 gives a negative count, which would wrap to a huge number as
    // unsigned: -5 becomes 0 here, not 18446744073709551611.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Start-up's time: the agent side's clock when it was given one, so that
// what start-up stamps (a lost session's end, an owed answer's due time)
// is on the clock the agent side then runs by.
std::uint64_t now_of(const InitOptions& options) {
    return options.clock != nullptr ? static_cast<std::uint64_t>(context_refresh::unix_now(*options.clock)) : now_secs();
}

// HOME counts only when it is absolute, so HOME=work is passed over for the password database
// entry of the real user. With neither, the path is empty.
std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return {};
}

// A folder another local user could have made first is never trusted.
bool private_folder_of_mine(const std::filesystem::path& path) {
    struct stat info{};
    // lstat looks at the name itself, so a symbolic link to a private folder is not taken for one.
    if (::lstat(path.c_str(), &info) != 0) return false;
    // The mask covers the setuid, setgid and sticky bits as well, and the mode has to match
    // exactly: 0700 passes, while 0750 and 01700 do not.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// Tries every account even after a failure; a folder that can't be prepared is logged and does not
// hold up start-up.
void check_account_folders(const profiles::Profiles& registry) {
    for (const auto& [engine, accounts] : registry.by_engine)
        for (const auto& account : accounts)
            if (auto ready = profiles::ensure_profile_dir(account); !ready)
                log::info(log_target, "agents: profile dir for {} ({}): {}", engine, account.label, ready.error());
}

}  // namespace

// Prefers a fixed name below the runtime folder, which a later launch can find again, and falls
// back to a fresh folder below `temp_dir`. Empty means that neither could be had.
std::optional<std::filesystem::path> fallback_data_dir(const std::optional<std::filesystem::path>& runtime_dir,
                                                       const std::filesystem::path& temp_dir) {
    if (runtime_dir && runtime_dir->is_absolute()) {
        const auto named = *runtime_dir / release_identifier;
        // EEXIST is accepted because an earlier launch may have made the folder, but the ownership
        // and mode check then decides whether it is used.
        if (::mkdir(named.c_str(), 0700) == 0 || errno == EEXIST) {
            if (private_folder_of_mine(named)) return named;
        }
    }
    std::string pattern = (temp_dir / (std::string{release_identifier} + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and it creates the folder with mode 0700. The result differs from launch to launch.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return std::filesystem::path{pattern};
}

void set_start_hooks(framework::App& app, commands::StartServices& services) {
    services.give_up = recovery::give_up;
    services.on_usage = context_refresh::on_usage;
    // The hook keeps a reference to `app`, so the services must not call it after the app is gone.
    services.validate_refresh = [&app](const context_refresh::Launch& launch) {
        return context_refresh::validate_launch(app, launch);
    };
}

// Hands the supervisor its calls into the inbox, recovery, refresh and resource code as a table of
// functions. They take the app as an argument and the lambdas capture nothing, so the table holds
// no state.
supervisor::Actions supervisor_actions() {
    return supervisor::Actions{
        .deliver = inbox::deliver,
        .fail = inbox::failed,
        .fail_admission = inbox::failed_admission,
        .suppress_recovery =
            [](framework::App& app, std::optional<std::uint64_t> agent, const supervisor::StopReason& reason) {
                // An empty filter is passed, so the owner narrows nothing beyond the agent and the
                // reason.
                recovery::suppress_matching(app, agent, reason, recovery::OwnerFilter{});
            },
        .kick_refresh = context_refresh::kick,
        .cancel_refresh = [](framework::App& app, std::uint64_t agent) { context_refresh::cancel(app, agent); },
        .pending_refresh_agents = context_refresh::pending_agents,
        .runner_parks = resources::runner::parks,
        .clear_park = resources::runner::clear_park,
        .disk_held =
            [](framework::App& app) {
                const auto* disk = app.try_state<disk::DiskState>();
                // Without a disk state nothing is reported as held.
                return disk != nullptr && disk->held();
            },
        .readiness_reason = commands::readiness_reason,
    };
}

void init(framework::App& app, std::string_view identifier) { init(app, init_options(identifier)); }

InitOptions init_options(std::string_view identifier) {
    // Gathers what start-up takes from the environment, so that a caller can replace single values
    // before passing the options to init.
    InitOptions options;
    options.identifier = std::string{identifier};
    options.data_dir = framework::app_data_dir(identifier);
    options.data_dir_error = "neither XDG_DATA_HOME nor HOME names an absolute folder";
    options.home = home_folder();
    std::error_code error;
    // The overload with an error code reports failure through `error` where the other one would
    // throw; the path is then empty and is replaced below.
    options.temp_dir = std::filesystem::temp_directory_path(error);
    if (error) options.temp_dir = "/tmp";
    // A relative XDG_RUNTIME_DIR is ignored, which leaves `runtime_dir` unset and sends the
    // fallback straight to the temp folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        options.runtime_dir = runtime;
    return options;
}

namespace {

std::filesystem::path data_folder(const InitOptions& options) {
    if (options.data_dir) return *options.data_dir;
    log::warn(log_target, "agents: no app data dir ({}); using a temp dir", options.data_dir_error);
    auto fallback = fallback_data_dir(options.runtime_dir, options.temp_dir);
    // With no private folder at all, a path below a device file: every
    // write fails and nobody can plant a folder there first.
    return fallback ? *fallback : std::filesystem::path{"/dev/null"} / release_identifier;
}

repos::Repos load_folders(const std::filesystem::path& agents_dir) {
    auto repos = repos::Repos::load(agents_dir / "repos.json");
    // Only the number of dropped mappings is kept, since the loop of log and save below needs no
    // more than that.
    const auto dropped = repos.prune().size();
    if (dropped != 0) log::warn(log_target, "agents: {} repo mapping(s) dropped (folder gone)", dropped);
    if (repos.rewritten != 0)
        log::info(log_target,
                  "agents: {} saved folder entr(ies) rewritten in the current format (folder lists, plain Windows paths)",
                  repos.rewritten);
    // The file is written only when loading changed something. The rewritten count goes back to 0
    // only after a successful save, so after a failed one the returned value still shows unsaved
    // changes.
    if (dropped != 0 || repos.rewritten != 0) {
        if (auto saved = repos.save(agents_dir / "repos.json"); !saved)
            log::warn(log_target, "agents: repos save failed: {}", saved.error());
        else
            repos.rewritten = 0;
    }
    return repos;
}

profiles::Profiles load_accounts(const std::filesystem::path& agents_dir, const std::filesystem::path& data_dir) {
    const auto profiles_file = agents_dir / "profiles.json";
    auto registry = profiles::Profiles::load(profiles_file);
    // The change is made on the copy that commit passes in. The result has three cases: an error,
    // true when accounts were converted, and false when there was nothing to do, which is not
    // logged.
    auto retired = registry.commit(profiles_file, [&](profiles::Profiles& copy) { return copy.retire_defaults(data_dir); });
    if (!retired)
        log::warn(log_target, "agents: could not retire the shared Default accounts: {}", retired.error());
    else if (*retired)
        log::info(log_target, "agents: shared Default accounts converted to isolated accounts");
    return registry;
}

// Clears what earlier runs left in the data folder, before the session index is read and any task
// of this launch is started.
void sweep_leftovers(const std::filesystem::path& data_dir) {
    login::clear_scripts(data_dir);
    claude_token::sweep_setup_dirs(data_dir);
    if (const auto swept = google::sweep_keys(data_dir); swept != 0)
        log::info("corvane::agents::housekeeping", "housekeeping: {} Google account key file(s) back in the Keychain only",
                  swept);
    // A damaged accounts record is set aside now, before any change could
    // replace it.
    google::check_states(data_dir);
}

// Carries the loaded index along with what loading did to it. `simplified` and `lost` decide
// whether it is saved again, `lost` picks the summaries, and `load_status` later tells the
// clean-up how far to rely on the index.
struct SessionIndex {
    journal::Index index;
    journal::IndexLoad load_status;
    std::size_t simplified = 0;
    std::vector<std::string> lost;
};

SessionIndex load_session_index(const std::filesystem::path& index_file, const std::filesystem::path& data_dir,
                                std::uint64_t now) {
    auto [index, load_status] = journal::Index::load_status(index_file);
    // The status is noted before the rows are changed below, so it describes the file as it was
    // found.
    housekeeping::note_index_load(data_dir, load_status);
    const auto simplified = index.simplify_paths();
    if (simplified != 0) log::info(log_target, "agents: {} session row(s) moved to plain folder paths", simplified);
    // The sids come back so that the caller can find the rows it has just failed; the end they are
    // stamped with is `now`.
    auto lost = index.mark_lost("lost on restart", now);
    if (!lost.empty()) log::warn(log_target, "agents: {} session(s) marked failed (lost on restart)", lost.size());
    return SessionIndex{
        .index = std::move(index), .load_status = load_status, .simplified = simplified, .lost = std::move(lost)};
}

// The platform's configuration, then its start-up on the blocking pool (it
// waits on the user manager), not awaited.
void start_resource_protection(framework::App& app, const InitOptions& options, const std::filesystem::path& data_dir) {
    // The bridge and the platform are set up before the start-up task is spawned, because that
    // task may begin at once on another thread.
    resources::bridge::init(app, data_dir);
    resources::linux::platform::configure(options.identifier, data_dir);
    // With no runtime or with tasks switched off, the platform is configured but its start-up does
    // not run.
    if (auto* runtime = app.try_state<rt::Runtime>(); runtime != nullptr && options.tasks == Tasks::start)
        agents::task_group(*runtime).spawn("resources start-up", resources_startup(*runtime));
}

// Writes the index only if a path was simplified or a session was marked lost. A failed save is
// logged and the launch continues with the index in memory.
void save_changed_index(const SessionIndex& sessions, const std::filesystem::path& index_file) {
    if (sessions.simplified != 0 || !sessions.lost.empty())
        if (auto saved = sessions.index.save(index_file); !saved)
            log::warn(log_target, "agents: index save failed: {}", saved.error());
}

// Walks the index rather than the list of lost sids, so the summaries come in index order and
// carry the rows as mark_lost left them.
std::vector<session::SessionSummary> lost_summaries(const SessionIndex& sessions) {
    std::vector<session::SessionSummary> summaries;
    for (const auto& entry : sessions.index.sessions)
        if (std::ranges::find(sessions.lost, entry.sid) != sessions.lost.end())
            summaries.push_back(summary_from_entry(entry));
    return summaries;
}

outbox::Outbox load_outbox(const std::filesystem::path& agents_dir, durable::FileOps& ops) {
    auto replies = outbox::Outbox::load(agents_dir / outbox::file_name, ops);
    if (!replies.entries.empty())
        log::info(log_target, "agents: {} unposted repl(ies) restored from the outbox", replies.entries.size());
    return replies;
}

// The loaded queue, and whether classify succeeded on it; launch_catch_up hands that flag to the
// clean-up's choice of what to keep.
struct InputQueue {
    std::unique_ptr<context_refresh::RefreshState> refresh;
    bool classified = false;
};

// Each step under its own hold of the queue's lock.
InputQueue load_input_queue(const InitOptions& options, const Stores& stores, const std::filesystem::path& agents_dir) {
    // The queue and its file operations come from the options when given, which lets a caller
    // supply its own; otherwise the system's operations and the default limit apply.
    auto refresh = context_refresh::RefreshState::load(
        agents_dir / "context_refresh.json", options.queue_ops != nullptr ? *options.queue_ops : durable::system_ops(),
        options.queue_limit.value_or(refresh_store::default_limit));
    // The tick of restart recovery, which the periodic ticks and the refresh
    // engine both run, reads the machine as start-up was told to.
    refresh->set_recovery_pass(
        [platform = recovery::TickPlatform{.read_disk = options.read_disk, .banner = options.banner}](
            framework::App& app) { recovery::tick(app, platform); });
    // The inner value is read only when the call succeeded, and a count of 0 is not worth a log
    // line.
    if (auto cleared = refresh->with_store([](refresh_store::Store& store) { return store.clear_exhausted(); });
        cleared && *cleared != 0)
        log::info(log_target, "agents: {} exhausted recovery input(s) settled at launch", *cleared);
    // Runs ahead of classify and prune, so that both work on a queue that already accounts for the
    // lost sessions.
    context_refresh::recover_lost(*refresh, stores.index);
    // An error from classify does not stop the launch; it is reduced to false and passed on.
    const bool classified = refresh->with_store([&](refresh_store::Store& store) {
        return recovery::classify(store, stores.index.sessions, stores.profiles, stores.data_dir).has_value();
    });
    const auto live = context_refresh::live_sessions(stores.index);
    const auto now = now_of(options);
    // Pruning comes last and gets the live sessions, so it needs the final index in `stores`; with
    // an empty one it would be told that no session is live.
    if (auto [operations, contexts] =
            refresh->with_store([&](refresh_store::Store& store) { return store.prune(live, now); });
        operations != 0 || contexts != 0)
        log::info("corvane::agents::context_refresh",
                  "agents: the refresh queue dropped {} finished operation(s) and {} saved context(s)", operations,
                  contexts);
    return InputQueue{.refresh = std::move(refresh), .classified = classified};
}

// The launch clean-up's catch-up thread, not kept: one hold until it has run.
std::move_only_function<void()> launch_catch_up(const Stores& stores, journal::IndexLoad load_status,
                                                bool classified, std::uint64_t now) {
    // The hold is taken now, not when the closure runs, so it also covers the time in which a
    // deferred start is still waiting.
    auto hold = marked::launch_cleanup()->hold();
    // Only an index read from its own file is evidence of what ended.
    const bool index_loaded = load_status == journal::IndexLoad::loaded;
    // The answer draws on the sessions, the input queue and the outbox, so all three must be in
    // `stores` before this call.
    const auto keep = stores.refresh->with_store([&](const refresh_store::Store& store) {
        return marked::cleanup_keep(stores.index.sessions, index_loaded, classified, store, stores.outbox);
    });
    // The closure owns this value and refers to nothing in `stores`, which is why it can run after
    // the stores have been moved into the app.
    auto known = marked::known(stores.index.sessions, stores.repos, keep, now);
    // Good for one call: running it moves both captures into the thread.
    return [known = std::move(known), hold = std::move(hold)]() mutable {
        start_catch_up(std::move(known), std::move(hold));
    };
}

bool is_release_app(std::string_view identifier) {
    // The comparison is exact, so any other identifier, a development one for example, runs with
    // the shared-host clean-up off.
    const bool release_app = identifier == release_identifier;
    if (!release_app) log::info(log_target, "agents: not the release app: shared-host clean-up is off");
    return release_app;
}

options::Catalogs catalogs_of(const framework::App& app, std::uint64_t now) {
    // Sign-in may not be registered; the catalogs are then made with an empty base address.
    const auto* auth_state = app.try_state<auth::AuthState>();
    return options::Catalogs::make(auth_state != nullptr ? auth_state->api_base() : std::string{}, now);
}

// Moves `capture` and `start_poll` out of the options, so neither can be read from them
// afterwards.
void register_state(framework::App& app, Stores stores, InitOptions& options) {
    manage_states(app, std::move(stores), StateDeps{.runtime = app.try_state<rt::Runtime>(),
                                                    .capture = std::move(options.capture),
                                                    .clock = options.clock,
                                                    .headless = options.headless,
                                                    .lane_ops = options.lane_ops});
    // The inbox state has to exist by now, which is why this follows manage_states.
    app.state<inbox::InboxState>().poll_gate.set_start(std::move(options.start_poll));
}

// The states beside the agent side's own, there before the start-up tasks
// start.
void register_siblings(framework::App& app, InitOptions& options, const std::filesystem::path& data_dir, bool tasks) {
    const auto agents_dir = data_dir / "agents";
    // The housekeeping pass that disk care may start reads its listings here.
    app.manage<sweep::Readers>(std::move(options.listings));
    // `read_disk` is moved away here. The recovery pass took its own copy in load_input_queue,
    // which therefore has to run first.
    disk::init(app, data_dir, tasks ? disk::Watch::start : disk::Watch::none, options.clock,
               std::move(options.read_disk));
    app.manage<report::ReportState>(options.clock);
    app.manage<broker::BrokerState>(data_dir, broker_client(app));
    app.manage<engine_step::StepTools>();
    // The callback holds a reference to the StepTools state, so that state is registered one step
    // earlier and must live as long as the broker may call it.
    app.state<broker::BrokerState>().set_step_lines(
        [&steps = app.state<engine_step::StepTools>()](std::string line, std::string key) {
            return engine_step::tools_handle(std::move(line), std::move(key), steps);
        });
    app.manage<local_secrets::SecretsState>(agents_dir / "secrets");
    // Sweeping right after registration removes old secret folders before the supervisor and the
    // runner are set up below.
    if (const auto removed = app.state<local_secrets::SecretsState>().sweep(); removed != 0)
        log::info(log_target, "agents: removed {} leftover secret folders", removed);
    browser_app::init(app, agents_dir / "browser_sites.json", options.clock);
    // The login state is already there because init calls register_state first; the supervisor
    // takes its headless flag and clock from it.
    const auto& logins = app.state<login::Logins>();
    supervisor::init(app, supervisor_actions(), logins.headless(), logins.clock());
    set_start_hooks(app, commands::start_services(app));
    app.manage<personal_jobs::LaneStarter>(personal_jobs::LaneStarter{.start = commands::start_personal_lane});
    resources::runner::init(app, data_dir, commands::continue_for_resources,
                            tasks ? resources::runner::RunnerTask::start : resources::runner::RunnerTask::none);
}

void start_startup_tasks(framework::App& app, InitOptions& options, std::move_only_function<void()> catch_up,
                         bool tasks) {
    // Without a deferred start init has already run the catch-up itself, so `catch_up` is left
    // untouched here and only the tasks start.
    if (!options.defer_start) {
        if (tasks) spawn_startup_report_and_daily(app);
        return;
    }
    // Deferred, the catch-up still starts before the tasks.
    options.defer_start([&app, catch_up = std::move(catch_up), tasks]() mutable {
        catch_up();
        if (tasks) spawn_startup_report_and_daily(app);
    });
}

}  // namespace

// Fills the stores in the order of their dependencies: accounts and folders first, then the index,
// then the outbox, and only then the queue and the catch-up, which read all of these.
Loaded load_stores(framework::App& app, InitOptions& options) {
    const auto data_dir = data_folder(options);
    // One reading of the clock serves the index, the capacity ledger, the clean-up and the owed
    // replies, so their stamps from this launch agree.
    const auto now = now_of(options);
    Stores stores;
    stores.data_dir = data_dir;
    stores.home = options.home;
    const auto agents_dir = data_dir / "agents";
    const auto index_file = agents_dir / "index.json";
    stores.repos = load_folders(agents_dir);
    stores.profiles = load_accounts(agents_dir, data_dir);
    check_account_folders(stores.profiles);
    stores.options = options::Options::load(agents_dir / "options.json");
    sweep_leftovers(data_dir);
    gemini_use::data_dir().set_once(data_dir);
    auto sessions = load_session_index(index_file, data_dir, now);
    start_resource_protection(app, options, data_dir);
    save_changed_index(sessions, index_file);
    // Both this and the save above read `sessions.index`, so they come before the move in the next
    // step.
    stores.lost_summaries = lost_summaries(sessions);
    stores.index = std::move(sessions.index);
    stores.outbox = load_outbox(agents_dir, options.outbox_ops != nullptr ? *options.outbox_ops : durable::system_ops());
    stores.ledger = capacity::Ledger::load(agents_dir / "capacity.json", now);
    auto queue = load_input_queue(options, stores, agents_dir);
    stores.refresh = std::move(queue.refresh);
    // Only the index was moved out of `sessions`, so its load status is still valid here. The
    // queue must already be in `stores`, because the call dereferences it.
    auto catch_up = launch_catch_up(stores, sessions.load_status, queue.classified, now);
    take_owed_replies(*stores.refresh, stores.outbox, now);
    stores.release_app = is_release_app(options.identifier);
    stores.catalogs = catalogs_of(app, now);
    return Loaded{.stores = std::move(stores), .catch_up = std::move(catch_up)};
}

void init(framework::App& app, InitOptions options) {
    auto loaded = load_stores(app, options);
    // A copy, taken because the stores are moved into the app two steps later while the folder is
    // still needed.
    const auto data_dir = loaded.stores.data_dir;
    // An immediate launch starts the clean-up before any state is registered; a deferred one
    // leaves the closure for start_startup_tasks.
    if (!options.defer_start) loaded.catch_up();
    register_state(app, std::move(loaded.stores), options);
    const bool tasks = options.tasks == Tasks::start;
    // Both begin with their sleep.
    if (tasks) spawn_probe_and_ticks(app);
    // Has to follow register_state, whose login state it reads, and precede the start-up tasks.
    register_siblings(app, options, data_dir, tasks);
    start_startup_tasks(app, options, std::move(loaded.catch_up), tasks);
}

}  // namespace corvane::agents
