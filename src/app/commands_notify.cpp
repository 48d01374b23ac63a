#include <cstdint>
#include <optional>
#include <string>

#include "app/bindings.h"
#include "notify/notify.h"

namespace corvane::app::commands {

namespace {

Answer notify_show(framework::App& app, const CommandCall& call) {
    auto title = call.required<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto body = call.optional<std::string>("body");
    if (!body) return std::unexpected(body.error());
    auto route = call.optional<std::string>("route");
    if (!route) return std::unexpected(route.error());
    auto elsewhere = call.optional<bool>("elsewhere");
    if (!elsewhere) return std::unexpected(elsewhere.error());
    auto target = call.optional<std::string>("target");
    if (!target) return std::unexpected(target.error());
    const notify::ShowRequest request{.title = std::move(*title),
                                      .body = std::move(*body),
                                      .route = std::move(*route),
                                      .elsewhere = *elsewhere,
                                      .target = std::move(*target)};
    auto shown = notify::notify_show(app, request);
    if (!shown) return std::unexpected(Failure{std::string{notify::to_message(shown.error())}});
    return json::Value(*shown);
}

Answer notify_badge(framework::App& app, const CommandCall& call) {
    auto count = call.required<std::uint32_t>("count");
    if (!count) return std::unexpected(count.error());
    notify::set_badge(app, *count);
    return json::Value(nullptr);
}

Answer notify_open_settings(framework::App& app, const CommandCall&) {
    if (auto opened = app.state<notify::NotifyState>().open_settings(); !opened)
        return std::unexpected(Failure{notify::linux::to_message(opened.error())});
    return json::Value(nullptr);
}

// There is no permission prompt on this desktop: asking is probing.
boost::asio::awaitable<Answer> notify_status(framework::App& app, CommandCall) {
    auto status = co_await notify::refresh(app);
    if (!status) co_return std::unexpected(Failure{notify::to_message(status.error())});
    co_return notify::to_json(*status);
}

}  // namespace

std::span<const Binding> notify_bindings() {
    static constexpr Binding notify_table[] = {
        {"notify_badge", {.sync = &notify_badge}},
        {"notify_open_settings", {.sync = &notify_open_settings}},
        {"notify_request", {.task = &notify_status}},
        {"notify_show", {.sync = &notify_show}},
        {"notify_status", {.task = &notify_status}},
    };
    return notify_table;
}

}  // namespace corvane::app::commands
