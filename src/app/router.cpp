/*
 * Turns a page's named command into one handler call and one answer. route() looks the name up,
 * then either runs the handler on the spot or moves the whole invocation into run_task() on the
 * runtime. Both paths take the arguments out with unread_call(), fall back to
 * commands::not_built() when no handler exists, turn exceptions into failures with failed(), and
 * finish in answer().
 */
#include "app/router.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/commands.h"
#include "log/log.h"
#include "rt/aborted.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"

namespace corvane::app::router {

namespace {

namespace asio = rt::asio;

constexpr std::string_view log_target = "corvane::app";

void answer(framework::Reply& reply, commands::Answer outcome) {
    // A value resolves the call; of a failure, only its message reaches the page.
    if (outcome)
        reply.resolve(std::move(*outcome));
    else
        reply.reject(std::move(outcome.error().message));
}

// A handler that throws is a fault of ours; the page still gets an answer
// and the program keeps running.
commands::Answer failed(std::string_view command, const std::exception& error) {
    const std::string text = rt::failure_text(error);
    log::error(log_target, "ipc: {} failed: {}", command, text);
    return std::unexpected(commands::Failure{fmt::format("{} failed: {}", command, text)});
}

// Moves the arguments out of `call`, so call this once per invocation; the reply stays behind in
// `call` for answer().
commands::CommandCall unread_call(framework::Invocation& call) {
    return commands::CommandCall{call.command, call.window_label, std::move(call.arguments)};
}

// The whole message lives in the task, so its reply is used there exactly
// once; nothing waits for or cancels the task.
asio::awaitable<void> run_task(framework::App& app, const Command* command, commands::TaskHandler handler,
                               framework::Invocation call) {
    commands::CommandCall unread = unread_call(call);
    if (handler == nullptr) {
        answer(call.reply, commands::not_built(*command, unread));
        co_return;
    }
    // The exception is caught inside the coroutine because route() has already returned by the
    // time the handler runs.
    try {
        answer(call.reply, co_await handler(app, std::move(unread)));
    } catch (const std::exception& error) {
        answer(call.reply, failed(command->name, error));
    }
}

}  // namespace

std::string not_built_message(std::string_view command) {
    return fmt::format("{} is not available in this build yet.", command);
}

std::string invalid_argument_message(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_state_message(std::string_view command, std::string_view state) {
    return fmt::format("state `{}` is not registered for command `{}`", state, command);
}

std::vector<std::string_view> not_built_commands() {
    std::vector<std::string_view> names;
    for (const auto& command : command_table()) {
        const auto handler = commands::built_handler(command.name);
        // Only the handler slot matching the command's mode counts, the same slot route() would
        // use; a handler in the other slot still leaves the command listed.
        const bool built = command.mode == Mode::synchronous ? handler.sync != nullptr : handler.task != nullptr;
        if (!built) names.push_back(command.name);
    }
    return names;
}

framework::Handled route(framework::App& app, framework::Invocation& call) {
    const Command* command = find_command(call.command);
    // An unknown name leaves the invocation untouched, with its reply unused and its arguments in
    // place.
    if (command == nullptr) return framework::Handled::no;
    const auto handler = commands::built_handler(command->name);

    if (command->mode == Mode::synchronous) {
        const commands::CommandCall unread = unread_call(call);
        // A placeholder failure: the handler's result or the catch below replaces it before it is
        // read.
        commands::Answer outcome = std::unexpected(commands::Failure{});
        try {
            outcome = handler.sync != nullptr ? handler.sync(app, unread) : commands::not_built(*command, unread);
        } catch (const std::exception& error) {
            outcome = failed(command->name, error);
        }
        answer(call.reply, std::move(outcome));
        return framework::Handled::yes;
    }

    // Checked before `call` is moved, while its reply can still be used to reject.
    auto* runtime = app.try_state<rt::Runtime>();
    if (runtime == nullptr) {
        call.reply.reject(missing_state_message(command->name, "rt::Runtime"));
        return framework::Handled::yes;
    }
    // run_task() takes the invocation by value, so it lives in the coroutine's frame; a reference
    // would dangle once route() returns. `app` is passed by reference and must outlive the task.
    rt::tasks_of<framework::App>(*runtime).spawn(std::string{command->name},
                                                 run_task(app, command, handler.task, std::move(call)));
    // `yes` here means the command was taken on, not that it has finished; the reply comes later
    // from the task.
    return framework::Handled::yes;
}

void install(framework::App& app) {
    app.set_command_handler([&app](framework::Invocation& call) { return route(app, call); });
}

}  // namespace corvane::app::router
