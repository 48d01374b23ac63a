/*
 * Tests the registry of browser views, the views' own show, hide and navigate calls, and the
 * window hooks, against a fake window layer that writes down what it is asked to do. A test acts
 * on a view, on the host or through a hook, then takes the recorded operations and compares them,
 * mostly as a whole list in order. Taking also empties the record, so a bare take() marks the end
 * of the set-up and the next comparison covers only what came after it. View creation is replaced
 * by a function that succeeds, except in the platform test, which uses the default.
 */
#include "browser_view/registry.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_view/hooks.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::browser_view {
namespace {

// Records every window operation as "op label"; host windows exist unless
// removed.
class FakeWindows final : public AppWindows {
public:
    // True for labels nobody ever created, so tests need not set up windows first; a label counts
    // as missing only after remove().
    bool has_window(std::string_view label) override {
        std::lock_guard lock{mutex_};
        return std::ranges::find(gone_, label) == gone_.end();
    }
    // The same frame for any label, even a removed one. Refusals for a missing host window must
    // therefore come from has_window().
    std::expected<ContentFrame, std::string> content_frame(std::string_view) override {
        return ContentFrame{.x = 200, .y = 100, .scale = 2.0};
    }
    std::expected<void, std::string> place(std::string_view label, LogicalRect rect) override {
        record(fmt::format("place {} {},{} {}x{}", label, rect.x, rect.y, rect.width, rect.height));
        return {};
    }
    std::expected<void, std::string> show(std::string_view label) override {
        record("show " + std::string{label});
        return {};
    }
    void hide(std::string_view label) override { record("hide " + std::string{label}); }
    void focus(std::string_view label) override { record("focus " + std::string{label}); }
    void request_close(std::string_view label) override { record("close " + std::string{label}); }
    std::expected<void, std::string> load(std::string_view label, std::string_view url) override {
        record(fmt::format("load {} {}", label, url));
        return {};
    }
    void reload(std::string_view label) override { record("reload " + std::string{label}); }
    // Leaves no trace in the record, so a test cannot see from take() that data was cleared.
    std::expected<void, std::string> clear_data(std::string_view) override { return {}; }
    std::optional<std::string> current_url(std::string_view) override { return std::nullopt; }

    void remove(std::string label) {
        std::lock_guard lock{mutex_};
        gone_.push_back(std::move(label));
    }
    // Swaps the list out under the lock, so each operation is handed out exactly once.
    std::vector<std::string> take() {
        std::lock_guard lock{mutex_};
        return std::exchange(ops_, {});
    }

private:
    // Takes the lock itself, so no caller may hold mutex_ already: it is not recursive. The lock
    // matters because coroutines on the runtime's executor can reach this object from a worker
    // thread.
    void record(std::string op) {
        std::lock_guard lock{mutex_};
        ops_.push_back(std::move(op));
    }
    std::mutex mutex_;
    std::vector<std::string> ops_;   // guarded by mutex_
    std::vector<std::string> gone_;  // guarded by mutex_
};

using Ops = std::vector<std::string>;

// The refusal of a person view, or "" for a view.
boost::asio::awaitable<std::string> person_refusal(BrowserHost& host, std::string window) {
    // The host is a reference held across the suspension and must outlive the coroutine; the
    // caller sees to that by blocking on the future. The window name is taken by value, so a
    // resumed coroutine does not read a string that has gone.
    auto view = co_await host.person(std::move(window));
    co_return view ? std::string{} : view.error();
}

// A registry whose creations succeed, so the paths of existing views run.
struct Views {
    // Declared before host, which copies this pointer when it is initialised; members are
    // initialised in the order of declaration.
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    BrowserHost host{HostFacts{}, windows,
                     BrowserHostOptions{.make_view = [](std::string_view, std::string_view) -> std::expected<void, ViewRefusal> {
                         return {};
                     }}};
    BrowserView make(std::string label, std::string host_label, std::optional<std::string> agent = {}) {
        auto view = host.create(label, host_label, std::move(agent), std::nullopt);
        EXPECT_TRUE(view);
        return *view;
    }
};

TEST(BrowserHost, OnThisPlatformTheRegistryStaysEmpty) {
    // One worker is enough: get() blocks the test's own thread and leaves the worker free to run
    // the coroutine.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
    auto windows = std::make_shared<FakeWindows>();
    // No make_view is given, so creation takes its default path and is refused here. The short
    // poll keeps the wait for a closing window to about 20 ms at most.
    BrowserHost host{HostFacts{}, windows, BrowserHostOptions{.closing_poll = std::chrono::milliseconds{1}}};
    // The presented label has a default, and it is answered even while no such view exists.
    EXPECT_EQ(host.presented(), "panel-browser");
    EXPECT_FALSE(host.get("panel-browser"));
    const auto person = [&](BrowserHost& registry, std::string window) {
        return boost::asio::co_spawn(runtime.executor(), person_refusal(registry, std::move(window)),
                                     boost::asio::use_future)
            .get();
    };
    EXPECT_EQ(person(host, "item-7"), "the browser view belongs to the main window");
    // The fake reports each window as present until it is removed. With this label gone, the next
    // call has no closing window to wait for.
    windows->remove("panel-browser");
    EXPECT_EQ(person(host, "main"), "the browser view is available on macOS only");
    // A window of the same label still closing: at most 20 short waits, then the same refusal.
    auto still_there = std::make_shared<FakeWindows>();
    BrowserHost waiting{HostFacts{}, still_there, BrowserHostOptions{.closing_poll = std::chrono::milliseconds{1}}};
    EXPECT_EQ(person(waiting, "assistant"), "the browser view is available on macOS only");
    // A refused creation leaves no entry behind.
    EXPECT_FALSE(host.get("panel-browser"));
}

TEST(BrowserHost, SequenceRuleRefusesOnlyALowerNumberThanTheRecordedOne) {
    Views views;
    auto& host = views.host;
    const Want place5 = Place{{1, 2, 3, 4}};
    EXPECT_TRUE(host.note("panel-browser", 5, place5));
    EXPECT_FALSE(host.note("panel-browser", 4, Hide{}));
    EXPECT_EQ(host.latest("panel-browser"), place5);
    // An equal number passes: only 4 after 5 was refused, and that refusal left the recorded wish
    // as it was.
    EXPECT_TRUE(host.note("panel-browser", 5, Hide{}));
    EXPECT_TRUE(host.note("panel-browser", 9, Hide{}));
    // A wish without a number is accepted and also drops the recorded 9. That is why 3 passes
    // next; 3 is then recorded itself, since 2 fails after it.
    EXPECT_TRUE(host.note("panel-browser", std::nullopt, place5));
    EXPECT_TRUE(host.note("panel-browser", 3, Hide{}));
    EXPECT_FALSE(host.note("panel-browser", 2, Hide{}));
    EXPECT_FALSE(host.latest("assistant-browser"));
    // Forgetting removes the number along with the wish, so counting can start again at 1.
    host.forget("panel-browser");
    EXPECT_TRUE(host.note("panel-browser", 1, Hide{}));
}

TEST(BrowserView, ShowPlacesScaledFromTheContentOriginAndFrontsOnce) {
    Views views;
    auto view = views.make("panel-browser", "main");
    // The page rectangle is multiplied by the zoom, then moved by the content origin: x is 100 +
    // 10 * 1.5 = 115, y is 50 + 20 * 1.5 = 80, and the size becomes 450 by 300.
    ASSERT_TRUE(view.show({10, 20, 300, 200}, 1.5));
    // Content origin (200,100) physical at scale 2 is (100,50) logical.
    EXPECT_EQ(views.windows->take(), (Ops{"place panel-browser 115,80 450x300", "show panel-browser"}));
    ASSERT_TRUE(view.show({0, 0, 100, 100}, 0));  // zoom 0 counts as 1.0; no second show
    EXPECT_EQ(views.windows->take(), (Ops{"place panel-browser 100,50 100x100"}));

    ASSERT_TRUE(view.show({0, 0, 0.5, 100}, 1.0));  // below 1 pixel wide: hidden, and fine
    EXPECT_EQ(views.windows->take(), (Ops{"hide panel-browser"}));
    // The one-pixel limit applies after scaling: 0.95 * 1.1 is 1.045, so this is shown. The view
    // was hidden just before, hence a new "show".
    EXPECT_TRUE(view.show({0, 0, 0.95, 100}, 1.1));
    EXPECT_EQ(views.windows->take().back(), "show panel-browser");
    // 100000 is still allowed; the first rectangle below goes one past it. The limit holds for
    // negative sizes too, and NaN is refused.
    EXPECT_TRUE(view.show({100000, 0, 10, 10}, 1.0));
    for (const PageRect bad : {PageRect{100001, 0, 10, 10}, PageRect{0, 0, -100001, 10}, PageRect{0, std::nan(""), 1, 1}})
        EXPECT_EQ(view.show(bad, 1.0).error(), "the rectangle is not a placement");
    views.windows->remove("main");
    EXPECT_EQ(view.show({0, 0, 10, 10}, 1.0).error(), "no main window");
}

TEST(BrowserHost, NestedSuspensionsKeepViewsHiddenUntilTheOuterRestore) {
    Views views;
    auto view = views.make("panel-browser", "main");
    ASSERT_TRUE(view.show({0, 0, 10, 10}, 1.0));
    views.windows->take();
    // Suspensions are counted. Two calls need two restores, and the first restore must not touch a
    // window.
    views.host.hide_all();
    views.host.hide_all();
    EXPECT_EQ(views.windows->take(), (Ops{"hide panel-browser"}));  // the second finds nothing fronted
    views.host.restore();
    EXPECT_EQ(views.windows->take(), Ops{});
    views.host.restore();
    EXPECT_EQ(views.windows->take(), (Ops{"place panel-browser 100,50 10x10", "show panel-browser"}));
    // The count does not drop below zero here: the single hide_all() further down still suspends,
    // as the show after it only places.
    views.host.restore();  // unmatched: re-places, no second front
    EXPECT_EQ(views.windows->take(), (Ops{"place panel-browser 100,50 10x10"}));

    // Shown while suspended: placed and remembered, brought on screen by the restore.
    auto agent = views.make("agent-view-1", "main", "sid-1");
    views.host.hide_all();
    views.windows->take();
    ASSERT_TRUE(agent.show({0, 0, 20, 20}, 1.0));
    EXPECT_EQ(views.windows->take(), (Ops{"place agent-view-1 100,50 20x20"}));
    views.host.restore();
    // The restore brings back panel-browser as well, so the test looks for the one operation it is
    // about and does not compare the whole list.
    const auto ops = views.windows->take();
    EXPECT_NE(std::ranges::find(ops, "show agent-view-1"), ops.end());
}

TEST(BrowserHost, ClosingResetsPersonViewsAndDestroysTheOthers) {
    Views views;
    auto person = views.make("assistant-browser", "assistant");
    auto agent = views.make("agent-view-1", "main", "sid-1");
    // Gives the view an address first, so that the empty url after the close tells of a reset and
    // not of a view that was never used.
    ASSERT_TRUE(person.navigate(*typed_rule("https://example.org/", {}), {}));
    views.host.present("agent-view-1");
    EXPECT_EQ(views.host.presented(), "agent-view-1");
    views.windows->take();

    views.host.close("assistant-browser");
    // No "close" in the list: the person's view is blanked and hidden, but its window and its
    // registry entry stay for the next use.
    EXPECT_EQ(views.windows->take(), (Ops{"load assistant-browser about:blank", "hide assistant-browser"}));
    ASSERT_TRUE(views.host.get("assistant-browser"));
    EXPECT_TRUE(person.status().url == std::nullopt);

    views.host.close("agent-view-1");
    // The agent's view goes through the same two steps and then loses its window and its entry. As
    // it was the presented one, the presented label falls back to panel-browser.
    EXPECT_EQ(views.windows->take(),
              (Ops{"load agent-view-1 about:blank", "hide agent-view-1", "close agent-view-1"}));
    EXPECT_FALSE(views.host.get("agent-view-1"));
    EXPECT_EQ(views.host.presented(), "panel-browser");
    // A handle outliving its entry answers an initial status of its own kind.
    EXPECT_EQ(to_json(agent.status()).dump(),
              R"({"label":"agent-view-1","kind":"agent","url":null,"title":null,"loading":false,"can_back":false,"can_forward":false,"notice":null})");

    views.host.present("assistant-browser");  // hosted by the assistant: no change
    EXPECT_EQ(views.host.presented(), "panel-browser");
    // Closing an unknown label does nothing and is no error.
    views.host.close("agent-view-9");
    EXPECT_EQ(views.windows->take(), Ops{});
}

TEST(ViewState, PendingKeepsTheEightLatestWithoutRepeats) {
    ViewState state;
    // Nine addresses go in and eight fit, so number 1 is dropped. Adding 4 again moves it to the
    // end and does not store it twice, so nothing else is pushed out.
    for (int i = 1; i <= 9; ++i) state.remember_pending(fmt::format("https://example.org/{}", i));
    state.remember_pending("https://example.org/4");
    const std::deque<std::string> expected{"https://example.org/2", "https://example.org/3", "https://example.org/5",
                                           "https://example.org/6", "https://example.org/7", "https://example.org/8",
                                           "https://example.org/9", "https://example.org/4"};
    EXPECT_EQ(state.pending, expected);
}

// Puts the registry under the app's management, because the hooks are handed the app and a window,
// not the registry. The windows made here are real framework windows that the hooks can identify;
// the views' operations still go to the fake.
class HooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = framework::App::create(framework::AppConfig{});
        // A fatal failure in SetUp() keeps the test body from running, so no test meets a null
        // app_ or host_.
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        ASSERT_TRUE(app_->manage<BrowserHost>(HostFacts{}, windows_,
                                              BrowserHostOptions{.make_view = [](std::string_view, std::string_view)
                                                                     -> std::expected<void, ViewRefusal> { return {}; }}));
        // Points into the object that app_ owns, so it is valid only as long as app_ is.
        host_ = &app_->state<BrowserHost>();
    }
    framework::Window& window(std::string label) {
        auto built = app_->create_window(framework::WindowBuilder{.label = std::move(label),
                                                                  .document = framework::Document::asset("none.html")});
        EXPECT_TRUE(built);
        return **built;
    }
    // Unlike Views::make, this also shows the view, which leaves a "place" and a "show" in the
    // record. Tests call take() afterwards to discard them.
    BrowserView make(std::string label, std::string host_label) {
        auto view = host_->create(label, host_label, std::nullopt, std::nullopt);
        EXPECT_TRUE(view);
        EXPECT_TRUE(view->show({0, 0, 10, 10}, 1.0));
        return *view;
    }

    std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
    std::unique_ptr<framework::App> app_;
    BrowserHost* host_ = nullptr;
};

TEST_F(HooksTest, AHostPageLoadHidesItsViewsAndForgetsTheirWishes) {
    auto& main = window("main");
    auto& assistant = window("assistant");
    auto& popout = window("item-3");
    make("panel-browser", "main");
    make("assistant-browser", "assistant");
    make("agent-view-1", "main");
    for (const auto* label : {"panel-browser", "assistant-browser", "agent-view-1"})
        ASSERT_TRUE(host_->note(label, 50, Place{{0, 0, 10, 10}}));
    windows_->take();

    // Neither load may hide anything: the popout hosts no view, and main is only finishing its
    // load. The views are hidden at the start of a load of their own host.
    for (auto* quiet : {&popout, &main})
        on_page_load(*app_, *quiet, framework::PageLoad{"x", quiet == &main ? framework::PageLoadStage::finished
                                                                             : framework::PageLoadStage::started});
    EXPECT_EQ(windows_->take(), Ops{});

    on_page_load(*app_, assistant, framework::PageLoad{"x", framework::PageLoadStage::started});
    EXPECT_EQ(windows_->take(), (Ops{"hide assistant-browser"}));
    EXPECT_FALSE(host_->latest("assistant-browser"));
    EXPECT_TRUE(host_->latest("panel-browser"));

    on_page_load(*app_, main, framework::PageLoad{"x", framework::PageLoadStage::started});
    // agent-view-1 comes first although it was made last, and the comparison relies on that order.
    EXPECT_EQ(windows_->take(), (Ops{"hide agent-view-1", "hide panel-browser"}));
    // 3 is lower than the 50 noted above and passes only because the load made the registry forget
    // that number.
    EXPECT_TRUE(host_->note("panel-browser", 3, Hide{}));
}

TEST_F(HooksTest, ADestroyedPopoutFocusesTheHostOfAFrontedViewMainFirst) {
    auto& popout = window("item-3");
    const framework::WindowEvent destroyed{framework::WindowEvent::Kind::destroyed};
    // With no view fronted there is no host to focus, so the destroyed popout causes nothing.
    on_window_event(*app_, popout, destroyed);
    EXPECT_EQ(windows_->take(), Ops{});

    make("assistant-browser", "assistant");
    windows_->take();
    on_window_event(*app_, popout, destroyed);
    EXPECT_EQ(windows_->take(), (Ops{"focus assistant"}));

    // Now both hosts have a fronted view, and main wins although the assistant's was there first.
    make("panel-browser", "main");
    windows_->take();
    on_window_event(*app_, popout, destroyed);
    EXPECT_EQ(windows_->take(), (Ops{"focus main"}));
    // Both views are still fronted, so the empty record is due to the events: the assistant is not
    // a popout, and gaining focus is not being destroyed.
    on_window_event(*app_, window("assistant"), destroyed);
    on_window_event(*app_, popout, framework::WindowEvent{framework::WindowEvent::Kind::focused});
    EXPECT_EQ(windows_->take(), Ops{});
}

TEST_F(HooksTest, AHiddenHostBringsBackOnlyItsVisibleViews) {
    auto person = make("assistant-browser", "assistant");
    auto hidden = make("agent-view-2", "assistant");
    // Hidden by its own call before the host goes away, so it must stay out of everything the
    // host's return brings back.
    hidden.hide();
    make("panel-browser", "main");
    windows_->take();

    host_hidden(*app_, "assistant");
    EXPECT_EQ(windows_->take(), (Ops{"hide assistant-browser"}));
    host_->hide_all();
    // What this call records is thrown away; the check is that the restore puts the view on
    // screen.
    host_shown(*app_, "assistant");  // a dialog is up: the restore does it
    windows_->take();
    host_->restore();
    auto ops = windows_->take();
    EXPECT_NE(std::ranges::find(ops, "show assistant-browser"), ops.end());

    host_hidden(*app_, "assistant");
    windows_->take();
    host_shown(*app_, "assistant");
    // The whole list is compared this time: agent-view-2 stays hidden, and panel-browser, which
    // belongs to main, is not touched.
    EXPECT_EQ(windows_->take(), (Ops{"place assistant-browser 100,50 10x10", "show assistant-browser"}));
}

}  // namespace
}  // namespace corvane::browser_view
