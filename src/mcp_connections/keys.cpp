/*
 * Sends the two credential requests over HTTP and turns each reply into a typed value or a fixed
 * sentence for the person. Minting and revoking both build a small JSON body and pass it to
 * `post`, which returns the reply object once transport, status code, size, JSON shape and the
 * reply's own status flag have passed. The callers then read their fields from its data object.
 * `mint` does not judge the key and URL it returns: `validated` does that, and it has to run
 * before they are used. Error texts are constants, so nothing from a reply, such as the key, ends
 * up in them.
 */
#include "mcp_connections/keys.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "ua/ua.h"

namespace corvane::mcp_connections {

namespace {

using Json = nlohmann::ordered_json;

// The wording follows what may have happened at the other end. After a lost or unreadable reply a
// credential may already exist, so the person is told to check first; a status outside 2xx invites
// a plain retry.
constexpr std::string_view not_finished = "Setup did not finish. Check MCP connections before retrying.";
constexpr std::string_view refused = "Corvane refused the connection request. Try again or use manual setup.";
constexpr std::string_view invalid_reply = "Invalid connection response. Check Your connections before retrying.";
constexpr std::string_view refused_status =
    "Corvane refused the connection request. Check Your connections before retrying.";
constexpr std::string_view invalid_credential = "Invalid credential response. Check Your connections before retrying.";
constexpr std::string_view revoke_unconfirmed = "Could not confirm credential removal. Check Your connections.";

std::string text(std::string_view message) { return std::string{message}; }

bool is_loopback(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// Tab is the one control character let through. A line break is refused because it would end a
// header line that carries the value.
bool header_safe(std::string_view value) {
    for (const unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The data object of a usable reply, or none.
const Json* data_of(const Json& reply) {
    // The pointer leads into `reply`, so callers keep the reply alive while they use it.
    const auto data = reply.find("data");
    return data != reply.end() && data->is_object() ? &*data : nullptr;
}

}  // namespace

std::expected<ConnectionEntry, std::string> Minted::validated() const {
    const auto parsed = boost::urls::parse_absolute_uri(mcp_url);
    if (!parsed) return std::unexpected(std::string{"Invalid MCP URL."});
    const auto& url = *parsed;
    const auto scheme = url.scheme_id();
    const std::string_view host = url.encoded_host();
    const bool allowed = (scheme == boost::urls::scheme::https && !host.empty()) ||
                         (scheme == boost::urls::scheme::http && is_loopback(host));
    if (!allowed || url.has_userinfo() || url.has_fragment()) return std::unexpected(std::string{"Invalid MCP URL."});
    // A key the reply lacked arrives here as an empty string and is refused.
    if (api_key.empty() || api_key.size() > 16'384 || !header_safe(api_key))
        return std::unexpected(std::string{"Invalid credential."});
    return ConnectionEntry{.api_key = api_key, .mcp_url = mcp_url};
}

std::expected<HttpKeys, std::string> HttpKeys::create(rt::Runtime& runtime, std::chrono::milliseconds timeout) {
    // With the reply limit set in the client too, an oversized body shows up in `post` as a
    // `too_large` error.
    auto client = net::HttpClient::create(
        runtime, net::HttpClientOptions{.user_agent = std::string{ua::ua()}, .extra_ca_file = {}, .max_body = max_key_reply});
    if (!client) return std::unexpected(std::string{"Could not prepare connection setup."});
    return HttpKeys{std::move(*client), timeout};
}

boost::asio::awaitable<std::expected<Json, std::string>> HttpKeys::post(auth::AuthContext context, std::string word,
                                                                         std::string body) const {
    std::string origin = context.api_base;
    while (origin.ends_with('/')) origin.pop_back();
    // Redirects are off, so the bearer token goes to the configured origin and is not carried on
    // to another address.
    net::HttpRequest request{
        .method = net::Method::post,
        .url = origin + "/api/corvane/connect/" + word,
        .headers = {{"Authorization", "Bearer " + context.token, net::Sensitive::yes},
                    {"Content-Type", "application/json", net::Sensitive::no}},
        .body = std::move(body),
        .timeout = timeout_,
        .redirects = net::Redirects::none,
        .user_agent = {},
    };
    auto response = co_await client_.send(std::move(request));
    if (!response) {
        // Too large means that an answer did arrive, hence the reply message and not the
        // unfinished one.
        if (response.error().kind == net::HttpErrorKind::too_large) co_return std::unexpected(text(invalid_reply));
        co_return std::unexpected(text(not_finished));
    }
    if (response->status < 200 || response->status > 299) co_return std::unexpected(text(refused));
    if (response->body.size() > max_key_reply) co_return std::unexpected(text(invalid_reply));
    auto reply = json::parse(response->body);
    if (!reply || !reply->is_object()) co_return std::unexpected(text(invalid_reply));
    // A 2xx reply can still be a refusal. The flag must be the boolean true; 1 or "true" does not
    // count.
    const auto status = reply->find("status");
    if (status == reply->end() || !status->is_boolean() || !status->get<bool>())
        co_return std::unexpected(text(refused_status));
    co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<Minted, std::string>> HttpKeys::mint(auth::AuthContext context, std::string label) {
    std::string body = Json{{"add", true}, {"label", std::move(label)}}.dump();
    auto reply = co_await post(std::move(context), "key", std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Json* data = data_of(*reply);
    if (data == nullptr) co_return std::unexpected(text(invalid_reply));
    // The id is checked strictly because revoking depends on it: 7 is accepted, while 0, -7, 7.5
    // and "7" are not.
    const auto id = data->find("credential_id");
    if (id == data->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
        co_return std::unexpected(text(invalid_credential));
    // A missing or mistyped string becomes empty instead of an error. The caller thus still
    // receives the id and can revoke the credential after `validated` rejects it.
    const auto string_of = [data](const char* key) {
        const auto found = data->find(key);
        return found != data->end() && found->is_string() ? found->get<std::string>() : std::string{};
    };
    co_return Minted{.credential_id = id->get<std::uint64_t>(), .api_key = string_of("api_key"),
                     .mcp_url = string_of("mcp_url")};
}

boost::asio::awaitable<std::expected<void, std::string>> HttpKeys::revoke(auth::AuthContext context,
                                                                         std::uint64_t credential_id) {
    std::string body = Json{{"credential_id", credential_id}}.dump();
    auto reply = co_await post(std::move(context), "revoke", std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Json* data = data_of(*reply);
    if (data == nullptr) co_return std::unexpected(text(revoke_unconfirmed));
    // The count must be present and unsigned, but its value is not examined: 0 is a success as
    // well.
    const auto revoked = data->find("revoked");
    if (revoked == data->end() || !revoked->is_number_unsigned()) co_return std::unexpected(text(revoke_unconfirmed));
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::mcp_connections
