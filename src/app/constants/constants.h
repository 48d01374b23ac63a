#pragma once

// The values this program chooses for itself: the maker's hosts, the
// web-font service and the built-in API origin. Production builds use the
// defaults below; a test build overrides any of them with the CMake cache
// variable named beside it (the generated header carries the override, empty
// when none is set), so tests can point the program at 127.0.0.1.

#include <string_view>

#include "app/constants/overrides.h"

namespace corvane::app::constants {

namespace detail {
[[nodiscard]] constexpr std::string_view pick(std::string_view override_value, std::string_view fallback) {
    return override_value.empty() ? fallback : override_value;
}
}  // namespace detail

// The maker's web host: serves the workspaces web application (the remote
// grant's pages) and the update feed. CORVANE_MAKER_WEB_HOST.
inline constexpr std::string_view maker_web_host = detail::pick(overrides::maker_web_host, "my.corvane.app");

// Every subdomain of it may be framed by the pages (https only).
// CORVANE_HOSTED_SITES_DOMAIN.
inline constexpr std::string_view hosted_sites_domain =
    detail::pick(overrides::hosted_sites_domain, "sites.corvane.app");

// The web-font service: its stylesheet host and its font-file host, over
// https. CORVANE_FONT_STYLESHEET_HOST, CORVANE_FONT_FILE_HOST.
inline constexpr std::string_view font_stylesheet_host =
    detail::pick(overrides::font_stylesheet_host, "fonts.googleapis.com");
inline constexpr std::string_view font_file_host = detail::pick(overrides::font_file_host, "fonts.gstatic.com");

// The platform API the program talks to unless told otherwise.
// CORVANE_API_ORIGIN.
inline constexpr std::string_view api_origin = detail::pick(overrides::api_origin, "https://api.corvane.app");

// The update signing key: the Base64 text of the two-line minisign public
// key file. CORVANE_UPDATER_PUBKEY (a test build's own key).
inline constexpr std::string_view updater_pubkey = detail::pick(
    overrides::updater_pubkey,
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkE5OENFRkRCMTVFQkQ3NQpSV1IxdlY2eC9jNllhcS9MU25oN3FwZTNm"
    "c1lLcWNDWE9XTnh0MExNSmR0NnF5L29tcjllb2RpNwo=");

// The framework's IPC in the security policy. Our bridge posts through
// WebKit script messages, which the policy does not govern; the two sources
// keep the policy's connect list in its documented form.
inline constexpr std::string_view ipc_scheme_source = "ipc:";
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";

}  // namespace corvane::app::constants
