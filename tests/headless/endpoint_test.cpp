// The lifetime lock and the control endpoint on a private session bus,
// called from outside with gdbus as the top-bar menu and later launches
// call it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headless/bus.h"
#include "headless/endpoint.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/child.h"
#include "support/core.h"
#include "support/keyring.h"
#include "support/log_capture.h"
#include "sys/keychain.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using headless::bus::Endpoint;
using headless::bus::Lease;

[[maybe_unused]] support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// The "-" shows the object path's own spelling ("_").
constexpr std::string_view identifier = "test.endpoint-lease";
constexpr const char* bus_name = "test.endpoint-lease.SingleInstance";
constexpr const char* object_path = "/test/endpoint_lease/SingleInstance";
constexpr auto limit = 30s;

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

support::RunResult gdbus(std::vector<std::string> words) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", bus_name, "--object-path", object_path,
                                  "--method"};
    argv.insert(argv.end(), words.begin(), words.end());
    return support::run(support::ChildOptions{.argv = std::move(argv), .stderr_mode = support::ChildStream::pipe}, {},
                        limit);
}

std::vector<std::string> agent_action(std::string action) {
    return {"org.SingleInstance.DBus.AgentAction", "1", "2", "3", "18446744073709551615", "'" + action + "'"};
}

std::string remote_error(std::string_view name, std::string_view message) {
    return "Error: GDBus.Error:" + std::string{name} + ": " + std::string{message} + "\n";
}

bool name_owned() { return support::name_has_owner(bus_name); }

// What the test's controller saw and what it answers: a scripted answer,
// or none (the channel is dropped), or held until the test answers.
class Controls {
public:
    enum class Mode { answer, drop, hold };

    void script(Mode mode, headless::AgentActionResult answer = std::nullopt) {
        std::lock_guard lock{mutex_};
        mode_ = mode;
        answer_ = std::move(answer);
    }

    headless::AgentController controller() {
        return [this](headless::AgentActionRequest request) {
            auto [sender, receiver] = rt::oneshot<headless::AgentActionResult>();
            std::lock_guard lock{mutex_};
            requests_.push_back(std::move(request));
            if (mode_ == Mode::answer) static_cast<void>(sender.send(answer_));
            if (mode_ == Mode::hold) held_.emplace(std::move(sender));
            return std::move(receiver);
        };
    }

    std::vector<headless::AgentActionRequest> requests() {
        std::lock_guard lock{mutex_};
        return requests_;
    }
    bool holding() {
        std::lock_guard lock{mutex_};
        return held_.has_value();
    }
    void release(headless::AgentActionResult answer) {
        std::lock_guard lock{mutex_};
        static_cast<void>(held_->send(std::move(answer)));
        held_.reset();
    }

private:
    std::mutex mutex_;
    Mode mode_ = Mode::drop;                                  // guarded by mutex_
    headless::AgentActionResult answer_;                      // guarded by mutex_
    std::vector<headless::AgentActionRequest> requests_;      // guarded by mutex_
    std::optional<rt::OneshotSender<headless::AgentActionResult>> held_;  // guarded by mutex_
};

class EndpointTest : public testing::Test {
protected:
    Endpoint endpoint(bool with_controls = true) {
        return Endpoint{.on_second_launch =
                            [this](std::vector<std::string> arguments) {
                                std::lock_guard lock{mutex_};
                                launches_.push_back(std::move(arguments));
                            },
                        .controller = with_controls ? controls_.controller() : headless::AgentController{},
                        .runtime = &runtime_};
    }

    std::vector<std::vector<std::string>> launches() {
        std::lock_guard lock{mutex_};
        return launches_;
    }

    std::size_t logged(log::Level level, std::string_view message) {
        for (auto& line : log_.take()) seen_.push_back(std::move(line));
        std::size_t count = 0;
        for (const auto& line : seen_) count += line.level == level && line.message == message ? 1 : 0;
        return count;
    }

    support::LogCapture& log_ = support::LogCapture::install();
    std::vector<support::LoggedLine> seen_;
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "endpoint"}};
    Controls controls_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> launches_;  // guarded by mutex_
};

TEST_F(EndpointTest, AgentActionAnswersWithTheControllersCleanedWords) {
    auto lease = Lease::connect_controlled(identifier, endpoint());
    ASSERT_TRUE(lease) << lease.error();

    struct Case {
        std::string name;
        Controls::Mode mode;
        headless::AgentActionResult answer;
        std::string out, err;
    };
    const std::string failed = "org.freedesktop.DBus.Error.Failed";
    const Case cases[] = {
        {"success", Controls::Mode::answer, std::nullopt, "()\n", ""},
        {"a line break and 300 characters", Controls::Mode::answer, "Refused\n" + std::string(300, 'x'), "",
         remote_error(failed, "Refused" + std::string(233, 'x'))},
        // Characters, not bytes, are counted; a C1 control goes too.
        {"two-byte characters", Controls::Mode::answer, "\u0085" + repeated("é", 300), "",
         remote_error(failed, repeated("é", 240))},
        {"no answer", Controls::Mode::drop, std::nullopt, "",
         remote_error(failed, "Agent action did not finish. Reopen the menu to check its status.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controls_.script(c.mode, c.answer);
        const auto result = gdbus(agent_action("stop"));
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.out.empty() ? 1 : 0);
    }
    const auto requests = controls_.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].generation, 1u);
    EXPECT_EQ(requests[0].group, 2u);
    EXPECT_EQ(requests[0].agent, 3u);
    EXPECT_EQ(requests[0].epoch, 18446744073709551615u);
    EXPECT_EQ(requests[0].action, "stop");

    // Another signature is the bus library's refusal and reaches no one.
    const auto mistyped = gdbus({"org.SingleInstance.DBus.AgentAction", "'1'", "'stop'"});
    EXPECT_EQ(mistyped.exit_code, 1);
    EXPECT_EQ(controls_.requests().size(), std::size(cases));
}

TEST_F(EndpointTest, WithoutAControllerAgentActionIsNotSupported) {
    auto lease = Lease::connect_controlled(identifier, endpoint(false));
    ASSERT_TRUE(lease) << lease.error();
    const auto result = gdbus(agent_action("start"));
    EXPECT_EQ(result.err, remote_error("org.freedesktop.DBus.Error.NotSupported",
                                       "Agent controls are unavailable in this host."));
}

TEST_F(EndpointTest, AnActionAwaitingItsAnswerLeavesTheEndpointServing) {
    auto lease = Lease::connect_controlled(identifier, endpoint());
    ASSERT_TRUE(lease) << lease.error();
    controls_.script(Controls::Mode::hold);
    support::Child waiting{support::ChildOptions{
        .argv = {"gdbus", "call", "--session", "--dest", bus_name, "--object-path", object_path, "--method",
                 "org.SingleInstance.DBus.AgentAction", "1", "2", "3", "4", "'start'"}}};
    ASSERT_TRUE(support::wait_until([&] { return controls_.holding(); }, limit));

    const auto handed = gdbus({"org.SingleInstance.DBus.ExecuteCallback",
                               "['my-corvane', '--headless', '--sign-in', 'ünï']", "'/somewhere'"});
    EXPECT_EQ(handed.out, "()\n") << handed.err;
    // The call is answered before the launch is handed on.
    EXPECT_TRUE(support::wait_until([&] { return !launches().empty(); }, limit));
    EXPECT_THAT(launches(), testing::ElementsAre(testing::ElementsAre("my-corvane", "--headless", "--sign-in", "ünï")));

    controls_.release(std::nullopt);
    EXPECT_EQ(waiting.read_line(limit), "()");
}

TEST_F(EndpointTest, TheNameHasOneLeaseAndIsFreeOnceItIsDropped) {
    auto first = std::make_optional(Lease::connect_controlled(identifier, endpoint()));
    ASSERT_TRUE(*first) << first->error();
    ASSERT_TRUE(name_owned());

    const auto second = Lease::connect_controlled(identifier, endpoint());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::string{bus_name} + " is owned by another connection");

    first.reset();
    EXPECT_FALSE(name_owned());
    EXPECT_TRUE(Lease::connect_controlled(identifier, endpoint()));
}

// Plays a bus that takes each connection and hangs up at once, counting
// them: each is one reconnect attempt that fails.
class RefusingBus {
public:
    explicit RefusingBus(const std::filesystem::path& socket) : path_{socket} {
        std::filesystem::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("the refusing bus cannot listen");
        thread_ = std::thread{[this] {
            for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0; ++attempts_) ::close(fd);
        }};
    }
    ~RefusingBus() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        std::filesystem::remove(path_);
    }
    RefusingBus(const RefusingBus&) = delete;
    RefusingBus& operator=(const RefusingBus&) = delete;

    [[nodiscard]] int attempts() const { return attempts_.load(); }

private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::atomic<int> attempts_{0};
    std::thread thread_;
};

TEST_F(EndpointTest, TheWatcherWarnsOncePerOutageAndServesAgainWhenTheBusIsBack) {
    constexpr std::string_view unavailable =
        "headless: user bus unavailable; agents continue while local sign-in reconnects";
    constexpr std::string_view restored = "headless: user bus reconnected; local sign-in endpoint restored";
    auto lease = Lease::connect_controlled(identifier, endpoint());
    ASSERT_TRUE(lease) << lease.error();
    headless::bus::StopFlag stop;
    auto watcher = std::async(std::launch::async, [&, lease = std::move(*lease)]() mutable {
        Lease::watch(std::move(lease), std::string{identifier}, stop, 5ms);
    });
    // A failed check ends the test with the watcher stopped.
    const struct Stopper {
        headless::bus::StopFlag& flag;
        ~Stopper() { flag.set(); }
    } stopper{stop};
    auto& bus = bus_environment.bus();

    bus.stop();
    {
        RefusingBus refusing{bus.socket()};
        ASSERT_TRUE(support::wait_until([&] { return refusing.attempts() >= 3; }, limit));
    }
    EXPECT_EQ(logged(log::Level::warn, unavailable), 1u);
    bus.start();
    ASSERT_TRUE(support::wait_until([&] { return logged(log::Level::info, restored) == 1; }, limit));
    EXPECT_TRUE(name_owned());
    EXPECT_EQ(gdbus({"org.SingleInstance.DBus.ExecuteCallback", "['again']", "''"}).out, "()\n");

    // A new outage warns again, and the stop ends the watcher while the bus
    // is away.
    bus.stop();
    ASSERT_TRUE(support::wait_until([&] { return logged(log::Level::warn, unavailable) == 2; }, limit));
    stop.set();
    EXPECT_EQ(watcher.wait_for(limit), std::future_status::ready);
    bus.start();
}

TEST(Guard, LocksInAPrivateFolderAndHoldsTheSharedBus) {
    support::TempDir runtime{"corvane-runtime"};
    const auto folder = runtime / "deep" / "er" / "my-corvane";
    auto guard = headless::bus::Guard::prepare(runtime / "deep" / "er");
    ASSERT_TRUE(guard) << to_message(guard.error());
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(folder / "headless.lock").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The shared connection is this one, whose exit-on-close is off, for as
    // long as the guard lives.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(g_dbus_connection_get_exit_on_close(shared));
    g_object_unref(shared);

    const auto busy = headless::bus::Guard::prepare(runtime / "deep" / "er");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().error, std::errc::operation_would_block);
}

// The guard holds GLib's shared connection for the process, and libsecret
// keeps its service on that connection: after a restart of the bus neither
// may leave the closed one in place. The default main context, which the
// program runs on this thread, is run here while waiting.
TEST(Guard, LetsAClosedSharedBusGoSoThatTheKeychainWorksOnTheNewOne) {
    const auto run_default_context = [] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    };
    const auto read = [](const sys::keychain::Entry& entry) -> std::string {
        const auto loaded = sys::keychain::load(entry);
        if (!loaded) return loaded.error().text;
        return loaded->value_or("(no item)");
    };
    support::TempDir runtime{"corvane-runtime"};
    const auto guard = headless::bus::Guard::prepare(runtime.path());
    ASSERT_TRUE(guard) << to_message(guard.error());
    const sys::keychain::Entry entry{"my-corvane-test", "headless"};
    auto& bus = bus_environment.bus();
    {
        const support::Keyring before{bus};
        ASSERT_TRUE(sys::keychain::store(entry, "before").has_value());
        ASSERT_EQ(read(entry), "before");
        bus.restart();
    }
    const support::Keyring after{bus};
    EXPECT_TRUE(support::wait_until(
        [&] {
            run_default_context();
            return sys::keychain::store(entry, "after").has_value() && read(entry) == "after";
        },
        5s));
}

TEST(Guard, TightensAnOpenFolderKeepsTheFileAndRefusesALink) {
    support::TempDir runtime{"corvane-runtime"};
    const auto folder = runtime / "my-corvane";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    support::write_file(folder / "headless.lock", "kept");
    {
        auto guard = headless::bus::Guard::prepare(runtime.path());
        ASSERT_TRUE(guard) << to_message(guard.error());
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
        EXPECT_EQ(support::read_file(folder / "headless.lock"), "kept");
    }
    std::filesystem::remove(folder / "headless.lock");
    support::write_file(runtime / "elsewhere", "");
    std::filesystem::create_symlink(runtime / "elsewhere", folder / "headless.lock");
    const auto linked = headless::bus::Guard::prepare(runtime.path());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().error, std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace corvane
