/*
 * Exercises the WebSocket client against a fake server that records the frames it gets and can
 * push its own. Tests drive the socket one awaitable at a time through run_task, which blocks the
 * test thread until the result is there. The fixture's tests run once in plain text and once over
 * TLS. Cancellation is tested by racing two awaitables with the || operator, and connect errors
 * come from a table of addresses and options that must fail.
 */
#include "net/websocket.h"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/tasks.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::net {
namespace {

namespace asio = rt::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using support::FakePlatform;
using support::Frame;
using support::Tls;

constexpr std::string_view realtime_path = "/ws/realtime/";

using Connected = std::expected<std::unique_ptr<WebSocket>, WebSocketError>;

// Moves the connected socket to the heap, so it can leave the coroutine as a pointer and keep one
// address for the calls a test makes later. The parameters are taken by value because a coroutine
// can outlive the statement that called it.
asio::awaitable<Connected> open_socket(std::string url, WebSocketOptions options) {
    auto opened = co_await WebSocket::connect(co_await asio::this_coro::executor, std::move(url), std::move(options));
    if (!opened) co_return std::unexpected(opened.error());
    co_return std::make_unique<WebSocket>(std::move(*opened));
}

// Looks at what the server has received so far, wherever the frame stands in the list. A frame
// reaches the server some time after the client's call has returned, so tests poll this with
// wait_until.
bool has_frame(const FakePlatform& platform, const Frame& frame) {
    const auto frames = platform.received();
    return std::ranges::find(frames, frame) != frames.end();
}

class WebSocketTest : public ::testing::TestWithParam<Tls> {
protected:
    // The path must accept upgrades before a test connects, and the constructor runs ahead of the
    // test body.
    WebSocketTest() { platform.accept_websocket(std::string{realtime_path}); }

    std::unique_ptr<WebSocket> connect(WebSocketOptions options = {}) {
        // Over TLS the client has to be given the fake server's authority. Without it the connect
        // ends with the kind tls, as the "unknown authority" row further down expects.
        if (GetParam() == Tls::on) options.extra_ca_file = platform.ca_file();
        auto opened = support::run_task(runtime, open_socket(platform.ws_url(realtime_path), std::move(options)));
        if (!opened) throw std::runtime_error(to_message(opened.error()));
        return std::move(*opened);
    }

    // Declared before the platform and so destroyed after it. Sockets are locals of the test
    // bodies and are gone before either.
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
    FakePlatform platform{GetParam()};
};

TEST_P(WebSocketTest, TextRoundTripPingAndServerClose) {
    platform.send(Frame::text(R"({"type":"auth_required"})"));  // waits for the connection
    auto ws = connect({.headers = {{"User-Agent", "corvane-test/1"}}});

    const auto upgrade = platform.requests().at(0);
    EXPECT_EQ(upgrade.target, realtime_path);
    EXPECT_EQ(upgrade.header("User-Agent"), "corvane-test/1");

    auto first = support::run_task(runtime, ws->receive());
    ASSERT_TRUE(first) << to_message(first.error());
    EXPECT_EQ(first->kind, MessageKind::text);
    EXPECT_EQ(first->data, R"({"type":"auth_required"})");

    auto sent = support::run_task(runtime, ws->send_text(R"({"type":"authenticate","token":"t"})"));
    ASSERT_TRUE(sent) << to_message(sent.error());
    EXPECT_TRUE(support::wait_until([&] { return has_frame(platform, Frame::text(R"({"type":"authenticate","token":"t"})")); }));

    // Nobody is waiting in receive(): the pong must still go out.
    const auto before_ping = ws->last_activity();
    platform.send(Frame::ping("p-1"));
    EXPECT_TRUE(support::wait_until([&] { return has_frame(platform, Frame{support::FrameKind::pong, "p-1", {}}); }));
    EXPECT_GT(ws->last_activity(), before_ping);

    // Both frames are sent before the next receive. The two calls below must hand them out in
    // order, so a close does not overtake a message that came before it.
    platform.send(Frame::binary("\x01\x02"));
    platform.send(Frame::close(4000, "bye"));
    auto binary = support::run_task(runtime, ws->receive());
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->kind, MessageKind::binary);
    auto closed = support::run_task(runtime, ws->receive());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, WebSocketErrorKind::closed);
    EXPECT_EQ(closed.error().close_code, 4000);
    EXPECT_EQ(closed.error().message, "bye");
    // The end is kept, and a late close is no failure.
    EXPECT_EQ(support::run_task(runtime, ws->receive()).error().kind, WebSocketErrorKind::closed);
    EXPECT_TRUE(support::run_task(runtime, ws->close()));
}

TEST_P(WebSocketTest, ClientCloseCarriesNoStatus) {
    auto ws = connect();
    auto closed = support::run_task(runtime, ws->close());
    ASSERT_TRUE(closed) << to_message(closed.error());
    // A close frame without a code: the client's ordinary close sends no status, and the server
    // must see it that way.
    EXPECT_TRUE(support::wait_until([&] { return has_frame(platform, Frame::close(std::nullopt)); }));
    EXPECT_EQ(support::run_task(runtime, ws->receive()).error().kind, WebSocketErrorKind::closed);
}

// Races receive against a 30 ms timer. The || operator takes the first to succeed, cancels the
// other and returns a variant whose index names the winner: 0 for receive, 1 for the timer.
asio::awaitable<bool> receive_loses_to_timer(WebSocket& ws) {
    asio::steady_timer timer{co_await asio::this_coro::executor, 30ms};
    auto winner = co_await (ws.receive() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
}

TEST_P(WebSocketTest, CancelledReceiveLeavesTheStreamWhole) {
    auto ws = connect();
    // The server has sent nothing yet, so the timer must win. The message sent afterwards then has
    // to arrive whole, which shows that the cancelled receive neither closed the connection nor
    // lost its place in the stream.
    EXPECT_TRUE(support::run_task(runtime, receive_loses_to_timer(*ws)));
    platform.send(Frame::text("after the cancel"));
    auto message = support::run_task(runtime, ws->receive());
    ASSERT_TRUE(message) << to_message(message.error());
    EXPECT_EQ(message->data, "after the cancel");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, ::testing::Values(Tls::off, Tls::on),
                         [](const auto& info) { return info.param == Tls::on ? "Tls" : "Plain"; });

// Ends once the platform has the upgrade request.
asio::awaitable<void> until_requested(const FakePlatform& platform) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    // Polls with a timer wait instead of a sleep, which leaves the worker free for the connect it
    // races against. The wait is also where a cancellation takes hold if the connect finishes
    // first.
    while (platform.requests().empty()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Whether the connect was abandoned once its upgrade was under way.
asio::awaitable<bool> connect_loses_to_request(std::string url, const FakePlatform& platform) {
    WebSocketOptions options;  // named: GCC 12 breaks aggregate temporaries inside co_await
    // Waiting for the request instead of a fixed time makes the cancel fall into the middle of the
    // upgrade. Index 1 means the request was seen first; a connect that came back early, even with
    // an error, would give index 0 and fail the test.
    auto winner = co_await (open_socket(std::move(url), std::move(options)) || until_requested(platform));
    co_return winner.index() == 1;
}

TEST(WebSocketConnect, CancellingAbandonsAHangingUpgrade) {
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
    FakePlatform platform;
    // The server takes the request and holds back its answer, so the connect stays pending until
    // it is cancelled.
    platform.reply("GET", "/ws/hang", support::FakeReply{.hang = true});
    EXPECT_TRUE(support::run_task(runtime, connect_loses_to_request(platform.ws_url("/ws/hang"), platform)));
    EXPECT_EQ(platform.requests().size(), 1u);
}

TEST(WebSocketConnect, ReportsTypedErrors) {
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
    FakePlatform plain;
    plain.accept_websocket(std::string{realtime_path});
    FakePlatform secure{Tls::on};
    secure.accept_websocket(std::string{realtime_path});
    std::string closed_port;
    {
        // Leaves a well-formed address behind while its server is already gone, for the "closed
        // port" row.
        FakePlatform gone;
        closed_port = gone.ws_url(realtime_path);
    }
    struct Case {
        std::string name, url;
        WebSocketOptions options;
        WebSocketErrorKind kind;
    };
    // The rows fail at different stages: a wrong kind of address, a header value with a line
    // break, the TCP connect, the HTTP upgrade and the TLS handshake. The kind has to tell them
    // apart.
    const Case cases[] = {
        {"not a socket address", plain.url(realtime_path), {}, WebSocketErrorKind::invalid_request},
        {"header smuggling", plain.ws_url(realtime_path), {.headers = {{"User-Agent", "a\r\nX: y"}}}, WebSocketErrorKind::invalid_request},
        {"closed port", closed_port, {}, WebSocketErrorKind::connect},
        {"no upgrade there", plain.ws_url("/api/other"), {}, WebSocketErrorKind::upgrade},
        {"unknown authority", secure.ws_url(realtime_path), {}, WebSocketErrorKind::tls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = support::run_task(runtime, open_socket(c.url, c.options));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, c.kind) << to_message(opened.error());
    }
    // Neither server may count a connection, not even for the rows that did reach one of them.
    EXPECT_EQ(plain.websocket_connections(), 0u);
    EXPECT_EQ(secure.websocket_connections(), 0u);
}

}  // namespace
}  // namespace corvane::net
