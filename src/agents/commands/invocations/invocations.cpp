/*
 * Sends the person's accept or decline to the platform and turns the reply into its `data` or a
 * text to show. The two agent_invocation functions build a body and hand it to post(), which calls
 * post_once() and, after a 401, refreshes the sign-in and calls it once more. post_once() sends
 * the request with the current token, and reply_of() and describe() read what comes back.
 */
#include "agents/commands/invocations/invocations.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/owned/start_accounts.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "text/utf8.h"

namespace corvane::agents::invocations {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view expired = "your session expired — sign in again";
constexpr std::size_t error_limit = 200;

}  // namespace

Json accept_body(std::string_view machine_uid, std::uint64_t id) {
    Json body = Json::object();
    body["id"] = id;
    body["machine_uid"] = machine_uid;
    return body;
}

Json decline_body(std::uint64_t id) {
    Json body = Json::object();
    body["id"] = id;
    return body;
}

// The platform's own `error` text wins over the fixed ones when it is a string and trimmed()
// returns something. A null body goes straight to the status: 500 gives "the request could not be
// updated (HTTP 500)".
std::string describe(int status, const Json& body) {
    if (body.is_object())
        if (const auto found = body.find("error"); found != body.end() && found->is_string())
            if (auto text = commands::trimmed(text::lossy_utf8(found->get_ref<const std::string&>()), error_limit))
                return std::move(*text);
    if (status == 401) return std::string{expired};
    if (status == 403) return "that request is not yours to decide";
    if (status == 404) return "this computer is not registered yet";
    return fmt::format("the request could not be updated (HTTP {})", status);
}

std::expected<Json, std::string> reply_of(int status, std::string_view text) {
    auto parsed = json::parse(text);
    // A body that does not parse becomes null, not an error of its own, so a 502 with an HTML page
    // is still described by its status.
    const Json reply = parsed ? std::move(*parsed) : Json(nullptr);
    if (status < 200 || status > 299) return std::unexpected(describe(status, reply));
    // A 2xx reply can still be a refusal: 200 with {"status": false, "error": "closed"} yields
    // "closed". A `status` that is absent or not a boolean does not count as one.
    const bool refused = reply.is_object() && reply.contains("status") && reply["status"].is_boolean() &&
                         !reply["status"].get<bool>();
    if (refused) return std::unexpected(describe(status, reply));
    if (reply.is_object())
        if (const auto data = reply.find("data"); data != reply.end()) return *data;
    return Json(nullptr);
}

asio::awaitable<Once> post_once(framework::App& app, std::string_view path, Json body) {
    auto& auth = app.state<auth::AuthState>();
    auto token = auth.current_token();
    if (!token) co_return std::unexpected(std::string{"you are signed out"});
    const auto* client = app.state<machine::MachineState>().client();
    if (client == nullptr) co_return std::unexpected(std::string{"could not reach Corvane"});
    net::HttpRequest request{
        .method = net::Method::post,
        .url = fmt::format("{}/api/corvane/{}", auth.api_base(), path),
        .headers = {{.name = "Authorization", .value = "Bearer " + *token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json"}},
        .timeout = request_limit,
    };
    // The replace handler writes U+FFFD for invalid UTF-8, where the default strict one would
    // throw.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(std::string{"could not reach Corvane"});
    // Tested before reply_of(), which would turn the 401 into plain text and leave post() unable
    // to tell it from a refusal.
    if (response->status == 401) co_return std::unexpected(Unauthorized{});
    auto answer = reply_of(response->status, response->body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(*answer);
}

asio::awaitable<std::expected<Json, std::string>> post(framework::App& app, std::string_view path, Json body) {
    using Result = std::expected<Json, std::string>;
    // The body is copied here because the second try may still need it.
    auto first = co_await post_once(app, path, body);
    if (first) co_return Result{std::move(*first)};
    // A text error is final, so a request that failed for another reason than 401 is not sent
    // twice.
    if (auto* text = std::get_if<std::string>(&first.error())) co_return std::unexpected(std::move(*text));
    auto refreshed = co_await auth::refresh(app.state<auth::AuthState>());
    if (!refreshed) co_return std::unexpected(std::string{expired});
    // post_once() asks for the current token on each call, so this try does not reuse the rejected
    // string. A second 401 ends with the expired text, not another refresh.
    auto again = co_await post_once(app, path, std::move(body));
    if (again) co_return Result{std::move(*again)};
    if (auto* text = std::get_if<std::string>(&again.error())) co_return std::unexpected(std::move(*text));
    co_return std::unexpected(std::string{expired});
}

}  // namespace corvane::agents::invocations

namespace corvane::agents::commands {

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_invocation_accept(framework::App& app,
                                                                                                  std::uint64_t id) {
    auto body = invocations::accept_body(app.state<machine::MachineState>().machine_uid(), id);
    co_return co_await invocations::post(app, invocations::accept_path, std::move(body));
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_invocation_decline(framework::App& app,
                                                                                                   std::uint64_t id) {
    co_return co_await invocations::post(app, invocations::decline_path, invocations::decline_body(id));
}

}  // namespace corvane::agents::commands
