/*
 * Binds the pages' commands for updates and program information to the update module and turns its
 * results into JSON. The two queries answer at once, while applying an update is a coroutine that
 * the page waits for.
 */
#include "app/bindings.h"

#include <string>
#include <utility>

#include "update/update.h"

namespace corvane::app::commands {

namespace {

Answer update_status(framework::App& app, const CommandCall&) {
    return json::Value(update::to_json(update::update_status(app.state<update::UpdateState>())));
}

Answer app_info(framework::App& app, const CommandCall&) { return json::Value(update::to_json(update::app_info(app))); }

boost::asio::awaitable<Answer> update_apply(framework::App& app, CommandCall call) {
    auto action = call.required<std::string>("action");
    if (!action) co_return std::unexpected(action.error());
    std::string word = std::move(*action);
    auto outcome = co_await update::update_apply(app, std::move(word));
    // Just the error's message goes to the page; whatever else the error holds is dropped here.
    if (!outcome) co_return std::unexpected(Failure{std::move(outcome.error().message)});
    co_return json::Value(update::to_json(*outcome));
}

// Coroutines belong under `.task`, plain functions under `.sync`.
constexpr Binding update_table[] = {
    {"update_status", {.sync = &update_status}},
    {"update_apply", {.task = &update_apply}},
    {"app_info", {.sync = &app_info}},
};

}  // namespace

std::span<const Binding> update_bindings() { return update_table; }

}  // namespace corvane::app::commands
