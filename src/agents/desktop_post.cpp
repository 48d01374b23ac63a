/*
 * Builds and sends one JSON POST under the caller's sign-in, and reads whole-number members out of
 * parsed replies. It neither retries nor looks at the HTTP status: the response or the transport
 * error goes back to the caller as it came.
 */
#include "agents/desktop_post.h"

#include <fmt/format.h>

#include "auth/state.h"
#include "json/reader.h"

namespace corvane::agents::desktop_post {

boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> post(const net::HttpClient& client,
                                                                              const auth::AuthContext& context,
                                                                              std::string_view path, std::string body) {
    net::HttpRequest request{
        .method = net::Method::post,
        .url = fmt::format("{}/api/corvane/{}", context.api_base, path),
        .headers = {{.name = "Authorization", .value = "Bearer " + context.token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json"}},
        .body = std::move(body),
        .timeout = call_limit,
    };
    auto response = co_await client.send(std::move(request));
    co_return response;
}

std::optional<std::uint64_t> whole(const nlohmann::ordered_json& object, std::string_view key) {
    // A reply that is not an object, a missing key and a value json::read refuses all give none,
    // so the caller cannot tell these cases apart.
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    auto value = json::read<std::uint64_t>(*found);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace corvane::agents::desktop_post
