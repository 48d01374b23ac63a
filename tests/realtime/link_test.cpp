#include "realtime/realtime.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "auth/state.h"
#include "auth/stored.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "ua/ua.h"

namespace corvane::realtime {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using support::Frame;
using support::FrameKind;

constexpr std::string_view socket_path = "/ws/realtime/";
constexpr std::uint64_t user = 42;

std::string auth_success(Json user_id = user) { return Json{{"type", "auth_success"}, {"user_id", user_id}}.dump(); }
const std::string auth_required = R"({"type":"auth_required"})";

TEST(WsUrl, KeepsSchemeHostAndAnExplicitPortOnly) {
    struct Case {
        std::string_view origin;
        std::optional<std::string_view> url;
    };
    const Case cases[] = {
        {"https://api.example.com", "wss://api.example.com/ws/realtime/"},
        {" https://api.example.com/ \n", "wss://api.example.com/ws/realtime/"},
        {"http://127.0.0.1:8080/base/path?q=1#f", "ws://127.0.0.1:8080/ws/realtime/"},
        {"https://api.example.com:443", "wss://api.example.com:443/ws/realtime/"},
        {"http://[::1]:9000", "ws://[::1]:9000/ws/realtime/"},
        {"ftp://api.example.com", std::nullopt},
        {"wss://api.example.com", std::nullopt},
        {"https://", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(ws_url(c.origin), c.url);
    }
}

TEST(Backoff, DoublesFromHalfASecondToThirty) {
    struct Case {
        std::uint32_t retries;
        double jitter;
        std::chrono::nanoseconds wait;
    };
    const Case cases[] = {
        {0, 1.0, 1s},       {1, 0.5, 500ms},   {1, 0.25, 500ms}, {1, 7.0, 1s},   {2, 0.75, 1500ms},
        {5, 1.0, 16s},      {6, 1.0, 30s},     {6, 0.5, 15s},    {64, 1.0, 30s}, {0xffffffff, 0.5, 15s},
        {3, 0.5 + 0.5 * 12345.0 / 65535.0, std::chrono::nanoseconds{2'376'745'251}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} retries, jitter {}", c.retries, c.jitter));
        EXPECT_NEAR(static_cast<double>(backoff(c.retries, c.jitter).count()), static_cast<double>(c.wait.count()), 1.0);
    }
}

// A jittered wait a little over a second is "2s": rounded from whole
// milliseconds it read "1s", as if the back-off had started afresh.
TEST(Backoff, IsLoggedInWholeSecondsRoundedUp) {
    const std::pair<std::chrono::nanoseconds, std::int64_t> cases[] = {
        {0ns, 0}, {1ns, 1}, {999ms, 1}, {1s, 1}, {1s + 1ns, 2}, {1'000'400us, 2}, {backoff(2, 0.5 + 0.5 / 65535.0), 2},
    };
    for (const auto& [wait, seconds] : cases) EXPECT_EQ(whole_seconds_up(wait), seconds) << wait.count() << " ns";
}

TEST(AuthFrame, IsCompactWithItsKeysInOrder) {
    EXPECT_EQ(auth_frame(R"(t"1)"), R"({"type":"authenticate","token":"t\"1","prefix":"bearer"})");
}

// A sign-in against the fake platform, the link on a manual clock, and a
// machine state with a registered uid and a socket contract.
// A socket server that upgrades one connection, authenticates it and never
// reads again: a server whose reader hung.
class DeafServer {
public:
    DeafServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread{[this] { serve(); }};
    }
    ~DeafServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (connection_ >= 0) ::close(connection_);
        for (const int end : jam_)
            if (end >= 0) ::close(end);
        ::close(listener_);
    }
    DeafServer(const DeafServer&) = delete;
    DeafServer& operator=(const DeafServer&) = delete;

    [[nodiscard]] std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

    // Leaves the client's connection unable to take another byte, for ever:
    // its socket (in this process) is replaced by one end of a local socket
    // pair, non-blocking as the client keeps its socket, whose buffer is full
    // and never read. A TCP connection to a server that stops reading gets
    // there too once both buffers are full, but window probes keep it
    // creeping for a while.
    [[nodiscard]] bool jam_client() {
        thread_.join();
        const int fd = client_socket();
        if (fd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, jam_) != 0) return false;
        const std::string filler(4096, 'x');
        while (::send(jam_[0], filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) && ::dup3(jam_[0], fd, O_CLOEXEC) == fd;
    }

private:
    int client_socket() const {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (connection_ < 0 || ::getpeername(connection_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
        DIR* fds = ::opendir("/proc/self/fd");
        int found = -1;
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            sockaddr_in local{};
            length = sizeof local;
            struct stat info {};
            if (fd > 2 && fd != connection_ && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
                local.sin_port == peer.sin_port)
                found = fd;
        }
        ::closedir(fds);
        return found;
    }
    static std::string frame(std::string_view text) {
        std::string bytes{"\x81"};
        bytes += static_cast<char>(text.size());
        bytes += text;
        return bytes;
    }
    static bool send_all(int connection, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    void serve() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        connection_ = connection;
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            char buffer[4096];
            const ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        constexpr std::string_view key_header = "Sec-WebSocket-Key: ";
        const auto key_at = request.find(key_header) + key_header.size();
        const std::string keyed =
            request.substr(key_at, request.find("\r\n", key_at) - key_at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_length = 0;
        EVP_Digest(keyed.data(), keyed.size(), digest, &digest_length, EVP_sha1(), nullptr);
        unsigned char accept[64] = {};
        EVP_EncodeBlock(accept, digest, static_cast<int>(digest_length));
        const std::string upgrade = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: {}\r\n\r\n",
            reinterpret_cast<const char*>(accept));
        // Reads the authentication frame with the request at the latest, then stops.
        static_cast<void>(send_all(connection, upgrade) && send_all(connection, frame(auth_required)) &&
                          send_all(connection, frame(auth_success())));
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    int connection_ = -1;  // written by the thread before it ends
    int jam_[2] = {-1, -1};
    std::thread thread_;
};

class LinkTest : public ::testing::Test {
protected:
    LinkTest() {
        logs.clear();
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        platform.accept_websocket(std::string{socket_path});
        machine.set_socket_contract(7);
        build(platform.origin());
    }

    ~LinkTest() override {
        // Tasks hold the states; they end first. A task parked in its stop
        // signal, its socket or the manual clock is out of the runtime's
        // reach and would outlive it: stop it as at quit and wait for its end.
        if (link) close(*link);
        EXPECT_TRUE(support::wait_until([&] { return times_logged("realtime: stopped") == tasks_started; }));
        runtime.shutdown();
    }

    void build(std::string api_base) {
        auto client = auth::sign_in_client(runtime);
        if (!client) throw std::runtime_error("no client");
        link.reset();
        auth = std::make_unique<auth::AuthState>(
            std::move(api_base), auth::AuthDeps{.runtime = &runtime,
                                                .clock = &auth_clock,
                                                .client = std::move(*client),
                                                .events = [](std::string, Json) {},
                                                .store = [] { return auth::CredsStore::file; }});
        link = std::make_unique<RealtimeState>(RealtimeDeps{
            .auth = *auth,
            .runtime = runtime,
            .clock = &clock,
            .machine = &machine,
            .routes = Routes{.request_poll_gate =
                                 [this] {
                                     const std::lock_guard lock{mutex};
                                     ++gate_requests;
                                     return false;
                                 }},
        });
        auth->set_hooks(auth::SignInHooks{.realtime = [this](bool signed_in) {
            // The generation moves once for each start and each stop.
            const auto before = link->generation();
            on_auth_changed(*link, signed_in);
            const auto after = link->generation();
            if (after != before && after % 2 == 1) ++tasks_started;
        }});
    }

    void sign_in(std::string token = "tok-1", Json user_object = Json{{"id", user}}) {
        auth::set_session(*auth, auth::Session{.token = std::move(token), .user = std::move(user_object)});
    }

    // Frames for the next connection: it opens, then gets them.
    void accept_next(std::size_t connection, std::string success = auth_success()) {
        ASSERT_TRUE(support::wait_until([&] { return platform.websocket_connections() == connection; }));
        platform.send(Frame::text(auth_required));
        platform.send(Frame::text(std::move(success)));
    }

    [[nodiscard]] bool logged(const std::string& message) {
        const bool found = support::wait_until([&] {
            for (auto& line : logs.take_messages()) seen.push_back(std::move(line));
            return std::ranges::find(seen, message) != seen.end();
        });
        if (!found) ADD_FAILURE() << "logged so far:\n" << fmt::format("{}", fmt::join(seen, "\n"));
        return found;
    }
    [[nodiscard]] std::size_t times_logged(std::string_view prefix) {
        for (auto& line : logs.take_messages()) seen.push_back(std::move(line));
        return static_cast<std::size_t>(std::ranges::count_if(seen, [&](const std::string& line) { return line.starts_with(prefix); }));
    }

    [[nodiscard]] std::size_t frames(const Frame& frame) const {
        const auto received = platform.received();
        return static_cast<std::size_t>(std::ranges::count(received, frame));
    }
    [[nodiscard]] bool received_frame(const Frame& frame, std::size_t times = 1) const {
        return support::wait_until([&] { return frames(frame) >= times; });
    }

    // Waits until exactly `count` sleeps wait on the link's clock, so that
    // time moves only once the tasks have gone to sleep.
    [[nodiscard]] bool sleeping(std::size_t count) const {
        return support::wait_until([&] { return clock.sleepers() == count; });
    }

    support::LogCapture& logs = support::LogCapture::install();
    std::vector<std::string> seen;
    support::TempDir config_home{"corvane-realtime"};
    support::FakePlatform platform;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "realtime-test"}};
    rt::ManualClock auth_clock;  // the refresh schedule's, never moved
    rt::ManualClock clock;
    machine::MachineState machine{machine::MachineDeps{.machine_uid = "m-1"}};
    std::mutex mutex;
    int gate_requests = 0;  // guarded by mutex
    std::atomic<std::size_t> tasks_started{0};
    std::unique_ptr<auth::AuthState> auth;
    std::unique_ptr<RealtimeState> link;
};

TEST_F(LinkTest, AuthenticatesRoutesAndClosesAtSignOut) {
    const auto registered = clock.wall_now();
    EXPECT_EQ(link->link(), registered);

    platform.send(Frame::text(R"({"type":"hello"})"));  // ignored before the handshake
    platform.send(Frame::text(auth_required));
    clock.advance(2s);  // the link counts as down from the sign-in on
    sign_in();
    ASSERT_TRUE(received_frame(Frame::text(R"({"type":"authenticate","token":"tok-1","prefix":"bearer"})")));
    EXPECT_EQ(link->link(), registered + 2s);
    const auto upgrade = platform.requests().back();
    EXPECT_EQ(upgrade.target, socket_path);
    EXPECT_EQ(upgrade.header("User-Agent"), std::string{ua::ua()});

    platform.send(Frame::text(auth_success()));
    ASSERT_TRUE(logged("realtime: connected"));
    EXPECT_EQ(link->link(), std::nullopt);
    EXPECT_TRUE(machine.take_link_changed());

    // Pushed work, with noise around it: binary frames, WebSocket pings and
    // text that is not JSON are skipped.
    platform.send(Frame::binary("\x01"));
    platform.send(Frame::ping("p"));
    platform.send(Frame::text("not json"));
    platform.send(Frame::text(R"({"type":"ping"})"));
    platform.send(Frame::text(
        R"({"type":"message","topic":"user:42","data":{"kind":"machine_wake","machine_uid":"m-1"}})"));
    platform.send(Frame::text(R"({"type":"message","topic":"user:41","data":{"kind":"my_agent_jobs_changed"}})"));
    platform.send(Frame::text(R"({"type":"message","topic":"user:42","data":{"kind":"my_agent_jobs_changed"}})"));
    ASSERT_TRUE(received_frame(Frame::text(R"({"type":"pong"})")));
    ASSERT_TRUE(logged("realtime: private jobs frame"));
    EXPECT_TRUE(machine.take_kick_now());
    EXPECT_EQ(times_logged("realtime: wake frame"), 1u);
    {
        const std::lock_guard lock{mutex};
        EXPECT_EQ(gate_requests, 1);
    }

    // A refreshed token for the same person keeps the connection.
    const auto generation = link->generation();
    sign_in("tok-2");
    EXPECT_EQ(link->generation(), generation);
    EXPECT_EQ(link->link(), std::nullopt);

    auth::set_session(*auth, std::nullopt);
    ASSERT_TRUE(received_frame(Frame::close(std::nullopt)));
    ASSERT_TRUE(logged("realtime: stopped"));
    EXPECT_EQ(link->link(), clock.wall_now());
    EXPECT_EQ(platform.websocket_connections(), 1u);
    EXPECT_EQ(times_logged("realtime: closed"), 0u);
}

TEST_F(LinkTest, AnotherUserReconnects) {
    platform.send(Frame::text(auth_required));
    platform.send(Frame::text(auth_success()));
    sign_in();
    ASSERT_TRUE(logged("realtime: connected"));

    sign_in("tok-7", Json{{"id", 7}});
    ASSERT_TRUE(received_frame(Frame::close(std::nullopt)));
    accept_next(2, auth_success(7));
    ASSERT_TRUE(received_frame(Frame::text(R"({"type":"authenticate","token":"tok-7","prefix":"bearer"})")));
    ASSERT_TRUE(support::wait_until([&] { return link->link() == std::nullopt; }));
}

TEST_F(LinkTest, RefusalRefreshesTheTokenOnceThenBacksOff) {
    ASSERT_TRUE(auth::write_stored(auth->creds(), auth::StoredCreds{.refresh_token = "r-1",
                                                                     .api_base = platform.origin(),
                                                                     .email = "ada@example.com"}));
    platform.reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"tok-2"}})");
    // A user id given as text is no user id.
    platform.send(Frame::text(auth_required));
    platform.send(Frame::text(auth_success("42")));
    sign_in();
    ASSERT_TRUE(logged("realtime: closed (auth_refused); retry in 0s"));

    // The refreshed token is used at once, without a wait.
    ASSERT_TRUE(support::wait_until([&] { return platform.websocket_connections() == 2; }));
    platform.send(Frame::text(auth_required));
    platform.send(Frame::text(R"({"type":"error","message":"bad token"})"));
    ASSERT_TRUE(received_frame(Frame::text(R"({"type":"authenticate","token":"tok-2","prefix":"bearer"})")));

    // Refused again: the back-off, logged no more under the same label.
    ASSERT_TRUE(support::wait_until([&] {
        const auto wake = clock.next_wake();
        return wake && *wake - clock.monotonic_now() <= 1s;  // the back-off, not a handshake wait
    }));
    EXPECT_EQ(platform.websocket_connections(), 2u);
    clock.advance(1s);
    accept_next(3);
    ASSERT_TRUE(logged("realtime: connected"));
    EXPECT_EQ(times_logged("realtime: closed (auth_refused)"), 1u);
    std::size_t refreshes = 0;
    for (const auto& request : platform.requests()) refreshes += request.path() == "/api/refresh_token";
    EXPECT_EQ(refreshes, 1u);
}

TEST_F(LinkTest, TooManyConnectionsWaitsThirtySeconds) {
    platform.send(Frame::text(auth_required));
    platform.send(Frame::text(R"({"type":"error","message":"Refused: Too many connections for user 42"})"));
    sign_in();
    ASSERT_TRUE(logged("realtime: closed (too_many); retry in 30s"));
    ASSERT_TRUE(sleeping(2));
    clock.advance(29s);
    ASSERT_TRUE(sleeping(2));
    EXPECT_EQ(platform.websocket_connections(), 1u);
    clock.advance(1s);
    accept_next(2);
    ASSERT_TRUE(logged("realtime: connected"));
}

TEST_F(LinkTest, AServerSilentAfterTheChallengeTimesOut) {
    platform.send(Frame::text(auth_required));
    sign_in();
    ASSERT_TRUE(received_frame(Frame::text(R"({"type":"authenticate","token":"tok-1","prefix":"bearer"})")));
    ASSERT_TRUE(sleeping(2));  // the grace watch and the second handshake wait
    clock.advance(10s);
    ASSERT_TRUE(logged("realtime: connect failed: handshake timed out; retry in 1s"));
    EXPECT_NE(link->link(), std::nullopt);
}

TEST_F(LinkTest, PingsOnTimeAndEndsStalledWithoutText) {
    platform.send(Frame::text(auth_required));
    platform.send(Frame::text(auth_success()));
    sign_in();
    ASSERT_TRUE(logged("realtime: connected"));
    const Frame ping = Frame::text(R"({"type":"ping"})");

    ASSERT_TRUE(sleeping(2));  // the grace watch and the live wait
    clock.advance(10s);
    ASSERT_TRUE(sleeping(2));
    EXPECT_EQ(frames(ping), 0u);
    clock.advance(5s);
    ASSERT_TRUE(received_frame(ping));

    // Only text frames count as life.
    platform.send(Frame::ping());
    platform.send(Frame::binary("b"));
    ASSERT_TRUE(received_frame(Frame{FrameKind::pong, {}, {}}));
    ASSERT_TRUE(sleeping(2));
    clock.advance(30s);
    ASSERT_TRUE(logged("realtime: closed (stalled); retry in 1s"));
    EXPECT_EQ(link->link(), clock.wall_now());

    ASSERT_TRUE(sleeping(3));  // two grace watches and the back-off
    clock.advance(1s);
    accept_next(2);
    ASSERT_TRUE(support::wait_until([&] { return link->link() == std::nullopt; }));
}

TEST_F(LinkTest, ASuspendWhileConnectedEndsSlept) {
    platform.send(Frame::text(auth_required));
    platform.send(Frame::text(auth_success()));
    sign_in();
    ASSERT_TRUE(logged("realtime: connected"));
    ASSERT_TRUE(sleeping(2));
    clock.set_wall(clock.wall_now() + 10min);
    clock.advance(10s);
    ASSERT_TRUE(logged("realtime: closed (slept); retry in 1s"));
}

TEST_F(LinkTest, OnlyAConnectionUpSixtySecondsStartsTheBackOffAfresh) {
    platform.send(Frame::text(auth_required));
    platform.send(Frame::text(auth_success()));
    sign_in();
    ASSERT_TRUE(logged("realtime: connected"));
    platform.send(Frame::close(std::nullopt));
    ASSERT_TRUE(logged("realtime: closed (closed); retry in 1s"));
    ASSERT_TRUE(sleeping(3));  // two grace watches and the back-off
    clock.advance(1s);

    // Kept alive by the server's text pings, then ended by the server.
    accept_next(2);
    ASSERT_TRUE(support::wait_until([&] { return times_logged("realtime: connected") == 2; }));
    ASSERT_TRUE(sleeping(3));
    clock.advance(30s);
    platform.send(Frame::text(R"({"type":"ping"})"));
    ASSERT_TRUE(received_frame(Frame::text(R"({"type":"pong"})")));
    ASSERT_TRUE(sleeping(3));
    clock.advance(30s);
    ASSERT_TRUE(received_frame(Frame::text(R"({"type":"ping"})"), 2));
    platform.send(Frame::text(R"({"type":"disconnect"})"));
    ASSERT_TRUE(logged("realtime: closed (server_disconnect); retry in 1s"));

    // Up for a moment only: the count goes on.
    ASSERT_TRUE(sleeping(4));
    clock.advance(1s);
    accept_next(3);
    ASSERT_TRUE(support::wait_until([&] { return link->link() == std::nullopt; }));
    platform.send(Frame::close(std::nullopt));
    ASSERT_TRUE(logged("realtime: closed (closed); retry in 2s"));
}

TEST_F(LinkTest, NeverConnectingLogsOnceAndTellsTheHeartbeatAfterTheGrace) {
    // A server that refuses the upgrade: every attempt fails the same way.
    support::FakePlatform refusing;
    build(refusing.origin());  // before any sign-in: nothing holds the first state yet
    sign_in();
    // Small steps: each poll moves one second, far less than a connect's
    // time-out, so the back-offs run out while connects finish.
    ASSERT_TRUE(support::wait_until(
        [&] {
            if (refusing.requests().size() >= 6 && times_logged("realtime: down") > 0) return true;
            clock.advance(1s);
            return false;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(times_logged("realtime: connect failed: "), 1u);
    EXPECT_TRUE(logged("realtime: down 90s — heartbeat on the server's cadence"));
    EXPECT_EQ(times_logged("realtime: down"), 1u);
    EXPECT_TRUE(machine.take_link_changed());
}

// Our own ping waits on a server that stopped reading; signing out (and
// quitting, the same stop) still ends the task.
TEST_F(LinkTest, ASendToADeafServerDoesNotHoldTheStop) {
    DeafServer deaf;
    build(deaf.origin());
    sign_in();
    ASSERT_TRUE(logged("realtime: connected"));
    ASSERT_TRUE(deaf.jam_client());
    ASSERT_TRUE(sleeping(2));  // the grace watch and the live wait
    clock.advance(attempt_timings.ping_interval);
    ASSERT_TRUE(sleeping(1));
    const auto stopped_at = clock.wall_now();
    auth::set_session(*auth, std::nullopt);
    // Mostly the stop finds the task waiting on its ping's send. When it
    // comes before the task has resumed from its sleep, the task sees it
    // first and says goodbye with a close frame, which waits close_limit on
    // this clock (the jammed socket never takes it): time moves on for it.
    EXPECT_TRUE(support::wait_until([&] {
        if (times_logged("realtime: stopped") == 1) return true;
        clock.advance(close_limit);
        return false;
    }));
    EXPECT_EQ(link->link(), stopped_at);
}

TEST_F(LinkTest, DoesNotConnectWithoutAUserOrASocketAddress) {
    build("ftp://platform.example");  // before any sign-in: nothing holds the first state yet
    sign_in("tok-1", Json{{"email", "ada@example.com"}});
    ASSERT_TRUE(logged("realtime: the session names no user — not connecting"));

    sign_in();
    ASSERT_TRUE(logged("realtime: the API origin has no socket address — not connecting"));
    ASSERT_TRUE(logged("realtime: stopped"));
    EXPECT_EQ(platform.websocket_connections(), 0u);
}

}  // namespace
}  // namespace corvane::realtime
