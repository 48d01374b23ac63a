#include "agents/commands/launch/owned/owned_launch.h"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/checks/start_checks.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/values.h"
#include "agents/engines/workload/delegation.h"
#include "auth/refresh.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/random_id.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds settings_timeout{15};
constexpr std::string_view owner_only_text = "Only this agent’s current owner can start it. Reload Agents.";
constexpr std::string_view invalid_text = "Invalid agent settings response.";
constexpr std::string_view sign_in_changed_text = "sign-in changed during request";

bool overloaded(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

std::unexpected<SettingsRefusal> unreachable() {
    return std::unexpected(
        SettingsRefusal{.code = SettingsRefusal::Code::unreachable, .message = std::string{unreachable_settings_text}});
}

std::unexpected<SettingsRefusal> refused(std::string_view message) {
    return std::unexpected(SettingsRefusal{.code = SettingsRefusal::Code::refused, .message = std::string{message}});
}

// Kind and identity, not the seed a page wrote into a new task or a talk.
bool same_identity(const session::SessionAnchor& a, const session::SessionAnchor& b) {
    using A = session::SessionAnchor;
    if (a.kind.index() != b.kind.index()) return false;
    return std::visit(
        [&](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            const auto& right = std::get<T>(b.kind);
            if constexpr (std::is_same_v<T, A::Item>) return left.group == right.group && left.id == right.id;
            if constexpr (std::is_same_v<T, A::Persona>)
                return left.group == right.group && left.persona == right.persona;
            if constexpr (std::is_same_v<T, A::Agent>) return left.group == right.group && left.agent == right.agent;
            return left.group == right.group;
        },
        a.kind);
}

bool refresh_standby(const journal::IndexEntry& entry) {
    const auto* standby = entry.extra_field("refresh_standby");
    return standby != nullptr && standby->is_boolean() && standby->get<bool>();
}

bool same_folder(const std::string& a, const std::filesystem::path& b) { return std::filesystem::path{a} == b; }

}  // namespace

std::expected<LaunchLookup, std::string> validate_agent_launch(int status, const Json& body,
                                                               const auth::AuthContext& context, std::uint64_t group,
                                                               std::uint64_t agent) {
    const bool ok_status = status >= 200 && status <= 299;
    const auto* confirmed = body.is_object() && body.contains("status") ? &body["status"] : nullptr;
    if (!ok_status || confirmed == nullptr || !confirmed->is_boolean() || !confirmed->get<bool>())
        return std::unexpected(std::string{owner_only_text});
    auto data = body.find("data");
    if (data == body.end()) return std::unexpected(std::string{invalid_text});
    const Json::json_pointer workspace_id{"/workspace/id"};
    if (!data->is_object() || !data->contains(workspace_id) || unsigned_of(data->at(workspace_id)) != group)
        return std::unexpected("Agent workspace changed. Reload Agents.");

    Json one_agent = Json::object();
    one_agent["status"] = true;
    one_agent["data"] = Json{{"agents", Json::array({*data})}};
    auto rows = owned_agents(one_agent, context.api_base, group);
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) {
        if (row.key.agent != agent) continue;
        if (context.user_id && row.key.owner != *context.user_id) break;
        return LaunchLookup{.auth = context, .agent = std::move(row), .settings = *data};
    }
    return std::unexpected("Agent ownership changed. Reload Agents.");
}

boost::asio::awaitable<std::expected<LaunchLookup, SettingsRefusal>> lookup_agent_launch(framework::App& app,
                                                                                         std::uint64_t group,
                                                                                         std::uint64_t agent,
                                                                                         StatusNote note_status) {
    return lookup_agent_launch(app.state<rt::Runtime>(), app.state<auth::AuthState>(),
                               app.state<machine::MachineState>(), group, agent, std::move(note_status));
}

boost::asio::awaitable<std::expected<LaunchLookup, SettingsRefusal>> lookup_agent_launch(rt::Runtime& runtime,
                                                                                         auth::AuthState& auth,
                                                                                         machine::MachineState& machine,
                                                                                         std::uint64_t group,
                                                                                         std::uint64_t agent,
                                                                                         StatusNote note_status) {
    auto context = auth.context();
    if (!context) co_return refused(auth::to_message(context.error()));
    const auto* client = machine.client();
    if (client == nullptr) co_return unreachable();

    std::optional<net::HttpResponse> answer;
    // An expired token gets one refresh and one more ask, under the same
    // person only; a second 401 refuses as any other answer would.
    for (int round = 0; round < 2; ++round) {
        net::HttpRequest request{
            .method = net::Method::get,
            .url = fmt::format("{}/api/corvane/workspace/agent?group={}&id={}", context->api_base, group, agent),
            .headers = {{.name = "Authorization", .value = "Bearer " + context->token, .sensitive = net::Sensitive::yes}},
            .timeout = settings_timeout,
        };
        auto response = co_await client->send(std::move(request));
        if (response) {
            if (note_status)
                note_status(response->status, response->headers);
            else
                static_cast<void>(machine.note_status(response->status, response->headers));
        }
        if (!response || overloaded(response->status)) co_return unreachable();
        answer = std::move(*response);
        if (answer->status != 401 || round == 1) break;
        auto refreshed = co_await auth::refresh(auth);
        if (!refreshed) break;
        auto now = auth.context();
        if (!now) co_return refused(auth::to_message(now.error()));
        if (now->api_base != context->api_base || !now->user_id || !context->user_id || *now->user_id != *context->user_id)
            co_return refused(sign_in_changed_text);
        context = std::move(now);
    }
    auto body = json::parse(answer->body);
    if (!body) co_return refused(invalid_text);
    const int status = answer->status;
    auto checked = co_await auth.with_context_async(
        runtime, *context, [&]() -> std::expected<LaunchLookup, std::string> {
            return validate_agent_launch(status, *body, *context, group, agent);
        });
    if (!checked) co_return refused(checked.error());
    co_return std::move(*checked);
}

std::optional<auth::AuthContext> launch_auth_context(const std::optional<AgentLaunch>& launch) {
    if (!launch) return std::nullopt;
    return launch->auth;
}

std::optional<std::filesystem::path> launch_custody_dir(const std::optional<AgentLaunch>& launch,
                                                        const session::AgentProvenance& provenance,
                                                        const session::SessionAnchor& anchor,
                                                        SessionsState& sessions) {
    if (!launch) return std::nullopt;
    const auto& data_dir = sessions.data_dir();
    if (provenance.ownership_epoch != 0) return custody_data_dir(data_dir, provenance, KeepLegacy::no);

    const auto workdir = agent_workdir(data_dir, launch->agent.key.group, launch->agent.key.agent);
    const auto live = live_summaries(sessions);
    bool legacy = std::ranges::any_of(live, [&](const session::SessionSummary& s) {
        return same_identity(s.anchor, anchor) && s.agent_provenance == provenance && same_folder(s.cwd, workdir);
    });
    if (!legacy) {
        std::set<std::string> live_sids;
        for (const auto& s : live) live_sids.insert(s.sid);
        legacy = sessions.index.with([&](const journal::Index& index) {
            return std::ranges::any_of(index.sessions, [&](const journal::IndexEntry& entry) {
                if (!same_folder(entry.cwd, workdir) || live_sids.contains(entry.sid) || refresh_standby(entry))
                    return false;
                if (!entry.agent_provenance) return false;
                auto stored = session::read_provenance(*entry.agent_provenance);
                if (!stored || *stored != provenance) return false;
                auto stored_anchor = session::read_anchor(entry.anchor);
                return stored_anchor && same_identity(*stored_anchor, anchor);
            });
        });
    }
    return custody_data_dir(data_dir, provenance, legacy ? KeepLegacy::yes : KeepLegacy::no);
}

std::string start_session_id(std::optional<std::string> sid) {
    if (sid) return std::move(*sid);
    return rt::random_uuid();
}

std::string sign_in_hint(std::optional<std::string> hint, const engines::EngineSpec& engine) {
    if (hint) return std::move(*hint);
    if (engine.login_args.empty()) return std::string{engine.install_hint};
    return fmt::format("Open {} and run `{} {}`", "Terminal", engine.cli, fmt::join(engine.login_args, " "));
}

bool pinned_selection(const std::optional<model_selection::Selection>& selection,
                      const std::optional<std::string>& model, const std::optional<std::string>& effort) {
    return selection && model_selection::Selection::strict(selection->source) &&
           selection->requested_model == model && selection->requested_effort == effort;
}

bool capacity_selection(const std::optional<model_selection::Selection>& selection) {
    return selection && selection->source == "capacity";
}

std::expected<std::string, std::string> deep_work_config(std::expected<std::string, std::string> config,
                                                         const std::optional<model_selection::Selection>& selection) {
    if (!config || !selection || !selection->workload) return config;
    return workload::codex_config(*selection->workload, *config);
}

}  // namespace corvane::agents::commands
