/*
 * Sorts each main-frame load of the main window into the program's own pages and everything else.
 * is_app_page decides by scheme, host or origin; on_main_frame_load remembers an accepted address
 * in MainNav, sends outside web addresses to the system browser and denies the load once some
 * program page has been remembered.
 */
#include "main_nav/main_nav.h"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "auth/system_browser.h"
#include "framework/assets.h"
#include "log/log.h"
#include "popout/app_document.h"
#include "text/case.h"
#include "web/origin.h"

namespace corvane::main_nav {

namespace {

constexpr std::string_view log_target = "corvane::main_nav";

struct Parsed {
    std::string scheme;  // lower case
    std::string host;    // as parsed
    bool has_host = false;
};

// A full address with a scheme is required, so a bare path such as "/inbox" gives none. The parts
// are copied because the parsed view refers to the caller's text.
std::optional<Parsed> parse(std::string_view url) {
    auto view = boost::urls::parse_uri(url);
    if (!view) return std::nullopt;
    Parsed parsed;
    parsed.scheme = text::lower(view->scheme(), text::Fold::c_locale);
    parsed.has_host = view->has_authority() && !view->encoded_host().empty();
    parsed.host = view->host();
    return parsed;
}

}  // namespace

std::optional<std::string> MainNav::last_app_page() const {
    std::lock_guard lock{mutex_};
    return last_app_page_;
}

void MainNav::set_last_app_page(std::string url) {
    std::lock_guard lock{mutex_};
    last_app_page_ = std::move(url);
}

bool is_app_page(std::string_view url, const popout::AppDocument& document) {
    auto parsed = parse(url);
    if (!parsed) return false;
    if (parsed->scheme == "blob" || parsed->scheme == "data" || parsed->scheme == "about") return true;
    // The framework serves the embedded pages under its own scheme alone;
    // a plain http(s) localhost page is somebody else's server.
    if (parsed->scheme == framework::asset_scheme && parsed->has_host && parsed->host == framework::asset_host)
        return true;
    if (const auto* remote = document.remote_url()) {
        const web::Origin own = web::origin_of(remote->buffer());
        // An opaque origin for the document matches nothing, so two opaque origins are never
        // compared. Otherwise the path plays no part, while another port makes another origin.
        return !own.is_opaque() && web::origin_of(url) == own;
    }
    return false;
}

framework::NavigationPolicy on_main_frame_load(framework::App& app, framework::Window& window, std::string_view url) {
    using framework::NavigationPolicy;
    // Checked first, so loads in other windows are neither remembered nor opened in the browser.
    if (window.label() != "main") return NavigationPolicy::allow;
    const auto* document = app.try_state<popout::AppDocument>();
    auto* nav = app.try_state<MainNav>();
    if (document == nullptr || nav == nullptr) return NavigationPolicy::allow;

    if (is_app_page(url, *document)) {
        // Remembered when the load is let through, not when it finishes; blob:, data: and about:
        // addresses count as well.
        nav->set_last_app_page(std::string{url});
        return NavigationPolicy::allow;
    }
    // Other schemes, and text that does not parse, open nothing but still go on to the decision
    // below. A browser that fails to open is only logged and does not change the answer.
    if (auto parsed = parse(url); parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->has_host)
        if (!auth::open_in_system_browser(url))
            log::warn(log_target, "navigation: an outside page could not be opened in the system browser");

    // Until a program page has been remembered there is none to stay on, so denying the load could
    // leave the window without a page.
    if (!nav->last_app_page()) {
        log::warn(log_target, "navigation: main left the app before any app page loaded");
        return NavigationPolicy::allow;
    }
    // Ended before it commits, the load leaves main on the program page it
    // shows: nothing needs loading again.
    log::info(log_target, "navigation: main was sent outside the app; the app page is back");
    return NavigationPolicy::deny;
}

}  // namespace corvane::main_nav
