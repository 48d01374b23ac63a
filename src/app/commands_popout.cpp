#include "app/bindings.h"

#include <cstdint>
#include <optional>
#include <string>

#include "browser_view/commands.h"
#include "popout/windows.h"
#include "text_size/text_size.h"

namespace corvane::app::commands {

namespace {

namespace asio = boost::asio;

Answer from_open(popout::OpenOutcome outcome) {
    if (!outcome) return std::unexpected(Failure{std::move(outcome.error())});
    return *outcome ? json::Value(**outcome) : json::Value{};
}

Answer from_view(browser_view::Outcome outcome) {
    if (!outcome) return std::unexpected(Failure{std::move(outcome.error())});
    return std::move(*outcome);
}

std::expected<browser_view::PageRect, Failure> rect_argument(const CommandCall& call) {
    auto value = call.required<json::Value>("rect");
    if (!value) return std::unexpected(value.error());
    auto rect = browser_view::read_page_rect(*value);
    if (!rect) return std::unexpected(call.failure("rect", rect.error()));
    return *rect;
}

asio::awaitable<Answer> open_session_window(framework::App& app, CommandCall call) {
    auto group = call.required<std::uint64_t>("group");
    if (!group) co_return std::unexpected(group.error());
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto replace = call.optional<bool>("replace");
    if (!replace) co_return std::unexpected(replace.error());
    co_return from_open(
        co_await popout::open_session_window(app, call.window_label(), *group, std::move(*sid), replace->value_or(false)));
}

asio::awaitable<Answer> open_item_window(framework::App& app, CommandCall call) {
    auto group = call.required<std::uint64_t>("group");
    if (!group) co_return std::unexpected(group.error());
    auto item = call.required<std::uint64_t>("item");
    if (!item) co_return std::unexpected(item.error());
    co_return from_open(co_await popout::open_item_window(app, *group, *item));
}

asio::awaitable<Answer> open_call_window(framework::App& app, CommandCall call) {
    auto room = call.required<std::uint64_t>("room");
    if (!room) co_return std::unexpected(room.error());
    auto nonce = call.required<std::string>("nonce");
    if (!nonce) co_return std::unexpected(nonce.error());
    co_return from_open(co_await popout::open_call_window(app, call.window_label(), *room, std::move(*nonce)));
}

asio::awaitable<Answer> open_mockup_window(framework::App& app, CommandCall call) {
    auto group = call.required<std::uint64_t>("group");
    if (!group) co_return std::unexpected(group.error());
    auto mockup = call.required<std::uint64_t>("mockup");
    if (!mockup) co_return std::unexpected(mockup.error());
    co_return from_open(co_await popout::open_mockup_window(app, call.window_label(), *group, *mockup));
}

asio::awaitable<Answer> browser_view_status(framework::App& app, CommandCall call) {
    co_return from_view(browser_view::status(app, call.window_label()));
}

asio::awaitable<Answer> browser_view_open(framework::App& app, CommandCall call) {
    auto rect = rect_argument(call);
    if (!rect) co_return std::unexpected(rect.error());
    auto seq = call.optional<std::uint64_t>("seq");
    if (!seq) co_return std::unexpected(seq.error());
    co_return from_view(
        co_await browser_view::open(app, call.window_label(), *rect, *seq, text_size::current_zoom(app)));
}

asio::awaitable<Answer> browser_view_bounds(framework::App& app, CommandCall call) {
    auto rect = rect_argument(call);
    if (!rect) co_return std::unexpected(rect.error());
    auto seq = call.optional<std::uint64_t>("seq");
    if (!seq) co_return std::unexpected(seq.error());
    co_return from_view(browser_view::bounds(app, call.window_label(), *rect, *seq, text_size::current_zoom(app)));
}

asio::awaitable<Answer> browser_view_navigate(framework::App& app, CommandCall call) {
    auto url = call.required<std::string>("url");
    if (!url) co_return std::unexpected(url.error());
    co_return from_view(co_await browser_view::navigate(app, call.window_label(), std::move(*url)));
}

asio::awaitable<Answer> browser_view_control(framework::App& app, CommandCall call) {
    auto action = call.required<std::string>("action");
    if (!action) co_return std::unexpected(action.error());
    auto seq = call.optional<std::uint64_t>("seq");
    if (!seq) co_return std::unexpected(seq.error());
    co_return from_view(co_await browser_view::control(app, call.window_label(), std::move(*action), *seq));
}

const Binding popout_table[] = {
    {"browser_view_bounds", {.task = &browser_view_bounds}},
    {"browser_view_control", {.task = &browser_view_control}},
    {"browser_view_navigate", {.task = &browser_view_navigate}},
    {"browser_view_open", {.task = &browser_view_open}},
    {"browser_view_status", {.task = &browser_view_status}},
    {"open_call_window", {.task = &open_call_window}},
    {"open_item_window", {.task = &open_item_window}},
    {"open_mockup_window", {.task = &open_mockup_window}},
    {"open_session_window", {.task = &open_session_window}},
};

}  // namespace

std::span<const Binding> popout_bindings() { return popout_table; }

}  // namespace corvane::app::commands
