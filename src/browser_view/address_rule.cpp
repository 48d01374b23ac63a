#include "browser_view/address_rule.h"

#include <algorithm>
#include <cstdint>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <glib.h>
#include <idn2.h>

#include "framework/assets.h"
#include "text/case.h"
#include "text/trim.h"
#include "web/origin.h"
#include "web/text.h"
#include "web/uri.h"

namespace corvane::browser_view {

namespace {

constexpr std::string_view too_long = "that address is too long";
constexpr std::string_view not_an_address = "that is not a web address";
constexpr std::string_view wrong_scheme = "only http and https addresses open in the browser view";
constexpr std::string_view own_page = "Corvane's own pages don't open in the browser view";

// The framework serves the program's pages under this host name alone (on
// its own scheme); IPC travels through script messages, not a host.
constexpr std::string_view framework_hosts[] = {framework::asset_host};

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
    if (colon == std::string::npos || !is_special(text::lower(std::string_view{text}.substr(0, colon)))) return text;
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

int digit_value(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value < base ? value : -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && digit_value(text[i + 1], 16) >= 0 &&
            digit_value(text[i + 2], 16) >= 0) {
            out += static_cast<char>(digit_value(text[i + 1], 16) * 16 + digit_value(text[i + 2], 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string_view> labels_of(std::string_view host) {
    std::vector<std::string_view> labels;
    for (;;) {
        const auto dot = host.find('.');
        labels.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) return labels;
        host.remove_prefix(dot + 1);
    }
}

// One part of an IPv4 address in the number forms browsers read: "0x" hex,
// a leading zero for octal, else decimal. Values past 32 bits stay past them.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    constexpr std::uint64_t past_32_bits = std::uint64_t{1} << 33;
    std::uint64_t value = 0;
    for (const char c : part) {
        const int digit = digit_value(c, base);
        if (digit < 0) return std::nullopt;
        value = std::min(value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit), past_32_bits);
    }
    return value;
}

// A host whose last label is a number is an IPv4 address to a browser, or
// no host at all; it never goes to DNS as a name.
bool ends_in_a_number(std::string_view host) {
    auto labels = labels_of(host);
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_address(std::string_view host) {
    auto labels = labels_of(host);
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    if (labels.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view label : labels) {
        const auto number = ipv4_number(label);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    std::uint64_t address = numbers.back();
    if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
        address += numbers[i] << (8 * (3 - i));
    }
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

// UTS #46 processing as browsers configure it (non-transitional, no STD3
// rules, no hyphen or length checks). ASCII labels only change case, as
// there; other labels (and "xn--" ones, which must decode) go through
// libidn2, which also maps the ideographic and full-width dots.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    std::string out;
    bool first = true;
    for (const std::string_view label : labels_of(domain)) {
        if (!first) out += '.';
        first = false;
        const std::string lowered = text::lower(label);
        const bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return (c & 0x80) == 0; });
        if (ascii && !lowered.starts_with("xn--")) {
            out += lowered;
            continue;
        }
        char* mapped = nullptr;
        if (idn2_to_ascii_8z(lowered.c_str(), &mapped, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
        out += mapped;
        idn2_free(mapped);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_forbidden_in_domain(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || std::string_view{"#%/:<>?@[\\]^|"}.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_unreserved_or_sub_delim(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view{"-._~!$&'()*+,;="}.find(c) != std::string_view::npos;
}

// What the URI parser accepts of a host or user name a browser accepts as
// it is: every other byte percent-encoded (an existing escape is kept).
std::string uri_escaped(std::string_view text, std::string_view also_allowed) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool escape = c == '%' && i + 2 < text.size() && digit_value(text[i + 1], 16) >= 0 &&
                            digit_value(text[i + 2], 16) >= 0;
        if (escape || is_unreserved_or_sub_delim(c) || also_allowed.find(c) != std::string_view::npos)
            out += c;
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// A special address as a browser splits it: the authority ends at the first
// '/', '\', '?' or '#', the host follows its last '@'. The host is written
// in its mapped form, so the URI parser and the rule see what a browser
// connects to. Nothing when a browser refuses the host or the port.
std::optional<std::string> with_browser_authority(const std::string& text) {
    const auto begin = text.find("://") + 3;
    auto end = text.find_first_of("/\\?#", begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view authority = std::string_view{text}.substr(begin, end - begin);
    const auto at = authority.rfind('@');
    const std::string_view user = at == std::string_view::npos ? std::string_view{} : authority.substr(0, at);
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);

    const auto port_colon = host_port.find(':', host_port.starts_with('[') ? host_port.find(']') : 0);
    const std::string_view host = host_port.substr(0, port_colon);
    const std::string_view port = port_colon == std::string_view::npos ? std::string_view{} : host_port.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (const auto digits = port.find_first_not_of('0'); digits != std::string_view::npos && port.size() - digits > 5)
        return std::nullopt;
    if (!port.empty() && std::stoul(std::string{port}) > 65535) return std::nullopt;

    const auto mapped = browser_host(host);
    if (!mapped) return std::nullopt;
    std::string out = text.substr(0, begin);
    if (at != std::string_view::npos) out += uri_escaped(user, ":") + "@";
    out += mapped->starts_with('[') ? *mapped : uri_escaped(*mapped, "");
    if (port_colon != std::string_view::npos) out += ":" + std::string{port};
    out += std::string_view{text}.substr(end);
    return out;
}

// The origin a browser gives `url`, its host mapped and without trailing
// dots: a host with a final dot names the same server.
std::optional<std::string> comparable_origin(std::string_view url) {
    const web::Origin origin = web::origin_of(url);
    if (origin.is_opaque()) return std::nullopt;
    auto host = browser_host(origin.host());
    if (!host) return std::nullopt;
    std::string bare = *host;
    while (bare.size() > 1 && bare.back() == '.') bare.pop_back();
    // A name that would end in a number without its dots ("0x7f..") is no
    // IPv4 address to a browser: it stays as it is.
    if (bare != *host && ends_in_a_number(bare)) bare = *host;
    return web::Origin::tuple(origin.scheme(), std::move(bare), origin.port()).serialize();
}

}  // namespace

std::optional<std::string> browser_host(std::string_view host) {
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        const std::string inner{host.substr(1, host.size() - 2)};
        in6_addr address{};
        if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &address, text, sizeof text);
        return "[" + std::string{text} + "]";
    }
    const std::string decoded = percent_decoded(host);
    if (decoded.find('\0') != std::string::npos || !g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr))
        return std::nullopt;
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::nullopt;
    if (std::any_of(ascii->begin(), ascii->end(), [](char c) { return is_forbidden_in_domain(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    if (ends_in_a_number(*ascii)) return ipv4_address(*ascii);
    return ascii;
}

HostFacts HostFacts::make(std::string_view api_base, std::optional<std::string_view> document_url) {
    HostFacts facts;
    std::vector<std::string_view> candidates;
    if (web::parse_uri(api_base)) candidates.push_back(api_base);
    if (document_url) candidates.push_back(*document_url);
    for (const std::string_view candidate : candidates) {
        auto origin = comparable_origin(candidate);
        if (!origin) continue;
        if (std::find(facts.origins_.begin(), facts.origins_.end(), *origin) == facts.origins_.end())
            facts.origins_.push_back(std::move(*origin));
    }
    return facts;
}

std::expected<void, std::string> check_typed(const boost::urls::url& url, const HostFacts& own) {
    if (url.buffer().size() > max_address_length) return std::unexpected(std::string{too_long});
    if (web::host_misread(url)) return std::unexpected(std::string{not_an_address});
    const std::string scheme = text::lower(url.scheme());
    if (scheme != "http" && scheme != "https") return std::unexpected(std::string{wrong_scheme});

    // Judged by the host a browser would connect to; one it cannot make
    // out is no address.
    auto host = browser_host(url.encoded_host());
    const auto origin = comparable_origin(url.buffer());
    if (!host || !origin) return std::unexpected(std::string{not_an_address});
    while (!host->empty() && host->back() == '.') host->pop_back();
    const bool own_pages = on_maker_domain(*host) ||
                           std::ranges::find(framework_hosts, std::string_view{*host}) != std::end(framework_hosts) ||
                           std::ranges::find(own.origins(), *origin) != own.origins().end();
    if (own_pages) return std::unexpected(std::string{own_page});
    return {};
}

std::expected<boost::urls::url, std::string> typed_rule(std::string_view text, const HostFacts& own) {
    // Page arguments arrive as JSON strings, so the text is UTF-8.
    const std::string_view trimmed = text::trim(text, text::separator_space);
    const auto characters = static_cast<std::size_t>(g_utf8_strlen(trimmed.data(), static_cast<gssize>(trimmed.size())));
    if (characters > max_address_length) return std::unexpected(std::string{too_long});
    std::string encoded = with_authority_slashes(encode_non_ascii(trimmed));
    const auto colon = encoded.find(':');
    const bool special =
        colon != std::string::npos && is_special(text::lower(std::string_view{encoded}.substr(0, colon)));
    if (special) {
        auto split = with_browser_authority(encoded);
        if (!split) return std::unexpected(std::string{not_an_address});
        encoded = std::move(*split);
    }
    auto parsed = web::parse_uri(encoded);
    if (!parsed) return std::unexpected(std::string{not_an_address});
    boost::urls::url url{*parsed};
    normalise(url);
    if (auto checked = check_typed(url, own); !checked) return std::unexpected(std::move(checked.error()));
    return url;
}

}  // namespace corvane::browser_view
