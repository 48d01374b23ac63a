/*
 * Runs the browser view and popout window commands through the router of an assembled program and
 * compares the replies, mostly down to the exact error text. The test thread owns the default GLib
 * main context, so work posted to the GUI runs only while call() pumps the loop for its reply. A
 * derived fixture skips the program's setup to see what the router answers while no registry
 * exists.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/router.h"
#include "app/setup.h"
#include "browser_view/registry.h"
#include "framework/app.h"
#include "popout/states.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "local_call.h"
#include "program.h"

namespace corvane {
namespace {

using json = nlohmann::ordered_json;

// Equality covers both the flag and the value, so a refusal never matches a success with the same
// JSON. The stream operator makes failures readable: err("unknown session") prints as err "unknown
// session".
struct Reply {
    bool ok = false;
    json value;
    friend bool operator==(const Reply&, const Reply&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Reply& reply) {
        return out << (reply.ok ? "ok " : "err ") << reply.value.dump();
    }
};
// Without an argument the value is JSON null, the reply of commands that have nothing to return.
Reply ok(json value = nullptr) { return Reply{true, std::move(value)}; }
Reply err(std::string text) { return Reply{false, std::move(text)}; }

// The program assembled through its own setup, its router called as the
// framework calls it.
class PopoutCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { start(test::Setup::run); }
    // Runs on the test's own thread, which must also make the calls and do the teardown, because a
    // GLib context belongs to the thread that acquired it.
    void start(test::Setup setup) {
        // Held throughout, so work posted to the GUI waits for this thread's loop.
        g_main_context_acquire(nullptr);
        support::use_private_homes(home_.path());
        auto params = test::quiet_params(home_.path(), opened_);
        // The navigation case for this same host relies on it to be refused as one of Corvane's
        // own pages.
        params.api_base = "https://api.corvane.example";
        params.browser_views.closing_poll = std::chrono::milliseconds{1};
        program_ = std::make_unique<test::Program>(
            test::ProgramOptions{.asset_root = std::string{test::e2e_pages}, .setup = setup}, std::move(params));
        app_ = &program_->app();
    }
    // The program is destroyed while this thread still owns the context, and only then is the
    // single acquire from start() given back.
    void TearDown() override {
        program_.reset();
        g_main_context_release(nullptr);
    }

    // Routes a command as if the named window had sent it. The router must report it as handled
    // even when the reply is a refusal.
    Reply call(std::string command, json arguments, std::string window = "main") {
        // Shared with the callback, so a reply that arrives after the wait has given up still
        // writes to live memory.
        auto answer = std::make_shared<std::pair<std::mutex, std::optional<Reply>>>();
        auto invocation =
            test::local_call(std::move(command), std::move(arguments), std::move(window), [answer](bool ok, json value) {
                std::lock_guard lock{answer->first};
                answer->second = Reply{ok, std::move(value)};
            });
        EXPECT_EQ(app::router::route(*app_, invocation), framework::Handled::yes);
        const auto arrived = [&] {
            std::lock_guard lock{answer->first};
            return answer->second.has_value();
        };
        // A plain sleep would not do: this thread holds the context, so posted work would stay
        // queued until the wait ended.
        EXPECT_TRUE(support::pump_until(arrived));
        std::lock_guard lock{answer->first};
        // A missing reply becomes an ordinary mismatch that names its cause, rather than a read of
        // an empty optional.
        return answer->second.value_or(err("no answer"));
    }

    support::TempDir home_{"corvane-popout"};
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
};

// Mixes whole numbers with a fraction, as both must be accepted for a coordinate.
const json rect = {{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}};
constexpr std::string_view macos_only = "the browser view is available on macOS only";

TEST_F(PopoutCommandsTest, BrowserViewCommandsGiveTheirLinuxAnswers) {
    struct Case {
        std::string command;
        json arguments;
        std::string window;
        Reply expected;
    };
    // The order matters, since all cases share one program. The open with seq 10 first gets the
    // platform answer; after bounds with seq 11, the same open is refused as superseded. The cases
    // also pin which check wins: a bad address or action is reported before the platform, and a
    // foreign window before a bad action, as "Reload" from item-3 shows.
    const Case cases[] = {
        {"browser_view_status", json::object(), "main", ok()},
        {"browser_view_status", json::object(), "assistant", ok()},
        {"browser_view_open", {{"rect", rect}, {"seq", 10}}, "main", err(std::string{macos_only})},
        {"browser_view_open", {{"rect", {1, 2, 3, 4}}}, "assistant", err(std::string{macos_only})},
        {"browser_view_bounds", {{"rect", rect}, {"seq", 11}}, "main", ok()},
        {"browser_view_open", {{"rect", rect}, {"seq", 10}}, "main", err("a later browser command superseded this open")},
        {"browser_view_navigate", {{"url", "  https://example.org/  "}}, "main", err(std::string{macos_only})},
        {"browser_view_navigate", {{"url", "example.org"}}, "main", err("that is not a web address")},
        {"browser_view_navigate", {{"url", "https://api.corvane.example/"}}, "main",
         err("Corvane's own pages don't open in the browser view")},
        {"browser_view_control", {{"action", "clear"}}, "main", err(std::string{macos_only})},
        {"browser_view_control", {{"action", "Reload"}}, "main", err("unknown browser action")},
        {"browser_view_control", {{"action", "Reload"}}, "item-3", err("the browser view belongs to the main window")},
        {"browser_view_status", json::object(), "session-s-1", err("the browser view belongs to the main window")},
        {"browser_view_open", {{"rect", {{"x", 1}, {"y", 2}, {"width", 3}}}}, "main",
         err("invalid args `rect` for command `browser_view_open`: missing field `height`")},
        {"browser_view_bounds", {{"rect", {{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}}}, "main",
         err("invalid args `rect` for command `browser_view_bounds`: invalid type: string \"1\", expected f64")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments.dump() + " from " + c.window);
        EXPECT_EQ(call(c.command, c.arguments, c.window), c.expected);
    }
    // Unlike "clear" above, these succeed although no view was ever opened.
    for (const char* action : {"back", "forward", "reload", "hide", "close"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(call("browser_view_control", {{"action", action}, {"seq", 20}}), ok());
    }
    // Once the wish is forgotten (a page load of main does it) any number is accepted again.
    EXPECT_EQ(call("browser_view_open", {{"rect", rect}, {"seq", 1}}), err("a later browser command superseded this open"));
    // The open with seq 1 is below the 11 and 20 sent earlier, so it is refused before this line
    // and gets as far as the platform answer after it.
    app_->state<browser_view::BrowserHost>().forget("panel-browser");
    EXPECT_EQ(call("browser_view_open", {{"rect", rect}, {"seq", 1}}), err(std::string{macos_only}));
}

// A page cannot call before setup has registered the registry; the router
// answers all the same.
class BeforeSetupTest : public PopoutCommandsTest {
protected:
    // Calls start() directly and not the base SetUp, so the context is acquired once and the
    // inherited TearDown releases it once.
    void SetUp() override { start(test::Setup::skip); }
};

// The window and the action name are judged without the registry, so those two mistakes get their
// usual errors and only the valid request hears that the view is not ready.
TEST_F(BeforeSetupTest, WithoutTheRegistryTheBrowserViewIsNotReady) {
    EXPECT_EQ(call("browser_view_status", json::object()), err("the browser view is not ready"));
    EXPECT_EQ(call("browser_view_status", json::object(), "item-1"), err("the browser view belongs to the main window"));
    EXPECT_EQ(call("browser_view_control", {{"action", "nope"}}), err("unknown browser action"));
}

// Calls and mockup windows are refused as unavailable, the former even with room 0 and an empty
// nonce. An item window takes its label from the item id alone, so group 2 with item 7 gives
// item-7.
TEST_F(PopoutCommandsTest, PopoutCommandsAnswerThroughTheRouter) {
    EXPECT_EQ(call("open_call_window", {{"room", 0}, {"nonce", ""}}), err("calls are not available in this app"));
    EXPECT_EQ(call("open_item_window", {{"group", 2}, {"item", 0}}), err("group and item must be positive ids"));
    EXPECT_EQ(call("open_mockup_window", {{"group", 1}, {"mockup", 1}}),
              err("mockup windows are not available in this app"));
    EXPECT_EQ(call("open_session_window", {{"group", 1}, {"sid", "s-1"}, {"replace", true}}), err("unknown session"));
    EXPECT_EQ(call("open_item_window", {{"group", 2}, {"item", 7}}), ok());
    EXPECT_NE(app_->window("item-7"), nullptr);
    // That window is open by now, yet a negative group is still refused.
    EXPECT_EQ(call("open_item_window", {{"group", -1}, {"item", 7}}).ok, false);
}

}  // namespace
}  // namespace corvane
