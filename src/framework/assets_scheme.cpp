// Serves the embedded assets (a GResource bundle linked into the program)
// through the framework's own scheme.

#include <string>

#include <libsoup/soup.h>

#include "framework/assets.h"
#include "framework/core.h"
#include "log/log.h"

namespace corvane::framework {

namespace {

constexpr std::string_view assets_scheme_log = "corvane::framework";
constexpr std::string_view not_found_text = "not found";

// Builds the whole answer for both found and missing assets, so the security policy and the
// nosniff header go out with 404s as well. The caller keeps its own reference to `body`; the
// stream takes another.
void respond(WebKitURISchemeRequest* request, const AppCore& core, int status, GBytes* body, std::string_view type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    const std::string content_type{type};
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (!core.config.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", core.config.content_security_policy.c_str());
    // Tells the engine to trust the declared type instead of guessing from the content. A script
    // or style sheet with the wrong type is then refused, so a new kind of asset needs its entry
    // in the MIME table.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Takes over the headers.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds its own references by now, so only the local ones are given up.
    g_object_unref(response);
    g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request, const AppCore& core) {
    GBytes* body = g_bytes_new_static(not_found_text.data(), not_found_text.size());
    respond(request, core, 404, body, "text/plain; charset=utf-8");
    g_bytes_unref(body);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& core = *static_cast<const AppCore*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Checks the full address, since the scheme handler is called for any host under the scheme.
    if (uri == nullptr || !is_asset_url(uri)) {
        not_found(request, core);
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // A missing path becomes empty text, which resolve_asset_path refuses for lacking the leading
    // slash.
    auto path = resolve_asset_path(raw_path != nullptr ? raw_path : "");
    if (!path) {
        not_found(request, core);
        return;
    }
    // The resolved path brings its own slash: root "/corvane/web" and path "/redezidid/index.html"
    // give "/corvane/web/redezidid/index.html".
    const std::string resource = core.config.asset_root + *path;
    GError* error = nullptr;
    // Returns a new reference, released after the response. A failed lookup sets `error`, which
    // has to be cleared before the page gets its plain 404.
    GBytes* body = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (body == nullptr) {
        g_clear_error(&error);
        not_found(request, core);
        return;
    }
    respond(request, core, 200, body, mime_type_for(*path));
    g_bytes_unref(body);
}

}  // namespace

// The core is handed to WebKit as a bare pointer with no destroy callback, so it must stay at its
// address for as long as the context can deliver requests.
void register_asset_scheme(AppCore& core) {
    const std::string scheme{asset_scheme};
    webkit_web_context_register_uri_scheme(core.context.get(), scheme.c_str(), on_asset_request, &core, nullptr);
    // A secure context like https (so the pages keep the APIs browsers keep
    // for secure origins), fetchable from its own pages.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    log::debug(assets_scheme_log, "assets: serving {} from {}", scheme, core.config.asset_root);
}

}  // namespace corvane::framework
