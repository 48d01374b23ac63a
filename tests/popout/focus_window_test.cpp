/*
 * Checks that focus_window queues its work instead of doing it at once, so the event loop must be
 * pumped before a window shows, restores and takes focus, and that the rest of the app carries on
 * when the window is destroyed first.
 */
#include <gtest/gtest.h>

#include "popout/shell_window.h"
#include "shell_page.h"
#include "support/display.h"

namespace corvane::test {
namespace {

class FocusWindowTest : public ShellPageTest {};

TEST_F(FocusWindowTest, ShowsRestoresAndFocusesAHiddenMinimisedWindow) {
    start();
    auto& other = open("other", "probe.html");
    auto& window = open("main", "probe.html");
    await("other", "ready");
    await("main", "ready");
    bool focused = false;
    window.on_event([&](framework::Window&, framework::WindowEvent& event) {
        if (event.kind() == framework::WindowEvent::Kind::focused) focused = true;
    });
    window.minimize();
    // Minimising must have taken effect before hide(), or the final wait could pass without any
    // restore.
    ASSERT_TRUE(support::pump_until([&] { return window.is_minimized(); }));
    window.hide();
    other.focus();
    // Opening or minimising may have raised a focus event already; only one that comes after
    // focus_window may count.
    focused = false;

    popout::focus_window(window);
    EXPECT_FALSE(window.is_visible()) << "the requests are only queued";
    EXPECT_TRUE(support::pump_until([&] { return focused && window.is_visible() && !window.is_minimized(); }));
}

TEST_F(FocusWindowTest, AWindowThatClosedMeanwhileIsLeftAlone) {
    start();
    auto& other = open("other", "probe.html");
    auto& closing = open("closing", "probe.html");
    popout::focus_window(closing);
    closing.destroy();
    // Queued behind the three requests, so they have all run by then.
    bool behind = false;
    other.post([&](framework::Window&) { behind = true; });
    ASSERT_TRUE(support::pump_until([&] { return behind; }));
    EXPECT_EQ(app_->window("closing"), nullptr);
    EXPECT_NE(app_->window("other"), nullptr);
}

}  // namespace
}  // namespace corvane::test
