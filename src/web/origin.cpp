/*
 * Turns an address into the scheme, host and port that decide same-origin questions. origin_of
 * parses with parse_uri, lower-cases scheme and host, and looks the scheme up in a table of
 * default ports; any step that fails falls back to a default-constructed, opaque Origin. A blob:
 * address sends origin_of into itself once more on the inner address. http_origin narrows the
 * result to http and https.
 */
#include "web/origin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <boost/url/url_view.hpp>

#include "text/case.h"
#include "web/uri.h"

namespace corvane::web {

namespace {

struct SpecialScheme {
    std::string_view name;
    std::uint16_t default_port;
};

// Schemes whose addresses have tuple origins; every other scheme (file:,
// data:, our own asset scheme, about:) is opaque, as in browsers.
constexpr std::array<SpecialScheme, 5> special_schemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21},
}};

// Compares exactly, so the scheme must already be lower-cased. The pointer refers to the static
// table and stays valid.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : special_schemes)
        if (s.name == scheme) return &s;
    return nullptr;
}

}  // namespace

// Stores the parts as given: lower-casing and dropping a default port are the caller's work, and
// equality relies on both.
Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
    Origin origin;
    origin.opaque_ = false;
    origin.scheme_ = std::move(scheme);
    origin.host_ = std::move(host);
    origin.port_ = port;
    return origin;
}

std::string Origin::serialize() const {
    if (opaque_) return "null";
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

bool operator==(const Origin& a, const Origin& b) {
    // Checked before the parts, since two opaque origins have equal empty parts and would
    // otherwise compare equal.
    if (a.opaque_ || b.opaque_) return false;
    return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
}

Origin origin_of(std::string_view url) {
    auto parsed = parse_uri(url);
    if (!parsed) return {};
    const boost::urls::url_view& view = *parsed;
    const std::string scheme = text::lower(view.scheme(), text::Fold::c_locale);

    // A blob: address carries the origin of the address inside it.
    if (scheme == "blob") {
        auto inner = origin_of(view.encoded_path());
        if (!inner.is_opaque() && (inner.scheme() == "http" || inner.scheme() == "https")) return inner;
        return {};
    }

    const SpecialScheme* special = find_special(scheme);
    if (special == nullptr || !view.has_authority()) return {};
    std::string host = text::lower(view.encoded_host(), text::Fold::c_locale);
    if (host.empty()) return {};

    std::optional<std::uint16_t> port;
    if (view.has_port() && !view.port().empty()) {
        const std::string_view digits = view.port();
        unsigned value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) return {};
        if (value != special->default_port) port = static_cast<std::uint16_t>(value);
    }
    return Origin::tuple(scheme, std::move(host), port);
}

std::optional<Origin> http_origin(std::string_view url) {
    Origin origin = origin_of(url);
    if (origin.is_opaque() || (origin.scheme() != "http" && origin.scheme() != "https")) return std::nullopt;
    return origin;
}

}  // namespace corvane::web
