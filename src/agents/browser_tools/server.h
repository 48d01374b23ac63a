#pragma once

// The browser tool server `redezidid_browser`: the answer to one JSON-RPC
// line of a session's broker connection of the browser kind. It owns no
// socket and keeps no state of its own.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::agents::browser_tools {

class BrowserToolsState;
class ViewHost;

inline constexpr std::string_view browser_instructions =
    "A browser of your own beside the person's chat, not signed in as them. The first call asks the person and "
    "waits; no answer is a no. Opening any site other than this workspace's mockups asks the person first. The "
    "person can take over or stop at any time; a stop is final for this session.";

// One compact answer line (without its line end), or none: a line that is
// not an object or has no "id", and every notification, get no answer and
// run nothing. A tools/call is always answered with a result.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> handle(BrowserToolsState& state, ViewHost& views,
                                                                       std::string sid, std::string line);

}  // namespace corvane::agents::browser_tools
