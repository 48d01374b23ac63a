#include "machine/focus.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/identity.h"
#include "machine/state.h"
#include "notify/notify.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"

namespace corvane::machine {

namespace {

constexpr std::string_view focus_log = "corvane::machine";

boost::asio::awaitable<void> focus_task(framework::App& app) {
    auto& state = app.state<MachineState>();
    co_await state.clock().sleep(focus_settle);
    const bool focused = co_await rt::blocking(app.state<rt::Runtime>(), [&app] {
        const auto* notify = app.try_state<notify::NotifyState>();
        return notify != nullptr && notify->in_view_now();
    });
    if (state.focused.exchange(focused) == focused) co_return;
    if (state.socket_contract() == 0 || state.link()) {
        state.wake();
        co_return;
    }
    // Not retried and outside the back-off: the next beat reports the same.
    const auto token = bearer(app);
    const auto* client = state.client();
    if (!token || client == nullptr) co_return;
    auto [url, body] = focus_request(app.state<auth::AuthState>().api_base(), state.machine_uid(), focused);
    net::HttpRequest request{
        .method = net::Method::post,
        .url = std::move(url),
        .headers = {{.name = "Authorization", .value = "Bearer " + *token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json"}},
        .body = std::move(body),
    };
    const auto response = co_await client->send(std::move(request));
    if (!response)
        log::warn(focus_log, "machine: focus post failed — the next beat carries it");
    else if (response->status < 200 || response->status > 299)
        log::warn(focus_log, "machine: focus post refused: HTTP {}", response->status);
}

}  // namespace

std::pair<std::string, std::string> focus_request(std::string_view api_origin, std::string_view machine_uid,
                                                  bool focused) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["device_id"] = fmt::format("machine:{}", machine_uid);
    body["focused"] = focused;
    return {fmt::format("{}{}", api_origin, focus_path), body.dump()};
}

void observe_focus(framework::App& app) {
    if (app.try_state<MachineState>() == nullptr) return;
    auto* runtime = app.try_state<rt::Runtime>();
    if (runtime == nullptr) return;
    rt::tasks_of<machine::MachineState>(*runtime).spawn("machine: focus", focus_task(app));
}

}  // namespace corvane::machine
