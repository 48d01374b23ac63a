#include "agents/connection/engine_step/door.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/timeout.h"

namespace corvane::agents::engine_step {

namespace {

bool success(int status) { return status >= 200 && status <= 299; }
bool server_error(int status) { return status >= 500 && status <= 599; }

// The envelope's data when "status" is true; none otherwise.
std::optional<Json> enveloped(const std::string& body, bool& readable) {
    readable = false;
    auto parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    readable = true;
    const auto status = parsed.find("status");
    if (status == parsed.end() || !status->is_boolean() || !status->get<bool>()) return std::nullopt;
    const auto data = parsed.find("data");
    return data == parsed.end() ? Json{} : *data;
}

}  // namespace

std::chrono::seconds retry_after_of(std::optional<std::string_view> value) {
    if (!value) return retry_after_default;
    const bool visible = std::ranges::all_of(*value, [](char c) { return c == ' ' || c == '\t' || (c > 32 && c < 127); });
    if (!visible) return retry_after_default;
    auto text = *value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return retry_after_default;
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Too many digits to read is a long wait: the most there is.
    if (error == std::errc::result_out_of_range) return std::chrono::seconds{120};
    static_cast<void>(end);
    return std::chrono::seconds{std::clamp<std::uint64_t>(seconds, 1, 120)};
}

HttpDoor HttpDoor::for_app(framework::App& app, const auth::AuthContext& context, std::string step) {
    auto& machine = app.state<machine::MachineState>();
    auto& auth = app.state<auth::AuthState>();
    const auto* client = machine.client() != nullptr ? machine.client() : auth.client();
    return HttpDoor{DoorDeps{
        .auth = auth,
        .made_under = DoorAuth{.user = context.user_id, .api_base = context.api_base},
        .machine_uid = machine.machine_uid(),
        .step = std::move(step),
        .client = client,
        .clock = &machine.clock(),
        .note_status = machine::status_note(app),
    }};
}

std::optional<std::string> HttpDoor::token() const {
    auto context = deps_.auth.context();
    if (!context) return std::nullopt;
    if (context->api_base != deps_.made_under.api_base || context->user_id != deps_.made_under.user)
        return std::nullopt;
    return context->token;
}

boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpError>> HttpDoor::send(std::string url,
                                                                                      std::string token,
                                                                                      std::string body) {
    if (deps_.client == nullptr) co_return std::unexpected(net::HttpError{.kind = net::HttpErrorKind::other});
    net::HttpRequest request{
        .method = net::Method::post,
        .url = std::move(url),
        .headers = {{.name = "Authorization", .value = "Bearer " + token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json"}},
        .body = std::move(body),
        .timeout = request_limit,
    };
    auto response = co_await deps_.client->send(std::move(request));
    co_return response;
}

boost::asio::awaitable<bool> HttpDoor::refresh() {
    auto refreshed = co_await auth::refresh(deps_.auth);
    co_return refreshed.has_value();
}

boost::asio::awaitable<std::optional<Json>> HttpDoor::post(std::string_view path, Json body) {
    body["machine_uid"] = deps_.machine_uid;
    body["step"] = deps_.step;
    const auto url = fmt::format("{}/api/corvane/desktop/engine/{}", deps_.made_under.api_base, path);
    const auto text = body.dump();
    bool refreshed = false;
    bool retried = false;
    for (;;) {
        auto token = this->token();
        if (!token) co_return std::nullopt;
        auto response = co_await send(url, std::move(*token), text);
        if (!response || server_error(response->status)) {
            if (retried) co_return std::nullopt;
            retried = true;
            continue;
        }
        if (response->status == 401) {
            if (refreshed) co_return std::nullopt;
            refreshed = true;
            if (!co_await refresh()) co_return std::nullopt;
            continue;
        }
        if (!success(response->status)) co_return std::nullopt;
        bool readable = false;
        co_return enveloped(response->body, readable);
    }
}

boost::asio::awaitable<Asked> HttpDoor::ask(const Json& body, bool& refreshed) {
    const auto url = fmt::format("{}/api/corvane/desktop/engine/step/call", deps_.made_under.api_base);
    const auto text = body.dump();
    for (;;) {
        auto token = this->token();
        if (!token) co_return Asked{.kind = Asked::Kind::refused};
        auto response = co_await send(url, std::move(*token), text);
        if (!response) co_return Asked{.kind = Asked::Kind::transient};
        const int status = response->status;
        if (status == 401) {
            if (refreshed) co_return Asked{.kind = Asked::Kind::refused};
            refreshed = true;
            if (!co_await refresh()) co_return Asked{.kind = Asked::Kind::refused};
            continue;
        }
        if (status == 429) {
            if (deps_.note_status) deps_.note_status(status, response->headers);
            co_return Asked{.kind = Asked::Kind::retry_after, .wait = retry_after_of(response->header("retry-after"))};
        }
        if (server_error(status)) co_return Asked{.kind = Asked::Kind::transient};
        if (!success(status)) co_return Asked{.kind = Asked::Kind::refused};
        bool readable = false;
        auto data = enveloped(response->body, readable);
        if (!readable) co_return Asked{.kind = Asked::Kind::transient};
        if (!data) co_return Asked{.kind = Asked::Kind::refused};
        co_return Asked{.kind = Asked::Kind::data, .data = std::move(*data)};
    }
}

boost::asio::awaitable<bool> HttpDoor::part(Json body) {
    auto data = co_await post("step/part", std::move(body));
    if (!data || !data->is_object()) co_return false;
    const auto go = data->find("go");
    co_return go != data->end() && go->is_boolean() && go->get<bool>();
}

boost::asio::awaitable<CallAnswer> HttpDoor::call(const Call& call, std::chrono::steady_clock::time_point deadline) {
    rt::Clock& clock = *deps_.clock;
    const Json body{{"machine_uid", deps_.machine_uid},
                    {"step", deps_.step},
                    {"call", Json{{"id", call.id}, {"name", call.name}, {"input", *call.input}}}};
    bool refreshed = false;
    int transient = 0;
    for (;;) {
        const auto started = clock.monotonic_now();
        if (started >= deadline) co_return CallAnswer{CallAnswer::TimedOut{}};
        auto attempt = co_await rt::timeout(clock, deadline - started, ask(body, refreshed));
        if (!attempt) co_return CallAnswer{CallAnswer::TimedOut{}};
        std::chrono::nanoseconds wait{0};
        switch (attempt->kind) {
            case Asked::Kind::data: {
                auto reply = call_reply(attempt->data);
                if (!reply) co_return CallAnswer{CallAnswer::Failed{}};
                if (auto* answer = std::get_if<CallAnswer::Answer>(&*reply)) co_return CallAnswer{std::move(*answer)};
                transient = 0;
                // Polled at most once a second, counted from the attempt's start.
                wait = std::max<std::chrono::nanoseconds>(started + call_poll - clock.monotonic_now(),
                                                          std::chrono::nanoseconds{0});
                break;
            }
            case Asked::Kind::retry_after:
                if (attempt->wait > retry_after_max) co_return CallAnswer{CallAnswer::Failed{}};
                wait = attempt->wait;
                break;
            case Asked::Kind::transient:
                if (transient >= transient_tries) co_return CallAnswer{CallAnswer::Failed{}};
                ++transient;
                wait = transient_wait;
                break;
            case Asked::Kind::refused:
                co_return CallAnswer{CallAnswer::Failed{}};
        }
        if (clock.monotonic_now() + wait >= deadline) co_return CallAnswer{CallAnswer::TimedOut{}};
        co_await clock.sleep(wait);
    }
}

}  // namespace corvane::agents::engine_step
