#pragma once

// How every request of the agent side reaches the platform: sent with
// machine presence's shared client (the program's user agent; a reply body
// past machine::reply_body_limit ends the call as `too_large`), the access
// token as a bearer credential that is never logged, and the answer's
// status and headers passed to machine::MachineState::note_status before
// the caller reads them, so that a 429 to any call slows the whole process
// down. It never waits out a back-off: a caller that calls on its own asks
// `throttled_for` first.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"

namespace corvane::machine {
class MachineState;
}

namespace corvane::agents::inbox {

struct PlatformRequest {
    net::Method method = net::Method::post;
    std::string url{};
    std::string token{};
    std::optional<std::string> json{};  // the body, sent as application/json
    std::chrono::milliseconds limit = net::default_request_timeout;
};

// Without a shared client nothing is sent (`connect`, "no HTTP client").
// `machine` outlives the call.
[[nodiscard]] boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> send(
    machine::MachineState& machine, PlatformRequest request);

}  // namespace corvane::agents::inbox
