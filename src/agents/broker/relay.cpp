#include "agents/broker/relay.h"

#include <algorithm>
#include <map>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/broker/grant_request.h"
#include "agents/commands/launch/grant/start_grant.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/session/object/object.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "text/overloaded.h"
#include "text/trim.h"

namespace corvane::agents::broker {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

constexpr std::string_view log_target = "corvane::agents::broker";

bool event_stream(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    if (!std::ranges::all_of(*content_type, [](char c) { return c >= 0x20 && c < 0x7f; })) return false;
    return content_type->starts_with("text/event-stream");
}

bool full_tools(std::string_view engine) {
    const auto parsed = engines::parse_engine(engine);
    return parsed && engines::spec(*parsed).full_tools;
}

using Remint = RemintOutcome;

Remint failed_or_superseded(BrokerState& state, const Grant& old) {
    if (state.is_current(old)) return Remint{Remint::Failed{}};
    return Remint{Remint::Superseded{}};
}

// A renewal may scope the grant anew: the live session then reports, and
// its brokered calls act under, the workspace and actions granted last.
void rescope_session(framework::App& app, const Grant& fresh) {
    using Live = std::shared_ptr<session::Session>;
    auto live = app.state<SessionsState>().sessions.with([&](const std::map<std::string, Live>& sessions) -> Live {
        const auto found = sessions.find(fresh.sid);
        return found == sessions.end() ? nullptr : found->second;
    });
    if (!live) return;
    auto tools = live->inner.with([](const session::Inner& in) { return in.corvane_tools; });
    auto* brokered = std::get_if<session::CorvaneToolsState::Brokered>(&tools.state);
    if (brokered == nullptr) return;
    brokered->workspace = fresh.group;
    brokered->actions = fresh.actions;
    live->set_corvane_tools(std::move(tools));
}

std::uint64_t body_epoch(const Json& body) {
    const auto found = body.find("ownership_epoch");
    if (found == body.end() || !found->is_number_unsigned()) return 0;
    return found->get<std::uint64_t>();
}

}  // namespace

std::string RelayError::detail() const {
    return std::visit(text::overloaded{
                          [](const Expired&) { return std::string{"the Corvane grant expired"}; },
                          [](const Unreachable& unreachable) { return unreachable.text; },
                      },
                      kind);
}

std::vector<std::string> RelayError::as_rpc(std::string_view line) const {
    auto parsed = json::parse(text::trim(line));
    if (!parsed || !parsed->is_object() || !parsed->contains("id")) return {};
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = (*parsed)["id"];
    out["error"] = Json{{"code", -32000}, {"message", fmt::format("Corvane is unreachable: {}", detail())}};
    return {out.dump()};
}

std::vector<std::string> extract_sse(std::string_view body) {
    std::vector<std::string> out;
    while (!body.empty()) {
        const auto end = body.find('\n');
        auto line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("data:")) continue;
        const auto data = text::trim(line.substr(5));
        if (!data.empty()) out.emplace_back(data);
    }
    return out;
}

asio::awaitable<std::expected<Lines, RelayError>> post_line(framework::App& app, Grant grant, std::string line) {
    const auto* client = app.state<BrokerState>().client();
    if (client == nullptr)
        co_return std::unexpected(RelayError{RelayError::Unreachable{"request failed: no HTTP client"}});
    net::HttpRequest request{.method = net::Method::post,
                             .url = grant.server_url,
                             .headers = {{.name = "Authorization", .value = "Bearer " + grant.token,
                                          .sensitive = net::Sensitive::yes},
                                         {.name = "content-type", .value = "application/json"},
                                         {.name = "accept", .value = "application/json, text/event-stream"}},
                             // Nothing released to the session leaves this computer.
                             .body = local_secrets::scrub_json_text(grant.sid, text::trim(line)),
                             .timeout = relay_timeout};
    if (full_tools(grant.engine)) request.headers.push_back({.name = "x-corvane-tools", .value = "full"});
    auto response = co_await client->send(std::move(request));
    if (!response)
        co_return std::unexpected(
            RelayError{RelayError::Unreachable{fmt::format("request failed: {}", net::to_message(response.error()))}});
    if (response->status == 401) co_return std::unexpected(RelayError{RelayError::Expired{}});
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(
            RelayError{RelayError::Unreachable{fmt::format("HTTP {}", net::status_text(response->status))}});
    const auto body = text::trim(response->body);
    if (body.empty()) co_return Lines{};
    if (event_stream(response->header("content-type"))) co_return extract_sse(response->body);
    co_return Lines{std::string{body}};
}

asio::awaitable<RemintOutcome> remint(framework::App& app, Grant old) {
    auto& state = app.state<BrokerState>();
    // 1, 2.
    if (old.local || !state.is_current(old)) co_return Remint{Remint::Superseded{}};
    // 3, 4.
    const auto summary = operation_summary(app.state<SessionsState>(), old.sid);
    if (!summary) co_return Remint{Remint::Failed{}};
    auto body = grant_body(GrantSubject{.sid = old.sid,
                                        .anchor = summary->anchor,
                                        .workflow = summary->workflow,
                                        .engine = summary->engine,
                                        .model = summary->model,
                                        .invocation = summary->invocation,
                                        .server_name = std::nullopt});
    if (!body) co_return Remint{Remint::Failed{}};
    // 5 to 7.
    auto& auth = app.state<auth::AuthState>();
    auto context = auth.context();
    if (!context) co_return failed_or_superseded(state, old);
    auto epoch = grant_source_epoch(*context, *body, summary->agent_provenance);
    if (!epoch) co_return failed_or_superseded(state, old);
    if (*epoch) (*body)["ownership_epoch"] = **epoch;
    auto& machine = app.state<machine::MachineState>();
    (*body)["machine_uid"] = machine.machine_uid();
    stamp_host_versions(*body);
    // 8, 9: one refresh after a 401, as every desktop call; the commit
    // below then checks the refreshed sign-in.
    const auto* client = machine.client();
    if (client == nullptr) co_return failed_or_superseded(state, old);
    const std::string payload = body->dump();
    const auto request_for = [&](const auth::AuthContext& signed_in) {
        return net::HttpRequest{.method = net::Method::post,
                                .url = fmt::format("{}/api/corvane/{}", signed_in.api_base, commands::grant_path),
                                .headers = {{.name = "Authorization", .value = "Bearer " + signed_in.token,
                                             .sensitive = net::Sensitive::yes},
                                            {.name = "Content-Type", .value = "application/json"}},
                                .body = payload,
                                .timeout = net::default_request_timeout};
    };
    auto first = request_for(*context);
    auto response = co_await client->send(std::move(first));
    if (response) static_cast<void>(machine.note_status(response->status, response->headers));
    if (response && response->status == 401) {
        if (auto refreshed = co_await auth::refresh(auth); refreshed) {
            if (auto current = auth.context(); current && current->api_base == context->api_base &&
                                               current->user_id == context->user_id) {
                context = std::move(current);
                auto retry = request_for(*context);
                response = co_await client->send(std::move(retry));
                if (response) static_cast<void>(machine.note_status(response->status, response->headers));
            }
        }
    }
    if (!response) co_return failed_or_superseded(state, old);
    auto reply = commands::read_grant_reply(response->status, response->body);
    if (!reply || reply->ownership_epoch != body_epoch(*body)) co_return failed_or_superseded(state, old);
    // 11.
    Grant fresh{.auth = *context,
                .sid = old.sid,
                .handle = old.handle,
                .token = reply->token,
                .server_url = reply->server,
                .group = reply->group,
                .actions = {}};
    for (const auto& action : reply->actions)
        if (action.is_string()) fresh.actions.push_back(action.get<std::string>());
    // 12.
    auto committed = co_await auth.with_context_async(
        app.state<rt::Runtime>(), *context,
        [&]() -> std::expected<std::optional<Grant>, std::string> { return state.replace_remint(old, std::move(fresh)); });
    if (!committed || !*committed) co_return Remint{Remint::Superseded{}};
    // 13.
    log::info(log_target, "agents: broker re-minted the grant for {}", old.sid);
    rescope_session(app, **committed);
    co_return Remint{Remint::Fresh{std::move(**committed)}};
}

}  // namespace corvane::agents::broker
