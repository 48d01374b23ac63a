#pragma once

// Internal to the WebSocket client: the connection its files share. Beast
// stays here, behind net/websocket.h, so that the link's users never parse
// it; each stream kind compiles in files of its own so that no one file
// carries every Beast operation.

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket.h"

namespace corvane::net::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline constexpr std::string_view log_target = "corvane::net";

using PlainStream = websocket::stream<beast::tcp_stream>;
// TLS straight over the socket: Beast's timed stream and write coalescing
// under it doubled the compile of every operation on this kind, and no
// timeout of that layer is set (the WebSocket's own timeouts apply).
using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Done = std::expected<void, WebSocketError>;

struct Target {
    bool tls = false;
    std::string host;         // for resolving and the certificate check: no brackets
    std::string port;
    std::string host_header;  // host, and the port when the address names one
    std::string resource;     // path and query
};

// Every member below the strand is touched only on the strand.
struct Connection {
    explicit Connection(const asio::any_io_executor& executor)
        : strand{asio::make_strand(executor)}, wake{strand, asio::steady_timer::time_point::max()} {
        touch();
    }

    void touch() { last_activity.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    void drop() {
        beast::error_code ignored;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
        if (tls) beast::get_lowest_layer(*tls).close(ignored);
    }

    asio::strand<asio::any_io_executor> strand;
    std::optional<ssl::context> tls_context;
    std::optional<PlainStream> plain;
    std::optional<TlsStream> tls;
    std::deque<WebSocketMessage> inbox;
    std::optional<WebSocketError> ended;
    // Never expires; cancelling it wakes a waiting receive.
    asio::steady_timer wake;
    std::atomic<std::chrono::steady_clock::rep> last_activity{0};
};

// True when the running coroutine was cancelled.
asio::awaitable<bool> cancelled();
WebSocketError closed_by(const websocket::close_reason& reason);

// Per stream kind (websocket_{plain,tls}{,_upgrade,_io,_write}.cpp); each runs on the connection's strand, and the caller keeps the
// connection alive until the returned operation ends.
asio::awaitable<Done> open_plain(std::shared_ptr<Connection> impl, tcp::resolver::results_type endpoints, Target target,
                                 Headers headers);
asio::awaitable<Done> open_tls(std::shared_ptr<Connection> impl, tcp::resolver::results_type endpoints, Target target,
                               WebSocketOptions options);
asio::awaitable<Done> upgrade_plain(Connection& impl, Target target);
asio::awaitable<Done> upgrade_tls(Connection& impl, Target target);
asio::awaitable<void> read_loop_plain(std::shared_ptr<Connection> impl);
asio::awaitable<void> read_loop_tls(std::shared_ptr<Connection> impl);
asio::awaitable<Done> write_plain(Connection& impl, std::string text);
asio::awaitable<Done> write_tls(Connection& impl, std::string text);
asio::awaitable<Done> close_plain(Connection& impl);
asio::awaitable<Done> close_tls(Connection& impl);

}  // namespace corvane::net::ws_detail
