#include "app/setup.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "app/config.h"
#include "app/router.h"
#include "agents/runtime/live/hooks.h"
#include "agents/accounts/commands/account_neighbours.h"
#include "agents/broker/grants.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/launch/handoff/turn_waits.h"
#include "agents/disk/disk.h"
#include "agents/disk/repo_space/repo_space.h"
#include "agents/google/connect_orders.h"
#include "agents/google/direct.h"
#include "agents/google/helper_writes/helper_writes.h"
#include "agents/mail/watch/orders.h"
#include "agents/mail/watch/plan_ledger.h"
#include "agents/mail/watch/state/state.h"
#include "agents/mail/watch/workers.h"
#include "agents/orders/frame/frame.h"
#include "agents/orders/owners.h"
#include "agents/runtime/state/state.h"
#include "agents/accounts/profiles/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/capacity/energy/energy.h"
#include "agents/runtime/inventory/collect/collect.h"
#include "agents/runtime/inventory/inventory.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "agents/runtime/limits/usage_snapshot.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/tasks/wake.h"
#include "agents/connection/engine_step/service.h"
#include "agents/inbox/poll/poll.h"
#include "agents/inbox/report/report.h"
#include "agents/init/init.h"
#include "agents/runtime/stop/shutdown.h"
#include "agents/orders/worker.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/resources/bridge/bridge.h"
#include "agents/resources/linux/platform/linux_platform.h"
#include "agents/runtime/stop/stop.h"
#include "agents/supervisor/beat.h"
#include "agents/provisioning/versions/versions.h"
#include "app/page_hooks.h"
#include "assistant/commands.h"
#include "assistant/state.h"
#include "auth/sign_in.h"
#include "browser_view/registry.h"
#include "deep_links/deep_links.h"
#include "auth/state.h"
#include "framework/main_frame.h"
#include "framework/paths.h"
#include "headless/clone/runner.h"
#include "headless/github.h"
#include "flags/flags.h"
#include "headless/indicator.h"
#include "headless/setup.h"
#include "headless/signin.h"
#include "fullscreen/fullscreen.h"
#include "linux_desktop/appimage.h"
#include "linux_desktop/handler.h"
#include "log/log.h"
#include "machine/beat.h"
#include "machine/focus.h"
#include "machine/identity.h"
#include "machine/loop.h"
#include "machine/state.h"
#include "main_nav/main_nav.h"
#include "mcp_connections/state.h"
#include "net/http_client.h"
#include "notify/notify.h"
#include "popout/app_document.h"
#include "popout/shell_window.h"
#include "popout/states.h"
#include "rt/runtime.h"
#include "realtime/realtime.h"
#include "browser_view/hooks.h"
#include "rt/clock.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "shell_log/shell_log.h"
#include "programs/programs.h"
#include "shutdown/shutdown.h"
#include "text_size/text_size.h"
#include "update/update.h"
#include "watchdog/watchdog.h"
#include "window_state/window_state.h"

namespace corvane::app {

namespace {

constexpr std::string_view setup_log = "corvane::app";
constexpr std::chrono::seconds stale_copies_after{60};
constexpr std::chrono::seconds settle_after{30};
// The quit waits this long for the headless status files to go.
constexpr std::chrono::milliseconds status_removal_limit{2000};

// Unpacked copies of earlier AppImages go a minute after start, off the
// start's own path.
rt::asio::awaitable<void> prune_later(rt::Runtime& runtime) {
    rt::SystemClock clock;
    co_await clock.sleep(stale_copies_after);
    try {
        co_await rt::blocking(runtime, [] { linux_desktop::prune_stale_extractions(); });
    } catch (const std::exception&) {
        // The prune logs its own troubles; a lost job leaves the copies for next time.
    }
}

// The program's own read-only segments (its code, most of it run once at
// start) are mapped by this process alone, so every page start-up touched
// stays counted as its private memory. Paged out once start-up settled,
// only what the program runs again comes back.
int page_out_segments(dl_phdr_info* info, std::size_t, void*) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
        const auto begin = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const auto end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
        static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT));
    }
    return 1;  // the first entry is the executable itself
}

// What start-up allocated and freed (the context, the first page, the
// login-shell capture) stays with the allocator as free space the process
// still holds; handed back once start-up has settled, the program at rest
// costs about what its window does.
rt::asio::awaitable<void> trim_after_start(rt::Runtime& runtime) {
    rt::SystemClock clock;
    co_await clock.sleep(settle_after);
    co_await rt::blocking(runtime, [] {
        static_cast<void>(::malloc_trim(0));
        static_cast<void>(::dl_iterate_phdr(page_out_segments, nullptr));
    });
}

// What a sign-in change tells, once every state it reaches is registered.
void connect_sign_in_hooks(framework::App& app) {
    app.state<auth::AuthState>().set_hooks(auth::SignInHooks{
        .github = [&app](bool) { headless::github::on_auth_changed(app); },
        .clone = [&app](bool) { headless::clone::on_auth_changed(app); },
        .close_browser_views = [&app] { browser_view::close_all(app); },
        .close_popouts = [&app] { popout::close_all(app); },
        .assistant_signed_out = [&app] { assistant::on_signed_out(app); },
        .notify_signed_out = [&app] { notify::on_signed_out(app); },
        .machine = [&app](bool signed_in) { machine::on_auth_changed(app, signed_in); },
        .realtime = [&app](bool signed_in) { realtime::on_auth_changed(app, signed_in); },
        .agents = [&app](bool signed_in) { agents::auth_changed(app, signed_in); },
        .headless_sign_in = [&app] { headless::signin::run(app); },
    });
}

std::expected<void, SetupError> register_sign_in(framework::App& app, const std::string& api_base,
                                                 SetupParams& params) {
    auto& runtime = app.state<rt::Runtime>();
    auto sign_in_client = auth::sign_in_client(runtime);
    if (!sign_in_client)
        return std::unexpected(SetupError{SetupError::Step::sign_in, net::to_message(sign_in_client.error())});
    app.manage<auth::AuthState>(api_base, auth::AuthDeps{.runtime = &runtime,
                                                         .clock = params.clock,
                                                         .client = std::move(*sign_in_client),
                                                         .events = auth::emit_to_pages(app),
                                                         .store = std::move(params.store),
                                                         .open_browser = std::move(params.open_browser)});
    return {};
}

void register_notifications(framework::App& app, SetupParams& params) {
    auto notify_deps = notify::app_deps(app);
    notify_deps.service = std::move(params.notifications);
    notify_deps.observe_focus = [&app] { machine::observe_focus(app); };
    notify_deps.assistant = assistant::notify_port(app);
    app.manage<notify::NotifyState>(std::move(notify_deps));
    notify::init(app);
}

void register_watchdog(framework::App& app, const std::optional<std::filesystem::path>& data_folder) {
    app.manage<watchdog::WatchdogState>(watchdog::WatchdogState::Hooks{
        .notify_show = [&app](const watchdog::Banner& banner) -> std::expected<void, std::string> {
            const notify::ShowRequest request{.title = banner.title, .body = banner.body};
            if (auto shown = notify::notify_show(app, request); !shown)
                return std::unexpected(std::string{notify::to_message(shown.error())});
            return {};
        },
    });
    watchdog::announce(app, data_folder);
}

void register_window_states(framework::App& app, const std::optional<std::filesystem::path>& data_folder) {
    // The outside programs found missing, which a repeated task reports once.
    app.manage<programs::Reported>();
    app.manage<fullscreen::FullscreenState>();
    app.manage<window_state::Saver>();
    text_size::init(app, data_folder);
}

void register_quit(framework::App& app) {
    app.manage<shutdown::ShutdownState>(shutdown::Hooks{
        .busy_tally = [&app] { return agents::quit_busy_tally(app); },
        .live_tally = [&app] { return agents::quit_live_tally(app); },
        .set_quit_hold = [&app](bool on) { agents::set_quit_hold(app, on); },
        .app_update_requeue = [&app] { return agents::app_update_requeue(app); },
        .agents_shutdown =
            [&app](shutdown::StopReason reason) {
                agents::shutdown_on_quit(app, reason);
                headless::indicator::finish(app, status_removal_limit);
            },
        .emergency_stop = [&app] { agents::emergency_stop(app); },
        .goodbye = [&app] { machine::goodbye(app); },
        .realtime_close = [&app] { realtime::close(app); },
        .clear_call_left =
            [&app] {
                if (auto* popouts = app.try_state<popout::PopoutState>()) popouts->leave().set_left(false);
            },
        .wait_for_call_leave = [&app] { popout::wait_for_call_leave(app); },
        .hide_browser_views =
            [&app] {
                if (auto* views = app.try_state<browser_view::BrowserHost>()) views->hide_all();
            },
        .restore_browser_views =
            [&app] {
                if (auto* views = app.try_state<browser_view::BrowserHost>()) views->restore();
            },
        .own_memory_note = [] { return agents::resources::linux::platform::own_memory_note(); },
        .finish_exit = [](shutdown::ExitPlan plan) { return watchdog::finish_exit(plan); },
    });
    shutdown::watch_terminate(app, app.state<rt::Runtime>());
}

// The live sessions' reports after a suspend, once the agent side and its
// reports are there.
rt::asio::awaitable<machine::LiveReports> report_live_sessions(framework::App& app) {
    if (app.try_state<agents::AgentsState>() == nullptr || app.try_state<agents::report::ReportState>() == nullptr)
        co_return machine::LiveReports{};
    const auto reported = co_await agents::wake_burst(app);
    co_return machine::LiveReports{.delivered = reported.delivered, .failed = reported.failed};
}

// The beat's usage rows, the live sessions' count that sets its re-report
// interval, and the live sessions' reports it waits for after a suspend.
void connect_session_facts(framework::App& app, machine::Owners& owners) {
    owners.usage = [&app]() -> std::optional<json::Value> {
        if (!agents::readiness_known(app)) return std::nullopt;
        return agents::usage_snapshot(app);
    };
    owners.report_live = [&app] { return report_live_sessions(app); };
    owners.live_sessions = [&app] { return agents::update_live_sessions(app); };
}

// The beat reply's report requests, answered from the session inventory.
void connect_report_requests(framework::App& app, machine::Owners& owners) {
    owners.parse_report_requests = [](const json::Value& data) {
        auto ids = agents::inventory::parse_report(data);
        const auto count = ids.size();
        return realtime::OwnedRows{.rows = std::move(ids), .count = count};
    };
    owners.answer_reports = [&app](const realtime::OwnedRows& requests) {
        if (const auto* ids = std::any_cast<std::vector<std::string>>(&requests.rows))
            agents::inventory::answer(app, *ids);
    };
}

// A member left empty reads this computer's Shell.
headless::indicator::ShellView shell_view(headless::indicator::ShellView given) {
    auto computer = headless::indicator::computer_shell();
    if (!given.running) given.running = std::move(computer.running);
    if (!given.installed) given.installed = std::move(computer.installed);
    return given;
}

void connect_work_owners(framework::App& app, machine::Owners& owners, headless::indicator::ShellView shell) {
    agents::inbox::connect(app, owners);
    agents::supervisor::connect(app, owners);
    agents::energy::connect(app, owners);
    connect_report_requests(app, owners);
    connect_session_facts(app, owners);
    agents::report::connect(app, owners);
    agents::resources::bridge::connect(owners, app);
    headless::setup::connect(app, owners, shell_view(std::move(shell)));
    agents::commands::account_neighbours(app).note_preference = [&app](std::uint64_t group, std::uint64_t agent,
                                                                       std::string_view text) {
        headless::setup::note_preference(app, {group, agent}, text);
    };
    agents::repo_space::install_repository_orders(app);
    headless::github::install_orders(app);
    agents::orders::install_frame(app);
    owners.orders = [&app](std::vector<agents::orders::Order> orders, const auth::AuthContext& context) {
        agents::orders::on_beat(app, std::move(orders), context);
    };
}

// Approved writes run only where a person may be watching: never headless.
void connect_helper_writes(framework::App& app, machine::Owners& owners) {
    app.manage<agents::helper_writes::Writes>();
    app.state<agents::helper_writes::Writes>().headless = headless::flags().headless;
    owners.helper_writes = [&app](std::uint64_t marker, const auth::AuthContext& context) {
        agents::helper_writes::on_beat(app, marker, context);
    };
}

// Every beat's accounts to watch, and its workers.
void connect_mail_watch(framework::App& app, machine::Owners& owners) {
    owners.parse_watch = [](const json::Value& data) {
        auto names = agents::watch::parse(data);
        const auto count = names.size();
        return realtime::OwnedRows{.rows = std::move(names), .count = count};
    };
    owners.watch = [&app](const realtime::OwnedRows& accounts, const auth::AuthContext& context) {
        const auto* names = std::any_cast<std::vector<std::string>>(&accounts.rows);
        agents::watch::on_beat(app, names != nullptr ? *names : std::vector<std::string>{}, context);
    };
}

void connect_disk_reading(framework::App& app, machine::Owners& owners) {
    owners.disk = [&app]() -> std::optional<machine::DiskReading> {
        const auto latest = agents::disk::latest_of(app);
        if (!latest) return std::nullopt;
        return machine::DiskReading{.free_bytes = latest->free_bytes, .total_bytes = latest->total_bytes};
    };
}

std::expected<void, SetupError> start_presence(framework::App& app,
                                               const std::optional<std::filesystem::path>& data_folder,
                                               rt::Clock* clock, machine::Owners owners) {
    auto routes = owners.routes;
    routes.begin_engine_step = [&app](std::string step) { agents::engine_step::begin(app, std::move(step)); };
    if (auto presence = machine::init(app, machine::InitParams{.data_dir = data_folder,
                                                               .app_version = app.state<config::Context>().version,
                                                               .clock = clock,
                                                               .owners = std::move(owners)});
        !presence)
        return std::unexpected(SetupError{SetupError::Step::machine, std::move(presence.error())});
    app.manage<realtime::RealtimeState>(realtime::RealtimeDeps{
        .auth = app.state<auth::AuthState>(),
        .runtime = app.state<rt::Runtime>(),
        .machine = &app.state<machine::MachineState>(),
        .routes = std::move(routes),
    });
    return {};
}

void init_update(framework::App& app) {
    const auto& context = app.state<config::Context>();
    update::init(app, update::UpdateDeps{
                          .runtime = &app.state<rt::Runtime>(),
                          .feed_endpoints = {context.update_endpoint},
                          .pubkey = context.update_pubkey,
                          .running_version = context.version,
                          .headless = headless::flags().headless,
                          .exit_plan = [&app] { return watchdog::update_exit_now(app.state<watchdog::WatchdogState>()); },
                          .busy_tally = [&app] { return agents::update_busy_tally(app); },
                          .live_sessions = [&app] { return agents::update_live_sessions(app); },
                      });
}

void init_agent_side(framework::App& app, SetupParams& params) {
    // The usage probes sit above the readiness refresh, which asks them
    // through its seam.
    if (!params.refresh.probe_usage) params.refresh.probe_usage = agents::probe_due_usage;
    app.manage<agents::RefreshSeams>(std::move(params.refresh));
    auto agents_options = agents::init_options(config::identifier);
    if (params.data_dir) agents_options.data_dir = params.data_dir;
    agents_options.capture = std::move(params.capture);
    agents_options.listings = std::move(params.listings);
    agents_options.read_disk = std::move(params.read_disk);
    agents_options.clock = params.clock;
    agents_options.start_poll = [&app] { agents::inbox::start_poll(app); };
    // With a window, the agent side's heavy start (the launch catch-up, the
    // readiness pass, the daily clean-up) waits for the main page.
    if (!headless::flags().headless) {
        app.manage<AfterFirstLoad>();
        agents_options.defer_start = [&app](std::move_only_function<void()> start) {
            app.state<AfterFirstLoad>().add(std::move(start));
        };
    }
    agents::init(app, std::move(agents_options));
    // The resource mode switch turns the watchdog on or off.
    auto* resources = app.try_state<agents::resources::bridge::ResourcesState>();
    if (auto* watchdog = app.try_state<watchdog::WatchdogState>(); resources != nullptr && watchdog != nullptr)
        resources->set_watchdog({.switched = [watchdog](bool on) { return watchdog::switched(*watchdog, on); },
                                 .offer_restart = [&app] { watchdog::offer_restart(app); }});
    app.manage<agents::versions::Registry>(
        agents::versions::Registry{params.npm_registry.value_or(std::string{agents::versions::default_registry})});
}

// The Google helper's runs: the agent side's folder and login shell, the
// version they announce and where the extension comes from.
void register_google_helper(framework::App& app, const SetupParams& params) {
    app.manage<agents::google::Host>(agents::google::Host{
        .data_dir = app.state<agents::AgentsState>().data_dir(),
        .shellenv = [&app] { return app.state<agents::shellenv::LoginShell>().shellenv(); },
        .version = app.state<config::Context>().version,
        .release = params.google_release.value_or(agents::google::pinned_release()),
        .clock = params.clock,
    });
    app.state<agents::google::Host>().forget_watch = [](const std::filesystem::path& data_dir, std::string_view local) {
        if (const auto plans = agents::watch::plans_file(data_dir, local)) {
            std::error_code ignored;
            std::filesystem::remove(*plans, ignored);
        }
    };
    agents::google::install_orders(app);
    // The approved writes keep their ledger beside the helper's records.
    app.state<agents::helper_writes::Writes>().data_dir = app.state<agents::AgentsState>().data_dir();
}

void register_mail_watch(framework::App& app, rt::Clock* clock) {
    const auto& side = app.state<agents::AgentsState>();
    app.manage<agents::watch::WatchState>(
        agents::watch::WatchState{.clock = clock, .data_dir = side.data_dir(), .headless = side.headless()});
    auto& google_owner = agents::orders::order_owners(app).google;
    // The mail watch starts the reading orders once the runner checked them.
    google_owner.begin_read = agents::watch::begin_order;
    google_owner.stop_watch = [](framework::App&, const std::string& local) { agents::watch::stop(local); };
    google_owner.wake = [](framework::App&, const std::string& account, const std::string& origin,
                           std::uint64_t owner) { return agents::watch::wake(account, origin, owner); };
    google_owner.watched_here = [](framework::App&, const std::string& account, const std::string& origin,
                                   std::uint64_t owner) { return agents::watch::watched_here(account, origin, owner); };
}

// Agent starts: the neighbours' defaults, and the program's broker.
void connect_agent_starts(framework::App& app) {
    auto& start_services = agents::commands::start_services(app);
    app.manage<agents::broker::AppBroker>(app);
    start_services.broker = &app.state<agents::broker::AppBroker>();
    start_services.grants = &app.state<agents::broker::AppBroker>();
    agents::commands::install_sink_waits(app, agents::recovery::before_ack);
}

void start_status_indicator(framework::App& app) {
    headless::indicator::init(app);
    agents::commands::account_neighbours(app).note_name = [&app](const agents::profiles::BindingKey& key,
                                                                 std::string_view name) {
        headless::indicator::note_name(app, key, name);
    };
}

// The main window's document, once the browser views know the outside
// document's address.
std::expected<framework::Document, SetupError> register_document(framework::App& app, const std::string& api_base,
                                                                 SetupParams& params) {
    const auto setting = params.document ? params.document : popout::url_setting();
    auto document = popout::AppDocument::resolve(setting ? std::optional<std::string_view>{*setting} : std::nullopt);
    if (!document) return std::unexpected(SetupError{SetupError::Step::document, popout::to_message(document.error())});
    log::info(setup_log, "document: {} (api base {})", document->describe(), api_base);
    const auto* remote = document->remote_url();
    app.manage<browser_view::BrowserHost>(
        browser_view::HostFacts::make(api_base, remote != nullptr ? std::optional<std::string_view>{remote->buffer()}
                                                                  : std::nullopt),
        browser_view::framework_windows(app), std::move(params.browser_views));

    framework::Document main_document = document->main_url();
    app.manage<popout::AppDocument>(std::move(*document));
    return main_document;
}

void register_page_states(framework::App& app, const std::optional<std::filesystem::path>& data_folder,
                          rt::Clock* clock) {
    const auto& context = app.state<config::Context>();
    app.manage<main_nav::MainNav>();
    // The main window's host facts read the call and mockup states.
    app.manage<popout::PopoutState>(popout::PopoutOptions{.on_new_window = deny_new_window});
    popout::init_calls(app);
    popout::init_mockups(app, context.asset_root);
    assistant::init(app, data_folder,
                    assistant::InitParams{.clock = clock,
                                          .embedded_document = app.state<popout::AppDocument>().is_embedded(),
                                          .asset_root = context.asset_root});
}

std::expected<void, SetupError> open_main_window(framework::App& app, const framework::Document& main_document,
                                                 const std::string& api_base) {
    auto builder = popout::shell_window(app, "main", main_document, api_base,
                                        popout::ShellWindowOptions{.on_new_window = deny_new_window});
    builder.title = main_title;
    builder.size = main_size;
    builder.min_size = main_min_size;
    auto main = app.create_window(std::move(builder));
    if (!main) {
        const std::string_view reason = framework::to_message(main.error());
        log::error(setup_log, "window: main could not be built: {}", reason);
        return std::unexpected(SetupError{SetupError::Step::main_window, std::string{reason}});
    }
    text_size::apply_to(app, **main);
    (*main)->on_event([&app](framework::Window& window, framework::WindowEvent& event) {
        on_main_window_event(app, window, event);
    });
    return {};
}

void schedule_settling(rt::Runtime& runtime) {
    auto& program_tasks = rt::tasks_of<framework::App>(runtime);
    program_tasks.spawn("allocator trim", trim_after_start(runtime));
    if (linux_desktop::appimage_path()) program_tasks.spawn("linux_desktop.prune", prune_later(runtime));
}

void register_deep_link_handler() {
    if (auto appimage = linux_desktop::appimage_path()) {
        if (auto registered = linux_desktop::register_appimage_handler(*appimage); !registered)
            log::warn(setup_log, "deep link scheme registration failed: {}", registered.error());
    }
}

}  // namespace

std::string to_message(const SetupError& error) { return error.detail; }

framework::AppConfig app_config(const config::Context& context) {
    return framework::AppConfig{
        .access = context.access,
        .content_security_policy = context.served_content_security_policy,
        .asset_root = context.asset_root,
        .version = context.version,
        .default_icon_rgba = {context.default_window_icon.begin(), context.default_window_icon.end()},
        .default_icon_side = static_cast<int>(config::default_icon_side),
    };
}

void install(framework::App& app, const config::Context& context, rt::RuntimeOptions runtime) {
    framework::expect_gui_thread();
    app.on_window_event([&app](framework::Window& window, framework::WindowEvent& event) {
        fullscreen::on_window_event(app, window, event);
    });
    app.on_window_event([&app](framework::Window& window, framework::WindowEvent& event) {
        notify::on_window_event(app, window, event);
    });
    app.on_window_event([&app](framework::Window& window, framework::WindowEvent& event) {
        browser_view::on_window_event(app, window, event);
    });
    app.manage<config::Context>(context);
    app.on_page_load([&app](framework::Window& window, const framework::PageLoad& load) {
        on_page_load(app, window, load);
    });
    framework::on_main_frame_load(app, [&app](framework::Window& window, std::string_view url) {
        return main_nav::on_main_frame_load(app, window, url);
    });
    // Task commands run on the runtime, so it is there before any page can call.
    app.manage<rt::Runtime>(std::move(runtime));
    router::install(app);
}

std::expected<void, SetupError> setup(framework::App& app, SetupParams params) {
    framework::expect_gui_thread();
    // Every service below finds the state it reads already registered;
    // states of subsystems that do not exist yet are left out, not faked.

    const auto data_folder = params.data_dir ? params.data_dir : framework::app_data_dir(config::identifier);
    if (data_folder) shell_log::open(*data_folder);

    const std::string api_base = params.api_base ? *params.api_base : auth::api_base_from_env();
    if (auto registered = register_sign_in(app, api_base, params); !registered) return registered;
    app.manage<mcp_connections::ConnectionsState>();
    register_notifications(app, params);
    register_watchdog(app, data_folder);
    register_window_states(app, data_folder);
    register_quit(app);
    // Machine presence and the realtime link share one table of the owners
    // of pushed and beaten work; the beat starts with a sign-in.
    machine::Owners owners{};
    connect_work_owners(app, owners, std::move(params.shell));
    connect_helper_writes(app, owners);
    connect_mail_watch(app, owners);
    connect_disk_reading(app, owners);
    if (auto presence = start_presence(app, data_folder, params.clock, std::move(owners)); !presence) return presence;
    init_update(app);
    init_agent_side(app, params);
    register_google_helper(app, params);
    register_mail_watch(app, params.clock);
    connect_agent_starts(app);
    start_status_indicator(app);

    const auto main_document = register_document(app, api_base, params);
    if (!main_document) return std::unexpected(main_document.error());
    register_page_states(app, data_folder, params.clock);
    if (auto opened = open_main_window(app, *main_document, api_base); !opened) return opened;

    auto& runtime = app.state<rt::Runtime>();
    schedule_settling(runtime);
    register_deep_link_handler();
    deep_links::install(app);
    connect_sign_in_hooks(app);
    rt::tasks_of<auth::AuthState>(runtime).spawn("auth restore", auth::restore(app.state<auth::AuthState>()));
    return {};
}

void on_main_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event) {
    static_cast<void>(window);
    switch (event.kind()) {
        case framework::WindowEvent::Kind::close_requested: {
            const auto* quit = app.try_state<shutdown::ShutdownState>();
            if (quit != nullptr && quit->phase() == shutdown::Phase::exiting) return;
            event.prevent_close();
            shutdown::quit(app, 0);
            return;
        }
        case framework::WindowEvent::Kind::resized:
        case framework::WindowEvent::Kind::moved:
            window_state::touch(app);
            return;
        case framework::WindowEvent::Kind::focused:
        case framework::WindowEvent::Kind::unfocused:
        case framework::WindowEvent::Kind::destroyed: return;
    }
}

}  // namespace corvane::app
