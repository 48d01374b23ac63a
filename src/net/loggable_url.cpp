/*
 * Rebuilds a URL from its loggable parts, still percent-encoded; text that does not parse becomes
 * a fixed phrase, never echoed.
 */
#include "net/loggable_url.h"

#include <boost/url/parse.hpp>

namespace corvane::net {

std::string loggable_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "(unreadable address)";
    const auto& u = *parsed;
    std::string text{u.scheme()};
    text += "://";
    text += u.encoded_host_and_port();
    text += u.encoded_path();
    return text;
}

}  // namespace corvane::net
