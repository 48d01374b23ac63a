/*
 * Builds a verifying TLS client stream inside the connection, then connects and upgrades it. Trust
 * settings and the expected host must be in place before the handshake, which is where the
 * certificate is checked.
 */
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/websocket_ops.h"

namespace corvane::net::ws_detail {

asio::awaitable<Done> open_tls(std::shared_ptr<Connection> impl, tcp::resolver::results_type endpoints, Target target,
                               WebSocketOptions options) {
    auto& context = impl->tls_context.emplace(ssl::context::tls_client);
    beast::error_code ca_error;
    context.set_default_verify_paths(ca_error);
    // The extra file adds to the system's authorities; if either load fails, no connection is
    // tried.
    if (!ca_error && options.extra_ca_file) context.load_verify_file(options.extra_ca_file->string(), ca_error);
    if (ca_error) co_return std::unexpected(WebSocketError{WebSocketErrorKind::tls, ca_error.message(), {}});
    // Set before the stream is created, because its SSL handle takes the verify mode from the
    // context at that moment.
    context.set_verify_mode(ssl::verify_peer);

    auto& ws = impl->tls.emplace(impl->strand, context);
    SSL* handle = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* check = SSL_get0_param(handle);
    beast::error_code not_an_address;
    // Only the error matters: "example.com" sets it and is checked as a name, "::1" parses and is
    // checked as an address.
    asio::ip::make_address(target.host, not_an_address);
    // OpenSSL checks the name (or address) while verifying the chain, so a
    // certificate for another host fails the handshake itself.
    if (not_an_address) {
        // Server name indication carries host names, not address literals, so only this branch
        // sends it.
        SSL_set_tlsext_host_name(handle, target.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(check, target.host.c_str(), target.host.size());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(check, target.host.c_str());
    }
    set_up(*impl, ws, options.headers);
    Done connected = co_await connect_stream(ws, std::move(endpoints));
    if (!connected) co_return connected;
    co_return co_await upgrade_tls(*impl, std::move(target));
}

}  // namespace corvane::net::ws_detail
