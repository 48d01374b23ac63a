/*
 * Builds a complete application inside the test process and ends it again in a controlled order.
 * The constructor makes the context, edits it with the test's options, creates the app from it,
 * installs the hooks and then, unless told to skip, runs setup with the given parameters. Those
 * parameters usually start from quiet_params(), whose browser opener writes into an OpenedPages
 * object of the caller, so that object must outlive the program. Failed steps surface as
 * exceptions, and the destructor closes the realtime link before it stops the runtime.
 */
#include "program.h"

#include <stdexcept>

#include "agents/disk/disk.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "app/config.h"
#include "app/router.h"
#include "app/setup.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "realtime/realtime.h"
#include "support/fixed_listings.h"

namespace corvane::test {

// The returned function holds a pointer to this object and reports success for each address, so
// the caller goes on as if a browser had opened.
std::function<std::expected<void, auth::BrowserError>(std::string_view url)> OpenedPages::opener() {
    return [this](std::string_view url) {
        std::lock_guard lock{mutex_};
        urls_.emplace_back(url);
        return std::expected<void, auth::BrowserError>{};
    };
}

std::vector<std::string> OpenedPages::urls() const {
    std::lock_guard lock{mutex_};
    return urls_;
}

agents::shellenv::ShellEnv bare_shell(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "bin");
    return agents::shellenv::ShellEnv{.path = {(home / "bin").string()}, .home = std::string{home.string()}};
}

app::SetupParams quiet_params(const std::filesystem::path& home, OpenedPages& opened) {
    app::SetupParams params;
    params.api_base = "http://127.0.0.1:9";
    params.data_dir = home / "data";
    params.store = [] { return auth::CredsStore::file; };
    params.open_browser = opened.opener();
    // The shell is built here, while the parameters are made, so its folder exists before the
    // program first asks; each call hands out a copy.
    params.capture = [shell = bare_shell(home)] { return shell; };
    params.listings = support::fixed_listings();
    // Half of a terabyte free, whatever this computer's disk holds.
    params.read_disk = [](const std::filesystem::path&) {
        return std::optional<agents::disk::Reading>{{.free_bytes = 500'000'000'000, .total_bytes = 1'000'000'000'000}};
    };
    params.notifications.control_center = "/nonexistent/gnome-control-center";
    // No GNOME Shell, whatever this computer runs or has installed.
    params.shell = {.running = [] { return std::optional<std::string>{}; },
                    .installed = [] { return std::optional<std::string>{}; }};
    return params;
}

Program::Program(ProgramOptions options, app::SetupParams params) {
    auto built = app::config::build();
    if (!built) throw std::runtime_error(app::config::to_message(built.error()));
    context_ = std::make_unique<app::config::Context>(std::move(*built));
    if (!options.asset_root.empty()) context_->asset_root = options.asset_root;
    // No test reaches beyond 127.0.0.1, not even the update check.
    context_->update_endpoint = "http://127.0.0.1:9/downloads/redezidid/latest.json";
    // Grants, asset root and update address go in before App::create(), because app_config()
    // derives the app's configuration from this context.
    for (auto& [key, grant] : options.grants) context_->access.allow(key, std::move(grant));
    auto created = framework::App::create(app::app_config(*context_));
    if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
    app_ = std::move(*created);
    app::install(*app_, *context_, std::move(options.runtime));
    if (options.tap) {
        // The tap is asked first, and a call it does not claim goes on to router::route()
        // unchanged. A raw pointer is enough here, since the handler is stored in the app it
        // points to.
        app_->set_command_handler([app = app_.get(), tap = std::move(options.tap)](framework::Invocation& call) {
            if (tap(call) == framework::Handled::yes) return framework::Handled::yes;
            return app::router::route(*app, call);
        });
    }
    if (options.setup == Setup::skip) return;
    if (auto done = app::setup(*app_, std::move(params)); !done) throw std::runtime_error(app::to_message(done.error()));
}

Program::~Program() {
    if (!app_) return;
    // The link's state may be absent, hence try_state(); the runtime is taken with state(), which
    // relies on it being registered.
    if (auto* link = app_->try_state<realtime::RealtimeState>()) realtime::close(*link);
    app_->state<rt::Runtime>().shutdown();
}

framework::Window& Program::main() const {
    framework::Window* window = app_->window("main");
    if (window == nullptr) throw std::runtime_error("no main window");
    return *window;
}

}  // namespace corvane::test
