#include "browser_view/address_rule.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <glib.h>

#include "framework/assets.h"
#include "web/origin.h"
#include "web/text.h"

namespace corvane::browser_view {

namespace {

constexpr std::string_view too_long = "that address is too long";
constexpr std::string_view not_an_address = "that is not a web address";
constexpr std::string_view wrong_scheme = "only http and https addresses open in the browser view";
constexpr std::string_view own_page = "Corvane's own pages don't open in the browser view";

// The framework serves the program's pages under this host name alone (on
// its own scheme); IPC travels through script messages, not a host.
constexpr std::string_view framework_hosts[] = {framework::asset_host};

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Browsers accept non-ASCII text in an address and send it percent-encoded;
// the URL parser takes ASCII only, so encode those bytes first.
std::string encode_non_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The form browsers show: lower-case scheme and host, the scheme's default
// port dropped, "/" for an empty path of an address with a host.
void normalise(boost::urls::url& url) {
    url.normalize_scheme();
    url.normalize_authority();
    const std::string scheme{url.scheme()};
    if (!is_special(scheme) || !url.has_authority()) return;
    const auto origin = web::origin_of(url.buffer());
    if (!origin.is_opaque() && !origin.port() && url.has_port()) url.remove_port();
    if (url.encoded_path().empty()) url.set_path_absolute(true);
}

// Browsers read a special scheme's host after any run of slashes and
// backslashes ("http:host" and "http:///host" both name `host`); the URI
// parser would take those for paths without a host. Write them as "//".
std::string with_authority_slashes(std::string text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || !is_special(ascii_lower(std::string_view{text}.substr(0, colon)))) return text;
    const auto rest = text.find_first_not_of("/\\", colon + 1);
    return text.substr(0, colon + 1) + "//" + (rest == std::string::npos ? std::string{} : text.substr(rest));
}

bool on_maker_domain(std::string_view host) {
    for (const std::string_view domain : maker_domains) {
        if (host == domain) return true;
        if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

HostFacts HostFacts::make(std::string_view api_base, std::optional<std::string_view> document_url) {
    HostFacts facts;
    std::vector<std::string_view> candidates;
    if (boost::urls::parse_uri(api_base)) candidates.push_back(api_base);
    if (document_url) candidates.push_back(*document_url);
    for (const std::string_view candidate : candidates) {
        const web::Origin origin = web::origin_of(candidate);
        if (origin.is_opaque()) continue;
        std::string text = origin.serialize();
        if (std::find(facts.origins_.begin(), facts.origins_.end(), text) == facts.origins_.end())
            facts.origins_.push_back(std::move(text));
    }
    return facts;
}

std::expected<void, std::string> check_typed(const boost::urls::url& url, const HostFacts& own) {
    if (url.buffer().size() > max_address_length) return std::unexpected(std::string{too_long});
    const std::string scheme = ascii_lower(url.scheme());
    if (scheme != "http" && scheme != "https") return std::unexpected(std::string{wrong_scheme});

    std::string host = ascii_lower(url.encoded_host());
    while (!host.empty() && host.back() == '.') host.pop_back();
    bool own_pages = on_maker_domain(host);
    own_pages = own_pages || std::ranges::find(framework_hosts, std::string_view{host}) != std::end(framework_hosts);
    if (!own_pages) {
        const std::string origin = web::origin_of(url.buffer()).serialize();
        own_pages = std::ranges::find(own.origins(), origin) != own.origins().end();
    }
    if (own_pages) return std::unexpected(std::string{own_page});
    return {};
}

std::expected<boost::urls::url, std::string> typed_rule(std::string_view text, const HostFacts& own) {
    // Page arguments arrive as JSON strings, so the text is UTF-8.
    const std::string_view trimmed = web::trim_unicode_space(text);
    const auto characters = static_cast<std::size_t>(g_utf8_strlen(trimmed.data(), static_cast<gssize>(trimmed.size())));
    if (characters > max_address_length) return std::unexpected(std::string{too_long});
    const std::string encoded = with_authority_slashes(encode_non_ascii(trimmed));
    auto parsed = boost::urls::parse_uri(encoded);
    if (!parsed) return std::unexpected(std::string{not_an_address});
    boost::urls::url url{*parsed};
    // A special address without a host is no address to a browser.
    if (is_special(ascii_lower(url.scheme())) && url.encoded_host().empty())
        return std::unexpected(std::string{not_an_address});
    normalise(url);
    if (auto checked = check_typed(url, own); !checked) return std::unexpected(std::move(checked.error()));
    return url;
}

}  // namespace corvane::browser_view
