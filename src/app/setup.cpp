#include "app/setup.h"

#include "app/config.h"
#include "app/page_hooks.h"
#include "auth/state.h"
#include "framework/paths.h"
#include "log/log.h"
#include "main_nav/main_nav.h"
#include "net/http_client.h"
#include "popout/app_document.h"
#include "popout/shell_window.h"
#include "rt/runtime.h"
#include "shell_log/shell_log.h"
#include "shutdown/shutdown.h"

namespace corvane::app {

namespace {

constexpr std::string_view log_target = "corvane::app";

}  // namespace

std::string to_message(const SetupError& error) { return error.detail; }

std::expected<void, SetupError> setup(framework::App& app) {
    framework::expect_gui_thread();
    // Every service below finds the state it reads already registered;
    // states of subsystems that do not exist yet are left out, not faked.

    if (auto data = framework::app_data_dir(config::identifier)) shell_log::open(*data);

    const std::string api_base = auth::api_base_from_env();
    auto& runtime = app.state<rt::Runtime>();
    auto sign_in_client = auth::sign_in_client(runtime);
    if (!sign_in_client)
        return std::unexpected(SetupError{SetupError::Step::sign_in, net::to_message(sign_in_client.error())});
    app.manage<auth::AuthState>(api_base, auth::AuthDeps{.runtime = &runtime,
                                                         .client = std::move(*sign_in_client),
                                                         .events = auth::emit_to_pages(app)});
    // TODO(agent side): register mcp_connections::ConnectionsState (one permit).
    // TODO(#6): register notify::NotifyState, then notify::init.
    // TODO(#6): watchdog::announce.
    // TODO(#4): register fullscreen::FullscreenState, then window_state::Saver.
    // TODO(#4): text_size::init.
    app.manage<shutdown::ShutdownState>();
    // TODO(#6): spawn shutdown::watch_terminate.
    // TODO(headless mode): machine::init.
    // TODO(#6): register realtime::RealtimeState with the current time.
    // TODO(#6): update::init.
    // TODO(agent side): agents::init.
    // TODO(headless mode): headless::indicator::init.

    const auto setting = popout::url_setting();
    auto document = popout::AppDocument::resolve(setting ? std::optional<std::string_view>{*setting} : std::nullopt);
    if (!document) return std::unexpected(SetupError{SetupError::Step::document, popout::to_message(document.error())});
    log::info(log_target, "document: {} (api base {})", document->describe(), api_base);
    // TODO(#4): browser_view::BrowserHost with its host facts.

    const framework::Document main_document = document->main_url();
    app.manage<popout::AppDocument>(std::move(*document));
    app.manage<main_nav::MainNav>();
    // TODO(#4): register popout::PopoutState; popout::init_calls and
    // popout::init_mockups before the main window, whose host facts read them.
    // TODO(assistant window): assistant::init, before the main window too.

    auto builder = popout::shell_window(app, "main", main_document, api_base,
                                        popout::ShellWindowOptions{.on_new_window = deny_new_window});
    builder.title = main_title;
    builder.size = main_size;
    builder.min_size = main_min_size;
    auto main = app.create_window(std::move(builder));
    if (!main) {
        const std::string_view reason = framework::to_message(main.error());
        log::error(log_target, "window: main could not be built: {}", reason);
        return std::unexpected(SetupError{SetupError::Step::main_window, std::string{reason}});
    }
    // TODO(#4): text_size::apply_to the main window.
    (*main)->on_event([&app](framework::Window& window, framework::WindowEvent& event) {
        on_main_window_event(app, window, event);
    });

    // TODO(#4): desktop role: the AppImage's stale-copy prune and URL
    // handler, else the deep-link plugin's scheme registration.
    // TODO(#4): deep_links::install.
    // TODO(#5): spawn auth::restore.
    return {};
}

void on_main_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event) {
    static_cast<void>(window);
    switch (event.kind()) {
        case framework::WindowEvent::Kind::close_requested: {
            const auto* quit = app.try_state<shutdown::ShutdownState>();
            if (quit != nullptr && quit->phase() == shutdown::Phase::exiting) return;
            event.prevent_close();
            shutdown::quit(app, 0);
            return;
        }
        case framework::WindowEvent::Kind::resized:
        case framework::WindowEvent::Kind::moved:
            // TODO(#4): window_state::touch schedules the debounced save.
            return;
        case framework::WindowEvent::Kind::focused:
        case framework::WindowEvent::Kind::unfocused:
        case framework::WindowEvent::Kind::destroyed: return;
    }
}

}  // namespace corvane::app
