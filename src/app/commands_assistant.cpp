// The assistant window's commands. The router reads the arguments; each
// body checks first whether the window is offered at all.

#include "app/bindings.h"

#include "assistant/commands.h"

namespace corvane::app::commands {

namespace {

namespace asio = boost::asio;

Answer from_reply(assistant::Reply reply) {
    if (!reply) return std::unexpected(Failure{std::move(reply.error())});
    return std::move(*reply);
}

asio::awaitable<Answer> assistant_open(framework::App& app, CommandCall) {
    co_return from_reply(assistant::assistant_open(app));
}

asio::awaitable<Answer> assistant_state(framework::App& app, CommandCall) {
    co_return from_reply(assistant::assistant_state(app));
}

asio::awaitable<Answer> assistant_set_on_top(framework::App& app, CommandCall call) {
    auto on = call.required<bool>("on");
    if (!on) co_return std::unexpected(on.error());
    co_return from_reply(assistant::assistant_set_on_top(app, *on));
}

asio::awaitable<Answer> assistant_set_wide(framework::App& app, CommandCall call) {
    auto on = call.required<bool>("on");
    if (!on) co_return std::unexpected(on.error());
    co_return from_reply(assistant::assistant_set_wide(app, call.window_label(), *on));
}

asio::awaitable<Answer> assistant_set_shortcut(framework::App& app, CommandCall call) {
    auto accelerator = call.required<std::string>("accelerator");
    if (!accelerator) co_return std::unexpected(accelerator.error());
    co_return from_reply(assistant::assistant_set_shortcut(app, *accelerator));
}

asio::awaitable<Answer> assistant_watch_pointer(framework::App& app, CommandCall call) {
    auto on = call.required<bool>("on");
    if (!on) co_return std::unexpected(on.error());
    co_return from_reply(assistant::assistant_watch_pointer(app, call.window_label(), *on));
}

asio::awaitable<Answer> assistant_send(framework::App& app, CommandCall call) {
    auto reference = call.required<json::Value>("reference");
    if (!reference) co_return std::unexpected(reference.error());
    co_return from_reply(assistant::assistant_send(app, call.window_label(), *reference));
}

asio::awaitable<Answer> assistant_take_refs(framework::App& app, CommandCall call) {
    co_return from_reply(assistant::assistant_take_refs(app, call.window_label()));
}

asio::awaitable<Answer> assistant_open_main(framework::App& app, CommandCall call) {
    auto route = call.required<std::string>("route");
    if (!route) co_return std::unexpected(route.error());
    co_return from_reply(assistant::assistant_open_main(app, call.window_label(), *route));
}

const Binding assistant_table[] = {
    {"assistant_open", {.task = &assistant_open}},
    {"assistant_open_main", {.task = &assistant_open_main}},
    {"assistant_send", {.task = &assistant_send}},
    {"assistant_set_on_top", {.task = &assistant_set_on_top}},
    {"assistant_set_shortcut", {.task = &assistant_set_shortcut}},
    {"assistant_set_wide", {.task = &assistant_set_wide}},
    {"assistant_state", {.task = &assistant_state}},
    {"assistant_take_refs", {.task = &assistant_take_refs}},
    {"assistant_watch_pointer", {.task = &assistant_watch_pointer}},
};

}  // namespace

std::span<const Binding> assistant_bindings() { return assistant_table; }

}  // namespace corvane::app::commands
