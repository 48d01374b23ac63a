#include "auth/system_browser.h"

#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gtk/gtk.h>

#include "flags/flags.h"
#include "text/case.h"
#include "web/text.h"

namespace corvane::auth {

namespace {

std::optional<std::string> browser_address(std::string_view text) {
    if (web::has_control_character(text)) return std::nullopt;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    boost::urls::url address{*parsed};
    // Only the scheme and host change case, as a browser writes them. A full
    // normalize() also decodes escapes such as %26 and %2F, which turns one
    // query parameter into two or a name into a path.
    address.normalize_scheme();
    if (address.scheme() != "http" && address.scheme() != "https") return std::nullopt;
    if (!address.has_authority() || address.encoded_host().empty()) return std::nullopt;
    address.set_encoded_host(text::lower(address.encoded_host()));
    return std::string{address.buffer()};
}

gboolean launch(gpointer data) {
    const auto* address = static_cast<const std::string*>(data);
    GAppLaunchContext* context = nullptr;
    if (GdkDisplay* display = gdk_display_get_default()) {
        GdkAppLaunchContext* gdk_context = gdk_display_get_app_launch_context(display);
        gdk_app_launch_context_set_timestamp(gdk_context, gtk_get_current_event_time());
        context = G_APP_LAUNCH_CONTEXT(gdk_context);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address->c_str(), context, &error)) {
        g_clear_error(&error);
        // The desktop has no usable default handler: xdg-open finds one by
        // its own rules. Whether it starts is not reported.
        gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(address->c_str()), nullptr};
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
        g_clear_error(&error);
    }
    if (context != nullptr) g_object_unref(context);
    return G_SOURCE_REMOVE;
}

void free_address(gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

std::string_view to_message(BrowserError error) {
    switch (error) {
        case BrowserError::not_http: return "only HTTP(S) browser links are supported";
        case BrowserError::headless: return "My Corvane is running headless, so it opens no browser.";
    }
    return "only HTTP(S) browser links are supported";
}

std::expected<void, BrowserError> open_in_system_browser(std::string_view url) {
    auto address = browser_address(url);
    if (!address) return std::unexpected(BrowserError::not_http);
    if (headless::flags().headless) return std::unexpected(BrowserError::headless);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, launch, new std::string{std::move(*address)}, free_address);
    return {};
}

}  // namespace corvane::auth
