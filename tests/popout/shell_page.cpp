/*
 * Runs the app for page tests and carries values from page script back to the test. start()
 * creates the app and installs the handler that sorts incoming commands: `report` calls go to
 * `reports_`, the others to `calls_`, with a reply taken from `answers_` or parked in `held_`. The
 * waiting helpers pump the GUI loop until those lists hold what they look for. start() must
 * precede open() and build(), which use `app_`, and no lock guards the lists.
 */
#include "shell_page.h"

#include <stdexcept>

#include <fmt/format.h>

#include "framework/access.h"
#include "support/display.h"

namespace corvane::test {

// Defined here because the header only forward-declares Display, and destroying the pointer needs
// the complete type.
std::unique_ptr<support::Display> ShellPageTest::display_;

void ShellPageTest::SetUpTestSuite() {
    display_ = std::make_unique<support::Display>(
        support::DisplayOptions{.window_manager = support::WindowManager::openbox});
}

// Ends the display after the suite's last test instead of leaving it to static destruction at
// exit.
void ShellPageTest::TearDownTestSuite() { display_.reset(); }

ShellPageTest::ShellPageTest() {
    // WebKit's own data and caches stay inside the test's folder.
    support::use_private_homes(home_.path());
}

ShellPageTest::~ShellPageTest() = default;

// Grants every listed command to all windows in a local context. Tests that need others name them
// in `more_commands`; the grants must be complete before the list is moved into the app's
// configuration.
void ShellPageTest::start(std::string_view asset_root, const std::vector<std::string>& more_commands) {
    framework::AccessList access;
    for (const auto& key : more_commands)
        access.allow(key, framework::Grant{.windows = {"*"}, .webviews = {}, .context = framework::LocalContext{}});
    for (const char* key :
         {"report", "plugin:event|listen", "plugin:event|unlisten", "plugin:app|version", "auth_get_token",
          "machine_status", "update_status", "app_info", "update_apply", "text_size", "window_control",
          "open_item_window", "open_mockup_window", "auth_begin_sign_in", "auth_sign_out", "auth_refresh",
          "mcp_connections_list", "mcp_connection_install", "notify_badge", "notify_show", "notify_status",
          "notify_request", "notify_open_settings"})
        access.allow(key, framework::Grant{.windows = {"*"}, .webviews = {}, .context = framework::LocalContext{}});
    auto created = framework::App::create(framework::AppConfig{
        .access = std::move(access),
        .content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
        .asset_root = std::string{asset_root},
        .version = "1.2.3",
    });
    if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
    app_ = std::move(*created);
    // The handler keeps `this`, so the app must not outlive the fixture.
    app_->set_command_handler([this](framework::Invocation& call) {
        // Reports are kept out of `calls_`, so calls_of() sees only the commands under test.
        if (call.command == "report") {
            reports_.push_back(Report{call.window_label, call.arguments.at("name").get<std::string>(),
                                      call.arguments.at("value")});
            call.reply.resolve(nullptr);
            return framework::Handled::yes;
        }
        // Recorded before the answer is chosen, so a held or rejected call is listed as well.
        calls_.push_back(Call{call.command, call.arguments, call.window_label});
        const auto scripted = answers_.find(call.command);
        // Looked up on each call, so a test may change an answer between calls. A command without
        // a script resolves with null.
        const Answer answer = scripted != answers_.end() ? scripted->second : Answer{};
        // Checked before `ok`, so a held answer wins over both outcomes; the page's promise stays
        // pending until the test uses the stored reply.
        if (answer.hold) {
            held_.push_back(Held{call.command, std::move(call.reply)});
        } else if (answer.ok) {
            call.reply.resolve(answer.value);
        } else {
            // A rejection needs a JSON string as its value; any other type, the default null
            // included, throws here.
            call.reply.reject(answer.value.get<std::string>());
        }
        return framework::Handled::yes;
    });
}

framework::Window& ShellPageTest::open(const std::string& label, std::string page, std::string_view api_origin,
                                       popout::ShellWindowOptions options) {
    // Fills in only an unset choice, so a test that asks for a headless window keeps it.
    if (!options.headless) options.headless = false;
    return build(popout::shell_window(*app_, label, framework::Document::asset(std::move(page)), api_origin,
                                      std::move(options)));
}

framework::Window& ShellPageTest::build(framework::WindowBuilder builder) {
    auto window = app_->create_window(std::move(builder));
    if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
    return **window;
}

// `nth` drops only on a match, because && stops earlier otherwise: with nth = 1 the first match
// lowers it to 0 and the second is returned. The pointer lasts only until another report is added
// to the vector.
const Report* ShellPageTest::find(std::string_view window, std::string_view name, std::size_t nth) const {
    for (const auto& report : reports_)
        if (report.window == window && report.name == name && nth-- == 0) return &report;
    return nullptr;
}

std::size_t ShellPageTest::count(std::string_view window, std::string_view name) const {
    std::size_t n = 0;
    for (const auto& report : reports_) n += report.window == window && report.name == name ? 1 : 0;
    return n;
}

// Returns at once if the report is already there, so a repeated event needs a higher `nth`. The
// value is looked up again after pumping and returned as a copy.
Json ShellPageTest::await(std::string_view window, std::string_view name, std::size_t nth) {
    if (!support::pump_until([&] { return find(window, name, nth) != nullptr; }))
        throw std::runtime_error(fmt::format("no report {} #{} from {}", name, nth, window));
    return find(window, name, nth)->value;
}

Json ShellPageTest::eval(framework::Window& window, std::string_view expression) {
    // A fresh number for each call keeps an earlier result from matching. The first eval of
    // "document.title" sends report('eval-0', (function () { return document.title; })()).
    const std::string name = fmt::format("eval-{}", next_eval_++);
    window.evaluate_script(fmt::format("report('{}', (function () {{ return {}; }})())", name, expression));
    return await(window.label(), name);
}

Json ShellPageTest::settle(framework::Window& window, std::string_view expression) {
    const std::string name = fmt::format("settle-{}", next_eval_++);
    // Relies on the page defining a settle() function that reports under the given name.
    window.evaluate_script(fmt::format("settle('{}', (function () {{ return {}; }})())", name, expression));
    return await(window.label(), name);
}

void ShellPageTest::wait_held(std::size_t n) {
    // `n` is the total in `held_`, including replies the test has already used but not removed.
    if (!support::pump_until([&] { return held_.size() >= n; }))
        throw std::runtime_error(fmt::format("only {} held calls", held_.size()));
}

// Listed in order of arrival. The JSON type keeps keys in insertion order, so comparisons depend
// on the order the page sent them in.
std::vector<std::string> ShellPageTest::calls_of(std::string_view command) const {
    std::vector<std::string> out;
    for (const auto& call : calls_)
        if (call.command == command) out.push_back(call.arguments.dump());
    return out;
}

}  // namespace corvane::test
