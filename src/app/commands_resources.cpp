// The Agents page's resource protection commands: the report and the mode
// switch, each answered with the page report.

#include <nlohmann/json.hpp>

#include "agents/resources/bridge/bridge.h"
#include "app/bindings.h"
#include "framework/app.h"

namespace corvane::app::commands {

namespace {

namespace bridge = agents::resources::bridge;

Answer answer(std::expected<bridge::PageReport, std::string> page) {
    if (!page) return std::unexpected(Failure{std::move(page.error())});
    return bridge::to_json(*page);
}

boost::asio::awaitable<Answer> agent_resources(framework::App& app, CommandCall) {
    co_return answer(co_await bridge::page_report(app));
}

boost::asio::awaitable<Answer> agent_resources_set_mode(framework::App& app, CommandCall call) {
    auto mode = call.required<std::string>("mode");
    if (!mode) co_return std::unexpected(mode.error());
    co_return answer(co_await bridge::set_mode(app, std::move(*mode)));
}

const Binding resources_table[] = {
    {"agent_resources", {.task = &agent_resources}},
    {"agent_resources_set_mode", {.task = &agent_resources_set_mode}},
};

}  // namespace

std::span<const Binding> resources_bindings() { return resources_table; }

}  // namespace corvane::app::commands
