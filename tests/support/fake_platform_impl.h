#pragma once

// Internal to the fake platform: its server state, shared by the files that
// serve each stream kind. Each kind (plain or TLS, HTTP or WebSocket), and
// each heavy operation on it, is compiled in a file of its own, so no one
// file carries all of Beast.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_platform.h"

namespace corvane::support {

namespace fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Without permessage-deflate, which the fake never enables: each WebSocket
// operation then compiles to far less.
template <typename Stream>
using WebSocket = websocket::stream<Stream, false>;
using PlainWs = WebSocket<beast::tcp_stream>;
using TlsWs = WebSocket<TlsStream>;

struct Authority {
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};

// Its own temporary folder, not the shared fixture's: this library is shared
// and links nothing of the other fixtures.
class CaFolder {
public:
    CaFolder();
    ~CaFolder();
    CaFolder(const CaFolder&) = delete;
    CaFolder& operator=(const CaFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// What a path without a scripted reply gets.
FakeReply not_found();

// A test authority and a server certificate for 127.0.0.1 and localhost,
// written as PEM files into `folder`.
Authority make_authority(const std::filesystem::path& folder);

}  // namespace fake

struct FakePlatform::Impl {
    using TlsStream = fake::TlsStream;
    using Request = fake::Request;

    explicit Impl(Tls tls);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void record(RecordedRequest request);
    void record(Frame frame);
    FakeReply take_reply(const RecordedRequest& request);
    bool upgrades(const std::string& path);
    std::optional<Frame> next_outgoing();

    boost::asio::awaitable<void> accept_loop(fake::tcp::acceptor acceptor);
    boost::asio::awaitable<void> serve_connection(fake::tcp::socket socket);

    // One per stream kind, each in a file of its own.
    boost::asio::awaitable<void> serve_http_plain(boost::beast::tcp_stream stream);
    boost::asio::awaitable<void> serve_http_tls(TlsStream stream);
    boost::asio::awaitable<void> serve_websocket(fake::PlainWs ws, Request request);
    boost::asio::awaitable<void> serve_websocket(fake::TlsWs ws, Request request);

    boost::asio::awaitable<void> read_frames_of(fake::PlainWs& ws);
    boost::asio::awaitable<void> read_frames_of(fake::TlsWs& ws);
    boost::asio::awaitable<void> write_frames_of(fake::PlainWs& ws, std::uint64_t id, boost::asio::steady_timer& wake);
    boost::asio::awaitable<void> write_frames_of(fake::TlsWs& ws, std::uint64_t id, boost::asio::steady_timer& wake);

    // Single operations, each instantiated in a file of its own: one Beast
    // operation over TLS is already a large part of a file's compile time.
    boost::asio::awaitable<boost::beast::error_code> read_request_of(boost::beast::tcp_stream& stream,
                                                                     boost::beast::flat_buffer& buffer, Request& request);
    boost::asio::awaitable<boost::beast::error_code> read_request_of(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                                                     Request& request);
    boost::asio::awaitable<void> close_of(fake::PlainWs& ws, boost::beast::websocket::close_reason reason);
    boost::asio::awaitable<void> close_of(fake::TlsWs& ws, boost::beast::websocket::close_reason reason);

    // Runs both until the first ends, then cancels the other; once, for
    // every stream kind.
    static boost::asio::awaitable<void> first_of(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

    // Written once for both kinds (fake_platform_serve.h).
    template <typename Stream>
    boost::asio::awaitable<void> serve_http(Stream stream);
    template <typename Ws>
    boost::asio::awaitable<void> read_frames(Ws& ws);
    template <typename Ws>
    boost::asio::awaitable<void> write_frames(Ws& ws, std::uint64_t id, boost::asio::steady_timer& wake);
    template <typename Stream>
    boost::asio::awaitable<void> serve_websocket_on(fake::WebSocket<Stream> ws, Request request);
    template <typename Stream>
    boost::asio::awaitable<boost::beast::error_code> read_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                  Request& request);
    template <typename Ws>
    boost::asio::awaitable<void> close(Ws& ws, boost::beast::websocket::close_reason reason);

    const Tls tls_mode;
    std::optional<fake::CaFolder> folder;
    std::filesystem::path ca;
    std::optional<fake::ssl::context> tls_context;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> routes;  // guarded by mutex
    std::map<std::pair<std::string, std::string>, Responder> responders;                 // guarded by mutex
    FakeReply default_reply = fake::not_found();                                          // guarded by mutex
    std::vector<RecordedRequest> requests;                                          // guarded by mutex
    std::vector<std::string> websocket_paths;                                       // guarded by mutex
    std::deque<Frame> outgoing;                                                     // guarded by mutex
    std::vector<Frame> frames;                                                      // guarded by mutex
    std::uint64_t websocket_count = 0;                                              // guarded by mutex

    // Touched only on the server thread.
    std::uint64_t newest_websocket = 0;
    std::vector<boost::asio::steady_timer*> wakes;

    std::unique_ptr<boost::asio::io_context> io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
};


}  // namespace corvane::support
