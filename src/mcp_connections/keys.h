#pragma once

// The platform's connection credentials: one is minted for each install and
// revoked again when the install leaves it nowhere.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/state.h"
#include "mcp_connections/config.h"
#include "net/http_client.h"
#include "rt/runtime.h"

namespace corvane::mcp_connections {

// A credential as the platform returned it. `api_key` is a secret: written
// only into the tool's configuration, never logged, shown or returned.
struct Minted {
    std::uint64_t credential_id = 0;
    std::string api_key;
    std::string mcp_url;

    [[nodiscard]] std::expected<ConnectionEntry, std::string> validated() const;
};

// Coroutine parameters are values: a call may outlive its caller's temporaries.
class KeyApi {
public:
    virtual ~KeyApi() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<Minted, std::string>> mint(auth::AuthContext context,
                                                                                          std::string label) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> revoke(auth::AuthContext context,
                                                                                          std::uint64_t credential_id) = 0;
};

// The limits of one key request; tests shorten the wait.
inline constexpr std::chrono::seconds key_request_timeout{30};
inline constexpr std::size_t max_key_reply = 1'048'576;

class HttpKeys final : public KeyApi {
public:
    // Fails with "Could not prepare connection setup." when no client can be built.
    [[nodiscard]] static std::expected<HttpKeys, std::string> create(rt::Runtime& runtime,
                                                                    std::chrono::milliseconds timeout = key_request_timeout);

    // POST "{origin}/api/corvane/connect/{word}": the whole reply object.
    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> post(
        auth::AuthContext context, std::string word, std::string body) const;

    boost::asio::awaitable<std::expected<Minted, std::string>> mint(auth::AuthContext context, std::string label) override;
    boost::asio::awaitable<std::expected<void, std::string>> revoke(auth::AuthContext context,
                                                                    std::uint64_t credential_id) override;

private:
    HttpKeys(net::HttpClient client, std::chrono::milliseconds timeout)
        : client_{std::move(client)}, timeout_{timeout} {}

    net::HttpClient client_;
    std::chrono::milliseconds timeout_;
};

}  // namespace corvane::mcp_connections
