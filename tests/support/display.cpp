#include "support/display.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include "support/core.h"
#include "support/overtime.h"

namespace corvane::support {

namespace {

constexpr std::chrono::seconds start_limit{10};

// With DISPLAY set and no session bus named, GLib autolaunches one through
// dbus-launch; a test that kills its children then leaves that daemon behind
// for good. A path that cannot exist makes every lookup fail at once
// instead; a test that needs a bus starts its own (support::SessionBus).
constexpr const char* no_session_bus = "unix:path=/dev/null/no-session-bus";

std::optional<std::string> read_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>{value} : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// A window manager is ready once it has put its check window on the root.
bool window_manager_running(const std::string& display_name) {
    ::Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return false;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success) {
            found = type == XA_WINDOW && count == 1;
            if (data != nullptr) XFree(data);
        }
    }
    XCloseDisplay(display);
    return found;
}

// WebKit's web and network processes are this process's children and hold
// its stdout and stderr. Still starting when the last test ends, they
// outlive the binary, and ctest counts a test as running until every holder
// of its output has closed it. After the last test they are ended with the
// display they draw on.
void end_web_processes() {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator{"/proc", error};
         !error && it != std::filesystem::directory_iterator{}; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat{it->path() / "stat"};
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid …; comm may hold spaces and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest{line.substr(close + 1)};
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && line.compare(open + 1, 6, "WebKit") == 0) ::kill(std::stoi(name), SIGKILL);
    }
}

}  // namespace

Display::Display(DisplayOptions options) {
    // -displayfd makes the server pick a free display and print its number
    // once it accepts connections.
    server_ = std::make_unique<Child>(ChildOptions{
        .argv = {"Xvfb", "-displayfd", "1", "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset"},
        .stdout_mode = ChildStream::pipe,
        .stderr_mode = ChildStream::null,
    });
    auto number = server_->read_line(start_limit);
    if (!number || number->empty()) throw std::runtime_error("Xvfb printed no display number");
    name_ = ":" + *number;

    previous_display_ = read_env("DISPLAY");
    previous_wayland_ = read_env("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    previous_bus_ = read_env("DBUS_SESSION_BUS_ADDRESS");
    if (!previous_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", no_session_bus, 1);

    if (options.window_manager == WindowManager::openbox) {
        window_manager_ = std::make_unique<Child>(ChildOptions{
            .argv = {"openbox", "--sm-disable"},
            .stdout_mode = ChildStream::null,
            .stderr_mode = ChildStream::null,
        });
        if (!wait_until([&] { return window_manager_running(name_); }, start_limit))
            throw std::runtime_error("openbox did not take over " + name_);
    }
}

Display::~Display() {
    window_manager_.reset();
    // A terminated server removes its socket and lock file; a killed one
    // (the Child's own drop) would leave them behind.
    ::kill(server_->pid(), SIGTERM);
    (void)server_->wait(std::chrono::seconds(5));
    server_.reset();
    restore_env("DISPLAY", previous_display_);
    restore_env("WAYLAND_DISPLAY", previous_wayland_);
    restore_env("DBUS_SESSION_BUS_ADDRESS", previous_bus_);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // A periodic wake-up, so an idle context still returns to check the bound.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(tick);
    return reached;
}

void use_private_homes(const std::filesystem::path& home) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        std::filesystem::create_directories(home / name);
        ::setenv(name, (home / name).c_str(), 1);
    }
}

namespace {

class DisplayEnvironment : public ::testing::Environment {
public:
    explicit DisplayEnvironment(DisplayOptions options) : options_{std::move(options)} {}
    void SetUp() override { display_ = std::make_unique<Display>(options_); }
    void TearDown() override {
        end_web_processes();
        display_.reset();
    }

private:
    DisplayOptions options_;
    std::unique_ptr<Display> display_;
};

}  // namespace

::testing::Environment& add_display_environment(DisplayOptions options) {
    // A test under the display that hangs (a window, a page, a web process)
    // says where before ctest ends it.
    report_overtime();
    return *::testing::AddGlobalTestEnvironment(new DisplayEnvironment{std::move(options)});
}

}  // namespace corvane::support
