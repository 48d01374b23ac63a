/*
 * Runs the program with real windows and records what its pages report back. start() builds it
 * with a tap that sees commands on their way in: "report" calls are answered there and kept in
 * reports_, others are noted in handled_ and passed on. A test sends commands by evaluating a
 * script in a window, then await() pumps the event loop until the matching report is there.
 * Reports are never removed here, so repeated ones are told apart by their index, counted from
 * zero. start() has to come before the functions that use a window.
 */
#include "shell_fixture.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "app/constants/constants.h"
#include "app/router.h"
#include "app/setup.h"
#include "framework/access.h"
#include "framework/invocation.h"
#include "popout/shell_window.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/log_capture.h"

namespace corvane::test {
namespace {

using app::router::Type;

constexpr std::string_view pages_root = e2e_pages;

// Exists for the registration its initialiser performs while static objects are set up; nothing
// reads the name.
[[maybe_unused]] support::SessionBusEnvironment& shell_bus_environment = support::add_session_bus_environment();

// The least a command's argument reader accepts: every required argument
// with a value of its type, optional ones left out.
Json minimal_value(const app::router::Argument& argument) {
    // There is no default case, so a compiler can warn when a new argument type is missing here.
    // The null below is for a value outside the enumeration.
    switch (argument.type) {
        case Type::string: return "x";
        case Type::boolean: return true;
        case Type::uint:
        case Type::uint32: return 1;
        case Type::path: return "/tmp";
        case Type::any: return 1;
        case Type::string_list: return Json::array({"x"});
        case Type::uint_list: return Json::array({1});
        case Type::object: return Json::object();
        case Type::object_list: return Json::array({Json::object()});
    }
    return nullptr;
}

// A required string would get "x", which is not an action for window_control, so that one is
// overwritten. Optional arguments are left out entirely.
Json minimal_arguments(const Command& command) {
    Json arguments = Json::object();
    for (const auto& argument : command.arguments())
        if (argument.presence == app::router::Presence::required) arguments[std::string{argument.key}] = minimal_value(argument);
    // Built commands act for real; give them values they accept.
    if (command.name == "window_control") arguments["action"] = "toggle_maximize";
    return arguments;
}

}  // namespace

// One display serves the whole suite: it is made before the first test and released after the
// last, not once per test.
std::unique_ptr<support::Display> ShellCommandsTest::display_;

ShellCommandsTest::ShellCommandsTest() : logs_{support::LogCapture::install()} {
    // WebKit's own data and caches stay inside the test's folder.
    support::use_private_homes(home_.path());
}

ShellCommandsTest::~ShellCommandsTest() = default;

void ShellCommandsTest::start(const std::string& remote_base) {
    // The tap takes over the name "report". If the program had a command of that name, the tap
    // would hide it, so start() stops here, before app_ is set.
    ASSERT_EQ(app::router::find_command("report"), nullptr);
    ProgramOptions options{.asset_root = std::string{pages_root}};
    options.grants.emplace_back(
        "report", framework::Grant{.windows = {"*"}, .webviews = {}, .context = framework::LocalContext{}});
    if (!remote_base.empty())
        options.grants.emplace_back(
            "report", framework::Grant{.windows = {"main"}, .webviews = {},
                                       .context = framework::RemoteContext{
                                           *framework::UrlPattern::parse(remote_base + "/*")}});
    // Returning yes ends the call here, so it needs its reply first or the page's promise would
    // stay pending. Other calls are noted as, for example, "window_control@main" and go on to the
    // program.
    options.tap = [this](framework::Invocation& call) {
        if (call.command == "report") {
            const auto& args = call.arguments;
            reports_.push_back(Report{call.window_label, args.at("name").get<std::string>(),
                                      args.at("ok").get<bool>(), args.at("value")});
            call.reply.resolve(nullptr);
            return framework::Handled::yes;
        }
        handled_.push_back(call.command + "@" + call.window_label);
        return framework::Handled::no;
    };
    // params() is virtual, so a derived fixture prepares its files and fakes at this point. app_
    // and context_ point into program_ and are valid for as long as it lives.
    program_ = std::make_unique<Program>(std::move(options), params());
    app_ = &program_->app();
    context_ = &program_->context();
}

app::SetupParams ShellCommandsTest::params() {
    auto params = quiet_params(home_.path(), opened_);
    params.document = document_;
    return params;
}

framework::Window& ShellCommandsTest::main_window() const { return program_->main(); }

framework::Window& ShellCommandsTest::open(const std::string& label, std::string_view page) {
    auto builder = popout::shell_window(*app_, label, framework::Document::asset(std::string{page}),
                                        app::constants::api_origin,
                                        popout::ShellWindowOptions{.on_new_window = {}, .headless = false});
    auto window = app_->create_window(std::move(builder));
    if (!window) throw std::runtime_error("window " + label + ": " + std::string{framework::to_message(window.error())});
    return **window;
}

const Report* ShellCommandsTest::find(std::string_view window, std::string_view name, std::size_t nth) const {
    // The index is counted down on matching reports alone, because && stops before it for the
    // rest. With nth 1 the first match lowers it to 0 and the second is returned.
    for (const auto& report : reports_)
        if (report.window == window && report.name == name && nth-- == 0) return &report;
    return nullptr;
}

const Report& ShellCommandsTest::await(std::string_view window, std::string_view name, std::size_t nth) {
    // A report that has already arrived satisfies the wait at once, so a caller waiting for a
    // repeat must pass a higher nth.
    if (!support::pump_until([&] { return find(window, name, nth) != nullptr; }))
        throw std::runtime_error(fmt::format("no report {} #{} from {}", name, nth, window));
    return *find(window, name, nth);
}

void ShellCommandsTest::call_all(framework::Window& window, const std::vector<const Command*>& commands,
                                 std::size_t nth) {
    Json calls = Json::array();
    for (const Command* command : commands) calls.push_back(Json::array({command->name, minimal_arguments(*command)}));
    window.evaluate_script("testCalls(" + calls.dump() + ")");
    // The calls go out in one script and may be answered in any order, since await() also finds
    // earlier reports. List a command once: a second entry would be met by the same report.
    for (const Command* command : commands) static_cast<void>(await(window.label(), command->name, nth));
}

const Report& ShellCommandsTest::call(framework::Window& window, std::string_view command, const Json& arguments) {
    // Counted before sending: with two earlier reports of this command, at index 0 and 1, the new
    // reply is number 2. An earlier call still unanswered would upset the count.
    const std::size_t nth = count(window.label(), command);
    window.evaluate_script("testCalls(" + Json::array({Json::array({command, arguments})}).dump() + ")");
    return await(window.label(), command, nth);
}

std::size_t ShellCommandsTest::count(std::string_view window, std::string_view name) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        reports_, [&](const Report& report) { return report.window == window && report.name == name; }));
}

bool ShellCommandsTest::was_handled(std::string_view command, std::string_view window) const {
    // Uses the same "command@window" form the tap writes. A match says that the call reached the
    // tap, not that it succeeded.
    return std::ranges::find(handled_, fmt::format("{}@{}", command, window)) != handled_.end();
}

void ShellCommandsTest::await_agents_primed(framework::Window& window, std::size_t nth) {
    // The page reports once its ready promise resolves, with the resolved value attached. That
    // value is not checked here; a test that cares reads it through find().
    window.evaluate_script(
        "__CORVANE_DESKTOP__.agents.ready.then(function (primed) {"
        " window.__CORVANE_IPC__.invoke('report', { name: 'agents-primed', ok: true, value: primed }); })");
    static_cast<void>(await(window.label(), "agents-primed", nth));
}

void ShellCommandsTest::SetUpTestSuite() { display_ = std::make_unique<support::Display>(); }
void ShellCommandsTest::TearDownTestSuite() { display_.reset(); }

}  // namespace corvane::test
