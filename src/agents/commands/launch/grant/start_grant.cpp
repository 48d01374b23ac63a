#include "agents/commands/launch/grant/start_grant.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/broker/registry/grant_url.h"
#include "agents/broker/registry/registry.h"
#include "agents/engines/accounts.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/workload/delegation.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/random_id.h"
#include "text/overloaded.h"

namespace corvane::agents::commands {
namespace {

using broker::MintError;
using model_selection::FailureKind;
using model_selection::StartFailure;
using Json = session::Json;

constexpr std::chrono::seconds grant_timeout{15};
constexpr std::string_view log_target = "corvane::agents::commands";
constexpr std::string_view unreachable_prefix = "could not reach Corvane";

bool temporary(const MintError& error) {
    return std::visit(text::overloaded{
                          [](const MintError::Refused& refused) {
                              const int status = refused.status;
                              return status == 408 || status == 429 || (status >= 500 && status <= 599);
                          },
                          [](const MintError::Local& local) { return local.text.starts_with(unreachable_prefix); },
                      },
                      error.failure);
}

// An object member holding one text ("group" {"name"}, "server" {"url"});
// other members are ignored.
std::expected<std::string, json::Error> named_text(const json::ObjectReader& data, std::string_view key,
                                                   std::string_view member) {
    auto object = data.optional<json::Value>(key);
    if (!object) return std::unexpected(object.error());
    if (!*object) return std::string{};
    auto reader = json::ObjectReader::of(**object);
    if (!reader) return std::unexpected(reader.error());
    auto text = reader->optional<std::string>(member);
    if (!text) return std::unexpected(text.error());
    return text->value_or(std::string{});
}

std::expected<broker::GrantReply, std::string> grant_of(const Json& data) {
    auto reader = json::ObjectReader::of(data, "struct GrantReply");
    if (!reader) return std::unexpected(reader.error().message);
    broker::GrantReply reply;
    auto epoch = reader->optional<std::uint64_t>("ownership_epoch");
    if (!epoch) return std::unexpected(epoch.error().message);
    reply.ownership_epoch = epoch->value_or(0);
    auto token = reader->required<std::string>("token");
    if (!token) return std::unexpected(token.error().message);
    reply.token = std::move(*token);
    auto group = named_text(*reader, "group", "name");
    if (!group) return std::unexpected(group.error().message);
    reply.group = std::move(*group);
    auto actions = reader->optional<std::vector<std::string>>("actions");
    if (!actions) return std::unexpected(actions.error().message);
    reply.actions = Json::array();
    for (auto& action : actions->value_or(std::vector<std::string>{})) reply.actions.push_back(std::move(action));
    auto server = named_text(*reader, "server", "url");
    if (!server) return std::unexpected(server.error().message);
    reply.server = std::move(*server);
    return reply;
}

std::unexpected<MintError> fail(std::string text) { return std::unexpected(MintError{std::move(text)}); }

struct Minted {
    broker::GrantReply grant;
    std::string server_name;
    Json entry;
};

// The session's tools as the grant scopes them; `offered` is every server
// the engine is given.
session::CorvaneToolsState brokered_tools(const Minted& minted, const std::vector<Json>& offered,
                                          std::optional<std::vector<std::string>> helper_tools) {
    session::CorvaneToolsState::Brokered tools{.workspace = minted.grant.group,
                                               .actions = {},
                                               .server = minted.server_name,
                                               .browser = false,
                                               .helper_tools = std::move(helper_tools)};
    for (const auto& action : minted.grant.actions)
        if (action.is_string()) tools.actions.push_back(action.get<std::string>());
    const auto browser = broker::server_name_of(broker::LocalServer::browser);
    tools.browser = std::ranges::any_of(offered, [&](const Json& entry) {
        const auto name = entry.find("name");
        return name != entry.end() && name->is_string() && name->get_ref<const std::string&>() == browser;
    });
    return session::CorvaneToolsState{std::move(tools)};
}

boost::asio::awaitable<std::expected<Minted, MintError>> mint(rt::Runtime& runtime, auth::AuthState& auth,
                                                              machine::MachineState& machine,
                                                              broker::StartBroker& broker, const GrantStart& start) {
    // 2. Body.
    auto body = broker.grant_body(start.subject);
    if (!body) co_return fail(std::move(body.error()));
    // 3. Listener.
    const std::string machine_uid = machine.machine_uid();
    const auto generation = broker.ensure_listening(machine_uid);
    if (!generation) co_return fail("the local broker socket is unavailable");
    // 4. Executable, for the broker-client entry.
    std::error_code exe_error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", exe_error);
    if (exe_error) co_return fail(fmt::format("no executable path: {}", exe_error.message()));

    // 5.1, 5.2.
    auto context = auth.context();
    if (!context) co_return fail("grant sign-in missing");
    auto epoch = broker.grant_source_epoch(start.subject.anchor, start.provenance);
    if (!epoch) co_return fail(std::move(epoch.error()));
    if (*epoch) (*body)["ownership_epoch"] = **epoch;
    (*body)["machine_uid"] = machine_uid;
    broker.stamp_host_versions(*body);

    // 5.3.
    const auto* client = machine.client();
    if (client == nullptr) co_return fail("could not reach Corvane: no HTTP client");
    const std::string payload = body->dump();
    const auto request_for = [&](const auth::AuthContext& signed_in) {
        return net::HttpRequest{
            .method = net::Method::post,
            .url = fmt::format("{}/api/corvane/{}", signed_in.api_base, grant_path),
            .headers = {{.name = "Authorization", .value = "Bearer " + signed_in.token,
                         .sensitive = net::Sensitive::yes},
                        {.name = "Content-Type", .value = "application/json"}},
            .body = payload,
            .timeout = grant_timeout,
        };
    };
    // Every answer counts towards the program-wide back-off.
    const auto noted = [&machine](const std::expected<net::HttpResponse, net::HttpError>& answer) {
        if (answer) static_cast<void>(machine.note_status(answer->status, answer->headers));
    };
    auto first = request_for(*context);
    auto response = co_await client->send(std::move(first));
    noted(response);
    if (response && response->status == 401) {
        // One refresh and one retry; the retried request's sign-in is the
        // one the grant must still be under.
        auto refreshed = co_await auth::refresh(auth);
        if (refreshed) {
            if (auto current = auth.context()) {
                context = std::move(current);
                auto retry = request_for(*context);
                response = co_await client->send(std::move(retry));
                noted(response);
            }
        }
    }
    if (!response) co_return fail(fmt::format("could not reach Corvane: {}", net::to_message(response.error())));

    // 5.4, 5.8.
    auto grant = read_grant_reply(response->status, response->body);
    if (!grant) co_return std::unexpected(std::move(grant.error()));
    // 5.6.
    if (grant->ownership_epoch != epoch->value_or(0)) co_return fail("agent ownership changed while minting");

    // 5.5, 5.7: registered only while the request's sign-in is current.
    co_return co_await auth.with_context_async(runtime, *context, [&]() -> std::expected<Minted, MintError> {
        broker::Handle handle{.sid = start.subject.sid,
                              .grant = *grant,
                              .id = rt::random_hex(),
                              .server_name = start.subject.server_name.value_or("corvane"),
                              .entry = Json::object(),
                              .context = *context,
                              .engine = start.subject.engine};
        handle.entry = broker.mcp_entry_named(handle.server_name, handle.id, executable.string());
        Minted minted{.grant = *grant, .server_name = handle.server_name, .entry = handle.entry};
        if (auto inserted = broker.insert_if_live(*generation, std::move(handle)); !inserted)
            return std::unexpected(MintError{std::move(inserted.error())});
        return minted;
    });
}

}  // namespace

std::expected<ToolEntry, StartFailure> tool_entry(broker::StartBroker& broker, const std::string& sid,
                                                  bool owned_tools, engines::EngineId engine,
                                                  const std::filesystem::path& codex_config_file,
                                                  const std::optional<engines::CorvaneTools>& account_tools) {
    ToolEntry entry;
    const auto& spec = engines::spec(engine);
    if (!owned_tools) {
        entry.injection_block = broker.injection_blocked_by_config(engines::wire_name(engine), account_tools);
        return entry;
    }
    if (!spec.merged_config_env) return entry;
    auto has_own = engines::read_codex_config_corvane(codex_config_file);
    if (!has_own) return std::unexpected(StartFailure{FailureKind::plain, std::move(has_own.error())});
    entry.own_config = true;
    entry.has_own_entry = *has_own;
    entry.server_name = broker.named_server(sid);
    return entry;
}

std::expected<broker::GrantReply, MintError> read_grant_reply(int status, std::string_view body) {
    // A body that is not JSON counts as an empty one.
    Json envelope = Json::object();
    if (auto parsed = json::parse(body); parsed && parsed->is_object()) envelope = std::move(*parsed);
    const auto flag = envelope.find("status");
    const bool refused_flag = flag != envelope.end() && flag->is_boolean() && !flag->get<bool>();
    if (status >= 200 && status <= 299 && !refused_flag) {
        const auto data = envelope.find("data");
        auto grant = grant_of(data != envelope.end() ? *data : Json(nullptr));
        if (!grant) return fail(fmt::format("grant reply unreadable: {}", grant.error()));
        // The relay sends the grant's token to this URL, so it must be one
        // the platform may name.
        if (grant->token.empty() || grant->server.empty() || !broker::mcp_url_allowed(grant->server))
            return fail("grant reply carried no credential");
        return std::move(*grant);
    }
    MintError::Refused refused{.status = status, .text = "grant refused", .refusal = std::nullopt};
    if (const auto error = envelope.find("error"); error != envelope.end() && error->is_string())
        refused.text = error->get<std::string>();
    if (const auto code = envelope.find("error_status"); code != envelope.end() && code->is_number_unsigned())
        refused.status = static_cast<int>(code->get<std::uint64_t>() & 0xFFFFU);
    if (const auto word = envelope.find("refusal"); word != envelope.end() && word->is_string())
        refused.refusal = word->get<std::string>();
    return std::unexpected(MintError{std::move(refused)});
}

StartFailure mint_failure(const MintError& error, std::string text, const RefusalContext& context) {
    if (temporary(error)) return StartFailure{FailureKind::transient, std::move(text)};
    if (context.notes != nullptr && context.agent)
        context.notes->note_refusal(*context.agent, error.word(),
                                    std::pair{context.engine, context.account.value_or("default")});
    // The broker's words never name an account fault, so another account
    // would fare no better.
    return StartFailure{FailureKind::plain, std::move(text)};
}

boost::asio::awaitable<std::expected<GrantOutcome, StartFailure>> start_grant(rt::Runtime& runtime,
                                                                              auth::AuthState& auth,
                                                                              machine::MachineState& machine,
                                                                              broker::StartBroker& broker,
                                                                              GrantStart start) {
    // 1. An injection block asks for no grant; it is the grant's failure.
    std::expected<Minted, MintError> minted{std::unexpected(MintError{start.injection_block.value_or("")})};
    if (!start.injection_block) {
        auto asked = co_await mint(runtime, auth, machine, broker, start);
        minted = std::move(asked);
    }
    GrantOutcome outcome;
    if (!minted) {
        // 6. A failed grant.
        const std::string failure = minted.error().shown();
        const auto required = start.subject.anchor.is_agent() || start.subject.anchor.is_my_agent()
                                  ? ToolsRequired::yes
                                  : ToolsRequired::no;
        auto unbrokered = unbrokered_state(required, start.account_tools, failure);
        if (!unbrokered) co_return std::unexpected(mint_failure(minted.error(), std::move(unbrokered.error()),
                                                                start.refusal));
        log::info(log_target, "agents: {} starts without brokered Corvane tools ({})", start.subject.sid, failure);
        outcome.tools = std::move(*unbrokered);
        co_return outcome;
    }
    outcome.minted = true;
    outcome.servers.push_back(std::move(minted->entry));
    // 7. Workspace secrets are worth having but never block the start.
    if (auto secrets = broker.mint_local(start.subject.sid))
        outcome.servers.push_back(std::move(*secrets));
    else
        log::warn(log_target, "agents: {} starts without workspace secrets ({})", start.subject.sid, secrets.error());
    std::optional<std::vector<std::string>> helper_tools;
    if (start.google_helper) {
        helper_tools.emplace();
        for (const auto& server : start.google_servers)
            if (const auto name = server.find("name"); name != server.end() && name->is_string())
                helper_tools->push_back(name->get<std::string>());
    }
    for (auto& server : start.google_servers) outcome.servers.push_back(std::move(server));
    outcome.tools = brokered_tools(*minted, outcome.servers, std::move(helper_tools));
    if (!start.own_config) co_return outcome;

    // 8. An own-config engine reads its servers from its configuration.
    auto config = broker.codex_config(outcome.servers, start.has_own_entry);
    if (config && start.policy != nullptr) config = workload::codex_config(*start.policy, *config);
    if (!config) {
        broker.revoke(start.subject.sid);  // nothing of a refused start stays registered
        co_return std::unexpected(StartFailure{FailureKind::plain, std::move(config.error())});
    }
    outcome.config_servers = std::exchange(outcome.servers, {});
    outcome.codex_config = std::move(*config);
    co_return outcome;
}

}  // namespace corvane::agents::commands
