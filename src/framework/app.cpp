/*
 * Carries the application from start-up to exit and moves work between threads. Answers, events
 * and exit requests become closures on the GUI thread, which lock the core weakly, look windows up
 * by label and end quietly when either is gone. Registered state is instead shared between threads
 * under a mutex. An exit, whether asked for or caused by the last window closing, takes one path
 * that the run-event handler can stop before the loop quits. Create, set the hooks, run and
 * destroy the App in that order on one thread.
 */
#include "framework/app.h"
#include "framework/invocation.h"

#include <cxxabi.h>

#include <cassert>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "framework/core.h"
#include "framework/main_frame.h"
#include "log/log.h"

namespace corvane::framework {

namespace {

constexpr std::string_view log_target = "corvane::framework";

// Returning G_SOURCE_REMOVE matters on both routes of g_main_context_invoke_full: it ends the
// direct call after one run and removes the posted source after one dispatch.
gboolean run_closure(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// GLib calls this once the closure is finished with, also when a posted source is dropped without
// having run, so the heap copy has exactly one place that frees it.
void free_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Idle callbacks outlive nothing: they hold the core weakly.
struct WeakCore {
    std::weak_ptr<AppCore> core;
};

// Runs from an idle source, when the destroy signal that filled the graveyard has returned.
// Clearing the flag lets the next destroyed window schedule a new burial; a core that is already
// gone leaves nothing to do.
gboolean bury_windows(gpointer data) {
    if (auto core = static_cast<WeakCore*>(data)->core.lock()) {
        core->graveyard.clear();
        core->graveyard_scheduled = false;
    }
    return G_SOURCE_REMOVE;
}

gboolean run_setup(gpointer data) {
    if (auto core = static_cast<WeakCore*>(data)->core.lock())
        if (core->setup) core->setup(*core->app);
    return G_SOURCE_REMOVE;
}

void free_weak_core(gpointer data) { delete static_cast<WeakCore*>(data); }

}  // namespace

// The closure moves to the heap because it may run after this call has returned. App::create
// acquires the default context, so a call on the GUI thread runs the closure before returning,
// while a call from a worker only queues it.
void run_on_gui(std::function<void()> closure) {
    auto* heap = new std::function<void()>(std::move(closure));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_closure, heap, free_closure);
}

void expect_gui_thread() { assert(g_main_context_is_owner(g_main_context_default())); }

std::string_view to_message(AppError error) {
    switch (error) {
        case AppError::no_display: return "the display could not be opened";
    }
    return "unknown application error";
}

std::string_view to_message(WindowError error) {
    switch (error) {
        case WindowError::duplicate_label: return "a window with this label already exists";
        case WindowError::bad_document: return "the document is neither an asset path nor an absolute http(s) address";
    }
    return "unknown window error";
}

std::string not_found_message(std::string_view command) { return fmt::format("command {} not found", command); }

std::string unanswered_message(std::string_view command) {
    return fmt::format("command {} ended without an answer", command);
}

// Reply

Reply::Reply(std::weak_ptr<AppCore> core, std::string label, std::uint64_t document, std::uint64_t call,
             std::string command)
    : core_{std::move(core)},
      label_{std::move(label)},
      document_{document},
      call_{call},
      command_{std::move(command)},
      pending_{true} {}

Reply::Reply(Sink sink, std::string command) : command_{std::move(command)}, sink_{std::move(sink)}, pending_{true} {}

// Taking over `pending_` and leaving false behind keeps the rule of one answer per call: the
// moved-from reply ignores resolve() and reject() and its destructor sends nothing.
Reply::Reply(Reply&& other) noexcept
    : core_{std::move(other.core_)},
      label_{std::move(other.label_)},
      document_{other.document_},
      call_{other.call_},
      command_{std::move(other.command_)},
      sink_{std::move(other.sink_)},
      pending_{std::exchange(other.pending_, false)} {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The call held so far would lose its only reply here, so it is rejected first. The
        // self-assignment test above keeps a reply from rejecting its own open call.
        if (pending_) send(false, unanswered_message(command_));
        core_ = std::move(other.core_);
        label_ = std::move(other.label_);
        document_ = other.document_;
        call_ = other.call_;
        command_ = std::move(other.command_);
        sink_ = std::move(other.sink_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

// A handler that drops its reply, or throws while holding it, still settles the page's promise,
// which would otherwise stay pending.
Reply::~Reply() {
    if (pending_) send(false, unanswered_message(command_));
}

void Reply::resolve(nlohmann::ordered_json value) {
    if (pending_) send(true, std::move(value));
}

void Reply::reject(std::string message) {
    if (pending_) send(false, std::move(message));
}

// The flag falls before anything is sent, so each reply answers at most once. A reply with a sink
// calls it directly on the current thread; otherwise the answer is posted with the label and
// document number, and deliver() drops it if that document is no longer valid.
void Reply::send(bool ok, nlohmann::ordered_json value) {
    pending_ = false;
    if (sink_) {
        sink_(ok, std::move(value));
        return;
    }
    // The core is locked on the GUI thread only, so the last owner of the
    // application is never a worker.
    run_on_gui([core = core_, label = label_, document = document_, call = call_, ok, value = std::move(value)]() mutable {
        auto alive = core.lock();
        if (!alive) return;
        Window* window = alive->find_window(label);
        if (window == nullptr) return;
        nlohmann::ordered_json message;
        message["id"] = call;
        message["ok"] = ok;
        message[ok ? "value" : "error"] = std::move(value);
        deliver(window->impl(), document, message);
    });
}

// AppCore

void AppCore::request_exit(std::optional<int> code) {
    // Once an exit has gone through, later requests neither ask the handler again nor change the
    // exit code.
    if (exited) return;
    RunEvent event{RunEvent::Kind::exit_requested, code};
    if (run_event) run_event(*app, event);
    if (event.is_exit_prevented()) return;
    exited = true;
    // Closing the last window passes no code and so ends with 0. The loop is null outside run();
    // an exit accepted before it is remembered in `exited`, and run() then skips the loop.
    exit_code = code.value_or(0);
    if (loop != nullptr) g_main_loop_quit(loop);
}

// Moves the window out of the map at once, so lookups by label stop finding it, but keeps the
// object alive for bury_windows. The label is still read after the map entry is erased, so it must
// not refer to the map's own key.
void AppCore::window_destroyed(std::string_view label) {
    auto found = windows.find(label);
    if (found == windows.end()) return;
    // The window's own signal handler is still on the stack: free it later.
    graveyard.push_back(std::move(found->second));
    windows.erase(found);
    // One idle callback empties the whole graveyard, so three windows closed in a row need only
    // one source.
    if (!graveyard_scheduled) {
        graveyard_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, bury_windows, new WeakCore{app->core()}, free_weak_core);
    }
    log::debug(log_target, "window: {} destroyed", label);
    if (windows.empty()) request_exit(std::nullopt);
}

WebKitWebContext* AppCore::web_context() {
    if (!context) {
        // The context is made on first use and stored before the scheme is registered, because
        // register_asset_scheme reads it from the core.
        context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
        register_asset_scheme(*this);
    }
    return context.get();
}

// App

App::App(std::shared_ptr<AppCore> core) : core_{std::move(core)} { core_->app = this; }

std::expected<std::unique_ptr<App>, AppError> App::create(AppConfig config) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(AppError::no_display);
    // Owning the default context marks this thread as the GUI thread for
    // expect_gui_thread(), before and after the loop runs.
    g_main_context_acquire(g_main_context_default());
    const int side = config.default_icon_side;
    // The bitmap is used only if its size fits exactly, four bytes a pixel: a side of 32 needs 32
    // * 32 * 4 = 4096 bytes. The pixbuf reads rows of side * 4 bytes and would run past a shorter
    // buffer. The first cast makes the product a size_t, so a large side does not overflow int.
    if (side > 0 && config.default_icon_rgba.size() == static_cast<std::size_t>(side) * side * 4) {
        // g_bytes_new copies the pixels, so the config can be moved into the core below while the
        // icon lives on.
        GBytes* bytes = g_bytes_new(config.default_icon_rgba.data(), config.default_icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    auto core = std::make_shared<AppCore>(std::move(config));
    return std::unique_ptr<App>(new App(std::move(core)));
}

App::~App() {
    expect_gui_thread();
    // Windows first (their hooks may reach state), then state in reverse
    // order of registration, then WebKit.
    core_->windows.clear();
    core_->graveyard.clear();
    {
        std::vector<StatePtr> owned;
        {
            std::lock_guard lock{core_->state_mutex};
            // The objects are taken out under the lock but destroyed after it is released. A
            // destructor that asks for state would otherwise deadlock on the mutex; now it finds
            // nothing registered.
            owned = std::move(core_->owned_states);
            core_->states.clear();
        }
        while (!owned.empty()) owned.pop_back();
    }
    // Whoever might still hold the core must not reach the App through it. Dropping the reference
    // then makes closures still waiting in the main context fail their weak lock.
    core_->app = nullptr;
    core_.reset();
    g_main_context_release(g_main_context_default());
}

void App::throw_unregistered(const std::type_info& type) {
    int status = 0;
    // The demangled name comes from malloc, hence the free deleter. If demangling fails, the raw
    // type name goes into the message.
    const std::unique_ptr<char, decltype(&std::free)> name{abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                          &std::free};
    throw std::logic_error(fmt::format("state of an unregistered type requested: {}",
                                       status == 0 && name ? name.get() : type.name()));
}

// Only the lookup is locked. The returned pointer stays good afterwards because entries are
// removed nowhere but in the App's destructor.
void* App::find_state(std::type_index type) const {
    std::lock_guard lock{core_->state_mutex};
    auto found = core_->states.find(type);
    return found == core_->states.end() ? nullptr : found->second;
}

bool App::insert_state(std::type_index type, StatePtr object, void* raw) {
    {
        std::lock_guard lock{core_->state_mutex};
        // manage() looks before it builds, without holding the lock in between, so two threads can
        // both arrive here with a T. The first one wins and the second gets false.
        if (core_->states.contains(type)) return false;  // `object` is freed after unlocking
        core_->states.emplace(type, raw);
        core_->owned_states.push_back(std::move(object));
        return true;
    }
}

void App::set_command_handler(CommandHandler handler) { core_->command_handler = std::move(handler); }
void App::on_page_load(PageLoadHook hook) { core_->page_load_hooks.push_back(std::move(hook)); }
void App::on_window_event(WindowEventHook hook) { core_->window_hooks.push_back(std::move(hook)); }
void App::on_navigation(NavigationHook hook) { core_->navigation = std::move(hook); }

void on_main_frame_load(App& app, NavigationHook hook) {
    if (auto core = app.core().lock()) core->main_frame_load = std::move(hook);
}
void App::on_run_event(RunEventHandler handler) { core_->run_event = std::move(handler); }
void App::on_setup(SetupHook hook) { core_->setup = std::move(hook); }
void App::on_window_created(WindowCreatedHook hook) { core_->window_created.push_back(std::move(hook)); }

std::expected<Window*, WindowError> App::create_window(WindowBuilder builder) {
    expect_gui_thread();
    // Copied first, because the builder is moved from before the label is needed as the map key.
    std::string label = builder.label;
    auto built = build_window(*core_, std::move(builder));
    if (!built) return std::unexpected(built.error());
    // The pointer is taken before ownership moves into the map and stays valid, since the window
    // itself does not move.
    Window* window = built->get();
    core_->windows.emplace(std::move(label), std::move(*built));
    return window;
}

Window* App::window(std::string_view label) {
    expect_gui_thread();
    return core_->find_window(label);
}

std::vector<std::string> App::window_labels() const {
    expect_gui_thread();
    std::vector<std::string> labels;
    for (const auto& [label, window] : core_->windows) labels.push_back(label);
    return labels;
}

// Called on the GUI thread, this hands the event to the windows before it returns; from a worker
// it only queues it. Windows are looked up at delivery, so one created in between is included.
void App::emit(std::string event, nlohmann::ordered_json payload) {
    run_on_gui([core = std::weak_ptr{core_}, event = std::move(event), payload = std::move(payload)] {
        auto alive = core.lock();
        if (!alive) return;
        for (const auto& [label, window] : alive->windows) deliver_event(window->impl(), event, payload);
    });
}

void App::emit_to(std::string label, std::string event, nlohmann::ordered_json payload) {
    run_on_gui([core = std::weak_ptr{core_}, label = std::move(label), event = std::move(event),
                payload = std::move(payload)] {
        auto alive = core.lock();
        if (!alive) return;
        if (Window* window = alive->find_window(label)) deliver_event(window->impl(), event, payload);
    });
}

void App::exit(int code) {
    run_on_gui([core = std::weak_ptr{core_}, code] {
        if (auto alive = core.lock()) alive->request_exit(code);
    });
}

void App::restart() {
    run_on_gui([core = std::weak_ptr{core_}] {
        auto alive = core.lock();
        if (!alive || alive->exited) return;
        // Set before the request so that the run-event handler can already see restart_requested()
        // while it decides.
        alive->restart_on_exit = true;
        alive->request_exit(0);
        // A prevented exit is no restart.
        if (!alive->exited) alive->restart_on_exit = false;
    });
}

bool App::restart_requested() const {
    expect_gui_thread();
    return core_->restart_on_exit;
}

int App::run() {
    expect_gui_thread();
    core_->loop = g_main_loop_new(nullptr, FALSE);
    // Queued rather than called, so that setup runs inside the loop and can already quit it with
    // an exit request.
    if (core_->setup) g_idle_add_full(G_PRIORITY_DEFAULT, run_setup, new WeakCore{core_}, free_weak_core);
    if (!core_->exited) g_main_loop_run(core_->loop);
    g_main_loop_unref(std::exchange(core_->loop, nullptr));
    // Sent after the loop has ended, with the final code; preventing the exit has no effect at
    // this point.
    RunEvent event{RunEvent::Kind::exit, core_->exit_code};
    if (core_->run_event) core_->run_event(*this, event);
    return core_->exit_code;
}

const AccessList& App::access() const { return core_->config.access; }

namespace {
App* outliving = nullptr;
}  // namespace

void outlive_process(std::unique_ptr<App> app) { outliving = app.release(); }

}  // namespace corvane::framework
