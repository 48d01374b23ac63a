#include "app/run.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agents/broker/take_over.h"
#include "agents/connection/process/process.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/runtime/stop/stop.h"
#include "app/config.h"
#include "app/setup.h"
#include "deep_links/deep_links.h"
#include "framework/launch.h"
#include "framework/paths.h"
#include "framework/single_instance.h"
#include "headless/bus.h"
#include "headless/commands.h"
#include "headless/display.h"
#include "headless/endpoint.h"
#include "headless/indicator.h"
#include "headless/instance.h"
#include "log/log.h"
#include "popout/shell_window.h"
#include "rt/runtime.h"
#include "rt/thread_name.h"
#include "shell_log/shell_log.h"
#include "shutdown/ending.h"
#include "shutdown/shutdown.h"
#include "watchdog/watchdog.h"
#include "window_state/plugin.h"
#include "window_state/window_state.h"

namespace corvane::app {

namespace {

constexpr std::string_view log_target = "corvane::app";
// Buffers from 1 MiB up get their own mapping; free space above 2 MiB at
// the top of an arena goes back to the system (glibc's own ratio).
constexpr int mmap_threshold = 1 << 20;
constexpr int trim_threshold = 2 << 20;

using ContextResult = std::expected<config::Context, config::BuildError>;

struct ContextJob {
    std::optional<ContextResult> result;
};

void* build_context(void* data) {
    rt::name_this_thread("context-build");
    static_cast<ContextJob*>(data)->result.emplace(config::build());
    return nullptr;
}

// The context build makes many small allocations in deep calls; its own
// thread's stack keeps it independent of the main thread's stack size.
config::Context context_or_exit() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread{};
    const int created = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", std::strerror(created));
        std::exit(build_failure_status);
    }
    pthread_setname_np(thread, "context");
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        fmt::print(stderr, "building the generated application context failed: {}\n",
                   job.result ? config::to_message(job.result->error()) : std::string{"no result"});
        std::exit(build_failure_status);
    }
    return std::move(**job.result);
}

int run_headless_command(HeadlessCommand command) {
    switch (command) {
        case HeadlessCommand::uninstall_service: return headless::service::linux::uninstall();
        case HeadlessCommand::install_service: return headless::service::linux::install();
        case HeadlessCommand::install_indicator:
            return headless::indicator::install_command(headless::indicator::computer_shell());
    }
    return 1;
}

void print_line(std::string_view text) {
    fmt::print("{}\n", text);
    std::fflush(stdout);
}

// The headless steps before the framework; an early status ends start-up.
// On success the lifetime lock is held in `lifetime`.
std::optional<int> prepare_headless(const headless::Flags& flags, std::optional<headless::bus::Guard>& lifetime) {
    if (auto command = headless_command(flags)) return run_headless_command(*command);
    headless::linux::already_running(config::identifier, flags.sign_in);
    if (auto display = headless::display::ensure(); !display) {
        print_line(display.error().message);
        return display.error().exit_status;
    }
    auto guard = headless::bus::Guard::prepare(headless::bus::runtime_dir());
    if (guard) {
        lifetime.emplace(std::move(*guard));
        log::info(log_target, "headless: running with no person at the screen");
        return std::nullopt;
    }
    // This start goes no further: its display goes, with its cookie file.
    headless::display::linux::stop();
    if (guard.error().error == std::errc::operation_would_block) {
        // The other instance may have claimed its bus name meanwhile.
        headless::linux::already_running(config::identifier, flags.sign_in);
        print_line(
            "My Corvane is already running headless for this account. Local sign-in may still be reconnecting; try "
            "again shortly.");
        return flags.sign_in ? 1 : 0;
    }
    log::error(log_target, "headless: lifetime protection could not start: {}",
               headless::bus::to_message(guard.error()));
    print_line("My Corvane could not protect its headless lifetime. Check the user runtime directory and D-Bus service.");
    return 1;
}

// How start() ended: the exit code, and whether the runtime's threads all
// ended (when not, the process ends without running destructors).
struct Ending {
    int code = 0;
    bool runtime_stopped = true;
};

Ending start() {
    agents::broker::take_over_if_broker();
    // An exception escaping under a state lock ends here: no agent process
    // group may outlive the program.
    agents::process::install_fatal_handler();
    shell_log::install();
    static_cast<void>(agents::shellenv::forget_inherited_accounts());
    const config::Context context = context_or_exit();

    const headless::Flags& flags = headless::flags();
    std::optional<headless::bus::Guard> lifetime;
    if (flags.headless)
        if (auto status = prepare_headless(flags, lifetime)) return Ending{.code = *status};

    // The crash watchdog comes first in both roles: it may hand the start
    // over to its systemd unit and end here.
    watchdog::plugin(config::identifier);

    auto app = framework::App::create(app_config(context));
    if (!app) {
        fmt::print(stderr, "error while building My Corvane: {}\n", framework::to_message(app.error()));
        return Ending{.code = build_failure_status};
    }

    std::unique_ptr<framework::SingleInstance> single_instance;
    if (!flags.headless) {
        auto [outcome, owner] = framework::SingleInstance::claim(
            **app, headless::instance_name(config::identifier).name, framework::this_launch(), on_second_launch);
        if (outcome == framework::SingleInstance::Outcome::handed_over) return Ending{};
        single_instance = std::move(owner);
    }

    framework::App& shell = **app;
    if (!flags.headless) {
        const auto config_folder = framework::app_config_dir(config::identifier);
        window_state::guard(config_folder);
        if (config_folder) window_state::install(shell, *config_folder);
    }
    install(shell, context);
    // In the headless role the control endpoint owns the instance name; it
    // awaits agent actions on the runtime install() registered.
    std::unique_ptr<headless::bus::Plugin> headless_control;
    if (flags.headless) {
        // The top-bar menu's agent actions.
        const headless::AgentControllerFactory agent_controls = headless::indicator::controller;
        auto control = headless::bus::plugin(shell, config::identifier, agent_controls);
        if (!control) {
            fmt::print(stderr, "error while building My Corvane: {}\n", control.error());
            return Ending{.code = build_failure_status};
        }
        headless_control = std::move(*control);
    }

    std::optional<SetupError> setup_failure;
    shell.on_setup([&setup_failure](framework::App& app) {
        if (auto done = setup(app); !done) {
            setup_failure = std::move(done.error());
            app.exit(1);
        }
    });
    shell.on_run_event([&setup_failure](framework::App& app, framework::RunEvent& event) {
        // A failed setup ends the program at once: there is nothing to quit.
        if (setup_failure && event.kind() == framework::RunEvent::Kind::exit_requested) return;
        on_run_event(app, event);
    });

    const int code = shell.run();
    headless_control.reset();  // the name goes with the exit
    // The quit's detached threads, and runtime work blocked past the stop
    // limit, may still hold the application for the last moments before the
    // process ends: it is never destroyed.
    framework::outlive_process(std::move(*app));
    // Tasks may still hold state; they end before the state goes, unless
    // they stay blocked, which must not hold the exit.
    const bool stopped = shutdown::stop_runtime(shell.state<rt::Runtime>());
    if (setup_failure) {
        fmt::print(stderr, "{}\n", to_message(*setup_failure));
        return Ending{.code = 1, .runtime_stopped = stopped};
    }
    if (shell.restart_requested()) {
        single_instance.reset();  // the new start claims the bus name
        if (log::Backend* backend = log::backend()) backend->flush();
        const int error = framework::restart_process();
        fmt::print(stderr, "restart failed: {}\n", std::strerror(error));
    }
    return Ending{.code = code, .runtime_stopped = stopped};
}

}  // namespace

void run() {
    // glibc gives a thread that meets contention an arena of its own, up to
    // eight per core, and keeps the free space of each: at rest most of the
    // program's private memory was free space in dozens of arenas. Before
    // any thread exists, so that every thread shares these.
    mallopt(M_ARENA_MAX, 2);
    // Left to itself, glibc raises both thresholds to the largest buffer
    // ever freed (a daily pass reads every open file of the machine, many
    // megabytes), and from then on keeps that much free space at the top of
    // each arena; malloc_trim returns it for the main arena only. Fixed
    // thresholds keep the top of every arena small.
    mallopt(M_MMAP_THRESHOLD, mmap_threshold);
    mallopt(M_TRIM_THRESHOLD, trim_threshold);
    const Ending ending = start();
    if (log::Backend* backend = log::backend()) backend->flush();
    if (!ending.runtime_stopped) std::_Exit(ending.code);
    std::exit(ending.code);
}

std::optional<HeadlessCommand> headless_command(const headless::Flags& flags) {
    if (!flags.headless) return std::nullopt;
    if (flags.uninstall_service) return HeadlessCommand::uninstall_service;
    if (flags.install_service) return HeadlessCommand::install_service;
    if (flags.install_indicator) return HeadlessCommand::install_indicator;
    return std::nullopt;
}

bool window_state_filter(std::string_view label) {
    return label != "assistant" && label != "assistant-browser" && label != "panel-browser" &&
           !label.starts_with("agent-view-");
}

void on_run_event(framework::App& app, framework::RunEvent& event) {
    const auto* quit = app.try_state<shutdown::ShutdownState>();
    const bool finished = quit != nullptr && quit->phase() == shutdown::Phase::exiting;
    switch (event.kind()) {
        case framework::RunEvent::Kind::exit_requested:
            // Without the quit state nothing has started that a quit could
            // clean up, so the exit goes through.
            if (finished || quit == nullptr) return;
            event.prevent_exit();
            shutdown::quit(app, event.code().value_or(0));
            return;
        case framework::RunEvent::Kind::exit:
            // The window-state plugin saves every tracked window once more.
            if (auto* plugin = app.try_state<window_state::WindowStatePlugin>()) {
                if (auto saved = plugin->save_all(app, window_state::all_flags); !saved)
                    log::warn(log_target, "window state: save at exit failed: {}", saved.error());
            }
            if (!finished) agents::emergency_stop(app);
            headless::display::linux::stop();
            return;
    }
}

void on_second_launch(framework::App& app, const framework::Launch& launch) {
    // The arguments themselves may carry a sign-in link: only their number
    // goes to the log.
    log::info(log_target, "second launch: {} arguments from {}", launch.arguments.size(), launch.working_dir);
    deep_links::take_launch_arguments(app, launch.arguments);
    if (framework::Window* main = app.window("main")) popout::focus_window(*main);
}

}  // namespace corvane::app
