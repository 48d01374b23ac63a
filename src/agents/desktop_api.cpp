/*
 * Carries signed-in JSON calls to the HTTP API and turns each reply into its data or an error
 * text. GET and POST share one path, which sends the request, and after a 401 refreshes the
 * sign-in and sends it a second and last time. The repeat goes out only if the renewed sign-in has
 * the same user and API base, so a request made for one account is not sent as another.
 */
#include "agents/desktop_api.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/mod/state.h"
#include "auth/refresh.h"
#include "framework/app.h"
#include "json/reader.h"
#include "net/http_client.h"

namespace corvane::agents::inbox {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view unreachable = "could not reach Corvane";
constexpr std::string_view sign_in_changed = "sign-in changed during request";
constexpr std::string_view unauthorized = "still unauthorized after refresh";

// The flag lets call() tell a 401, which is worth a refresh, from other failures. The outcome
// carries an error text even then, and that text is what the caller gets after a second 401.
struct Reply {
    bool unauthorized = false;
    std::expected<Json, std::string> outcome;
};

// Success needs a 2xx status and no `"status": false` in the body. A 200 with {"status": true,
// "data": 7} gives 7, a 200 with {"status": false, "error": "full"} gives "full (HTTP 200)", and a
// 500 with an unreadable body gives "refused (HTTP 500)".
Reply read(const net::HttpResponse& response) {
    if (response.status == 401) return Reply{.unauthorized = true, .outcome = std::unexpected(std::string{unauthorized})};
    // A body that does not parse counts as null: its status decides.
    auto parsed = json::parse(response.body);
    const Json body = parsed ? std::move(*parsed) : Json(nullptr);
    // Only a boolean false refuses. The type is tested first because get<bool> throws on a string
    // or a number.
    const bool refused = body.is_object() && body.contains("status") && body.at("status").is_boolean() &&
                         !body.at("status").get<bool>();
    if (response.status >= 200 && response.status <= 299 && !refused) {
        // A success without a data member gives JSON null, not an error.
        const auto data = body.is_object() ? body.find("data") : body.end();
        return Reply{.outcome = data != body.end() ? *data : Json(nullptr)};
    }
    std::string message = "refused";
    if (body.is_object() && body.contains("error") && body.at("error").is_string())
        message = body.at("error").get<std::string>();
    return Reply{.outcome = std::unexpected(fmt::format("{} (HTTP {})", message, response.status))};
}

// `client` is the sign-in state's, which outlives every call.
asio::awaitable<Reply> call_once(const net::HttpClient& client, auth::AuthContext context, net::Method method,
                                 std::string path, std::optional<Json> body, std::chrono::milliseconds limit) {
    net::HttpRequest request{
        .method = method,
        .url = fmt::format("{}/api/corvane/{}", context.api_base, path),
        .headers = {{.name = "Authorization", .value = "Bearer " + context.token, .sensitive = net::Sensitive::yes}},
        .timeout = limit,
    };
    // An optional that holds JSON null still counts as a body and is sent as the text `null`.
    if (body) {
        request.headers.push_back({.name = "Content-Type", .value = "application/json"});
        request.body = body->dump();
    }
    auto response = co_await client.send(std::move(request));
    // Only a missing response ends here; a reply with any HTTP status goes on to read().
    if (!response) co_return Reply{.outcome = std::unexpected(std::string{unreachable})};
    co_return read(*response);
}

asio::awaitable<std::expected<Json, std::string>> call(framework::App& app, auth::AuthContext context,
                                                       net::Method method, std::string path, std::optional<Json> body,
                                                       std::chrono::milliseconds limit) {
    auto& auth = app.state<auth::AuthState>();
    // TODO(machine presence): the shared client of machine presence; the
    // sign-in's client carries the call meanwhile.
    const auto* client = auth.client();
    if (client == nullptr) co_return std::unexpected(std::string{unreachable});
    // Arguments are copied, not moved, since the second attempt needs them again. Each attempt
    // gets the full `limit`, so a call can last for two of them plus the refresh.
    auto first = co_await call_once(*client, context, method, path, body, limit);
    if (!first.unauthorized) co_return std::move(first.outcome);

    auto refreshed = co_await auth::refresh(auth);
    if (!refreshed) co_return std::unexpected(fmt::format("token refresh failed: {}", auth::to_message(refreshed.error())));
    // Fetched again because `context` still holds the token that was turned down.
    auto now = auth.context();
    if (!now) co_return std::unexpected(std::string{auth::to_message(now.error())});
    // An unknown user id on either side counts as a change, as the two sign-ins cannot then be
    // shown to match.
    if (now->api_base != context.api_base || !now->user_id || !context.user_id || *now->user_id != *context.user_id)
        co_return std::unexpected(std::string{sign_in_changed});
    auto second = co_await call_once(*client, *now, method, path, body, limit);
    co_return std::move(second.outcome);
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> desktop_get(framework::App& app, auth::AuthContext context,
                                                              std::string path, std::chrono::milliseconds limit) {
    co_return co_await call(app, std::move(context), net::Method::get, std::move(path), std::nullopt, limit);
}

asio::awaitable<std::expected<Json, std::string>> desktop_post(framework::App& app, auth::AuthContext context,
                                                               std::string path, Json body,
                                                               std::chrono::milliseconds limit) {
    co_return co_await call(app, std::move(context), net::Method::post, std::move(path), std::move(body), limit);
}

asio::awaitable<void> post_entry(framework::App& app, Json item, std::uint64_t entry) {
    static_cast<void>(app);
    static_cast<void>(item);
    static_cast<void>(entry);
    co_return;
}

// Only raises a counter in the shared state and polls nothing itself. The atomic add means that
// requests made at the same time all count.
void request_poll(framework::App& app) { app.state<AgentsState>().poll_requests.fetch_add(1); }

}  // namespace corvane::agents::inbox
