#include "agents/personal_jobs/commands.h"

#include <utility>
#include <vector>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/state.h"
#include "agents/inbox/poll_gate.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/personal_jobs/settings.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::personal_jobs {

namespace asio = boost::asio;

namespace {

using permission_preference::PermissionPreference;

// The sign-in the page acts for: its own person's, never an agent's.
Result<auth::AuthContext> page_sign_in(framework::App& app, const session::AgentProvenance& source) {
    auto context = app.state<auth::AuthState>().context();
    if (!context) return refusal(auth::to_message(context.error()));
    if (source.ownership_epoch != 0 || source.origin != context->api_base || !context->user_id ||
        *context->user_id != source.owner)
        return refusal(settings_sign_in_changed);
    return std::move(*context);
}

std::string machine_uid_of(framework::App& app) {
    const auto* machine = app.try_state<machine::MachineState>();
    return machine != nullptr ? machine->machine_uid() : std::string{};
}

Json policies_of(const engines::EnginesState& engine_state) {
    const auto rows = engine_state.engines.copy();
    Json out = Json::object();
    for (const auto& row : rows) {
        Json words = Json::array();
        for (const auto preference : {PermissionPreference::ask, PermissionPreference::automatic, PermissionPreference::full})
            if (permission_preference::check_supported(preference, row.id))
                words.push_back(std::string{permission_preference::wire_word(preference)});
        out[std::string{engines::wire_name(row.id)}] = std::move(words);
    }
    return out;
}

Result<Json> refused_results(framework::App& app, const auth::AuthContext& context) {
    return fence(app, context, [&]() -> Result<Json> {
        auto scope = Scope::current(context, machine_uid_of(app));
        if (!scope) return std::unexpected(std::move(scope.error()));
        auto receipts = with_store(app, *scope, [](const Store& store) { return store.receipts(); });
        if (!receipts) return std::unexpected(std::move(receipts.error()));
        Json out = Json::array();
        for (const auto& receipt : *receipts) {
            if (!receipt.delivery_refused) continue;
            out.push_back(to_json(receipt));
            if (out.size() == max_refused) break;
        }
        return out;
    });
}

// The platform's host record of the private agent, then this computer
// named as its host, both under the scope the save was made for.
asio::awaitable<Result<>> confirm_host(framework::App& app, Scope scope) {
    auto host = co_await get(app, scope, "my-agent/host");
    if (!host) co_return std::unexpected(std::move(host.error()));
    const auto epoch = json::whole(*host, "host_epoch");
    if (!epoch) co_return refusal(computer_unreadable);
    Json body = Json::object();
    body["machine_uid"] = scope.machine_uid;
    body["host_epoch"] = *epoch;
    auto posted = co_await post(app, scope, "my-agent/host", std::move(body));
    if (!posted) co_return refusal(computer_unconfirmed);
    co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<Json>> my_agent_lanes_get(framework::App& app, session::AgentProvenance source) {
    auto context = page_sign_in(app, source);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto& runtime = app.state<rt::Runtime>();
    auto config = co_await rt::blocking(runtime, [&app] { return local_config(app); });
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto policies = policies_of(app.state<engines::EnginesState>());
    auto refused = co_await rt::blocking(runtime, [&app, &context] { return refused_results(app, *context); });
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    Json reply = Json::object();
    reply["config"] = to_json(*config);
    reply["policies"] = std::move(policies);
    reply["refused_results"] = std::move(*refused);
    co_return reply;
}

asio::awaitable<Result<Config>> my_agent_lanes_set(framework::App& app, session::AgentProvenance source, Config config,
                                                   std::uint64_t expected) {
    auto context = page_sign_in(app, source);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto scope = Scope::current(*context, machine_uid_of(app));
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto& runtime = app.state<rt::Runtime>();
    auto& auth = app.state<auth::AuthState>();
    auto save = [&] {
        return configure_saved(state_of(app), data_dir_of(app), *scope, auth, *context, std::move(config), expected);
    };
    auto saved = co_await rt::blocking(runtime, std::move(save));
    if (!saved) co_return std::unexpected(std::move(saved.error()));

    if (auto confirmed = co_await confirm_host(app, *scope); !confirmed) co_return std::unexpected(std::move(confirmed.error()));

    auto still = co_await fence_async(app, *context, [] { return Result<>{}; });
    if (!still) co_return std::unexpected(std::move(still.error()));
    inbox::request_poll(app);
    co_return co_await fence_async(app, *context, [&]() -> Result<Config> { return *saved; });
}

}  // namespace corvane::agents::personal_jobs
