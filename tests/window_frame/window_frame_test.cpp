// The window controls acting on real windows under a window manager.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/core.h"
#include "support/display.h"
#include "window_frame/window_frame.h"

namespace corvane::window_frame {
namespace {

// One display serves the whole suite, while each test gets its own home folder and app.
class WindowControlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = std::make_unique<support::Display>(
            support::DisplayOptions{.window_manager = support::WindowManager::openbox});
    }
    static void TearDownTestSuite() { display_.reset(); }

    WindowControlTest() {
        // Comes before the app is created, so that the app starts with the private folders already
        // in place.
        support::use_private_homes(home_.path());
        auto created = framework::App::create(framework::AppConfig{.asset_root = "/corvane/none"});
        if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
        app_ = std::move(*created);
    }

    // A frameless window as the shell windows are; its page does not matter.
    framework::Window& open(std::string label) {
        auto window = app_->create_window(framework::WindowBuilder{
            .label = std::move(label),
            .document = framework::Document::asset("blank.html"),
            .decorations = framework::Decorations::off,
        });
        if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
        framework::Window& opened = **window;
        // Throws instead of asserting, because a fatal gtest assertion only works in a function
        // that returns void.
        if (!support::pump_until([&] { return opened.is_visible(); })) throw std::runtime_error("window not shown");
        return opened;
    }

    // Runs the loop until everything queued before this call has run.
    void drain(framework::Window& window) {
        bool reached = false;
        window.post([&](framework::Window&) { reached = true; });
        ASSERT_TRUE(support::pump_until([&] { return reached; }));
    }

    static inline std::unique_ptr<support::Display> display_;
    // Declared before the app, so the folder outlives it during destruction.
    support::TempDir home_{"corvane-window-frame"};
    std::unique_ptr<framework::App> app_;
};

// The window manager carries out the change later, so each state is awaited before the next
// toggle; a toggle sent too early could act on the old state.
TEST_F(WindowControlTest, ToggleMaximizeFlipsBetweenMaximisedAndRestored) {
    auto& window = open("main");
    ASSERT_FALSE(window.is_maximized());
    ASSERT_TRUE(window_control(window, "toggle_maximize"));
    EXPECT_TRUE(support::pump_until([&] { return window.is_maximized(); }));
    ASSERT_TRUE(window_control(window, "toggle_maximize"));
    EXPECT_TRUE(support::pump_until([&] { return !window.is_maximized(); }));
}

TEST_F(WindowControlTest, MinimizeIconifiesTheWindow) {
    auto& window = open("main");
    ASSERT_TRUE(window_control(window, "minimize"));
    EXPECT_TRUE(support::pump_until([&] { return window.is_minimized(); }));
}

// A close command only queues a request. The window's handlers then decide, so a guarded window
// can refuse while a plain one goes away.
TEST_F(WindowControlTest, CloseIsQueuedThroughTheWindowsOwnCloseHandling) {
    auto& guarded = open("main");
    int close_requests = 0;
    guarded.on_event([&](framework::Window&, framework::WindowEvent& event) {
        if (event.kind() != framework::WindowEvent::Kind::close_requested) return;
        ++close_requests;
        event.prevent_close();  // as the main window turns it into the quit
    });
    ASSERT_TRUE(window_control(guarded, "close"));
    // Still zero although the command has succeeded; the count rises only once the loop runs.
    EXPECT_EQ(close_requests, 0) << "the command answers before the request is handled";
    ASSERT_TRUE(support::pump_until([&] { return close_requests == 1; }));
    // The prevented close leaves the window registered under its label.
    EXPECT_NE(app_->window("main"), nullptr);

    // This window has no handler, so the same command removes it from the app.
    auto& plain = open("item-1");
    ASSERT_TRUE(window_control(plain, "close"));
    EXPECT_TRUE(support::pump_until([&] { return app_->window("item-1") == nullptr; }));
}

// Action words must match exactly: case, spaces, spelling and the underscore all count, and the
// empty word is refused too.
TEST_F(WindowControlTest, OtherWordsAreUnknownAndLeaveTheWindowAlone) {
    auto& window = open("main");
    int close_requests = 0;
    window.on_event([&](framework::Window&, framework::WindowEvent& event) {
        if (event.kind() == framework::WindowEvent::Kind::close_requested) ++close_requests;
    });
    for (const char* action : {"Close", "maximize", "", "close ", "MINIMIZE", "toggle-maximize", "minimise"}) {
        SCOPED_TRACE(action);
        auto done = window_control(window, action);
        ASSERT_FALSE(done);
        EXPECT_EQ(to_message(done.error()), "unknown window action");
    }
    // A close would only be queued, so a count of zero proves nothing until the loop has worked
    // through what was waiting.
    drain(window);
    EXPECT_EQ(close_requests, 0);
    EXPECT_FALSE(window.is_maximized());
    EXPECT_FALSE(window.is_minimized());
    EXPECT_TRUE(window.is_visible());
}

}  // namespace
}  // namespace corvane::window_frame
