#pragma once

// Session-bus connections of the program's own. GLib's shared session
// connection ends the process when the bus goes away (exit-on-close), and
// once closed it stays the shared one for as long as anyone holds it; a
// connection the program keeps for its whole run is therefore private, with
// exit-on-close off, and what it owns is taken again when the bus is back.

#include <chrono>
#include <expected>
#include <memory>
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

// A new private connection to the session bus; the bus library's text on
// failure. Blocking.
[[nodiscard]] std::expected<Connection, std::string> connect();

// GLib's shared session connection, held with exit-on-close off for the
// length of a call into a library that takes that connection itself
// (libsecret): the library finds this one rather than making one that ends
// the process when the bus goes away. Make it before the library pushes a
// context of its own for the call; otherwise the connection's closed signal
// runs there, in the middle of a later call. Blocking; nothing is held when
// the bus cannot be reached.
class SharedSession {
public:
    SharedSession();
    ~SharedSession();
    SharedSession(const SharedSession&) = delete;
    SharedSession& operator=(const SharedSession&) = delete;

private:
    GDBusConnection* bus_ = nullptr;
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
// on a private connection. When the bus closes, one line is logged and the
// connection is made again in the background; the object is served and the
// name requested again on each new connection until that succeeds.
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
