#include "agents/broker/release.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/broker/registry/registry.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"

namespace corvane::agents::broker {

namespace {

using Json = nlohmann::ordered_json;

std::unexpected<std::string> refused(std::string word) { return std::unexpected(std::move(word)); }

bool platform_word(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> release_secret(framework::App& app, std::string sid,
                                                                               std::string name) {
    if (!app.state<BrokerState>().remote_grant(sid)) co_return refused("terminal");
    auto& auth = app.state<auth::AuthState>();
    const auto context = auth.context();
    if (!context) co_return refused("signed_out");
    auto& machine = app.state<machine::MachineState>();
    const auto* client = machine.client();
    if (client == nullptr) co_return refused("unreachable");
    const Json body{{"machine_uid", machine.machine_uid()}, {"sid", sid}, {"name", name}};
    net::HttpRequest request{.method = net::Method::post,
                             .url = fmt::format("{}/api/corvane/desktop/session/secret/release", context->api_base),
                             .headers = {{.name = "Authorization", .value = "Bearer " + context->token,
                                          .sensitive = net::Sensitive::yes},
                                         {.name = "Content-Type", .value = "application/json"}},
                             .body = body.dump(),
                             .timeout = net::default_request_timeout};
    auto response = co_await client->send(std::move(request));
    if (!response) co_return refused("unreachable");
    static_cast<void>(machine.note_status(response->status, response->headers));
    Json reply = nullptr;
    if (auto parsed = json::parse(response->body)) reply = std::move(*parsed);
    // The reply counts only while the sign-in it was asked under stands.
    auto current = co_await auth.with_context_async(app.state<rt::Runtime>(), *context,
                                                    []() -> std::expected<void, std::string> { return {}; });
    if (!current) co_return refused("signed_out");
    const bool ok_status = response->status >= 200 && response->status <= 299;
    const bool refused_flag = reply.is_object() && reply.contains("status") && reply["status"].is_boolean() &&
                              !reply["status"].get<bool>();
    if (ok_status && !refused_flag) {
        const auto* value = reply.is_object() && reply.contains("data") && reply["data"].is_object() &&
                                    reply["data"].contains("value")
                                ? &reply["data"]["value"]
                                : nullptr;
        // A session revoked while the platform answered gets nothing written.
        if (!app.state<BrokerState>().remote_grant(sid)) co_return refused("terminal");
        if (value != nullptr && value->is_string()) co_return value->get<std::string>();
        co_return refused("refused");
    }
    if (reply.is_object() && reply.contains("error") && platform_word(reply["error"]))
        co_return refused(reply["error"].get<std::string>());
    co_return refused("refused");
}

}  // namespace corvane::agents::broker
