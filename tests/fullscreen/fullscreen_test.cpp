// The pages' full-screen hook follows real windows put in and out of full
// screen by the window manager.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "fullscreen/fullscreen.h"
#include "support/core.h"
#include "support/display.h"
#include "support/page_server.h"

namespace corvane::fullscreen {
namespace {

TEST(FullscreenState, RecordsOnlyChanges) {
    FullscreenState state;
    EXPECT_TRUE(state.record("main", false));
    EXPECT_FALSE(state.record("main", false));
    EXPECT_TRUE(state.record("main", true));
    state.forget("main");
    EXPECT_TRUE(state.record("main", true));
    EXPECT_EQ(script(true), "window.__CORVANE_SHELL__ && window.__CORVANE_SHELL__.fullscreen(true);");
}

class FullscreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = std::make_unique<support::Display>(
            support::DisplayOptions{.window_manager = support::WindowManager::openbox});
    }
    static void TearDownTestSuite() { display_.reset(); }

    FullscreenTest() {
        support::use_private_homes(home_.path());
        auto created = framework::App::create(framework::AppConfig{.asset_root = "/corvane/none"});
        if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
        app_ = std::move(*created);
        app_->manage<FullscreenState>();
        app_->on_window_event(
            [this](framework::Window& window, framework::WindowEvent& event) { on_window_event(*app_, window, event); });
        app_->on_page_load(
            [this](framework::Window& window, const framework::PageLoad& load) { on_page_load(*app_, window, load); });
    }

    // Each call of the page's hook is appended to its title: "f", then
    // "f,t" and so on.
    framework::Window& open(std::string label) {
        auto window = app_->create_window(framework::WindowBuilder{
            .label = std::move(label),
            .document = framework::Document::url(pages_.base() + "/page.html"),
            .initialization_script = "var calls = []; window.__CORVANE_SHELL__ = { fullscreen: function (on) {"
                                     " calls.push(on ? 't' : 'f'); document.title = calls.join(','); } };",
        });
        if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
        return **window;
    }

    static std::string title(framework::Window& window) {
        const char* text = webkit_web_view_get_title(window.native_web_view());
        return text != nullptr ? text : "";
    }

    // Waits until `expected` shows and stays after a marker script: a late
    // extra call would land before the marker's own evaluation.
    [[nodiscard]] static bool calls_are(framework::Window& window, const std::string& expected) {
        if (!support::pump_until([&] { return title(window) == expected; })) return false;
        window.evaluate_script("document.title = calls.join(',') + ';';");
        return support::pump_until([&] { return title(window) == expected + ";"; });
    }

    static inline std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-fullscreen"};
    support::PageServer pages_{"tests/fullscreen/pages"};
    std::unique_ptr<framework::App> app_;
};

TEST_F(FullscreenTest, ThePageHearsEachChangeOnceAndEveryLoad) {
    auto& main = open("main");
    ASSERT_TRUE(calls_are(main, "f")) << title(main);  // primed by the load; later moves add nothing

    main.set_fullscreen(true);
    ASSERT_TRUE(support::pump_until([&] { return main.is_fullscreen(); }));
    main.set_position({10, 10});  // further events while in full screen
    EXPECT_TRUE(calls_are(main, "f,t")) << title(main);

    // A reload in full screen is primed with true although nothing changed.
    main.navigate(pages_.base() + "/page.html?again");
    EXPECT_TRUE(calls_are(main, "t")) << title(main);

    main.set_fullscreen(false);
    ASSERT_TRUE(support::pump_until([&] { return !main.is_fullscreen(); }));
    EXPECT_TRUE(calls_are(main, "t,f")) << title(main);
}

TEST_F(FullscreenTest, BrowserViewWindowsAreLeftAlone) {
    auto& browser = open("agent-view-1");
    ASSERT_TRUE(support::pump_until([&] { return title(browser) == "page"; }));
    browser.set_fullscreen(true);
    ASSERT_TRUE(support::pump_until([&] { return browser.is_fullscreen(); }));
    browser.evaluate_script("document.title = 'untouched:' + calls.join(',');");
    EXPECT_TRUE(support::pump_until([&] { return title(browser) == "untouched:"; })) << title(browser);
}

TEST_F(FullscreenTest, ANewWindowWithTheSameLabelStartsFresh) {
    auto& first = open("item-1");
    ASSERT_TRUE(calls_are(first, "f"));
    first.set_fullscreen(true);
    ASSERT_TRUE(calls_are(first, "f,t"));
    first.destroy();
    ASSERT_TRUE(support::pump_until([&] { return app_->window("item-1") == nullptr; }));
    // Were the old window's true kept, the new window's first event in full
    // screen would send nothing.
    EXPECT_TRUE(app_->state<FullscreenState>().record("item-1", true));
}

}  // namespace
}  // namespace corvane::fullscreen
