/*
 * Runs HTTP requests through libcurl and turns each outcome into a response or a typed error.
 * `create` sets up one `Impl` with a libcurl share handle and any extra certificate authorities;
 * after that, requests change only the shared libcurl data, under its locks. `send` hands the work
 * to the runtime's blocking pool and `send_blocking` stays on the calling thread, but both end in
 * `Impl::perform`. That checks the headers, configures a fresh easy handle and blocks until
 * libcurl is done, while `on_header` and `on_body` fill the response. URLs and request headers are
 * logged through `loggable_url` and `describe_headers`.
 */
#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "log/log.h"
#include "net/loggable_url.h"
#include "rt/blocking_call.h"
#include "rt/spawn.h"
#include "net/header_text.h"
#include "text/case.h"
#include "text/trim.h"

namespace corvane::net {

namespace {

constexpr std::string_view log_target = "corvane::net";
// Typed long because curl_easy_setopt is variadic and reads this option as a long.
constexpr long max_redirects = 10;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// Frees the whole chain, so the pointer held must be the head of the list.
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Compared without case, since header names are case-insensitive: "COOKIE" is hidden like
// "cookie".
bool always_sensitive(std::string_view name) {
    return text::equal_ignoring_case(name, "authorization") || text::equal_ignoring_case(name, "proxy-authorization") ||
           text::equal_ignoring_case(name, "cookie");
}

// A CR or LF in a header would let a value start a header (or a request) of
// its own; libcurl copies header lines as given.
bool is_token_name(std::string_view name) {
    // The colon is refused because libcurl splits a line at the first one: a name "A:b" with value
    // "c" would go out as header "A" with value "b: c".
    return !name.empty() && !holds_header_control(name) &&
           std::ranges::none_of(name, [](char c) { return c == ':' || c == ' ' || c == '\t'; });
}

// Sorts libcurl's codes into the few kinds callers act on. Proxy failures count as `connect`, and
// a code not listed, such as too many redirects, becomes `other`.
HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::tls;
    default: return HttpErrorKind::other;
    }
}

std::string_view kind_word(HttpErrorKind kind) {
    switch (kind) {
    case HttpErrorKind::invalid_request: return "invalid request";
    case HttpErrorKind::timeout: return "timed out";
    case HttpErrorKind::connect: return "could not connect";
    case HttpErrorKind::tls: return "TLS failed";
    case HttpErrorKind::too_large: return "too large";
    case HttpErrorKind::other: return "failed";
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new kind is left out.
    return "failed";
}

// Passed to `on_body` as its user pointer. `over` records that the limit ended the transfer, which
// libcurl itself reports only as a general write error.
struct BodySink {
    std::string* body;
    std::size_t max;  // 0: no limit
    bool over = false;
};

// Called by libcurl once for each chunk, so the limit is checked against what has been gathered so
// far. With max 10 and 8 bytes held, a chunk of 3 exceeds the 2 left and is dropped whole. The
// body never grows past max, so the subtraction cannot wrap below zero.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    // Answering fewer bytes than given makes libcurl stop reading at once.
    if (sink.max != 0 && bytes > sink.max - sink.body->size()) {
        sink.over = true;
        return 0;
    }
    sink.body->append(data, bytes);
    return bytes;
}

// Called once per header line. The line is not null-terminated, so its length comes from the
// arguments.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    const std::string_view line{data, size * count};
    // Each response (a 100 Continue, every redirect hop) begins with its
    // status line; only the last response's headers are kept.
    if (line.starts_with("HTTP/")) {
        // After a followed 302, this drops the redirect's headers before those of the next
        // response arrive.
        headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers.emplace_back(std::string{text::trim(line.substr(0, colon), " \t\r\n")},
                             std::string{text::trim(line.substr(colon + 1), " \t\r\n")});
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

// Builds one line for the log, such as "Accept: text/html, Cookie: [hidden]". Names are shown in
// full; a value is hidden by its own flag or by `always_sensitive`.
std::string describe_headers(const std::vector<HttpHeader>& headers) {
    std::string text;
    for (const auto& header : headers) {
        if (!text.empty()) text += ", ";
        text += header.name;
        text += ": ";
        const bool hidden = header.sensitive == Sensitive::yes || always_sensitive(header.name);
        text += hidden ? std::string_view{"[hidden]"} : std::string_view{header.value};
    }
    return text;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const HttpHeader& h) { return text::equal_ignoring_case(h.name, name); });
}

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    }
    return "GET";
}

// Looks the status up by a plain scan of the table. A status not in it, such as 599, falls through
// the loop and gives "599".
std::string status_text(int status) {
    static constexpr std::pair<int, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return fmt::format("{} {}", status, phrase);
    return fmt::format("{}", status);
}

// The view points into this response's `headers`, so it is valid only while the response lives and
// its headers stay unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::equal_ignoring_case(key, name)) return std::string_view{value};
    }
    return std::nullopt;
}

// Gives "timed out: " and the message, or just "timed out" when the message is empty.
std::string to_message(const HttpError& error) {
    if (error.message.empty()) return std::string{kind_word(error.kind)};
    return fmt::format("{}: {}", kind_word(error.kind), error.message);
}

// What the client and its running jobs share. `options` and `extra_ca` are settled before `create`
// hands out the client and only read afterwards, which is why `perform` can be const and run on
// several threads at once.
struct HttpClient::Impl {
    Impl(rt::Runtime& rt, HttpClientOptions opts) : runtime{&rt}, options{std::move(opts)} {
        // Reference-counted inside libcurl and thread-safe in this version
        // ("threadsafe" feature), so each client may pair its own init and cleanup.
        global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        // Stays null when the global set-up failed, so `create` needs to test only `share` to
        // catch both failures.
        if (global_ok) share = curl_share_init();
        if (share != nullptr) {
            // The lock callbacks are installed before any data is shared, since easy handles on
            // different threads will use this one share handle.
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
            // libcurl keeps this raw pointer and passes it to `lock` and `unlock`, so the object
            // must stay at one address. That is why copying is deleted below.
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }

    ~Impl() {
        // The share handle goes before the global cleanup it depends on. No easy handle still uses
        // it here, since `perform` destroys its own before returning and a running job holds the
        // `Impl`.
        if (share != nullptr) curl_share_cleanup(share);
        if (global_ok) curl_global_cleanup();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // libcurl calls this before touching shared data. The kind of data picks the mutex, so DNS
    // lookups do not wait for connection work. The access mode is ignored: readers lock
    // exclusively too.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    // Adds the extra authorities to the store libcurl has already filled
    // with the system roots, so both are trusted.
    static CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<Impl*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        // The store takes its own reference to each certificate, so `extra_ca` keeps ownership and
        // can serve every later connection.
        for (const auto& cert : self->extra_ca) X509_STORE_add_cert(store, cert.get());
        ERR_clear_error();  // a duplicate certificate is not a failure
        return CURLE_OK;
    }

    // Reads one certificate after another until a read fails, each owned by `extra_ca` at once.
    // Must run before the first request, because `perform` reads the vector without a lock.
    std::expected<void, HttpError> load_extra_ca(const std::filesystem::path& file) {
        std::FILE* stream = std::fopen(file.c_str(), "r");
        if (stream == nullptr) return std::unexpected(HttpError{HttpErrorKind::invalid_request, "cannot open the CA file"});
        while (X509* cert = PEM_read_X509(stream, nullptr, nullptr, nullptr)) extra_ca.emplace_back(cert);
        std::fclose(stream);
        ERR_clear_error();  // the read past the last certificate
        // An empty result is an error, so a configured file that adds nothing is noticed at
        // creation and not at the first TLS failure.
        if (extra_ca.empty()) return std::unexpected(HttpError{HttpErrorKind::invalid_request, "the CA file holds no certificate"});
        return {};
    }

    std::expected<HttpResponse, HttpError> perform(const HttpRequest& request) const;

    rt::Runtime* runtime;
    HttpClientOptions options;
    std::vector<X509Ptr> extra_ca;
    bool global_ok = false;
    // Null when libcurl could not be initialised.
    CURLSH* share = nullptr;
    // One mutex for each kind of data libcurl can share, indexed by `curl_lock_data`.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// Blocks the calling thread for the whole transfer. Header and agent checks come first, so a
// refused request never reaches libcurl.
std::expected<HttpResponse, HttpError> HttpClient::Impl::perform(const HttpRequest& request) const {
    const std::string shown_url = loggable_url(request.url);
    const std::string_view method = method_name(request.method);
    for (const auto& header : request.headers) {
        if (!is_token_name(header.name) || holds_header_control(header.value)) {
            log::debug(log_target, "http: {} {} refused: a header holds a control character", method, shown_url);
            return std::unexpected(HttpError{HttpErrorKind::invalid_request, "a header holds a control character"});
        }
    }
    // A reference to either the client's or the request's string; both outlive this call. It is
    // checked like a header value because it is sent as the User-Agent header.
    const std::string& agent = request.user_agent.empty() ? options.user_agent : request.user_agent;
    if (holds_header_control(agent)) {
        return std::unexpected(HttpError{HttpErrorKind::invalid_request, "the user agent holds a control character"});
    }

    EasyPtr easy{curl_easy_init()};
    if (!easy) return std::unexpected(HttpError{HttpErrorKind::other, "cannot create a libcurl handle"});
    CURL* h = easy.get();

    ListPtr header_list;
    auto add_line = [&header_list](const std::string& line) {
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        // curl_slist_append returns the head of the same list. The old pointer is released before
        // the reset, since otherwise the reset would free the very nodes that `grown` points to.
        if (grown != nullptr) {
            (void)header_list.release();
            header_list.reset(grown);
        }
    };
    for (const auto& header : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value;
        // "Name:" would remove it.
        add_line(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }

    // Post, put and patch send a body even when it is empty, so the server sees a length of 0.
    // Delete sends one only when there is something in it, and a body set on get or head is
    // ignored.
    const bool sends_body = request.method == Method::post || request.method == Method::put ||
                            request.method == Method::patch ||
                            (request.method == Method::delete_ && !request.body.empty());
    if (sends_body) {
        // libcurl would otherwise add a form content type, and wait for a
        // 100 Continue before larger bodies.
        if (!has_header(request.headers, "content-type")) add_line("Content-Type:");
        // The bare "Name:" form strips the header libcurl would add itself. It is skipped when the
        // caller set that header, so the caller's line stands.
        if (!has_header(request.headers, "expect")) add_line("Expect:");
    }

    // Starts zeroed, so a first character other than null shows later that libcurl wrote a
    // message.
    char error_text[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    BodySink body_sink{.body = &response.body, .max = options.max_body};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Requests run on several threads, and libcurl could otherwise use signals, which act on the
    // whole process, for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl takes 0 as no time limit, so a zero or negative time-out becomes 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count())));
    if (request.redirects == Redirects::follow) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    } else {
        // A redirect then comes back as an ordinary response: the caller sees the 302 and its
        // Location header.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    // `on_header` casts this pointer back to a vector of string pairs, so it must stay in step
    // with `ResponseHeaders`.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    if (!extra_ca.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::add_extra_ca);
        // The cast only satisfies libcurl's void pointer; `add_extra_ca` does not change the
        // `Impl`.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<Impl*>(this));
    }

    switch (request.method) {
    case Method::get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
    // Tells libcurl to expect no body. Setting only the verb to HEAD would leave it waiting for
    // the bytes that Content-Length announces.
    case Method::head: curl_easy_setopt(h, CURLOPT_NOBODY, 1L); break;
    case Method::post: curl_easy_setopt(h, CURLOPT_POST, 1L); break;
    case Method::put:
    case Method::patch:
    // The temporary string may die here, as libcurl copies string options. For put and patch this
    // only renames the verb; the body options below make libcurl send data.
    case Method::delete_: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string{method}.c_str()); break;
    }
    if (sends_body) {
        // Without an explicit size libcurl would measure the body with strlen and cut it at the
        // first null byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // This option is not copied: libcurl reads straight from `request.body`, which must stay
        // unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    log::debug(log_target, "http: {} {} headers: {}", method, shown_url, describe_headers(request.headers));
    rt::note_blocking("curl_easy_perform");
    const CURLcode code = curl_easy_perform(h);
    // Tested before `code`, because stopping in `on_body` also makes libcurl fail, and `kind_of`
    // would turn that write error into `other`.
    if (body_sink.over) {
        HttpError error{HttpErrorKind::too_large,
                        fmt::format("the response body is over {} bytes", options.max_body)};
        log::debug(log_target, "http: {} {} {}", method, shown_url, to_message(error));
        return std::unexpected(std::move(error));
    }
    // Only transport failures land here. A 404 or 500 is a completed transfer and is returned as a
    // response with that status.
    if (code != CURLE_OK) {
        // Prefers the detailed text for this transfer and falls back to libcurl's fixed phrase for
        // the code.
        HttpError error{kind_of(code), error_text[0] != '\0' ? std::string{error_text} : curl_easy_strerror(code)};
        log::debug(log_target, "http: {} {} {}", method, shown_url, to_message(error));
        return std::unexpected(std::move(error));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    log::debug(log_target, "http: {} {} answered {}", method, shown_url, response.status);
    return response;
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_{std::move(impl)} {}
// A moved-from client holds no `Impl`, so it must not send until another client is assigned to it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, HttpError> HttpClient::create(rt::Runtime& runtime, HttpClientOptions options) {
    // Copied out first, because `options` is moved into the `Impl` on the next line.
    auto extra_ca_file = options.extra_ca_file;
    auto impl = std::make_shared<Impl>(runtime, std::move(options));
    if (impl->share == nullptr) return std::unexpected(HttpError{HttpErrorKind::other, "cannot initialise libcurl"});
    if (extra_ca_file) {
        if (auto loaded = impl->load_extra_ca(*extra_ca_file); !loaded) return std::unexpected(loaded.error());
    }
    return HttpClient{std::move(impl)};
}

// Not a coroutine itself: the job is built during the call and owns the request, so the caller's
// arguments need not last until the await.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
    // The job holds the handles, so a client dropped mid-call stays valid
    // until libcurl returns.
    return rt::blocking(*impl_->runtime, [impl = impl_, request = std::move(request)] { return impl->perform(request); });
}

std::expected<HttpResponse, HttpError> HttpClient::send_blocking(const HttpRequest& request) const {
    return impl_->perform(request);
}

}  // namespace corvane::net
