#include "assistant/commands.h"

#include <nlohmann/json.hpp>

#include "assistant/placement.h"
#include "assistant/refs.h"
#include "assistant/shortcut.h"
#include "assistant/state.h"
#include "assistant/status.h"
#include "framework/app.h"
#include "log/log.h"
#include "notify/notify.h"
#include "notify/windows.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"

namespace corvane::assistant {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view commands_log = "corvane::assistant";
constexpr std::string_view main_label = "main";

Reply refused(std::string_view sentence) { return std::unexpected(std::string{sentence}); }

// The steps past the availability check act on the window itself, which
// only a platform that offers it builds; on this one the check has answered.
Reply without_window() { return refused(not_available); }

rt::asio::awaitable<void> open_for_click_task(framework::App& app, std::string event, std::optional<std::string> route) {
    if (auto summoned = summon(app); !summoned) {
        log::warn(commands_log, "assistant: could not open for a banner: {}", summoned.error());
        co_return;
    }
    if (!route) co_return;
    Json payload = Json::object();
    payload["route"] = std::move(*route);
    deliver(app, std::move(event), std::move(payload));
}

}  // namespace

std::expected<void, std::string> summon(framework::App& app) {
    if (!is_available(app)) return std::unexpected(std::string{not_available});
    // Building, showing and focusing come only where a platform offers the
    // window; this one never gets past the check above.
    return std::unexpected(std::string{not_available});
}

Reply assistant_open(framework::App& app) {
    if (!is_available(app)) return refused(not_available);
    if (auto summoned = summon(app); !summoned) return std::unexpected(std::move(summoned.error()));
    return Json(nullptr);
}

Reply assistant_state(framework::App& app) {
    if (!is_available(app)) return refused(not_available);
    return to_json(status(app));
}

Reply assistant_set_on_top(framework::App& app, bool) {
    if (!is_available(app)) return refused(not_available);
    return without_window();
}

Reply assistant_set_wide(framework::App& app, std::string_view caller, bool) {
    if (!is_available(app)) return refused(not_available);
    if (caller != window_label) return refused(only_assistant);
    return without_window();
}

Reply assistant_set_shortcut(framework::App& app, std::string_view accelerator) {
    if (!is_available(app)) return refused(not_available);
    if (auto normal = normalize_accelerator(accelerator); !normal) return std::unexpected(to_message(normal.error()));
    // No desktop shortcut service here: a good shortcut changes nothing.
    return refused(not_available);
}

Reply assistant_watch_pointer(framework::App& app, std::string_view caller, bool) {
    if (!is_available(app)) return refused(not_available);
    if (caller != window_label) return refused(only_assistant);
    return without_window();
}

Reply assistant_send(framework::App& app, std::string_view caller, const Json& reference) {
    if (!is_available(app)) return refused(not_available);
    if (caller == window_label) return refused(cannot_send_to_itself);
    auto ref = parse_ref(reference);
    if (!ref) return std::unexpected(to_message(ref.error()));
    Json payload = to_json(*ref);
    auto& state = app.state<AssistantState>();
    {
        std::lock_guard lock{state.refs_mutex};
        enqueue(state.refs, std::move(*ref));
    }
    // A failed summon leaves the reference queued for the page to take.
    if (auto summoned = summon(app); !summoned) return std::unexpected(std::move(summoned.error()));
    deliver(app, "assistant:ref", std::move(payload));
    return Json(nullptr);
}

Reply assistant_take_refs(framework::App& app, std::string_view caller) {
    if (!is_available(app)) return refused(not_available);
    if (caller != window_label) return refused(only_assistant);
    auto& state = app.state<AssistantState>();
    std::deque<Ref> taken;
    {
        std::lock_guard lock{state.refs_mutex};
        taken.swap(state.refs);
    }
    Json out = Json::array();
    for (const auto& ref : taken) out.push_back(to_json(ref));
    return out;
}

Reply assistant_open_main(framework::App& app, std::string_view caller, std::string_view route) {
    if (!is_available(app)) return refused(not_available);
    if (caller != window_label) return refused(only_assistant);
    auto trimmed = check_route(route);
    if (!trimmed) return refused(to_message(trimmed.error()));
    const auto windows = notify::app_windows(app);
    if (!windows->has_window(main_label)) return refused(main_not_open);
    windows->bring_forward(main_label);
    if (!trimmed->empty()) {
        Json payload = Json::object();
        payload["route"] = std::move(*trimmed);
        if (auto sent = windows->emit_to(main_label, "assistant:route", std::move(payload)); !sent)
            log::warn(commands_log, "assistant: the route could not reach the main window: {}", sent.error());
    }
    return Json(nullptr);
}

void open_for_click(framework::App& app, std::string event, std::optional<std::string> route) {
    rt::tasks_of<assistant::AssistantState>(app.state<rt::Runtime>())
        .spawn("assistant.open_for_click", open_for_click_task(app, std::move(event), std::move(route)));
}

void on_signed_out(framework::App& app) {
    auto* state = app.try_state<AssistantState>();
    if (state == nullptr) return;
    {
        std::lock_guard lock{state->refs_mutex};
        state->refs.clear();
    }
    {
        std::lock_guard lock{state->pending_mutex};
        state->pending.clear();
    }
    // Hiding the window would come next; no window is ever built here.
}

notify::AssistantPort notify_port(framework::App& app) {
    return notify::AssistantPort{
        .available = [&app] { return is_available(app); },
        .presence = [&app] { return presence(app); },
        .open_for_click = [&app](std::string event,
                                 std::optional<std::string> route) { open_for_click(app, std::move(event), std::move(route)); },
    };
}

}  // namespace corvane::assistant
