// Addresses typed into a browser view, and the program's own origins. The
// oracle: an address is judged by the host a browser would go to. When the
// rule lets an address through, its host is the mapped form of the host a
// browser finds in the typed text (after the last '@'), and neither libidn2
// on that host nor glibc's IPv4 reader on it names one of the program's own
// places; the answer passes the rule again unchanged. An origin the program
// calls its own is refused when typed.

#include <arpa/inet.h>
#include <idn2.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <glib.h>

#include "browser_view/address_rule.h"
#include "oracle.h"

namespace {

namespace browser_view = corvane::browser_view;
using corvane::fuzz::fail;

const browser_view::HostFacts own = browser_view::HostFacts::make("http://127.0.0.1:8080", "https://api.example.net/app");

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string without_trailing_dots(std::string host) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

bool on_maker_domain(const std::string& host) {
    for (const std::string_view domain : browser_view::maker_domains)
        if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                               host[host.size() - domain.size() - 1] == '.'))
            return true;
    return false;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string{text.substr(i + 1, 2)}, nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Authority {
    std::string host;
    std::string port;
};

// The WHATWG split of a special address: the authority after the scheme and
// any slashes, to the first '/', '\', '?' or '#'; the host after its last '@'.
std::optional<Authority> browser_authority(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string scheme = ascii_lower(text.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) return std::nullopt;  // IPv6: the rule's own reader is all there is here
    const auto port = rest.find(':');
    return Authority{std::string{rest.substr(0, port)},
                     port == std::string_view::npos ? std::string{} : std::string{rest.substr(port + 1)}};
}

// Whether libidn2 or glibc, on their own, would take `host` to one of the
// program's places.
bool names_our_place(const Authority& authority, std::string_view scheme) {
    const std::string decoded = percent_decoded(authority.host);
    if (decoded.find('\0') != std::string::npos) return false;
    char* mapped = nullptr;
    if (idn2_to_ascii_8z(decoded.c_str(), &mapped, IDN2_NONTRANSITIONAL) == IDN2_OK) {
        const std::string host = without_trailing_dots(mapped);
        idn2_free(mapped);
        if (on_maker_domain(host) || host == "localhost") return true;
        if (scheme == "https" && host == "api.example.net" && (authority.port.empty() || std::atoi(authority.port.c_str()) == 443))
            return true;
    }
    in_addr address{};
    if (scheme == "http" && !decoded.empty() && inet_aton(decoded.c_str(), &address) == 1 &&
        ntohl(address.s_addr) == 0x7f000001 && !authority.port.empty() &&
        authority.port.find_first_not_of('0') != std::string::npos && std::atoi(authority.port.c_str()) == 8080)
        return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    // Page arguments are JSON strings: UTF-8 text only.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return 0;

    // Whatever the program was configured with, its own origins are refused.
    const auto facts = browser_view::HostFacts::make(text, std::nullopt);
    for (const auto& origin : facts.origins()) {
        const auto typed = browser_view::typed_rule(origin + "/", facts);
        if (typed) fail("an own origin was let through", origin);
    }

    const auto answer = browser_view::typed_rule(text, own);
    if (!answer) return 0;
    const std::string result{answer->buffer()};
    const std::string scheme{answer->scheme()};
    if (scheme != "http" && scheme != "https") fail("a scheme other than http(s)", text);
    const auto host = browser_view::browser_host(answer->encoded_host());
    if (!host) fail("let through a host a browser refuses", text);
    if (browser_view::browser_host(*host) != host) fail("the mapped host maps again differently", text);
    const std::string bare = without_trailing_dots(*host);
    if (on_maker_domain(bare) || bare == "localhost") fail("let through the program's own host", text);

    // The typed text's own host, as a browser splits it, is the one judged.
    if (const auto authority = browser_authority(text)) {
        if (const auto typed_host = browser_view::browser_host(authority->host); typed_host && *typed_host != *host)
            fail("judged another host than the browser's", text);
        if (names_our_place(*authority, scheme)) fail("a library names our place for a host let through", text);
    }

    const auto again = browser_view::typed_rule(result, own);
    if (!again || again->buffer() != result) fail("the answer does not pass the rule unchanged", text);
    return 0;
}
