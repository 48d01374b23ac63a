#pragma once

// An in-process stand-in for the platform server: HTTP/1.1 and WebSocket on
// 127.0.0.1 at a free port, served by its own thread, in plain or TLS mode.
// A test scripts replies per route and WebSocket frames to send, and reads
// back every request and every frame it received. All methods are
// thread-safe.
//
// Constructing one adds 127.0.0.1 and localhost to NO_PROXY (and no_proxy),
// so a proxy set in the environment never carries test traffic.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::support {

enum class Tls { off, on };

struct FakeReply {
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool hang = false;                   // never answer
    bool drop = false;                   // close the connection without answering
    // A reply held in flight while the test moves other things on: while
    // this answers none it waits (asked again every millisecond); then the
    // reply is sent when it answers true, and lost (the connection closes
    // unanswered) when false.
    std::function<std::optional<bool>()> held{};
};

struct RecordedRequest {
    std::string method{};
    std::string target{};  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers{};  // in order, names as sent
    std::string body{};

    [[nodiscard]] std::string path() const;
    // The first header of that name, compared without case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

enum class FrameKind { text, binary, ping, pong, close };

struct Frame {
    FrameKind kind{};
    std::string data{};                         // payload, or the close reason
    std::optional<std::uint16_t> close_code{};  // a close frame's status, when it has one

    [[nodiscard]] static Frame text(std::string data) { return {FrameKind::text, std::move(data), {}}; }
    [[nodiscard]] static Frame binary(std::string data) { return {FrameKind::binary, std::move(data), {}}; }
    [[nodiscard]] static Frame ping(std::string data = {}) { return {FrameKind::ping, std::move(data), {}}; }
    [[nodiscard]] static Frame close(std::optional<std::uint16_t> code, std::string reason = {}) {
        return {FrameKind::close, std::move(reason), code};
    }
    friend bool operator==(const Frame&, const Frame&) = default;
};

class FakePlatform {
public:
    explicit FakePlatform(Tls tls = Tls::off);
    ~FakePlatform();  // stops the server; hanging replies are dropped
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // Queues a reply for `method` and `path` (the target without its query);
    // each reply answers one request, in order. Once a route's queue is empty
    // its requests get the default reply.
    FakePlatform& reply(std::string method, std::string path, FakeReply reply);
    FakePlatform& reply(std::string method, std::string path, int status, std::string body = {});
    FakePlatform& set_default_reply(FakeReply reply);  // 404 with an empty body at first
    // Answers the route's requests once its queue is empty, with a reply
    // built from each request: for replies that must echo what the program
    // sent. Runs on the server thread with no lock of the fake held, so it
    // may call requests().
    using Responder = std::function<FakeReply(const RecordedRequest&)>;
    FakePlatform& respond(std::string method, std::string path, Responder responder);

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>" or "https://…"
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::string url(std::string_view target) const;
    // "ws://127.0.0.1:<port><target>" or "wss://…"
    [[nodiscard]] std::string ws_url(std::string_view target) const;
    // The PEM file of the test certificate authority (TLS mode); the server's
    // certificate names 127.0.0.1 and localhost.
    [[nodiscard]] const std::filesystem::path& ca_file() const;

    // Every request so far, WebSocket upgrades included.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;

    // Upgrades requests for `path` to WebSocket connections.
    FakePlatform& accept_websocket(std::string path);
    // Sends a frame on the newest WebSocket connection; frames sent while
    // there is none wait for the next one. A close frame is sent with
    // Beast's close handshake.
    void send(Frame frame);
    // Frames received on all WebSocket connections, in order: text, binary,
    // pings, pongs and the close frame (with its status when it had one).
    [[nodiscard]] std::vector<Frame> received() const;
    [[nodiscard]] std::size_t websocket_connections() const;
    // Connections being served, HTTP and WebSocket: none once every client
    // has closed its end and what it sent is recorded.
    [[nodiscard]] std::size_t open_connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::support
