// The pages' commands on the agent browser tools: the browser state of a
// workspace, the person's controls of one session, and the allowed sites.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agents/browser_tools/browser_app/app.h"
#include "agents/browser_tools/state.h"
#include "agents/commands/session/frame.h"
#include "app/bindings.h"
#include "app/router.h"
#include "auth/state.h"

namespace corvane::app::commands {

namespace {

namespace tools = agents::browser_tools;

std::expected<tools::BrowserToolsState*, Failure> browser_state(framework::App& app) {
    auto* state = app.try_state<tools::BrowserToolsState>();
    if (state == nullptr) return std::unexpected(Failure{std::string{tools::no_agent}});
    return state;
}

boost::asio::awaitable<Answer> agent_browser_state(framework::App& app, CommandCall call) {
    auto gid = call.required<std::uint64_t>("gid");
    if (!gid) co_return std::unexpected(gid.error());
    auto* state = app.try_state<tools::BrowserToolsState>();
    if (state == nullptr) co_return json::Value{};
    agents::browser_app::AppViews views{app};
    auto shown = state->state_for(views, *gid);
    if (shown.is_object()) {
        const auto sid = shown.find("sid");
        if (sid != shown.end() && sid->is_string() &&
            !agents::commands::require_visible_sid(app, sid->get<std::string>()))
            co_return json::Value{};
    }
    co_return json::Value(std::move(shown));
}

boost::asio::awaitable<Answer> agent_browser_control(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto action = call.required<std::string>("action");
    if (!action) co_return std::unexpected(action.error());
    auto ask = call.optional<std::string>("askId");
    if (!ask) co_return std::unexpected(ask.error());
    auto option = call.optional<std::string>("option");
    if (!option) co_return std::unexpected(option.error());
    auto url = call.optional<std::string>("url");
    if (!url) co_return std::unexpected(url.error());
    if (auto visible = agents::commands::require_visible_sid(app, *sid); !visible)
        co_return std::unexpected(Failure{std::move(visible.error())});
    auto state = browser_state(app);
    if (!state) co_return std::unexpected(state.error());
    auto& browser = **state;
    agents::browser_app::AppViews views{app};
    std::expected<void, std::string> done;
    if (*action == "stop") {
        done = browser.stop(views, *sid);
    } else if (*action == "answer") {
        if (!*ask) co_return std::unexpected(Failure{"unknown ask"});
        if (!*option) co_return std::unexpected(Failure{"unknown option"});
        done = co_await browser.answer(*sid, std::move(**ask), std::move(**option));
    } else if (*action == "take_over") {
        done = browser.take_over(*sid);
    } else if (*action == "hand_back") {
        done = co_await browser.hand_back(views, *sid);
    } else if (*action == "navigate" || *action == "back" || *action == "forward" || *action == "reload") {
        done = browser.person_drives(views, *sid, *action, std::move(*url));
    } else {
        co_return std::unexpected(Failure{"unknown browser action"});
    }
    if (!done) co_return std::unexpected(Failure{std::move(done.error())});
    const auto gid = browser.workspace_of(*sid);
    if (!gid) co_return json::Value{};
    co_return json::Value(browser.state_for(views, *gid));
}

boost::asio::awaitable<Answer> agent_browser_sites(framework::App& app, CommandCall call) {
    auto gid = call.required<std::uint64_t>("gid");
    if (!gid) co_return std::unexpected(gid.error());
    auto op = call.required<std::string>("op");
    if (!op) co_return std::unexpected(op.error());
    auto host = call.optional<std::string>("host");
    if (!host) co_return std::unexpected(host.error());
    auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) co_return std::unexpected(Failure{std::string{auth::to_message(auth::ContextError::signed_out)}});
    if (auto context = auth->context(); !context)
        co_return std::unexpected(Failure{std::string{auth::to_message(context.error())}});
    auto* state = app.try_state<tools::BrowserToolsState>();
    if (state == nullptr) co_return std::unexpected(Failure{std::string{tools::no_agent}});
    auto listed = co_await state->sites(*gid, std::move(*op), std::move(*host));
    if (!listed) co_return std::unexpected(Failure{std::move(listed.error())});
    co_return json::Value(std::move(*listed));
}

const Binding browser_table[] = {
    {"agent_browser_control", {.task = &agent_browser_control}},
    {"agent_browser_sites", {.task = &agent_browser_sites}},
    {"agent_browser_state", {.task = &agent_browser_state}},
};

}  // namespace

std::span<const Binding> browser_bindings() { return browser_table; }

}  // namespace corvane::app::commands
