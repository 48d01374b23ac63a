#pragma once

// The main window's navigation guard: the main window stays on the
// program's own pages. An outside address it is sent to opens in the
// person's browser, and the main window goes back to the last program page
// it began to load.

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

// The guard, for the web view labelled "main" at the start of a load; does
// nothing elsewhere or when the document or the MainNav state is not
// registered. GUI thread. Going back is a task on the registered runtime.
void on_page_load(framework::App& app, framework::Window& window, const framework::PageLoad& load);

}  // namespace corvane::main_nav
