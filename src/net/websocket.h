#pragma once

// A WebSocket client over TCP or TLS. A connection reads all the time in the
// background: WebSocket pings are answered as they come, whether or not a
// caller is waiting in receive(), and every received frame (control frames
// included) moves last_activity().

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::net {

enum class WebSocketErrorKind {
    invalid_request,  // not a ws:// or wss:// address, a header holding a control character
    connect,          // resolving or connecting
    tls,              // TLS handshake or certificate check
    upgrade,          // the server did not accept the upgrade
    closed,           // the peer's close frame
    io,               // a read or write failed, or the stream ended without a close frame
    cancelled,
};

struct WebSocketError {
    WebSocketErrorKind kind{};
    std::string message{};
    std::optional<std::uint16_t> close_code{};  // with `closed`, when the close frame carried a status
};
[[nodiscard]] std::string to_message(const WebSocketError& error);

enum class MessageKind { text, binary };

struct WebSocketMessage {
    MessageKind kind{};
    std::string data{};
};

struct WebSocketOptions {
    // Extra headers of the upgrade request (User-Agent among them). No
    // User-Agent is sent unless given here.
    std::vector<std::pair<std::string, std::string>> headers{};
    // A PEM file of certificate authorities trusted besides the system's.
    std::optional<std::filesystem::path> extra_ca_file{};
};

class WebSocket {
public:
    // Opens a connection to a ws:// or wss:// address. The wait has no time
    // limit of its own: callers race it against a timer, and cancelling it
    // abandons the attempt.
    [[nodiscard]] static boost::asio::awaitable<std::expected<WebSocket, WebSocketError>> connect(
        boost::asio::any_io_executor executor, std::string url, WebSocketOptions options = {});

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    // Drops the connection without a close frame.
    ~WebSocket();

    // The next text or binary message, or the error that ended the stream
    // (the same error on every later call). Cancelling the wait leaves the
    // stream and every queued message intact. A message arriving just as the
    // wait is cancelled may still complete it; `||` drops such a late result,
    // so a caller that must not lose one races with make_parallel_group,
    // which hands it back.
    [[nodiscard]] boost::asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> receive();

    // One send or close at a time per connection.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, WebSocketError>> send_text(std::string text);

    // Sends a close frame without a status and waits for the peer's close.
    // Callers bound the wait; cancelling drops the connection.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, WebSocketError>> close();

    // When the last frame of any kind arrived (monotonic); the connect instant
    // before the first. Safe from any thread.
    [[nodiscard]] std::chrono::steady_clock::time_point last_activity() const;

private:
    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::net
