// The program's entry: one main window on the embedded pages.

#include <cstdio>

#include "framework/app.h"

namespace framework = corvane::framework;

namespace {

framework::AccessList access_list() {
    framework::AccessList access;
    for (const char* key : {"plugin:app|version", "plugin:event|listen"})
        access.allow(key, framework::Grant{.windows = {"main"}, .webviews = {}, .context = framework::LocalContext{}});
    return access;
}

}  // namespace

int main() {
    auto app = framework::App::create(framework::AppConfig{
        .access = access_list(),
        .content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:",
        .asset_root = "/corvane/web",
        .version = CORVANE_VERSION,
    });
    if (!app) {
        std::fprintf(stderr, "error while building My Corvane: %s\n", framework::to_message(app.error()).data());
        return 101;
    }
    auto main_window = (*app)->create_window(framework::WindowBuilder{
        .label = "main",
        .document = framework::Document::asset("redezidid/index.html"),
        .title = "My Corvane",
        .size = {1280, 800},
        .min_size = framework::Size{980, 640},
        .decorations = framework::Decorations::off,
        .background = framework::Rgba{10, 13, 17, 255},
    });
    if (!main_window) {
        std::fprintf(stderr, "error while building My Corvane: %s\n", framework::to_message(main_window.error()).data());
        return 101;
    }
    return (*app)->run();
}
