/*
 * Installs and removes the headless service as a systemd user unit. install first checks that the
 * desktop service is not on, then writes the unit file, has systemd reload and start it, and
 * finally asks for lingering so that it can run without a login. uninstall goes the other way and
 * leaves lingering alone. Both report through say and answer 0, or 1 at the first step they cannot
 * do without.
 */
#include "headless/commands.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "durable/durable.h"
#include "headless/service.h"
#include "rt/blocking_call.h"
#include "watchdog/linux.h"
#include "watchdog/watchdog.h"

extern char** environ;

namespace corvane::headless::service::linux {

namespace {

void say(std::string_view line) {
    fmt::print("{}\n", line);
    // Flushed so the line appears before anything a child program prints, even when the output is
    // a pipe.
    std::fflush(stdout);
}

// Runs with the program's own standard streams and in its process group:
// the manager may ask for a password on the terminal, which a background
// group could not read.
bool enable_lingering(const std::string& name) {
    rt::note_blocking("loginctl run");
    // posix_spawnp takes pointers to mutable characters, so the words live in local strings that
    // outlast the call.
    std::string program = "loginctl";
    std::string verb = "enable-linger";
    std::string who = name;
    char* argv[] = {program.data(), verb.data(), who.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    rt::note_blocking("waitpid");
    // A signal may interrupt the wait; trying again keeps the child from being left unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int install() {
    const auto path = watchdog::app_path();
    // Only the printed state is used: is-enabled exits nonzero for a disabled unit, which is no
    // failure here.
    const Outcome desktop = systemctl(Command::is_enabled, watchdog::linux::unit_name);
    auto text = plan(path, desktop.output);
    if (!text) {
        say(text.error() == Refusal::desktop_service
                ? "My Corvane's desktop service (my-corvane.service) is on for this account. Switch My Corvane to "
                  "Personal Computer in its Resource protection settings, then install the headless service."
                : "My Corvane could not find a path for the service to start. Run this from the installed app or "
                  "AppImage.");
        return 1;
    }
    const auto file = unit_file();
    if (!file) {
        say("My Corvane could not find your home folder for the service.");
        return 1;
    }
    std::error_code folder_error;
    std::filesystem::create_directories(file->parent_path(), folder_error);
    if (folder_error) {
        say(fmt::format("My Corvane could not write {}: {}", file->string(), folder_error.message()));
        return 1;
    }
    if (auto written = durable::write_atomic(*file, *text, durable::Private::no); !written) {
        say(fmt::format("My Corvane could not write {}: {}", file->string(), durable::to_message(written.error())));
        return 1;
    }
    // The reload must come first, or systemd would enable and start from what it knew before the
    // file was written. A failure here leaves the file in place.
    for (const Command step : {Command::daemon_reload, Command::enable_now}) {
        if (!systemctl(step).success) {
            say(fmt::format("systemctl --user {} failed. See: systemctl --user status {}", words(step), unit_name));
            return 1;
        }
    }
    say(fmt::format("Installed and started {}. Its log: journalctl --user -u {} -f", unit_name, unit_name));
    const std::string name = user();
    // The service already runs at this point, so a refusal only prints advice and the install
    // still succeeds.
    if (!enable_lingering(name))
        say(fmt::format("Lingering is off, so the service starts only while you are logged in. Turn it on with: sudo "
                        "loginctl enable-linger {}",
                        name));
    return 0;
}

int uninstall() {
    // Done while the unit file still exists, so systemd can find what to stop. The result is
    // ignored because the unit may not be installed or running.
    static_cast<void>(systemctl(Command::disable_now));
    if (const auto file = unit_file()) {
        std::error_code error;
        std::filesystem::remove(*file, error);
        // A file already gone is fine, so a second uninstall succeeds too.
        if (error && error != std::errc::no_such_file_or_directory) {
            say(fmt::format("My Corvane could not remove {}: {}", file->string(), error.message()));
            return 1;
        }
    }
    // Follows the removal so that systemd drops the unit it had loaded.
    static_cast<void>(systemctl(Command::daemon_reload));
    say(fmt::format("Removed {}. Lingering is left as it was; turn it off with: loginctl disable-linger {}", unit_name,
                    user()));
    return 0;
}

}  // namespace corvane::headless::service::linux
