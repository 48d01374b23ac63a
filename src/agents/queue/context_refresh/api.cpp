#include "agents/queue/context_refresh/api.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "agents/inbox/send.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"

namespace corvane::agents::context_refresh {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view refresh_path = "/api/corvane/desktop/session/refresh";
using json::whole;

bool same_text(const Json& object, std::string_view key, const std::string& expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

}  // namespace

std::expected<Json, RefreshFailure> read_reply(std::string_view body, const refresh_store::Operation& operation) {
    const auto unavailable = std::unexpected(RefreshFailure::unavailable);
    auto reply = json::parse(body);
    if (!reply || !reply->is_object()) return unavailable;
    const auto data = reply->find("data");
    if (data == reply->end() || !data->is_object()) return unavailable;
    const auto refresh = data->find("refresh");
    if (refresh == data->end() || !refresh->is_object()) return unavailable;
    const auto version = refresh->find("version");
    const bool matches = version != refresh->end() && version->is_number_integer() && *version == 1 &&
                         same_text(*refresh, "operation", operation.operation) &&
                         same_text(*refresh, "source_sid", operation.source_sid) &&
                         same_text(*refresh, "target_sid", operation.target_sid) &&
                         whole(*refresh, "agent") == operation.agent &&
                         whole(*refresh, "ownership_epoch") == operation.source.ownership_epoch;
    if (!matches) return unavailable;
    return *refresh;
}

boost::asio::awaitable<std::expected<Json, RefreshFailure>> api(RefreshPlatform platform,
                                                                refresh_store::Operation operation,
                                                                std::string action) {
    for (int attempt = 1;; ++attempt) {
        auto context = platform.auth.context();
        if (!context) co_return std::unexpected(RefreshFailure::unavailable);
        // An operation opened under another account or server is never sent.
        if (operation.source.origin != context->api_base || !context->user_id ||
            *context->user_id != operation.source.owner)
            co_return std::unexpected(RefreshFailure::refused);
        // Every step of a refresh is the program's own call: none goes out
        // while the platform has asked this computer to slow down, and the
        // engine asks again later as after any passing failure.
        if (platform.machine.throttled_for()) co_return std::unexpected(RefreshFailure::unavailable);
        inbox::PlatformRequest request{.url = context->api_base + std::string{refresh_path},
                                       .token = context->token,
                                       .json = operation.wire(platform.machine.machine_uid(), action).dump()};
        auto response = co_await inbox::send(platform.machine, std::move(request));
        if (!response) co_return std::unexpected(RefreshFailure::unavailable);
        const int status = response->status;
        if (status == 401 && attempt == 1) {
            auto refreshed = co_await auth::refresh(platform.auth);
            if (!refreshed) co_return std::unexpected(RefreshFailure::unavailable);
            continue;
        }
        if (status == 404) co_return std::unexpected(RefreshFailure::not_found);
        if (status >= 200 && status <= 299) co_return read_reply(response->body, operation);
        co_return std::unexpected(status >= 500 && status <= 599 ? RefreshFailure::unavailable
                                                                 : RefreshFailure::refused);
    }
}

boost::asio::awaitable<std::expected<Json, RefreshFailure>> api(framework::App& app,
                                                                refresh_store::Operation operation,
                                                                std::string action) {
    RefreshPlatform platform{.auth = app.state<auth::AuthState>(), .machine = app.state<machine::MachineState>()};
    auto answer = co_await api(platform, std::move(operation), std::move(action));
    co_return answer;
}

std::optional<std::uint64_t> lease_expiry(const Json& reply) {
    const auto expires = reply.find("expires");
    if (expires == reply.end() || !expires->is_number()) return std::nullopt;
    const double value = expires->get<double>();
    // 2^64 exactly: the first value that does not fit.
    constexpr double limit = 18446744073709551616.0;
    if (!std::isfinite(value) || value <= 0 || value >= limit) return std::nullopt;
    return static_cast<std::uint64_t>(std::ceil(value));
}

}  // namespace corvane::agents::context_refresh
