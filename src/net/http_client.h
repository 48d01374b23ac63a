#pragma once

// The program's HTTP client on libcurl. One client per process: its handles
// share connections, DNS answers and TLS sessions between calls. Proxies come
// from the environment (http_proxy, https_proxy, no_proxy) as libcurl reads
// them.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.h"

namespace corvane::net {

enum class Method { get, head, post, put, patch, delete_ };
[[nodiscard]] std::string_view method_name(Method method);

enum class Sensitive { no, yes };
enum class Redirects { none, follow };

struct HttpHeader {
    std::string name{};
    std::string value{};
    // A sensitive value is never logged. Authorization, Proxy-Authorization
    // and Cookie are treated as sensitive whatever this says.
    Sensitive sensitive = Sensitive::no;
};

inline constexpr std::chrono::milliseconds default_request_timeout{30'000};

struct HttpRequest {
    Method method = Method::get;
    std::string url{};
    std::vector<HttpHeader> headers{};
    std::string body{};  // sent for post, put and patch (and delete when not empty)
    std::chrono::milliseconds timeout = default_request_timeout;  // the whole request
    Redirects redirects = Redirects::none;
    std::string user_agent{};  // empty: the client's
};

// Response headers as (name, value) in the order received.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    // The final response's headers (after redirects only the last response's).
    ResponseHeaders headers{};
    std::string body{};

    // The first header of that name, compared without case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// "503 Service Unavailable": the status and its standard reason phrase, or
// the number alone for a status without one.
[[nodiscard]] std::string status_text(int status);

enum class HttpErrorKind {
    invalid_request,  // a header holding a control character, an unusable CA file
    timeout,
    connect,  // resolving or connecting, to the server or to a proxy
    tls,
    too_large,  // the body passed the client's `max_body`; the rest was not read
    other,
};

struct HttpError {
    HttpErrorKind kind{};
    std::string message{};  // libcurl's text; never holds a header value
};
[[nodiscard]] std::string to_message(const HttpError& error);

struct HttpClientOptions {
    std::string user_agent{};
    // A PEM file of certificate authorities trusted besides the system's
    // (a test authority). Everything else verifies against the system roots.
    std::optional<std::filesystem::path> extra_ca_file{};
    // The longest response body read, in bytes; 0 reads any length. A longer
    // body ends the call with `too_large`.
    std::size_t max_body = 0;
};

class HttpClient {
public:
    // `runtime` runs the calls on its blocking pool and must outlive every call.
    [[nodiscard]] static std::expected<HttpClient, HttpError> create(rt::Runtime& runtime,
                                                                     HttpClientOptions options = {});
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();  // a call still running keeps the shared handles alive

    // Runs the request on the blocking pool and resumes on the caller's
    // executor. Whatever the outcome, the request's time-out bounds the wait.
    // Name the request before awaiting: GCC 12 copies an aggregate temporary
    // inside a co_await expression byte by byte, which breaks its strings.
    [[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

    // The same call on the calling thread; never from a runtime worker.
    [[nodiscard]] std::expected<HttpResponse, HttpError> send_blocking(const HttpRequest& request) const;

private:
    struct Impl;
    explicit HttpClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::net
