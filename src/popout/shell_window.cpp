#include "popout/shell_window.h"

#include <nlohmann/json.hpp>

#include "assistant/state.h"
#include "flags/flags.h"
#include "popout/page_bridge.h"
#include "popout/states.h"
#include "ua/ua.h"

namespace corvane::popout {

namespace {

int flag(bool value) { return value ? 1 : 0; }

}  // namespace

nlohmann::ordered_json host_facts(const framework::App& app, bool headless) {
    // In headless mode no call can be placed: no screen, camera or person.
    const CallsState* calls = headless ? nullptr : app.try_state<CallsState>();
    const MockupState* mockups = app.try_state<MockupState>();
    nlohmann::ordered_json facts = nlohmann::ordered_json::object();
    facts["platform"] = "linux";
    facts["voiceAudioVersion"] = 0;
    facts["callsVersion"] = flag(calls != nullptr);
    facts["callsWindow"] = flag(calls != nullptr && calls->window);
    facts["callsCamera"] = flag(calls != nullptr && calls->camera);
    facts["callsScreen"] = flag(calls != nullptr && calls->screen);
    facts["browserView"] = 0;
    facts["assistant"] = flag(assistant::is_available(app));
    facts["mockupWindow"] = flag(mockups != nullptr && mockups->available);
    facts["frames"] = 1;
    facts["inspect"] = 0;
    return facts;
}

framework::WindowBuilder shell_window(framework::App& app, std::string label, framework::Document document,
                                      std::string_view api_origin, ShellWindowOptions options) {
    const bool headless = options.headless.value_or(headless::flags().headless);
    const nlohmann::ordered_json facts = host_facts(app, headless);
    return framework::WindowBuilder{
        .label = std::move(label),
        .document = std::move(document),
        .decorations = framework::Decorations::off,
        .background = framework::Rgba{10, 13, 17, 255},
        .initialization_script = page_bridge_script(
            {.api_origin = api_origin, .host_facts = facts, .frameless = true, .headless = headless}),
        .user_agent = std::string{ua::web_view_ua()},
        .on_new_window = std::move(options.on_new_window),
    };
}

void focus_window(framework::Window& window) {
    window.post([](framework::Window& target) { target.show(); });
    window.post([](framework::Window& target) { target.unminimize(); });
    window.post([](framework::Window& target) { target.focus(); });
}

}  // namespace corvane::popout
