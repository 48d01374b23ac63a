#pragma once

// The application handle: registered state, windows by label, events to the
// pages, the command handler and the hooks, and the GUI event loop.
//
// Threads: the thread that creates the App is the GUI thread and must be the
// one that calls run(). state(), try_state(), manage(), emit(), emit_to(),
// exit() and run_on_gui() may be called from any thread; everything that
// touches windows runs on the GUI thread only. The App outlives every thread
// that calls it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/access.h"
#include "framework/window.h"

namespace corvane::framework {

// In framework/invocation.h, which a command handler includes.
struct Invocation;
enum class Handled;

// Runs `closure` on the GUI thread: at once when called there, else posted
// to the default main context. Capture values (a label), never a widget.
void run_on_gui(std::function<void()> closure);

// Debug builds stop when called off the GUI thread.
void expect_gui_thread();

struct AppConfig {
    AccessList access{};
    std::string content_security_policy{};  // sent with every asset response
    std::string asset_root{};               // resource path of the embedded assets' root, e.g. "/corvane/web"
    std::string version{};                  // answered by plugin:app|version
    // Square RGBA bitmap shown by windows that set no icon of their own;
    // empty for none.
    std::vector<std::uint8_t> default_icon_rgba{};
    int default_icon_side = 0;
};

enum class AppError { no_display };
enum class WindowError { duplicate_label, bad_document };

[[nodiscard]] std::string_view to_message(AppError error);
[[nodiscard]] std::string_view to_message(WindowError error);

enum class PageLoadStage { started, finished };
struct PageLoad {
    std::string url;
    PageLoadStage stage;
};

enum class NavigationPolicy { allow, deny };

class RunEvent {
public:
    enum class Kind { exit_requested, exit };
    RunEvent(Kind kind, std::optional<int> code) : kind_{kind}, code_{code} {}

    [[nodiscard]] Kind kind() const { return kind_; }
    // exit_requested: the code asked for; none when the last window closed.
    [[nodiscard]] std::optional<int> code() const { return code_; }
    // Only for exit_requested: the loop keeps running.
    void prevent_exit() { prevented_ = true; }
    [[nodiscard]] bool is_exit_prevented() const { return prevented_; }

private:
    Kind kind_;
    std::optional<int> code_;
    bool prevented_ = false;
};

class App;

using CommandHandler = std::function<Handled(Invocation&)>;
using PageLoadHook = std::function<void(Window&, const PageLoad&)>;
// Asked before every navigation a web view decides on. WebKit's UI side does
// not say which frame navigates, so sub-frame loads are asked too; a denied
// address is loaded in no frame.
using NavigationHook = std::function<NavigationPolicy(Window&, std::string_view url)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using SetupHook = std::function<void(App&)>;
// A window was built and is about to be shown for the first time.
using WindowCreatedHook = std::function<void(Window&)>;

class App {
public:
    // Initialises GTK and WebKit on the calling thread, which becomes the
    // GUI thread.
    [[nodiscard]] static std::expected<std::unique_ptr<App>, AppError> create(AppConfig config);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Registers one state object of type T; answers false (and builds
    // nothing) when a T is already registered. Objects live as long as the
    // App and are destroyed in reverse order of registration.
    template <typename T, typename... Args>
    bool manage(Args&&... args) {
        if (find_state(typeid(T)) != nullptr) return false;
        auto object = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = object.get();
        return insert_state(typeid(T), StatePtr{object.release(), [](void* p) { delete static_cast<T*>(p); }}, raw);
    }
    template <typename T>
    [[nodiscard]] T* try_state() const {
        return static_cast<T*>(find_state(typeid(T)));
    }
    // A missing registration is a programming error: throws std::logic_error
    // naming the type.
    template <typename T>
    [[nodiscard]] T& state() const {
        if (T* found = try_state<T>()) return *found;
        throw_unregistered(typeid(T));
    }

    // Hooks; set them before the first window exists.
    void set_command_handler(CommandHandler handler);
    void on_page_load(PageLoadHook hook);  // every window, in registration order
    void on_window_event(WindowEventHook hook);  // every window, in registration order
    void on_navigation(NavigationHook hook);
    void on_run_event(RunEventHandler handler);
    void on_setup(SetupHook hook);  // once, when the loop is running, before any window is made by it
    void on_window_created(WindowCreatedHook hook);  // every window, in registration order

    // Windows (GUI thread).
    [[nodiscard]] std::expected<Window*, WindowError> create_window(WindowBuilder builder);
    [[nodiscard]] Window* window(std::string_view label);
    [[nodiscard]] std::vector<std::string> window_labels() const;

    // Sends an event to every page that listens to it (all windows, or the
    // one labelled `label`). Any thread; delivery happens on the GUI thread.
    void emit(std::string event, nlohmann::ordered_json payload);
    void emit_to(std::string label, std::string event, nlohmann::ordered_json payload);

    // Asks the loop to end with `code`; the run-event handler may prevent it.
    void exit(int code);
    // As exit(0), and marks the program to be started again once the loop
    // has ended (restart_requested); the caller of run() then calls
    // restart_process after its own clean-up.
    void restart();
    [[nodiscard]] bool restart_requested() const;
    // Runs the GUI loop until an exit goes through; answers the exit code.
    int run();

    [[nodiscard]] const AccessList& access() const;
    // The framework's inner state, held weakly by replies and posted work.
    [[nodiscard]] std::weak_ptr<AppCore> core() const { return core_; }

private:
    using StatePtr = std::unique_ptr<void, void (*)(void*)>;
    explicit App(std::shared_ptr<AppCore> core);
    [[noreturn]] static void throw_unregistered(const std::type_info& type);
    [[nodiscard]] void* find_state(std::type_index type) const;
    bool insert_state(std::type_index type, StatePtr object, void* raw);

    std::shared_ptr<AppCore> core_;
};

// Gives the application up without destroying it, for a process's last
// moments, when detached threads may still use its state. It stays held by
// a global, so the leak checker counts it as kept, not lost.
void outlive_process(std::unique_ptr<App> app);

}  // namespace corvane::framework
