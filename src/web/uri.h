#pragma once

// The URI parser with one of its readings refused: Boost.URL takes
// "http://1.2.3.4x/" for the IPv4 host 1.2.3.4 and the path "x/", where a
// browser goes to the host "1.2.3.4x" (and "http://127.0.0.1.corvane.app/"
// to that name, not to 127.0.0.1). After an authority a path is empty or
// starts with '/', so a parse with any other path is refused: no host is
// judged other than the one a browser connects to.

#include <string_view>

#include <boost/url/url_view.hpp>

namespace corvane::web {

[[nodiscard]] bool host_misread(const boost::urls::url_view_base& url);

[[nodiscard]] boost::system::result<boost::urls::url_view> parse_uri(std::string_view text);

}  // namespace corvane::web
