#pragma once

// The headless instance's control endpoint on the session bus: the instance
// name with the object org.SingleInstance.DBus, whose ExecuteCallback takes
// a later launch's arguments and whose AgentAction runs a Start or Stop of
// the top-bar menu. It takes the desktop single-instance guard's place in
// headless mode, so a desktop launch reaches it too.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "headless/controller.h"

namespace corvane::rt {
class Runtime;
}

namespace corvane::headless::bus {

// A later launch's whole argument list, program name first. Called on the
// endpoint's own thread; it must return at once.
using SecondLaunchHandler = std::function<void(std::vector<std::string> arguments)>;

// What the endpoint serves.
struct Endpoint {
    SecondLaunchHandler on_second_launch;
    // Empty: AgentAction answers that agent controls are unavailable.
    AgentController controller;
    // Where an action's answer is awaited, so that no bus thread waits for
    // it; needed with a controller, and outlives every lease.
    rt::Runtime* runtime = nullptr;
};

// The longest refusal text an AgentAction error carries, in characters,
// after control characters are dropped.
inline constexpr std::size_t refusal_chars = 240;

// Set once; wakes whoever waits on it.
class StopFlag {
public:
    void set();
    [[nodiscard]] bool is_set() const;
    // Whether the flag was set within `limit`.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;  // guarded by mutex_
};

// The live endpoint: a private session-bus connection that owns the
// instance name and serves the Endpoint from a thread of its own. Dropping
// it releases the name and closes the connection.
class Lease {
public:
    // Serves the object, then asks for the name without replacing an owner
    // and without letting a later one replace this. Blocking. The bus
    // library's text (or that the name has another owner) on failure.
    [[nodiscard]] static std::expected<Lease, std::string> connect_controlled(std::string_view identifier,
                                                                              Endpoint endpoint);

    // The lease watcher's body: every `period` until `stop` is set, a lease
    // whose connection closed is made again with the same Endpoint. The
    // first failure of a run logs one warning; a success logs that the
    // endpoint is back. Drops the lease when it ends.
    static void watch(Lease lease, std::string identifier, const StopFlag& stop,
                      std::chrono::milliseconds period = std::chrono::seconds{1});

    // Whether the private connection has closed (the bus went away).
    [[nodiscard]] bool closed() const;

    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    struct Impl;

private:
    explicit Lease(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The endpoint as the headless program runs it: its lease and the watcher
// thread. Destroying it stops the watcher, which drops the lease.
class Plugin {
public:
    Plugin(Lease lease, std::string identifier);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

private:
    StopFlag stop_;
    std::thread watcher_;
};

// Claims the endpoint for `app`: later launches asking for a fresh sign-in
// start one through the sign-in state's hook, and agent actions go to the
// controller that `controllers` makes (none when it is empty). GUI thread,
// after the runtime is registered. On failure, the text start-up stops
// with ("Headless local control could not start: …").
[[nodiscard]] std::expected<std::unique_ptr<Plugin>, std::string> plugin(framework::App& app,
                                                                          std::string_view identifier,
                                                                          const AgentControllerFactory& controllers);

}  // namespace corvane::headless::bus
