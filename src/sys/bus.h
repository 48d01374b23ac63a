#pragma once

// Session-bus connections of the program's own. GLib's shared session
// connection ends the process when the bus goes away (exit-on-close), and
// once closed it stays the shared one for as long as anyone holds it; a
// connection the program keeps for its whole run is therefore private, with
// exit-on-close off, and what it owns is taken again when the bus is back.
// Every connect and call here is bounded, and from the first connect on no
// closing connection ends the process (exit-on-close is turned off as it
// closes, even on one GLib made for a library).
//
// Long-lived connections: a Link for one that is used (made again on the
// next use), an OwnedName for a name and object that must come back with
// no use at all, a SharedHold for GLib's shared connection.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusInterfaceVTable GDBusInterfaceVTable;
typedef struct _GVariant GVariant;

namespace corvane::sys::bus {

// A private session-bus connection for a few calls, exit-on-close off;
// closed (blocking) when dropped.
class Connection {
public:
    explicit Connection(GDBusConnection* bus) : bus_{bus} {}
    Connection(Connection&& other) noexcept : bus_{std::exchange(other.bus_, nullptr)} {}
    Connection& operator=(Connection&&) = delete;
    ~Connection();
    [[nodiscard]] GDBusConnection* get() const { return bus_; }

private:
    GDBusConnection* bus_;
};

// One reference to a GVariant (a call's reply, a property's value), dropped
// with the holder.
class Variant {
public:
    explicit Variant(GVariant* value = nullptr) : value_{value} {}
    Variant(Variant&& other) noexcept : value_{std::exchange(other.value_, nullptr)} {}
    Variant& operator=(Variant&&) = delete;
    ~Variant();
    [[nodiscard]] GVariant* get() const { return value_; }

private:
    GVariant* value_;
};

// The longest a bus call or connect of the program waits: GLib's own
// default, written out so that no call is left without one (a time-out of
// -1 is this, G_MAXINT none at all).
inline constexpr std::chrono::milliseconds call_limit{25'000};

// `limit` as a GDBus call's time-out.
[[nodiscard]] int timeout_ms(std::chrono::milliseconds limit);

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user bus
// socket in XDG_RUNTIME_DIR. Unlike GLib's lookup it never autolaunches a
// bus (dbus-launch waits without bound), so it answers at once.
[[nodiscard]] std::expected<std::string, std::string> session_address();

// A new private connection to the session bus, connected and greeted within
// `limit`; the bus library's text on failure. Blocking. The connection's
// closed signal runs on the calling thread's thread-default main context.
[[nodiscard]] std::expected<Connection, std::string> connect(std::chrono::milliseconds limit = call_limit);

// A long-lived private session-bus connection that outlives restarts of the
// bus: each use finds the live connection, or makes a new one (bounded) once
// the bus has closed the last, and `on_connect` then runs on the new one to
// subscribe again to whatever its holder listens for, before anyone else
// gets it. Any thread that may block; never a runtime worker.
class Link {
public:
    // Runs with the link's lock held: it must not use the link itself.
    using Setup = std::function<void(GDBusConnection*)>;

    explicit Link(Setup on_connect = {}, std::chrono::milliseconds limit = call_limit);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The live connection; the bus library's text when none could be made.
    [[nodiscard]] std::expected<std::shared_ptr<Connection>, std::string> connection();
    // The connection last made, closed or not, without making one.
    [[nodiscard]] std::shared_ptr<Connection> current() const;
    // Runs `use` on the live connection with the link's lock held, so that
    // no new connection is made (and set up) meanwhile.
    [[nodiscard]] std::expected<void, std::string> with(const std::function<void(GDBusConnection*)>& use);

private:
    std::expected<std::shared_ptr<Connection>, std::string> live();  // with mutex_ held

    Setup on_connect_;
    std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::shared_ptr<Connection> connection_;  // guarded by mutex_
};

// GLib's shared session connection, held with exit-on-close off for the
// length of a call into a library that takes that connection itself
// (libsecret): the library finds this one rather than making one that ends
// the process when the bus goes away. Make it before the library pushes a
// context of its own for the call; otherwise the connection keeps that
// context, and the context the connection, after the call. Blocking, within
// `limit`; nothing is held when the bus cannot be reached.
class SharedSession {
public:
    explicit SharedSession(std::chrono::milliseconds limit = call_limit);
    // Takes over a reference from shared_session().
    explicit SharedSession(GDBusConnection* bus) : bus_{bus} {}
    ~SharedSession();
    SharedSession(const SharedSession&) = delete;
    SharedSession& operator=(const SharedSession&) = delete;

    // Whether a connection is held; none when the bus could not be reached.
    [[nodiscard]] bool held() const { return bus_ != nullptr; }
    // Whether the connection held is one the bus has closed: it stays the
    // shared one while anything holds it.
    [[nodiscard]] bool closed() const;

private:
    GDBusConnection* bus_ = nullptr;
};

// A new reference to GLib's shared session connection, its exit-on-close
// off; within `limit`, and never autolaunching a bus. The bus library's
// text on failure.
[[nodiscard]] std::expected<GDBusConnection*, std::string> shared_session(
    std::chrono::milliseconds limit = call_limit);

// GLib's shared session connection held for the program's run, exit-on-close
// off, so that a library taking that connection never ends the process when
// the bus goes away. Once the bus closes it, the hold lets it go (a closed
// connection stays the shared one while anyone holds it, and everyone taking
// it would meet a dead one) and takes the next one when the bus is back,
// trying every `retry`. Made, used and destroyed on the thread that runs the
// default main context, where the closed signal and the retries run.
class SharedHold {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<SharedHold>, std::string> take(
        std::chrono::milliseconds retry = std::chrono::seconds{1});
    ~SharedHold();
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

    // The connection held; none between a close and the next one.
    [[nodiscard]] GDBusConnection* get() const { return bus_; }

private:
    SharedHold(GDBusConnection* bus, std::chrono::milliseconds retry);
    void hold(GDBusConnection* bus);
    static void on_closed(GDBusConnection*, int, void*, void* self);
    static int on_retry(void* self);

    GDBusConnection* bus_ = nullptr;
    unsigned long closed_handler_ = 0;
    unsigned retry_source_ = 0;
    std::chrono::milliseconds retry_;
};

// The object served at `path` beside the name: the one interface of
// `introspection` (a <node> document), answered by `vtable` with
// `user_data`. Both outlive the OwnedName that serves them.
struct Served {
    std::string path;
    std::string introspection;
    const GDBusInterfaceVTable* vtable = nullptr;
    void* user_data = nullptr;
};

// The wait before each reconnect after the bus closed: `first`, doubled
// after each failed attempt, at most `most`.
struct Reconnect {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds most{5'000};
};

// Why a claim left nothing owned.
struct Unowned {
    enum class Kind {
        taken,  // another connection owns the name
        no_bus, // no connection, or the object or the name request failed
    };
    Kind kind;
    std::string text;
};

// A well-known name owned for the program's run, with its served object,
// on a private connection: the Link of a connection that must come back
// without anyone using it. When the bus closes, one line is logged and the
// connection is made again in the background (each attempt bounded by the
// call limit); the object is served and the name requested again on each
// new connection until that succeeds.
class OwnedName {
public:
    // Connects, serves the object, then requests the name without queueing
    // (blocking, each bus call bounded by `call_limit`). The calling
    // thread's thread-default main context dispatches the served calls, the
    // closed signal and the reconnects: it must run for the object's life,
    // and the object is destroyed on that thread.
    [[nodiscard]] static std::expected<std::unique_ptr<OwnedName>, Unowned> claim(
        std::string name, Served served, std::chrono::milliseconds call_limit, Reconnect reconnect = {});

    // Releases the name, withdraws the object and closes the connection.
    ~OwnedName();
    OwnedName(const OwnedName&) = delete;
    OwnedName& operator=(const OwnedName&) = delete;

    struct Impl;

private:
    explicit OwnedName(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::sys::bus
