#include "support/keyring.h"

#include <sys/stat.h>

#include <stdexcept>

#include <gio/gio.h>

namespace corvane::support {

namespace {

constexpr std::chrono::seconds start_limit{15};

// Our own connection to the bus, so the readiness check does not create the
// process-wide session connection that GLib and libsecret then keep.
struct Connection {
    GDBusConnection* connection = nullptr;
    explicit Connection(const std::string& address) {
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            std::string message = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("cannot connect to the private bus: " + message);
        }
    }
    ~Connection() {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// One call to the Secret Service (its own variant arguments consumed); the
// reply, which the caller unrefs. Throws on an error reply.
GVariant* secrets_call(GDBusConnection* connection, const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (reply == nullptr) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error(std::string{method} + ": " + message);
    }
    return reply;
}

// The object path the "default" alias names, "/" while it names none.
std::string default_collection(GDBusConnection* connection) {
    GVariant* reply = secrets_call(connection, "org.freedesktop.Secret.Service", "ReadAlias",
                                   g_variant_new("(s)", "default"));
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string collection{path};
    g_variant_unref(reply);
    return collection;
}

// Whether the service is on the bus and its "default" alias names a
// collection: the point from which libsecret's default collection works.
bool default_collection_ready(GDBusConnection* connection) {
    try {
        return default_collection(connection) != "/";
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

void Keyring::lock() {
    Connection bus{address_};
    const auto collection = default_collection(bus.connection);
    const char* paths[] = {collection.c_str(), nullptr};
    g_variant_unref(secrets_call(bus.connection, "org.freedesktop.Secret.Service", "Lock",
                                 g_variant_new("(^ao)", paths)));
}

void Keyring::unlock() {
    Connection bus{address_};
    const auto collection = default_collection(bus.connection);
    // A plain session: the password travels as it is, which the daemon's
    // own unlock-with-password call accepts from the session's owner.
    GVariant* opened = secrets_call(bus.connection, "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")));
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string session_path{session};
    g_variant_unref(output);
    g_variant_unref(opened);
    const std::string password{default_password};
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    g_variant_unref(secrets_call(bus.connection, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                 "UnlockWithMasterPassword",
                                 g_variant_new("(o@(oayays))", collection.c_str(), secret)));
}

Keyring::Keyring(const SessionBus& bus) : address_{bus.address()} {
    const auto runtime_dir = home_ / "run";
    std::filesystem::create_directories(runtime_dir);
    ::chmod(runtime_dir.c_str(), 0700);  // the daemon refuses a runtime folder others can read
    const auto log = home_ / "daemon.log";

    auto environment = ChildEnvironment::inherited()
                           .set("HOME", home_.path().string())
                           .set("XDG_DATA_HOME", (home_ / ".local/share").string())
                           .set("XDG_CONFIG_HOME", (home_ / ".config").string())
                           .set("XDG_CACHE_HOME", (home_ / ".cache").string())
                           .set("XDG_RUNTIME_DIR", runtime_dir.string())
                           .set("DBUS_SESSION_BUS_ADDRESS", bus.address())
                           .remove("GNOME_KEYRING_CONTROL");
    daemon_ = std::make_unique<Child>(ChildOptions{
        .argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        .environment = std::move(environment),
        .stdin_mode = ChildStream::pipe,
        .stdout_mode = ChildStream::null,
        .stderr_file = log,
    });
    // --unlock reads the login keyring's password up to end of input, and
    // creates that keyring when HOME has none.
    if (!daemon_->write(default_password)) throw std::runtime_error("gnome-keyring-daemon closed its stdin");
    daemon_->close_stdin();

    Connection probe{bus.address()};
    bool died = false;
    const bool ready = wait_until(
        [&] {
            if (daemon_->wait(std::chrono::milliseconds(0))) {
                died = true;
                return true;
            }
            return default_collection_ready(probe.connection);
        },
        start_limit);
    if (died || !ready)
        throw std::runtime_error(std::string("gnome-keyring-daemon ") + (died ? "exited" : "never served a default collection") +
                                 "; its log: " + read_file(log));
}

Keyring::~Keyring() = default;

void KeyringEnvironment::SetUp() { keyring_ = std::make_unique<Keyring>(bus_.bus()); }

void KeyringEnvironment::TearDown() { keyring_.reset(); }

Keyring& KeyringEnvironment::keyring() {
    if (!keyring_) throw std::logic_error("KeyringEnvironment::keyring() outside the test run");
    return *keyring_;
}

KeyringEnvironment& add_keyring_environment(SessionBusEnvironment& bus) {
    auto* environment = new KeyringEnvironment{bus};  // GoogleTest takes ownership
    testing::AddGlobalTestEnvironment(environment);
    return *environment;
}

}  // namespace corvane::support
