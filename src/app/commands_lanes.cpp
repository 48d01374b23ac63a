// The private lanes' settings commands.

#include <cstdint>
#include <utility>

#include "agents/personal_jobs/commands.h"
#include "agents/session/records/session.h"
#include "app/bindings.h"
#include "app/router.h"

namespace corvane::app::commands {

namespace {

namespace lanes = agents::personal_jobs;

std::expected<agents::session::AgentProvenance, Failure> source_of(const CommandCall& call) {
    auto source = call.required<json::Value>("source");
    if (!source) return std::unexpected(source.error());
    auto read = agents::session::read_provenance(*source);
    if (!read) return std::unexpected(call.failure("source", read.error()));
    return std::move(*read);
}

boost::asio::awaitable<Answer> my_agent_lanes_get(framework::App& app, CommandCall call) {
    auto source = source_of(call);
    if (!source) co_return std::unexpected(source.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    auto reply = co_await lanes::my_agent_lanes_get(app, std::move(*source));
    if (!reply) co_return std::unexpected(Failure{std::move(reply.error())});
    co_return std::move(*reply);
}

boost::asio::awaitable<Answer> my_agent_lanes_set(framework::App& app, CommandCall call) {
    // Every argument reads before anything runs.
    auto source = source_of(call);
    if (!source) co_return std::unexpected(source.error());
    auto value = call.required<json::Value>("config");
    if (!value) co_return std::unexpected(value.error());
    auto config = json::read<lanes::Config>(*value);
    if (!config) co_return std::unexpected(call.failure("config", config.error()));
    auto expected = call.required<std::uint64_t>("expected");
    if (!expected) co_return std::unexpected(expected.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    auto saved = co_await lanes::my_agent_lanes_set(app, std::move(*source), std::move(*config), *expected);
    if (!saved) co_return std::unexpected(Failure{std::move(saved.error())});
    co_return lanes::to_json(*saved);
}

const Binding lanes_table[] = {
    {"my_agent_lanes_get", {.task = &my_agent_lanes_get}},
    {"my_agent_lanes_set", {.task = &my_agent_lanes_set}},
};

}  // namespace

std::span<const Binding> lanes_bindings() { return lanes_table; }

}  // namespace corvane::app::commands
