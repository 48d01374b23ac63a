#include "headless/endpoint.h"

#include <span>
#include <utility>

#include <gio/gio.h>

#include "auth/state.h"
#include "framework/app.h"
#include "framework/single_instance.h"
#include "headless/bus.h"
#include "flags/flags.h"
#include "headless/instance.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "rt/thread_name.h"
#include "sys/bus.h"
#include "text/utf8.h"
#include "web/unicode.h"

namespace corvane::headless::bus {

namespace {

constexpr std::string_view log_target = "corvane::headless";

constexpr const char* introspection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'>"
    "<arg name='argv' type='as' direction='in'/><arg name='_cwd' type='s' direction='in'/>"
    "</method>"
    "<method name='AgentAction'>"
    "<arg name='generation' type='t' direction='in'/><arg name='group' type='t' direction='in'/>"
    "<arg name='agent' type='t' direction='in'/><arg name='epoch' type='t' direction='in'/>"
    "<arg name='action' type='s' direction='in'/>"
    "</method>"
    "</interface></node>";

constexpr const char* not_supported = "org.freedesktop.DBus.Error.NotSupported";
constexpr const char* failed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* no_controls = "Agent controls are unavailable in this host.";
constexpr const char* did_not_finish = "Agent action did not finish. Reopen the menu to check its status.";

// RequestName: never replace an owner, never be replaced, never queue.
constexpr guint32 do_not_queue = 4;
constexpr guint32 primary_owner = 1;

int call_limit_ms() { return static_cast<int>(framework::single_instance_call_limit.count()); }

std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown bus error";
    g_clear_error(&error);
    return text;
}

// The menu shows the text as one notification: no control characters, at
// most refusal_chars characters.
std::string refusal_message(std::string_view text) {
    const std::string valid = text::lossy_utf8(text, text::Utf8{.nul = text::Nul::text});
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < valid.size() && kept < refusal_chars;) {
        const auto [c, length] = web::decode_utf8(valid, at);
        if (c >= 32 && (c < 127 || c > 159)) {
            out.append(valid, at, length);
            ++kept;
        }
        at += length;
    }
    return out;
}

// An AgentAction waiting for its answer; answered "did not finish" when it
// goes unanswered (the controller dropped its channel, or the runtime ended
// the task).
class PendingAction {
public:
    explicit PendingAction(GDBusMethodInvocation* invocation) : invocation_{invocation} {}
    PendingAction(PendingAction&& other) noexcept : invocation_{std::exchange(other.invocation_, nullptr)} {}
    PendingAction& operator=(PendingAction&&) = delete;
    ~PendingAction() {
        if (invocation_ != nullptr) g_dbus_method_invocation_return_dbus_error(invocation_, failed, did_not_finish);
    }

    void answer(const AgentActionResult& result) {
        GDBusMethodInvocation* invocation = std::exchange(invocation_, nullptr);
        if (!result) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const std::string message = refusal_message(*result);
        g_dbus_method_invocation_return_dbus_error(invocation, failed, message.c_str());
    }

private:
    GDBusMethodInvocation* invocation_;  // owned: returning consumes it
};

rt::asio::awaitable<void> answer_action(rt::OneshotReceiver<AgentActionResult> receiver, PendingAction pending) {
    auto result = co_await receiver.receive();
    if (result) pending.answer(*result);
}

void execute_callback(const Endpoint& endpoint, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::vector<std::string> arguments;
    GVariantIter* list = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(as&s)", &list, &cwd);
    const gchar* argument = nullptr;
    while (g_variant_iter_loop(list, "&s", &argument)) arguments.emplace_back(argument);
    g_variant_iter_free(list);
    // Answered first: the later launch waits for it to end.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (endpoint.on_second_launch) endpoint.on_second_launch(std::move(arguments));
}

void agent_action(const Endpoint& endpoint, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (!endpoint.controller || endpoint.runtime == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, not_supported, no_controls);
        return;
    }
    AgentActionRequest request;
    const gchar* action = nullptr;
    guint64 generation = 0;
    guint64 group = 0;
    guint64 agent = 0;
    guint64 epoch = 0;
    g_variant_get(parameters, "(tttt&s)", &generation, &group, &agent, &epoch, &action);
    request.generation = generation;
    request.group = group;
    request.agent = agent;
    request.epoch = epoch;
    request.action = action;
    // The controller starts the action on the runtime and returns at once;
    // its answer is awaited there, not here.
    auto receiver = endpoint.controller(std::move(request));
    PendingAction pending{invocation};
    rt::tasks_of<headless::Flags>(*endpoint.runtime)
        .spawn("headless: agent action answer", answer_action(std::move(receiver), std::move(pending)));
}

// Only the interface's two methods reach this: GDBus answers other names,
// the property calls and argument lists of another signature itself.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const auto& endpoint = *static_cast<const Endpoint*>(data);
    if (std::string_view{method} == "AgentAction")
        agent_action(endpoint, parameters, invocation);
    else
        execute_callback(endpoint, parameters, invocation);
}

constexpr GDBusInterfaceVTable endpoint_vtable{on_method_call, nullptr, nullptr, {}};

}  // namespace

void StopFlag::set() {
    {
        std::lock_guard lock{mutex_};
        set_ = true;
    }
    changed_.notify_all();
}

bool StopFlag::is_set() const {
    std::lock_guard lock{mutex_};
    return set_;
}

bool StopFlag::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, limit, [this] { return set_; });
}

struct Lease::Impl {
    ~Impl() {
        if (loop != nullptr) {
            // Queued on the context rather than quit at once: a quit before
            // the loop runs would be lost.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer data) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                loop, nullptr);
            g_source_attach(quit, context);
            g_source_unref(quit);
            server.join();
            g_main_loop_unref(loop);
        }
        if (connection) {
            if (registration != 0) g_dbus_connection_unregister_object(connection->get(), registration);
            // Released before the close returns, so that a new instance
            // finds the name free at once.
            if (owned && !g_dbus_connection_is_closed(connection->get())) {
                rt::note_blocking("g_dbus_connection_call_sync");
                GVariant* reply = g_dbus_connection_call_sync(
                    connection->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                    call_limit_ms(), nullptr, nullptr);
                if (reply != nullptr) g_variant_unref(reply);
            }
        }
        if (context != nullptr) {
            // Calls queued before the object went are answered (as unknown)
            // and freed here rather than leaked with the context.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_unref(context);
        }
        connection.reset();
        if (node != nullptr) g_dbus_node_info_unref(node);
    }

    std::unique_ptr<Endpoint> endpoint;  // served; its address is the object's user data
    std::string name;
    GDBusNodeInfo* node = nullptr;
    GMainContext* context = nullptr;  // dispatches the served calls on `server`
    GMainLoop* loop = nullptr;
    std::thread server;
    std::optional<sys::bus::Connection> connection;
    guint registration = 0;
    bool owned = false;
};

Lease::Lease(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}
Lease::Lease(Lease&& other) noexcept = default;
Lease::~Lease() = default;

bool Lease::closed() const { return g_dbus_connection_is_closed(impl_->connection->get()) != FALSE; }

std::expected<Lease, std::string> Lease::connect_controlled(std::string_view identifier, Endpoint endpoint) {
    // GLib's shared connection is not held here: after a bus restart the
    // old lease would still hold the closed one while the new lease is made,
    // and keep it the shared one for good.
    auto impl = std::make_unique<Impl>();
    const InstanceName instance = instance_name(identifier);
    impl->name = instance.name;
    impl->endpoint = std::make_unique<Endpoint>(std::move(endpoint));

    GError* error = nullptr;
    impl->node = g_dbus_node_info_new_for_xml(introspection, &error);
    if (impl->node == nullptr) return std::unexpected(take_message(error));
    auto connection = sys::bus::connect(framework::single_instance_call_limit);
    if (!connection) return std::unexpected(std::move(connection.error()));
    impl->connection.emplace(std::move(*connection));
    GDBusConnection* bus = impl->connection->get();

    // The object's calls are dispatched on the lease's own context, so
    // they never wait for the GUI thread.
    impl->context = g_main_context_new();
    g_main_context_push_thread_default(impl->context);
    impl->registration = g_dbus_connection_register_object(bus, instance.path.c_str(), impl->node->interfaces[0],
                                                           &endpoint_vtable, impl->endpoint.get(), nullptr, &error);
    g_main_context_pop_thread_default(impl->context);
    if (impl->registration == 0) return std::unexpected(take_message(error));

    // Served before the name is taken: whoever finds the name owned finds
    // the object too.
    rt::note_blocking("g_dbus_connection_call_sync");
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", impl->name.c_str(), do_not_queue),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_limit_ms(),
                                                  nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_message(error));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != primary_owner) return std::unexpected(impl->name + " is owned by another connection");
    impl->owned = true;

    impl->loop = g_main_loop_new(impl->context, FALSE);
    impl->server = std::thread{[context = impl->context, loop = impl->loop] {
        rt::name_this_thread("headless-bus");
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    }};
    return Lease{std::move(impl)};
}

void Lease::watch(Lease lease, std::string identifier, const StopFlag& stop, std::chrono::milliseconds period) {
    std::optional<Lease> current{std::move(lease)};
    bool warned = false;  // for this run of failures
    while (!stop.is_set()) {
        if (current->closed()) {
            Endpoint endpoint = *current->impl_->endpoint;
            if (auto next = connect_controlled(identifier, std::move(endpoint))) {
                current.reset();
                current.emplace(std::move(*next));
                warned = false;
                log::info(log_target, "headless: user bus reconnected; local sign-in endpoint restored");
            } else if (!warned) {
                warned = true;
                log::warn(log_target, "headless: user bus unavailable; agents continue while local sign-in reconnects");
            }
        }
        if (stop.wait_for(period)) break;
    }
}

Plugin::Plugin(Lease lease, std::string identifier)
    : watcher_{[this, lease = std::move(lease), identifier = std::move(identifier)]() mutable {
          rt::name_this_thread("headless-lease");
          Lease::watch(std::move(lease), std::move(identifier), stop_);
      }} {}

Plugin::~Plugin() {
    stop_.set();
    watcher_.join();
}

namespace {

// A later launch asking for a fresh sign-in starts one; any other (a plain
// desktop launch among them) changes nothing here.
void on_second_launch(framework::App& app, std::span<const std::string> arguments) {
    if (!flags().headless || arguments.empty()) return;
    const Flags asked = parse_flags(arguments.subspan(1));
    if (!asked.headless || !asked.sign_in) return;
    log::info(log_target, "headless: a second launch asked for a fresh sign-in");
    if (auto* auth = app.try_state<auth::AuthState>())
        if (const auto sign_in = auth->hooks().headless_sign_in) sign_in();
}

}  // namespace

std::expected<std::unique_ptr<Plugin>, std::string> plugin(framework::App& app, std::string_view identifier,
                                                           const AgentControllerFactory& controllers) {
    Endpoint endpoint{
        .on_second_launch = [&app](std::vector<std::string> arguments) { on_second_launch(app, arguments); },
        .controller = controllers ? controllers(app) : AgentController{},
        .runtime = &app.state<rt::Runtime>(),
    };
    auto lease = Lease::connect_controlled(identifier, std::move(endpoint));
    if (!lease) return std::unexpected("Headless local control could not start: " + lease.error());
    return std::make_unique<Plugin>(std::move(*lease), std::string{identifier});
}

}  // namespace corvane::headless::bus
