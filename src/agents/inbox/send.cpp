/*
 * Builds an HTTP request out of one PlatformRequest, sends it with the machine state's client and
 * lets that state see the answer's status on the way back.
 */
#include "agents/inbox/send.h"

#include <utility>

#include "machine/state.h"

namespace corvane::agents::inbox {

boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> send(machine::MachineState& machine,
                                                                              PlatformRequest request) {
    const auto* client = machine.client();
    if (client == nullptr)
        co_return std::unexpected(net::HttpError{.kind = net::HttpErrorKind::connect, .message = "no HTTP client"});
    net::HttpRequest http{
        .method = request.method,
        .url = std::move(request.url),
        .headers = {{.name = "Authorization", .value = "Bearer " + request.token, .sensitive = net::Sensitive::yes}},
        .timeout = request.limit,
    };
    // A request without JSON goes out with neither a Content-Type header nor a body.
    if (request.json) {
        http.headers.push_back({.name = "Content-Type", .value = "application/json"});
        http.body = std::move(*request.json);
    }
    auto response = co_await client->send(std::move(http));
    // A transport error has no status to note and goes back to the caller as it is.
    if (response) static_cast<void>(machine.note_status(response->status, response->headers));
    co_return response;
}

}  // namespace corvane::agents::inbox
