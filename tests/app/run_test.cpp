// The program itself, run as a child under a private display and session
// bus, in each of its roles.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "x_client.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The call runs during static initialisation, so the session bus is registered before any test
// starts. The reference is kept because the restart test reaches the daemon through it.
[[maybe_unused]] support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// WebKit starts slowly under the sanitizers; these are bounds, not budgets.
constexpr auto start_limit = 90s;
// Besides child exits, this bounds the wait for a relayed line, for a log line and for the bus
// name to be taken again.
constexpr auto exit_limit = 30s;

constexpr std::string_view main_title = "My Corvane";

std::filesystem::path program() { return support::binary_dir() / "my-corvane"; }

// Takes a raw wait status, as waitpid gives it, not an exit code: on Linux an exit with 1 arrives
// as 256 and comes back as 1. No status, or death by a signal, gives nullopt, so comparing the
// result with 0 fails for a hang or a crash as well as for a wrong code.
std::optional<int> exit_status(std::optional<int> status) {
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
}

class ProgramTest : public testing::Test {
protected:
    ProgramTest() {
        const auto program = dialogs_.path() / "zenity";
        support::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/asked\"\nexit 0\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    // The inherited environment with everything that could carry state between tests, or in from
    // the caller's shell, replaced or removed. Tests that need one of the removed variables set it
    // on their own copy of the options.
    support::ChildEnvironment environment() const {
        auto env = support::ChildEnvironment::inherited();
        const char* path = std::getenv("PATH");
        env.set("XDG_DATA_HOME", data_home_.path().string())
            .set("XDG_CONFIG_HOME", (data_home_.path() / "config").string())
            .set("PATH", dialogs_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"))
            .set("NO_AT_BRIDGE", "1")
            .remove("MY_CORVANE_URL")
            .remove("MY_CORVANE_API_BASE")
            .remove("MY_CORVANE_MCP_HANDLE");
        if (::geteuid() == 0) env.set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
        return env;
    }

    // The program's path becomes argv[0], so `args` holds only what follows it. Standard error
    // goes to a file by default; tests that compare `result.err` reset `stderr_file` first.
    support::ChildOptions options(std::vector<std::string> args) const {
        std::vector<std::string> argv{program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return support::ChildOptions{.argv = std::move(argv),
                                     .environment = environment(),
                                     .stdout_mode = support::ChildStream::pipe,
                                     .stderr_file = stderr_path()};
    }

    std::filesystem::path log_path() const {
        return data_home_.path() / "com.harbrook.redezidid" / "logs" / "my-corvane.log";
    }
    std::filesystem::path stderr_path() const { return scratch_.path() / "stderr"; }

    // A log that does not exist yet reads as empty rather than as an error, so this can be polled
    // while the program is still starting.
    std::string log_text() const {
        std::error_code error;
        return std::filesystem::exists(log_path(), error) ? support::read_file(log_path()) : std::string{};
    }
    bool log_has(std::string_view text) const { return log_text().find(text) != std::string::npos; }

    // Starts the desktop program and waits for its main window.
    std::unique_ptr<support::Child> start_desktop(std::vector<std::string> args) {
        // A timeout is recorded as a non-fatal failure and the child is still returned, because a
        // fatal assertion cannot be used in a function that returns a value. Callers therefore
        // check HasFailure() before they go on.
        auto child = std::make_unique<support::Child>(options(std::move(args)));
        const bool up = support::wait_until([&] { return x_.windows_titled(main_title).size() == 1; }, start_limit);
        if (!up) ADD_FAILURE() << "no main window; log:\n" << log_text();
        return child;
    }

    // Members are built in this order and destroyed in reverse, so the display is there before
    // `x_` and outlives it. Children are locals of the test bodies and are gone before any of
    // these.
    support::Display display_;
    test::XClient x_;
    support::TempDir data_home_{"corvane-run-data"};
    support::TempDir scratch_{"corvane-run"};
    // A zenity that records what it was asked and answers OK.
    support::TempDir dialogs_{"corvane-run-dialogs"};
};

TEST_F(ProgramTest, BrokerRoleWinsAndRefusesAnUnusableSocketPath) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string_view stderr_text;
    };
    // A missing, empty or option-like path ends with status 2 and no message; the last two cases
    // get past that and fail with a reason. The slash and 107 letters make 108 characters, which
    // fill Linux's 108-byte `sun_path` and leave no room for the terminating zero.
    const Case cases[] = {
        {{"--mcp-broker"}, 2, ""},
        {{"--headless", "--install-service", "--mcp-broker"}, 2, ""},
        {{"--mcp-broker", ""}, 2, ""},
        {{"--mcp-broker", "--headless"}, 2, ""},
        {{"--mcp-broker", "--x"}, 2, ""},
        {{"--mcp-broker", "/" + std::string(107, 's')}, 2,
         "[my-corvane] mcp broker: cannot reach My Corvane (invalid broker socket path)\n"},
        {{"--headless", "--mcp-broker", (scratch_.path() / "none.sock").string()}, 2,
         "[my-corvane] mcp broker: cannot reach My Corvane (No such file or directory)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " … (" + std::to_string(c.args.size()) + " arguments)");
        auto opts = options(c.args);
        opts.stderr_file.reset();
        const auto result = support::run(std::move(opts), {}, exit_limit);
        EXPECT_EQ(result.exit_code, c.status);
        // Nothing of the program starts: no log line, no log file.
        EXPECT_EQ(result.err, c.stderr_text);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(std::filesystem::exists(log_path()));
    }
}

// A listener that plays the broker's side of one connection: it reads the
// hello, answers `ack` and then echoes each line back with "echo:".
class OneConnection {
public:
    // Binding and listening finish before the constructor returns, so a client started afterwards
    // finds the socket even if the thread has not reached accept yet: its connection waits in the
    // backlog.
    OneConnection(const std::filesystem::path& path, std::string ack) : ack_{std::move(ack)} {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed storage and a copy one byte short of the array keep the path terminated.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        // Started last, since `serve` uses the listener and `ack_`.
        thread_ = std::thread{[this] { serve(); }};
    }
    // Shutting the listener down wakes an accept that is still waiting, so the join returns even
    // if no client came. It does not end an accepted connection: that lasts until the client
    // closes its side, so the client must be gone first. The descriptor is closed only after the
    // join, when the thread can no longer use it.
    ~OneConnection() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    // The thread holds `this` and the object owns a descriptor, so a copy would serve the wrong
    // object and close the listener twice.
    OneConnection(const OneConnection&) = delete;
    OneConnection& operator=(const OneConnection&) = delete;
    [[nodiscard]] std::string hello() {
        std::lock_guard lock{mutex_};
        return hello_;
    }

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string buffer;
        char chunk[4096];
        bool greeted = false;
        while (true) {
            const auto got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
            // One read may bring several lines or part of one. With "a\n{\"id\":1}\nxy" this loop
            // takes two lines, the hello and one to echo, and leaves "xy" in the buffer for the
            // next read.
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                // The newline stays on the line, so an echoed reply is already terminated and
                // `hello()` returns the text with its newline.
                const auto line = buffer.substr(0, end + 1);
                buffer.erase(0, end + 1);
                const std::string reply = greeted ? "echo:" + line : ack_;
                if (!greeted) {
                    // Stored before the answer is written, so a client that has seen the answer
                    // proves that `hello()` is already filled.
                    std::lock_guard lock{mutex_};
                    hello_ = line;
                }
                greeted = true;
                if (::write(fd, reply.data(), reply.size()) < 0) break;
            }
        }
        ::close(fd);
    }

    std::string ack_;
    int listener_ = -1;
    std::mutex mutex_;
    std::string hello_;  // guarded by mutex_
    std::thread thread_;
};

TEST_F(ProgramTest, BrokerClientRelaysLinesAfterTheHello) {
    const auto socket = scratch_.path() / "b.sock";
    {
        OneConnection refusing{socket, "{\"v\":1,\"ok\":false}\n"};
        auto opts = options({"--mcp-broker", socket.string()});
        // Without the file, standard error comes back in `result.err`.
        opts.stderr_file.reset();
        opts.environment.set("MY_CORVANE_MCP_HANDLE", "h-1");
        const auto refused = support::run(std::move(opts), {}, exit_limit);
        EXPECT_EQ(refused.exit_code, 2);
        EXPECT_EQ(refused.err, "[my-corvane] mcp broker: this session's Corvane grant is no longer valid\n");
        EXPECT_EQ(refusing.hello(), "{\"v\":1,\"handle\":\"h-1\"}\n");
    }
    // Closing a Unix socket leaves its file behind, and binding to an existing path fails, so the
    // second listener needs it removed.
    std::filesystem::remove(socket);
    // The leading space and the swapped keys differ from the layout of the refusal above, so the
    // client has to read the answer as JSON rather than compare it with fixed text.
    OneConnection accepting{socket, " {\"ok\":true,\"v\":1}\n"};
    auto opts = options({"--mcp-broker", socket.string()});
    // The pipe lets the test send a line and later signal the end of input by closing it.
    opts.stdin_mode = support::ChildStream::pipe;
    opts.environment.set("MY_CORVANE_MCP_HANDLE", "h-2");
    support::Child client{opts};
    ASSERT_TRUE(client.write("{\"id\":1}\n"));
    EXPECT_EQ(client.read_line(exit_limit), "echo:{\"id\":1}");
    // Closed standard input ends the client at once, with status 0.
    client.close_stdin();
    EXPECT_EQ(exit_status(client.wait(exit_limit)), 0);
}

TEST_F(ProgramTest, HeadlessInstallCommandsRunAloneInTheirOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string_view command_word;
    };
    // Each pair puts the losing command first or beside the winner, which shows the order:
    // uninstalling beats installing the service, and installing the service beats the indicator,
    // wherever they stand on the command line.
    const Case cases[] = {
        {{"--headless", "--install-service", "--uninstall-service"}, "Removed my-corvane-headless.service."},
        // No user manager on the test's bus: the install stops at the reload.
        {{"--install-indicator", "--headless", "--install-service"}, "systemctl --user daemon-reload failed."},
        {{"--headless", "--install-indicator"}, "ReDezidid Headless indicator installed for GNOME 46."},
    };
    // The indicator's install asks the Shell: a GNOME Shell 46 of the
    // test's own, ahead of any this computer has.
    support::write_script(dialogs_ / "gnome-shell", "echo 'GNOME Shell 46.2'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_word);
        auto opts = options(c.args);
        opts.stderr_file.reset();
        const auto result = support::run(std::move(opts), {}, exit_limit);
        // Only the start of the output is compared, so the message has to belong to the first
        // command that ran; text after it is left open.
        EXPECT_TRUE(result.out.starts_with(c.command_word)) << result.out;
    }
}

TEST_F(ProgramTest, InstallServiceWithoutHeadlessIsTheDesktopAndClosingMainQuits) {
    auto child = start_desktop({"--install-service"});
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(log_has("INFO  my-corvane 0.63.1 starting\n"));
    EXPECT_TRUE(log_has("INFO  document: bundled redezidid/index.html (api base https://"));

    const auto windows = x_.windows_titled(main_title);
    ASSERT_EQ(windows.size(), 1u);
    x_.request_close(windows.front());
    EXPECT_EQ(exit_status(child->wait(exit_limit)), 0) << log_text();
    // Nothing was running, so the question was the plain confirmation.
    EXPECT_THAT(support::read_file(dialogs_.path() / "asked"), ::testing::HasSubstr("Quit My Corvane?"));
    EXPECT_TRUE(log_has("INFO  shutdown: quit confirmed\n")) << log_text();
    EXPECT_TRUE(log_has("INFO  shutdown: cleanup complete; exiting\n")) << log_text();
}

TEST_F(ProgramTest, SecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
    auto first = start_desktop({});
    ASSERT_FALSE(HasFailure());

    support::TempDir elsewhere{"corvane-second"};
    // The log should count three arguments: the program's path, `--one` and the address. The word
    // "secret" is a marker that is looked for in the log below.
    auto second_options = options({"--one", "corvane://auth?code=secret"});
    // A directory different from the first process's own shows that the logged one was handed over
    // by the second.
    second_options.working_dir = elsewhere.path();
    // A file of its own keeps the second process's output apart from that of the first, which is
    // still running.
    second_options.stderr_file = scratch_.path() / "second-stderr";
    support::Child second{second_options};
    EXPECT_EQ(exit_status(second.wait(exit_limit)), 0);

    const std::string handed = "INFO  second launch: 3 arguments from " + elsewhere.path().string() + "\n";
    EXPECT_TRUE(support::wait_until([&] { return log_has(handed); }, exit_limit)) << log_text();
    // The second process opened no window and wrote no log file of its own:
    // the one log holds a single start line.
    EXPECT_EQ(x_.windows_titled(main_title).size(), 1u);
    const std::string log = log_text();
    // The first and the last match being at the same place means there is no second start line.
    EXPECT_EQ(log.find("starting\n"), log.rfind("starting\n"));
    EXPECT_EQ(log.find("secret"), std::string::npos);

    x_.request_close(x_.windows_titled(main_title).front());
    EXPECT_EQ(exit_status(first->wait(exit_limit)), 0);
}

// Whether `name` has an owner on the bus at `address`, asked on a connection
// of the test's own.
bool name_owned(const std::string& address, const char* name) {
    // A new private connection for each question. GLib's shared bus connection would stay tied to
    // the old daemon after a restart, and by default ends the process when it closes.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // No connection counts as not owned, so a poll made while the daemon is coming back simply
    // tries again.
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A gboolean, not a bool: "b" makes g_variant_get write an int-sized value. It stays FALSE if
    // the call fails or passes its 5000 ms.
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned == TRUE;
}

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. `part` must
// not be empty, or the search would stay at the same place for ever.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST_F(ProgramTest, ARestartedSessionBusLeavesTheProgramRunningAndServingLaterLaunches) {
    constexpr const char* instance_name = "com.harbrook.redezidid.SingleInstance";
    auto first = start_desktop({});
    ASSERT_FALSE(HasFailure());
    auto& bus = bus_environment.bus();
    // Shows the name was held before the restart, so finding it owned afterwards means it was
    // taken again.
    ASSERT_TRUE(name_owned(bus.address(), instance_name));

    bus.restart();
    // The new daemon knows no names of the old one: an owner is the program
    // taking its name again.
    ASSERT_TRUE(support::wait_until([&] { return name_owned(bus.address(), instance_name); }, exit_limit))
        << log_text();
    // A zero wait is a poll: nullopt means the first process has not ended.
    EXPECT_EQ(first->wait(0ms), std::nullopt) << log_text();

    support::TempDir elsewhere{"corvane-second"};
    auto second_options = options({"--after-restart"});
    second_options.working_dir = elsewhere.path();
    second_options.stderr_file = scratch_.path() / "second-stderr";
    support::Child second{second_options};
    EXPECT_EQ(exit_status(second.wait(exit_limit)), 0);
    // Two arguments: the program's path and `--after-restart`.
    const std::string handed = "INFO  second launch: 2 arguments from " + elsewhere.path().string() + "\n";
    EXPECT_TRUE(support::wait_until([&] { return log_has(handed); }, exit_limit)) << log_text();
    EXPECT_EQ(x_.windows_titled(main_title).size(), 1u);
    // Exactly one warning: the loss was noticed, and the new connection did not drop in turn.
    EXPECT_EQ(count_of(log_text(), "WARN  session bus closed; reconnecting\n"), 1u) << log_text();

    x_.request_close(x_.windows_titled(main_title).front());
    EXPECT_EQ(exit_status(first->wait(exit_limit)), 0) << log_text();
}

TEST_F(ProgramTest, UnusableDocumentStopsSetupBeforeAnyWindow) {
    auto opts = options({});
    // The value has no scheme, and the spaces around it are expected to be gone from the message
    // checked below.
    opts.environment.set("MY_CORVANE_URL", "  corvane.example  ");
    support::Child child{opts};
    EXPECT_EQ(exit_status(child.wait(start_limit)), 1);
    EXPECT_TRUE(x_.windows_titled(main_title).empty());
    // Read after the exit, so the file holds everything the program wrote. Only the start of the
    // message is matched; the reason after the colon is left open.
    const std::string err = support::read_file(stderr_path());
    EXPECT_NE(err.find("MY_CORVANE_URL \"corvane.example\" is not a valid URL: "), std::string::npos) << err;
}

}  // namespace
}  // namespace corvane
