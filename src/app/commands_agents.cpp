#include <string>
#include <utility>

#include "agents/provider_setup.h"
#include "app/bindings.h"

namespace corvane::app::commands {

namespace {

boost::asio::awaitable<Answer> agent_provider_setup(framework::App& app, CommandCall call) {
    auto provider = call.required<std::string>("provider");
    if (!provider) co_return std::unexpected(provider.error());
    auto label = call.required<std::string>("label");
    if (!label) co_return std::unexpected(label.error());
    auto key = call.required<std::string>("apiKey");
    if (!key) co_return std::unexpected(key.error());
    agents::provider_setup::Request request{std::move(*provider), std::move(*label), std::move(*key)};
    auto reply = co_await agents::provider_setup::agent_provider_setup(app, std::move(request));
    if (!reply) co_return std::unexpected(Failure{std::move(reply.error())});
    auto value = json::parse(*reply);
    if (!value) co_return std::unexpected(Failure{value.error().message});
    co_return std::move(*value);
}

const Binding bindings[] = {
    {"agent_provider_setup", {.task = &agent_provider_setup}},
};

}  // namespace

std::span<const Binding> agents_bindings() { return bindings; }

}  // namespace corvane::app::commands
