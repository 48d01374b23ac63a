#include "support/bus.h"

#include <cstdlib>
#include <stdexcept>

namespace corvane::support {

namespace {

// A session bus that lets any peer own any name and reach any other, as the
// desktop's does, and activates no services. Its socket has a fixed path, so
// a restarted daemon is found at the address its clients already have.
std::string bus_config(const std::filesystem::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

constexpr const char* address_variable = "DBUS_SESSION_BUS_ADDRESS";
constexpr std::chrono::seconds start_limit{10};

}  // namespace

SessionBus::SessionBus() {
    write_file(folder_ / "bus.conf", bus_config(socket()));
    address_ = start_daemon();
    if (const char* previous = std::getenv(address_variable); previous != nullptr) previous_address_ = previous;
    ::setenv(address_variable, address_.c_str(), 1);
}

std::string SessionBus::start_daemon() {
    // The daemon's own complaints (it cannot raise its fd limit unprivileged
    // in a container) stay out of the test output; a failed start shows them.
    const auto log = folder_ / "daemon.log";
    daemon_ = std::make_unique<Child>(ChildOptions{
        .argv = {"dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(), "--nofork", "--print-address=1"},
        .stdout_mode = ChildStream::pipe,
        .stderr_file = log,
    });
    auto line = daemon_->read_line(start_limit);
    if (!line || line->empty())
        throw std::runtime_error("dbus-daemon printed no address; its log: " + read_file(log));
    return std::move(*line);
}

void SessionBus::restart() {
    stop();
    start();
}

void SessionBus::stop() { daemon_.reset(); }

void SessionBus::start() {
    // Only the daemon's id differs; clients connect by the socket's path.
    const std::string address = start_daemon();
    const auto path_of = [](std::string_view text) { return text.substr(0, text.find(',')); };
    if (path_of(address) != path_of(address_))
        throw std::runtime_error("the restarted dbus-daemon listens at " + address + ", not at " + address_);
}

SessionBus::~SessionBus() {
    if (previous_address_)
        ::setenv(address_variable, previous_address_->c_str(), 1);
    else
        ::unsetenv(address_variable);
    daemon_.reset();
}

bool name_has_owner(const std::string& name) {
    const auto result = run(ChildOptions{.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                                  "--object-path", "/org/freedesktop/DBus", "--method",
                                                  "org.freedesktop.DBus.NameHasOwner", name}},
                            {}, start_limit);
    return result.out == "(true,)\n";
}

void SessionBusEnvironment::SetUp() { bus_ = std::make_unique<SessionBus>(); }

void SessionBusEnvironment::TearDown() { bus_.reset(); }

SessionBus& SessionBusEnvironment::bus() {
    if (!bus_) throw std::logic_error("SessionBusEnvironment::bus() outside the test run");
    return *bus_;
}

SessionBusEnvironment& add_session_bus_environment() {
    auto* environment = new SessionBusEnvironment;  // GoogleTest takes ownership
    testing::AddGlobalTestEnvironment(environment);
    return *environment;
}

}  // namespace corvane::support
