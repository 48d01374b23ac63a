/*
 * Decides from the text of a URL alone, with no name lookup, whether it may receive a credential;
 * input that does not parse is refused.
 */
#include "agents/broker/registry/grant_url.h"

#include <array>

#include <boost/url/parse.hpp>

namespace corvane::agents::broker {

bool mcp_url_allowed(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return false;
    const auto& u = *parsed;
    if (u.has_userinfo() || u.has_fragment()) return false;
    const std::string_view scheme = u.scheme();
    const std::string_view host = u.encoded_host_address();
    if (scheme == "https") return !host.empty();
    if (scheme != "http") return false;
    // The written host, exactly: no name that merely resolves to loopback.
    constexpr std::array<std::string_view, 4> loopback{"localhost", "127.0.0.1", "[::1]", "::1"};
    const std::string_view written = u.encoded_host();
    for (auto allowed : loopback)
        if (written == allowed || host == allowed) return true;
    return false;
}

}  // namespace corvane::agents::broker
