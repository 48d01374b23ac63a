// The pages' commands on agent sessions. Each runs as a task; the bodies'
// blocking steps go to the runtime's blocking pool, never the GUI thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/commands/changes/session_changes.h"
#include "agents/commands/session/session_commands.h"
#include "agents/commands/invocations/invocations.h"
#include "agents/runtime/state/state.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "app/bindings.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/spawn.h"

namespace corvane::app::commands {

namespace {

template <typename T>
Answer answer_of(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(Failure{std::move(result.error())});
    if constexpr (std::is_void_v<T>)
        return nlohmann::ordered_json(nullptr);
    else if constexpr (std::is_same_v<T, agents::session::SessionSummary>)
        return agents::session::to_json(*result);
    else
        return std::move(*result);
}

std::expected<std::optional<std::vector<agents::commands::Attachment>>, Failure> read_attachments(
    const CommandCall& call) {
    auto items = call.optional<std::vector<json::Value>>("attachments");
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::optional<std::vector<agents::commands::Attachment>>{};
    std::vector<agents::commands::Attachment> attachments;
    for (const auto& item : **items) {
        auto attachment = agents::commands::read_attachment(item);
        if (!attachment) return std::unexpected(call.failure("attachments", attachment.error()));
        attachments.push_back(std::move(*attachment));
    }
    return std::optional{std::move(attachments)};
}

boost::asio::awaitable<Answer> agent_session_list(framework::App& app, CommandCall call) {
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_list(app));
}

boost::asio::awaitable<Answer> agent_session_history(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto after = call.optional<std::uint64_t>("afterSeq");
    if (!after) co_return std::unexpected(after.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_history(app, std::move(*sid), *after));
}

boost::asio::awaitable<Answer> agent_session_prompt(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto text = call.required<std::string>("text");
    if (!text) co_return std::unexpected(text.error());
    auto attachments = read_attachments(call);
    if (!attachments) co_return std::unexpected(attachments.error());
    auto input_id = call.optional<std::string>("inputId");
    if (!input_id) co_return std::unexpected(input_id.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        return agents::commands::agent_session_prompt(app, *sid, *text, *attachments, *input_id);
    }));
}

boost::asio::awaitable<Answer> agent_session_permission(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto request = call.required<std::string>("requestId");
    if (!request) co_return std::unexpected(request.error());
    auto option = call.required<std::string>("optionId");
    if (!option) co_return std::unexpected(option.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        return agents::commands::agent_session_permission(app, *sid, *request, *option);
    }));
}

boost::asio::awaitable<Answer> agent_session_cancel(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_cancel(app, std::move(*sid)));
}

boost::asio::awaitable<Answer> agent_session_set_option(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto config_id = call.required<std::string>("configId");
    if (!config_id) co_return std::unexpected(config_id.error());
    auto value = call.required<json::Value>("value");
    if (!value) co_return std::unexpected(value.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_set_option(app, std::move(*sid), std::move(*config_id),
                                                                            std::move(*value)));
}

boost::asio::awaitable<Answer> agent_session_close(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_close(app, std::move(*sid)));
}

boost::asio::awaitable<Answer> agent_session_add_folder(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto path = call.required_path("path");
    if (!path) co_return std::unexpected(path.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_add_folder(app, std::move(*sid), path->string()));
}

boost::asio::awaitable<Answer> agent_session_rename(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto label = call.optional<std::string>("label");
    if (!label) co_return std::unexpected(label.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_rename(app, std::move(*sid), std::move(*label)));
}

boost::asio::awaitable<Answer> agent_session_pin(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto pinned = call.required<bool>("pinned");
    if (!pinned) co_return std::unexpected(pinned.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_pin(app, std::move(*sid), *pinned));
}

boost::asio::awaitable<Answer> agent_session_archive(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto archived = call.required<bool>("archived");
    if (!archived) co_return std::unexpected(archived.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_archive(app, std::move(*sid), *archived));
}

boost::asio::awaitable<Answer> agent_session_reveal(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_reveal(app, std::move(*sid)));
}

std::optional<Failure> missing_machine_state(framework::App& app, const CommandCall& call) {
    if (app.try_state<machine::MachineState>() == nullptr)
        return Failure{router::missing_state_message(call.command(), "machine::MachineState")};
    return std::nullopt;
}

boost::asio::awaitable<Answer> agent_session_share_result(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto kind = call.required<std::string>("kind");
    if (!kind) co_return std::unexpected(kind.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    if (auto missing = missing_machine_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(co_await agents::commands::agent_session_share_result(app, std::move(*sid), std::move(*kind)));
}

template <bool Accept>
boost::asio::awaitable<Answer> agent_invocation_answer(framework::App& app, CommandCall call) {
    auto id = call.required<std::uint64_t>("id");
    if (!id) co_return std::unexpected(id.error());
    if (app.try_state<auth::AuthState>() == nullptr)
        co_return std::unexpected(Failure{router::missing_state_message(call.command(), "auth::AuthState")});
    if (auto missing = missing_machine_state(app, call)) co_return std::unexpected(std::move(*missing));
    if constexpr (Accept)
        co_return answer_of(co_await agents::commands::agent_invocation_accept(app, *id));
    else
        co_return answer_of(co_await agents::commands::agent_invocation_decline(app, *id));
}

boost::asio::awaitable<Answer> agent_start_refused(framework::App& app, CommandCall call) {
    auto group = call.required<std::uint64_t>("group");
    if (!group) co_return std::unexpected(group.error());
    auto agent = call.required<std::uint64_t>("agent");
    if (!agent) co_return std::unexpected(agent.error());
    auto epoch = call.required<std::uint64_t>("ownershipEpoch");
    if (!epoch) co_return std::unexpected(epoch.error());
    auto reason = call.required<std::string>("reason");
    if (!reason) co_return std::unexpected(reason.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answer_of(
        co_await agents::commands::agent_start_refused(app, *group, *agent, *epoch, std::move(*reason)));
}

const Binding sessions_table[] = {
    {"agent_invocation_accept", {.task = &agent_invocation_answer<true>}},
    {"agent_invocation_decline", {.task = &agent_invocation_answer<false>}},
    {"agent_session_add_folder", {.task = &agent_session_add_folder}},
    {"agent_session_archive", {.task = &agent_session_archive}},
    {"agent_session_cancel", {.task = &agent_session_cancel}},
    {"agent_session_close", {.task = &agent_session_close}},
    {"agent_session_history", {.task = &agent_session_history}},
    {"agent_session_list", {.task = &agent_session_list}},
    {"agent_session_permission", {.task = &agent_session_permission}},
    {"agent_session_pin", {.task = &agent_session_pin}},
    {"agent_session_prompt", {.task = &agent_session_prompt}},
    {"agent_session_rename", {.task = &agent_session_rename}},
    {"agent_session_reveal", {.task = &agent_session_reveal}},
    {"agent_session_set_option", {.task = &agent_session_set_option}},
    {"agent_session_share_result", {.task = &agent_session_share_result}},
    {"agent_start_refused", {.task = &agent_start_refused}},
};

}  // namespace

std::optional<Failure> missing_session_state(framework::App& app, const CommandCall& call) {
    if (app.try_state<agents::AgentsState>() == nullptr)
        return Failure{router::missing_state_message(call.command(), "agents::AgentsState")};
    if (app.try_state<auth::AuthState>() == nullptr)
        return Failure{router::missing_state_message(call.command(), "auth::AuthState")};
    return std::nullopt;
}

std::span<const Binding> session_bindings() { return sessions_table; }

}  // namespace corvane::app::commands
