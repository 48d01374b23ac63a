// The pages' sign-in commands. The refresh token never leaves the native
// side: the pages get the access token at most.

#include <optional>
#include <string>

#include "app/bindings.h"
#include "auth/refresh.h"
#include "auth/sign_in.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"

namespace corvane::app::commands {

namespace {

constexpr std::string_view log_target = "corvane::auth";

Answer auth_status(framework::App& app, const CommandCall&) {
    const auto& state = app.state<auth::AuthState>();
    const auto session = state.current_session();
    json::Value answer = json::Value::object();
    answer["signed_in"] = session.has_value();
    answer["user"] = session ? session->user : json::Value(nullptr);
    answer["api_base"] = state.api_base();
    return answer;
}

Answer auth_get_token(framework::App& app, const CommandCall&) {
    auto token = app.state<auth::AuthState>().current_token();
    return token ? json::Value(std::move(*token)) : json::Value(nullptr);
}

boost::asio::awaitable<Answer> auth_refresh(framework::App& app, CommandCall) {
    auto token = co_await auth::refresh(app.state<auth::AuthState>());
    if (!token) co_return std::unexpected(Failure{auth::to_message(token.error())});
    co_return json::Value(std::move(*token));
}

boost::asio::awaitable<Answer> auth_begin_sign_in(framework::App& app, CommandCall call) {
    auto fresh = call.optional<bool>("fresh");
    if (!fresh) co_return std::unexpected(fresh.error());
    const bool from_page = fresh->value_or(false);
    auto begun = co_await auth::begin_sign_in(app.state<auth::AuthState>(), from_page);
    if (!begun) co_return std::unexpected(Failure{std::move(begun.error())});
    co_return json::Value(nullptr);
}

void clear_main_browsing_data(framework::App& app) {
    framework::run_on_gui([&app] {
        framework::Window* main = app.window("main");
        if (main == nullptr) return;
        main->clear_browsing_data([](std::optional<std::string> error) {
            if (error) log::warn(log_target, "auth: clear browsing data failed: {}", *error);
        });
    });
}

boost::asio::awaitable<Answer> auth_sign_out(framework::App& app, CommandCall) {
    auto signed_out = co_await auth::sign_out(app.state<auth::AuthState>());
    // A credentials file that stayed kept the person signed in: nothing
    // else is cleared, and trying again repeats the attempt.
    if (!signed_out && !auth::ends_session(signed_out.error()))
        co_return std::unexpected(Failure{std::string{auth::to_message(signed_out.error())}});
    log::info(log_target, "auth: signed out");
    clear_main_browsing_data(app);
    if (!signed_out) co_return std::unexpected(Failure{std::string{auth::to_message(signed_out.error())}});
    co_return json::Value(nullptr);
}

const Binding auth_table[] = {
    {"auth_begin_sign_in", {.task = &auth_begin_sign_in}},
    {"auth_get_token", {.sync = &auth_get_token}},
    {"auth_refresh", {.task = &auth_refresh}},
    {"auth_sign_out", {.task = &auth_sign_out}},
    {"auth_status", {.sync = &auth_status}},
};

}  // namespace

std::span<const Binding> auth_bindings() { return auth_table; }

}  // namespace corvane::app::commands
