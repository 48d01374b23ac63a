/*
 * Parses with Boost.URL, then turns a misread host into an ordinary parse error, so callers have
 * one failure to check.
 */
#include "web/uri.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace corvane::web {

bool host_misread(const boost::urls::url_view_base& url) {
    const auto path = url.encoded_path();
    return url.has_authority() && !path.empty() && !path.starts_with('/');
}

// The view points into `text`, which must outlive it.
boost::system::result<boost::urls::url_view> parse_uri(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (parsed && host_misread(*parsed)) return boost::urls::grammar::error::invalid;
    return parsed;
}

}  // namespace corvane::web
