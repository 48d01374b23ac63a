#include "watchdog/watchdog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "agents/resources/model/settings/settings.h"
#include "framework/app.h"
#include "framework/launch.h"
#include "framework/paths.h"
#include "framework/single_instance.h"
#include "flags/flags.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "shutdown/dialog.h"
#include "shutdown/shutdown.h"
#include "watchdog/linux.h"
#include "watchdog/systemd.h"
#include "web/text.h"

extern char** environ;

namespace corvane::watchdog {

namespace {

constexpr std::string_view log_target = "corvane::watchdog";
constexpr std::string_view unknown_path = "the app's path is unknown";

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (in.bad()) return std::nullopt;
    return text;
}

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        const char* name = sigabbrev_np(number);
        if (name != nullptr) return fmt::format("signal: {} (SIG{})", number, name);
        return fmt::format("signal: {}", number);
    }
    return fmt::format("unrecognised wait status: {}", status);
}

std::expected<void, std::string> run_systemd_run(std::string_view path) {
    std::vector<std::string> words = relaunch_args(path);
    words.insert(words.begin(), "systemd-run");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(fmt::format("systemd-run: {}", std::strerror(spawned)));
    int status = 0;
    rt::note_blocking("waitpid");
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(fmt::format("systemd-run: {}", std::strerror(errno)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(fmt::format("systemd-run: {}", exit_status_text(status)));
    return {};
}

// "10s"; a limit of milliseconds is written as such.
std::string written(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

bool opened_by_deep_link(std::span<const std::string> arguments) {
    for (const auto& argument : arguments)
        if (argument.size() >= 10 && argument.starts_with("corvane://")) return true;
    return false;
}

void rewrite_unit(linux::systemd::Systemd& systemd) {
    auto file = linux::systemd::unit_file();
    auto path = app_path();
    if (!file || !path) return;
    auto current = read_text(*file);
    if (!current) return;
    auto text = linux::unit_text(*path);
    if (!text || *text == *current) return;
    if (auto refreshed = systemd.refresh_unit(*text); refreshed)
        log::info(log_target, "watchdog: unit rewritten for the app's new path");
    else
        log::warn(log_target, "watchdog: unit not rewritten: {}", refreshed.error());
}

// The instance this one replaces may still be ending; the single-instance
// claim that follows would otherwise hand this launch over to it.
void wait_for_lock(const BeginInput& input) {
    const auto deadline = std::chrono::steady_clock::now() + input.budgets.lock_wait;
    for (;;) {
        const auto owned = framework::name_has_owner(input.bus_name);
        if (!owned || !*owned) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            log::warn(log_target, "watchdog: the single-instance lock is still held after {}",
                      written(input.budgets.lock_wait));
            return;
        }
        rt::note_blocking("sleep_for");
        std::this_thread::sleep_for(input.budgets.lock_poll);
    }
}

std::expected<void, std::string> show_banner(const WatchdogState& state, const Banner& banner) {
    if (!state.hooks().notify_show) return std::unexpected(std::string{"notifications are not available"});
    return state.hooks().notify_show(banner);
}

}  // namespace

bool is_supervised() {
    const char* value = std::getenv(linux::supervision_variable.data());
    return value != nullptr && std::string_view{value} == "1";
}

std::optional<std::string> app_path() {
    const std::optional<std::string> appimage = web::env_text("APPIMAGE");
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // A path that is not valid text gets replacement characters, as a unit
    // file holds text only.
    gchar* text = g_utf8_make_valid(executable.c_str(), -1);
    std::string path{text};
    g_free(text);
    return linux::app_path(appimage, path);
}

BeginOutcome begin(linux::systemd::Systemd& systemd, const BeginInput& input) {
    const bool supervised = is_supervised();
    if (opened_by_deep_link(input.arguments)) return BeginOutcome::go_on;
    if (!input.dedicated || input.headless) return BeginOutcome::go_on;
    if (supervised) {
        rewrite_unit(systemd);
        wait_for_lock(input);
        return BeginOutcome::go_on;
    }
    const Status status = systemd.status();
    if (status.start_limit_hit) mark_crash_loop(input.data_folder);
    std::string reason;
    if (!status.ok) {
        reason = status.reason.value_or("not_offered_by_os");
    } else if (status.reason == "start_limit") {
        reason = "start_limit";
    } else if (!status.installed) {
        reason = "not_installed";
    } else if (status.active) {
        return BeginOutcome::go_on;
    } else if (auto started = systemd.start(); started) {
        log::info(log_target, "watchdog: handed off to {}", linux::unit_name);
        return BeginOutcome::handed_off;
    } else {
        log::warn(log_target, "watchdog: hand-off failed: {}", started.error());
        reason = "hand_off_failed";
    }
    log::warn(log_target, "watchdog: running unsupervised: {}", reason);
    return BeginOutcome::go_on;
}

void plugin(std::string_view identifier) {
    auto data = framework::app_data_dir(identifier);
    if (!data) return;
    const auto settings = agents::resources::settings::Settings::load(*data / "agents/resources.json");
    auto launch = framework::this_launch();
    BeginInput input{
        .dedicated = settings.mode == agents::resources::settings::Mode::dedicated,
        .bus_name = fmt::format("{}.SingleInstance", identifier),
        .data_folder = *data,
        .arguments = {},
        .headless = headless::flags().headless,
    };
    if (!launch.arguments.empty()) input.arguments.assign(launch.arguments.begin() + 1, launch.arguments.end());
    linux::systemd::Systemd systemd;
    if (begin(systemd, input) == BeginOutcome::handed_off) {
        // Nothing of the program has started yet, so there is nothing to quit.
        if (log::Backend* backend = log::backend()) backend->flush();
        std::_Exit(0);
    }
}

std::expected<void, std::string> apply(Platform& platform, bool on, const std::optional<std::string>& path) {
    if (!on) return platform.remove();
    if (!path) return std::unexpected(std::string{unknown_path});
    return platform.install(*path);
}

bool switched(WatchdogState& state, Platform& platform, bool on, const std::optional<std::string>& path) {
    const std::string_view word = on ? "registered" : "unregistered";
    auto applied = apply(platform, on, path);
    if (!applied) {
        log::warn(log_target, "watchdog: not {}: {}", word, applied.error());
        return false;
    }
    log::info(log_target, "watchdog: {}", word);
    state.set_unregistered(!on);
    return true;
}

bool switched(WatchdogState& state, bool on) {
    linux::systemd::Systemd systemd;
    return switched(state, systemd, on, app_path());
}

void offer_restart(framework::App& app) {
    if (!shutdown::can_ask(app)) {
        log::info(log_target, "watchdog: no dialog to ask with; counted as Later");
        settle(app, true);
        return;
    }
    framework::run_on_gui([&app] {
        shutdown::dialog::MessageDialog question{
            .title = "Restart My Corvane now?",
            .text = "My Corvane restarts now so the system can bring it back after a crash. Waiting asks are requeued.",
            .level = shutdown::dialog::Level::information,
            .buttons = {"Restart Now", "Later"},
        };
        if (framework::Window* main = app.window("main")) question.parent = main->x11_window_id();
        auto shown = shutdown::dialog::show(question, [&app](shutdown::dialog::Answer answer) {
            using Kind = shutdown::dialog::Answer::Kind;
            const bool now = answer.kind == Kind::ok || (answer.kind == Kind::custom && answer.label == "Restart Now");
            settle(app, !now);
        });
        if (!shown) {
            log::warn(log_target, "watchdog: restart question not shown: {}", shown.error());
            settle(app, true);
        }
    });
}

void settle(framework::App& app, bool later) {
    if (!later) {
        log::info(log_target, "watchdog: restarting under the watchdog");
        shutdown::request(app, shutdown::ExitPlan::of(shutdown::ExitPlan::Kind::hand_off));
        return;
    }
    log::info(log_target, "watchdog: registered; not supervised until My Corvane restarts");
    const Banner banner{
        .title = "My Corvane is not supervised yet",
        .body = "The system restarts My Corvane after a crash only once it has restarted. Quit and open it again, or "
                "restart the computer, when it suits you.",
    };
    if (auto shown = show_banner(app.state<WatchdogState>(), banner); !shown)
        log::warn(log_target, "watchdog: not-supervised banner not shown: {}", shown.error());
}

shutdown::ExitPlan finish_exit(shutdown::ExitPlan plan, Platform& platform, const std::optional<std::string>& path) {
    using Kind = shutdown::ExitPlan::Kind;
    std::expected<void, std::string> done;
    switch (plan.kind) {
        case Kind::relaunch:
            done = path ? run_systemd_run(*path) : std::unexpected(std::string{unknown_path});
            break;
        case Kind::hand_off: done = platform.start(); break;
        case Kind::exit:
        case Kind::restart:
        case Kind::supervised_exit: return plan;
    }
    if (done) return shutdown::ExitPlan::exit_with(0);
    log::warn(log_target, "watchdog: hand-off failed: {}", done.error());
    return shutdown::ExitPlan::of(plan.kind == Kind::hand_off ? Kind::restart : Kind::supervised_exit);
}

shutdown::ExitPlan finish_exit(shutdown::ExitPlan plan) {
    using Kind = shutdown::ExitPlan::Kind;
    if (plan.kind != Kind::relaunch && plan.kind != Kind::hand_off) return plan;
    linux::systemd::Systemd systemd;
    return finish_exit(plan, systemd, app_path());
}

std::vector<std::string> relaunch_args(std::string_view path) {
    return {"--user", "--collect", "--no-block", "--on-active=5", "--setenv=APPIMAGE_EXTRACT_AND_RUN=1", "--",
            std::string{path}};
}

shutdown::ExitPlan update_exit_now(const WatchdogState& state) {
    using Kind = shutdown::ExitPlan::Kind;
    if (!is_supervised()) return shutdown::ExitPlan::of(Kind::restart);
    return shutdown::ExitPlan::of(state.unregistered() ? Kind::relaunch : Kind::supervised_exit);
}

void mark_crash_loop(const std::filesystem::path& data_folder) {
    const auto path = data_folder / start_limit_marker;
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << start_limit_marker_bytes;
    out.close();
    if (!out) log::warn(log_target, "watchdog: start-limit marker not written: {}", std::strerror(errno));
}

void announce(const WatchdogState& state, const std::optional<std::filesystem::path>& data_folder) {
    if (!data_folder) return;
    const auto path = *data_folder / start_limit_marker;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return;
    const Banner banner{
        .title = "My Corvane stopped restarting itself",
        .body = "It crashed three times in ten minutes, so the watchdog stopped restarting it. The app log says why it "
                "crashed.",
    };
    if (auto shown = show_banner(state, banner); !shown) {
        log::warn(log_target, "watchdog: start-limit banner not shown: {}", shown.error());
        return;
    }
    std::filesystem::remove(path, error);
}

void announce(framework::App& app, const std::optional<std::filesystem::path>& data_folder) {
    announce(app.state<WatchdogState>(), data_folder);
}

}  // namespace corvane::watchdog
