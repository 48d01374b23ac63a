#include "support/fake_platform.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>


namespace corvane::support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

FakeReply not_found() {
    FakeReply reply;
    reply.status = 404;
    return reply;
}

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

// --- test certificate authority -------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string{"fake platform: cannot "} + what);
}

KeyPtr new_key() {
    KeyPtr key{EVP_EC_gen("P-256")};
    check(key != nullptr, "generate a key");
    return key;
}

struct Extension {
    int nid;
    const char* value;
};

// `issuer` empty: self-signed.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                 std::initializer_list<Extension> extensions) {
    CertPtr cert{X509_new()};
    check(cert != nullptr, "create a certificate");
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& extension : extensions) {
        X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value);
        check(made != nullptr, "make a certificate extension");
        X509_add_ext(cert.get(), made, -1);
        X509_EXTENSION_free(made);
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign a certificate");
    return cert;
}

void write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
    BioPtr bio{BIO_new_file(file.c_str(), "w")};
    check(bio != nullptr, "write a PEM file");
    if (cert != nullptr) check(PEM_write_bio_X509(bio.get(), cert) == 1, "write a certificate");
    if (key != nullptr) check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write a key");
}

struct Authority {
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};

// Its own temporary folder, not the shared fixture's: this library is shared
// and links nothing of the other fixtures.
class CaFolder {
public:
    CaFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fake-platform-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~CaFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    CaFolder(const CaFolder&) = delete;
    CaFolder& operator=(const CaFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

Authority make_authority(const std::filesystem::path& folder) {
    const KeyPtr ca_key = new_key();
    const CertPtr ca = new_cert(ca_key.get(), "Corvane Test Authority", nullptr, ca_key.get(), 1,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
    const KeyPtr server_key = new_key();
    const CertPtr server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2,
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid:always"}});
    Authority authority{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    write_pem(authority.ca_file, ca.get(), nullptr);
    write_pem(authority.cert_file, server.get(), nullptr);
    write_pem(authority.key_file, nullptr, server_key.get());
    return authority;
}

}  // namespace

std::string RecordedRequest::path() const { return path_of(target); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

struct FakePlatform::Impl {
    explicit Impl(Tls tls) : tls_mode{tls} {
        bypass_proxy_for_loopback();
        if (tls == Tls::on) {
            folder.emplace();
            const Authority authority = make_authority(folder->path());
            ca = authority.ca_file;
            auto& context = tls_context.emplace(ssl::context::tls_server);
            context.use_certificate_chain_file(authority.cert_file.string());
            context.use_private_key_file(authority.key_file.string(), ssl::context::pem);
        }
        io = std::make_unique<asio::io_context>(1);
        work.emplace(io->get_executor());
        tcp::acceptor acceptor{*io, tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
        port = acceptor.local_endpoint().port();
        asio::co_spawn(*io, accept_loop(std::move(acceptor)), asio::detached);
        thread = std::thread{[this] { io->run(); }};
    }

    ~Impl() {
        work.reset();
        io->stop();
        thread.join();
        // Destroys the suspended connections while the state they record
        // into still exists.
        io.reset();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void record(RecordedRequest request) {
        std::lock_guard lock{mutex};
        requests.push_back(std::move(request));
    }

    void record(Frame frame) {
        std::lock_guard lock{mutex};
        frames.push_back(std::move(frame));
    }

    FakeReply take_reply(const std::string& method, const std::string& path) {
        std::lock_guard lock{mutex};
        auto found = routes.find({method, path});
        if (found == routes.end() || found->second.empty()) return default_reply;
        FakeReply next = std::move(found->second.front());
        found->second.pop_front();
        return next;
    }

    bool upgrades(const std::string& path) {
        std::lock_guard lock{mutex};
        return std::ranges::find(websocket_paths, path) != websocket_paths.end();
    }

    std::optional<Frame> next_outgoing() {
        std::lock_guard lock{mutex};
        if (outgoing.empty()) return std::nullopt;
        Frame frame = std::move(outgoing.front());
        outgoing.pop_front();
        return frame;
    }

    asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(tuple_awaitable);
            if (error) co_return;
            asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve_connection(tcp::socket socket) {
        beast::tcp_stream stream{std::move(socket)};
        if (!tls_context) {
            co_await serve_http(std::move(stream));
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> tls{std::move(stream), *tls_context};
        auto [error] = co_await tls.async_handshake(ssl::stream_base::server, tuple_awaitable);
        if (error) co_return;
        co_await serve_http(std::move(tls));
    }

    template <typename Stream>
    asio::awaitable<void> serve_http(Stream stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [read_error, read_size] = co_await http::async_read(stream, buffer, request, tuple_awaitable);
            if (read_error) co_return;
            RecordedRequest recorded{std::string{request.method_string()}, std::string{request.target()}, {}, request.body()};
            for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
            const std::string method = recorded.method;
            const std::string path = recorded.path();
            record(std::move(recorded));

            if (websocket::is_upgrade(request) && upgrades(path)) {
                co_await serve_websocket(websocket::stream<Stream>{std::move(stream)}, std::move(request));
                co_return;
            }

            FakeReply reply = take_reply(method, path);
            if (reply.hang) {
                asio::steady_timer never{stream.get_executor(), asio::steady_timer::time_point::max()};
                co_await never.async_wait(tuple_awaitable);
                co_return;
            }
            if (reply.delay.count() > 0) {
                asio::steady_timer delay{stream.get_executor(), reply.delay};
                co_await delay.async_wait(tuple_awaitable);
            }
            http::response<http::string_body> response;
            response.version(request.version());
            response.result(static_cast<unsigned>(reply.status));
            for (const auto& [name, value] : reply.headers) response.insert(name, value);
            if (request.method() != http::verb::head) response.body() = std::move(reply.body);
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            auto [write_error, write_size] = co_await http::async_write(stream, response, tuple_awaitable);
            if (write_error || !response.keep_alive()) co_return;
        }
    }

    template <typename Ws>
    asio::awaitable<void> read_frames(Ws& ws) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [error, size] = co_await ws.async_read(buffer, tuple_awaitable);
            if (error) {
                if (error == websocket::error::closed) {
                    const auto& reason = ws.reason();
                    std::optional<std::uint16_t> code;
                    if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
                    record(Frame::close(code, std::string{reason.reason.data(), reason.reason.size()}));
                }
                co_return;
            }
            const std::string data = beast::buffers_to_string(buffer.data());
            record(ws.got_text() ? Frame::text(data) : Frame::binary(data));
            buffer.consume(size);
        }
    }

    template <typename Ws>
    asio::awaitable<void> write_frames(Ws& ws, std::uint64_t id, asio::steady_timer& wake) {
        for (;;) {
            std::optional<Frame> frame = newest_websocket == id ? next_outgoing() : std::nullopt;
            if (!frame) {
                co_await wake.async_wait(tuple_awaitable);
                const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) co_return;
                continue;
            }
            beast::error_code error;
            switch (frame->kind) {
            case FrameKind::text:
            case FrameKind::binary: {
                ws.text(frame->kind == FrameKind::text);
                auto [written, size] = co_await ws.async_write(asio::buffer(frame->data), tuple_awaitable);
                error = written;
                break;
            }
            case FrameKind::ping:
            case FrameKind::pong: {
                const websocket::ping_data payload{frame->data.data(), frame->data.size()};
                auto [sent] = frame->kind == FrameKind::ping ? co_await ws.async_ping(payload, tuple_awaitable)
                                                             : co_await ws.async_pong(payload, tuple_awaitable);
                error = sent;
                break;
            }
            case FrameKind::close: {
                websocket::close_reason reason;
                if (frame->close_code) {
                    reason.code = *frame->close_code;
                    reason.reason = frame->data;
                }
                (void)co_await ws.async_close(reason, tuple_awaitable);
                co_return;
            }
            }
            if (error) co_return;
        }
    }

    template <typename Stream>
    asio::awaitable<void> serve_websocket(websocket::stream<Stream> ws, http::request<http::string_body> request) {
        // No keep-alive pings of our own: a test sends the pings it wants.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) record(Frame::ping(std::string{payload}));
            if (kind == websocket::frame_type::pong) record(Frame{FrameKind::pong, std::string{payload}, {}});
        });
        auto [error] = co_await ws.async_accept(request, tuple_awaitable);
        if (error) co_return;
        std::uint64_t id = 0;
        {
            std::lock_guard lock{mutex};
            id = ++websocket_count;
        }
        newest_websocket = id;
        asio::steady_timer wake{ws.get_executor(), asio::steady_timer::time_point::max()};
        wakes.push_back(&wake);
        struct Unregister {
            std::vector<asio::steady_timer*>& list;
            asio::steady_timer* timer;
            ~Unregister() { std::erase(list, timer); }
        } unregister{wakes, &wake};
        co_await (read_frames(ws) || write_frames(ws, id, wake));
    }

    const Tls tls_mode;
    std::optional<CaFolder> folder;
    std::filesystem::path ca;
    std::optional<ssl::context> tls_context;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> routes;  // guarded by mutex
    FakeReply default_reply = not_found();                                          // guarded by mutex
    std::vector<RecordedRequest> requests;                                          // guarded by mutex
    std::vector<std::string> websocket_paths;                                       // guarded by mutex
    std::deque<Frame> outgoing;                                                     // guarded by mutex
    std::vector<Frame> frames;                                                      // guarded by mutex
    std::uint64_t websocket_count = 0;                                              // guarded by mutex

    // Touched only on the server thread.
    std::uint64_t newest_websocket = 0;
    std::vector<asio::steady_timer*> wakes;

    std::unique_ptr<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
};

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
    asio::post(*impl_->io, [impl = impl_.get()] {
        for (auto* wake : impl->wakes) wake->cancel();
    });
}

std::vector<Frame> FakePlatform::received() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->frames;
}

std::size_t FakePlatform::websocket_connections() const {
    std::lock_guard lock{impl_->mutex};
    return static_cast<std::size_t>(impl_->websocket_count);
}

}  // namespace corvane::support
