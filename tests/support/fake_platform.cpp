/*
 * Runs a scripted HTTP and WebSocket server on one background thread and lets the test thread
 * steer and inspect it. The constructor opens the listening port before starting the thread; from
 * then on an accept loop starts a coroutine per connection, which does the TLS handshake when
 * there is a TLS context and then serves HTTP. Scripts and recordings pass between the two threads
 * under one mutex, while the WebSocket timers are touched only on the server thread, so send()
 * posts its wake-up there.
 */
#include "support/fake_platform.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_platform_impl.h"

namespace corvane::support {

using namespace fake;

namespace {

// Awaited operations hand back their error code as a value instead of throwing, so a closed socket
// or a failed handshake ends a coroutine quietly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Folds ASCII letters only, whatever the locale; this is enough for HTTP header names.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}


// Without a '?' find gives npos and the whole target is kept: "/a?b=1" and "/a" both give "/a".
std::string path_of(std::string_view target) { return std::string{target.substr(0, target.find('?'))}; }

// Appends loopback to both spellings libcurl reads, once.
void bypass_proxy_for_loopback() {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* current = std::getenv(name);
        std::string value = current != nullptr ? current : "";
        if (value.find("127.0.0.1") != std::string::npos) continue;
        if (!value.empty()) value += ',';
        value += "127.0.0.1,localhost";
        ::setenv(name, value.c_str(), 1);
    }
}

}  // namespace

FakeReply fake::not_found() {
    FakeReply reply;
    reply.status = 404;
    return reply;
}

std::string RecordedRequest::path() const { return path_of(target); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

namespace {

// The program under test starts children of its own; one that inherited
// the platform's sockets would keep its port answering after the platform
// is gone.
void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

FakePlatform::Impl::Impl(Tls tls) : tls_mode{tls} {
    bypass_proxy_for_loopback();
    if (tls == Tls::on) {
        // The folder lives as long as the Impl, because tests read the authority's file through
        // ca_file() after construction.
        folder.emplace();
        const Authority authority = make_authority(folder->path());
        ca = authority.ca_file;
        auto& context = tls_context.emplace(ssl::context::tls_server);
        context.use_certificate_chain_file(authority.cert_file.string());
        context.use_private_key_file(authority.key_file.string(), ssl::context::pem);
    }
    io = std::make_unique<asio::io_context>(1);
    // Without this guard run() would return, and the thread end, whenever no operation was
    // pending.
    work.emplace(io->get_executor());
    // Port 0 lets the kernel pick a free port. The acceptor listens from here on, so a client that
    // connects before the thread runs waits in the queue.
    tcp::acceptor acceptor{*io, tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
    keep_from_children(acceptor.native_handle());
    port = acceptor.local_endpoint().port();
    asio::co_spawn(*io, accept_loop(std::move(acceptor)), asio::detached);
    // Started last: the thread reads the port, the TLS context and the other members set above
    // without a lock.
    thread = std::thread{[this] { io->run(); }};
}

FakePlatform::Impl::~Impl() {
    work.reset();
    // Ends run() even while replies hang or connections sit idle, so the join below cannot wait on
    // them.
    io->stop();
    thread.join();
    // Destroys the suspended connections while the state they record
    // into still exists.
    io.reset();
}

void FakePlatform::Impl::record(RecordedRequest request) {
    std::lock_guard lock{mutex};
    requests.push_back(std::move(request));
}

void FakePlatform::Impl::record(Frame frame) {
    std::lock_guard lock{mutex};
    frames.push_back(std::move(frame));
}

// A queued reply wins over the route's responder, and the responder over the default. With two
// replies queued and a responder set, the third request is the first to reach the responder.
FakeReply FakePlatform::Impl::take_reply(const RecordedRequest& request) {
    Responder responder;
    {
        std::lock_guard lock{mutex};
        const std::pair<std::string, std::string> route{request.method, request.path()};
        if (auto found = routes.find(route); found != routes.end() && !found->second.empty()) {
            FakeReply next = std::move(found->second.front());
            found->second.pop_front();
            return next;
        }
        const auto answering = responders.find(route);
        if (answering == responders.end()) return default_reply;
        // Copied out so that it runs after the lock is released: a responder that calls requests()
        // would otherwise lock the same mutex twice. The copy also stays valid if respond()
        // replaces the entry meanwhile.
        responder = answering->second;
    }
    return responder(request);
}

bool FakePlatform::Impl::upgrades(const std::string& path) {
    std::lock_guard lock{mutex};
    return std::ranges::find(websocket_paths, path) != websocket_paths.end();
}

std::optional<Frame> FakePlatform::Impl::next_outgoing() {
    std::lock_guard lock{mutex};
    if (outgoing.empty()) return std::nullopt;
    Frame frame = std::move(outgoing.front());
    outgoing.pop_front();
    return frame;
}

asio::awaitable<void> FakePlatform::Impl::accept_loop(tcp::acceptor acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (error) co_return;
        keep_from_children(socket.native_handle());
        // Each connection runs as its own coroutine, so a reply that hangs on one does not stop
        // the next from being accepted.
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakePlatform::Impl::serve_connection(tcp::socket socket) {
    beast::tcp_stream stream{std::move(socket)};
    if (!tls_context) {
        co_await serve_http_plain(std::move(stream));
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls{std::move(stream), *tls_context};
    auto [error] = co_await tls.async_handshake(ssl::stream_base::server, tuple_awaitable);
    // A client that refuses the certificate ends here: its socket closes with the stream and no
    // request is recorded.
    if (error) co_return;
    co_await serve_http_tls(std::move(tls));
}

asio::awaitable<void> FakePlatform::Impl::first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels the side still running and waits for it to finish, so neither outlives
    // what the caller lent to both.
    co_await (std::move(a) || std::move(b));
}

FakePlatform::FakePlatform(Tls tls) : impl_{std::make_unique<Impl>(tls)} {}
FakePlatform::~FakePlatform() = default;

FakePlatform& FakePlatform::reply(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lock{impl_->mutex};
    impl_->routes[{std::move(method), std::move(path)}].push_back(std::move(reply));
    return *this;
}

FakePlatform& FakePlatform::reply(std::string method, std::string path, int status, std::string body) {
    FakeReply made;
    made.status = status;
    made.body = std::move(body);
    return reply(std::move(method), std::move(path), std::move(made));
}

FakePlatform& FakePlatform::set_default_reply(FakeReply reply) {
    std::lock_guard lock{impl_->mutex};
    impl_->default_reply = std::move(reply);
    return *this;
}

FakePlatform& FakePlatform::respond(std::string method, std::string path, Responder responder) {
    std::lock_guard lock{impl_->mutex};
    // Replaces the route's earlier responder, whereas replies queue up behind one another.
    impl_->responders.insert_or_assign({std::move(method), std::move(path)}, std::move(responder));
    return *this;
}

std::uint16_t FakePlatform::port() const { return impl_->port; }

std::string FakePlatform::origin() const {
    return (impl_->tls_mode == Tls::on ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::string FakePlatform::url(std::string_view target) const { return origin() + std::string{target}; }

std::string FakePlatform::ws_url(std::string_view target) const {
    return (impl_->tls_mode == Tls::on ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(impl_->port) +
           std::string{target};
}

const std::filesystem::path& FakePlatform::ca_file() const { return impl_->ca; }

std::vector<RecordedRequest> FakePlatform::requests() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->requests;
}

FakePlatform& FakePlatform::accept_websocket(std::string path) {
    std::lock_guard lock{impl_->mutex};
    impl_->websocket_paths.push_back(std::move(path));
    return *this;
}

void FakePlatform::send(Frame frame) {
    {
        std::lock_guard lock{impl_->mutex};
        impl_->outgoing.push_back(std::move(frame));
    }
    // The frame is queued before the wake-up is posted, so a writer woken by it finds the frame
    // there. The lock is released first, and the cancelling runs on the server thread because
    // `wakes` has no lock of its own.
    asio::post(*impl_->io, [impl = impl_.get()] {
        for (auto* wake : impl->wakes) wake->cancel();
    });
}

std::vector<Frame> FakePlatform::received() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->frames;
}

std::size_t FakePlatform::open_connections() const {
    // The kernel's table, not a count of our own: a connection a killed
    // client had opened may still wait in the listener's queue, or be taken
    // from it and not yet handed to a coroutine, and either would read as
    // none. Each is a socket on our port, established or closed by the
    // client, until the connection is served and closed here.
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(impl_->port));
    std::ifstream table{"/proc/net/tcp"};
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t open = 0;
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::string slot, ours, theirs, state;
        fields >> slot >> ours >> theirs >> state;
        // 01 established, 03 half opened, 08 closed by the client only.
        if (ours == local && (state == "01" || state == "03" || state == "08")) ++open;
    }
    return open;
}

std::size_t FakePlatform::websocket_connections() const {
    std::lock_guard lock{impl_->mutex};
    return static_cast<std::size_t>(impl_->websocket_count);
}

}  // namespace corvane::support
