/*
 * Translates between addresses of the embedded assets and paths in the bundle, and picks the
 * content type by extension. asset_url builds an address, is_asset_url recognises one, and
 * resolve_asset_path turns its path into a checked bundle path, whose ending mime_type_for then
 * looks up. The functions share no state beyond constants, so they can be called in any order and
 * from any thread.
 */
#include "framework/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "text/case.h"

namespace corvane::framework {

namespace {

// The types a page's loader is strict about (scripts, style sheets, module
// workers) must be exact; anything unknown is served as bytes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> mime_types{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".webp", "image/webp"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
}};

}  // namespace

// Leading slashes are dropped so that "/a.html" and "a.html" give the same address. The rest is
// appended as it stands, so characters that need percent-encoding must arrive encoded.
std::string asset_url(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url{asset_scheme};
    url += "://";
    url += asset_host;
    url += '/';
    url += path;
    return url;
}

bool is_asset_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    return text::lower(parsed->scheme(), text::Fold::c_locale) == asset_scheme && parsed->has_authority() &&
           parsed->encoded_host() == asset_host && !parsed->has_port() && !parsed->has_userinfo();
}

std::optional<std::string> resolve_asset_path(std::string_view request_path) {
    auto encoded = boost::urls::make_pct_string_view(request_path);
    if (!encoded) return std::nullopt;
    // Decoding comes before the segment check, so that escaped dots and slashes are seen as what
    // they become: "/a/%2e%2e/b" turns into "/a/../b" and is refused at its second segment.
    // Decoding happens once only, and a malformed escape was already refused above.
    std::string path = encoded->decode();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view segment{path.data() + start, end - start};
        if (segment == "." || segment == "..") return std::nullopt;
        start = end + 1;
    }
    return path;
}

std::string_view mime_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The dot must come after the last slash, or it belongs to a directory: "/v1.2/readme" has no
    // extension and is served as bytes, while "/app.min.JS" gives ".js".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string extension = text::lower(path.substr(dot), text::Fold::c_locale);
        for (const auto& [ext, type] : mime_types)
            if (ext == extension) return type;
    }
    return "application/octet-stream";
}

}  // namespace corvane::framework
