#pragma once

// The main window's navigation guard: the main window stays on the
// program's own pages. An outside address it is sent to opens in the
// person's browser, and the load is ended before anything of it is shown,
// so the main window stays on the program page it shows.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"

namespace corvane::popout {
class AppDocument;
}

namespace corvane::main_nav {

// Registered by the setup step; empty until the main window first begins
// to load a program page. Any thread.
class MainNav {
public:
    [[nodiscard]] std::optional<std::string> last_app_page() const;
    void set_last_app_page(std::string url);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> last_app_page_;  // guarded by mutex_
};

// Whether `url` is one of the program's own pages for `document`: blob:,
// data: and about: addresses; the asset scheme on host "localhost"; and,
// for an outside document, every address of the same origin as its URL.
[[nodiscard]] bool is_app_page(std::string_view url, const popout::AppDocument& document);

// The guard, for a main-frame load of the web view labelled "main" on the
// address it loads (framework::on_main_frame_load); allows everything
// elsewhere or when the document or the MainNav state is not registered.
// An outside address is allowed only before any program page began to
// load. GUI thread.
[[nodiscard]] framework::NavigationPolicy on_main_frame_load(framework::App& app, framework::Window& window,
                                                             std::string_view url);

}  // namespace corvane::main_nav
