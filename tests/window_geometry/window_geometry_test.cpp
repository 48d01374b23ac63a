// The fit arithmetic as a table, and a pop-out pulled back onto a real
// screen under a window manager.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/core.h"
#include "support/display.h"
#include "window_geometry/window_geometry.h"

namespace corvane::window_geometry {

void PrintTo(const Frame& f, std::ostream* os) { *os << "(" << f.x << "," << f.y << "," << f.width << "," << f.height << ")"; }

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr Frame a{0, 0, 1920, 1080};
constexpr Frame b{1920, 0, 1920, 1080};

TEST(Fit, KeepsFramesOnTheScreenTheyOverlapMost) {
    struct Case {
        const char* name;
        Frame wanted;
        std::vector<Frame> screens;
        std::optional<Frame> fitted;
    };
    const Case cases[] = {
        {"more on B than on A", {1800, 100, 400, 300}, {a, b}, Frame{1920, 100, 400, 300}},
        {"inside stays put", {100, 100, 400, 300}, {a, b}, Frame{100, 100, 400, 300}},
        {"overlaps nothing: centred", {5000, 5000, 400, 300}, {a}, Frame{760, 390, 400, 300}},
        {"overlaps nothing: centred on the first usable", {5000, 5000, 400, 300}, {{0, 0, 0, 0}, b},
         Frame{2680, 390, 400, 300}},
        {"larger than the screen", {-100, -50, 2500, 1400}, {a}, Frame{0, 0, 1920, 1080}},
        {"clamped to the far edge", {1700, 900, 400, 300}, {a}, Frame{1520, 780, 400, 300}},
        {"zero width: fallback size", {10, 10, 0, 300}, {a, b}, Frame{0, 0, 1280, 800}},
        {"not a number: fallback size", {nan, 10, 400, 300}, {a, b}, Frame{0, 0, 1280, 800}},
        {"fallback shrunk to a small screen", {nan, 0, 0, 0}, {{100, 50, 1000, 600}}, Frame{100, 50, 1000, 600}},
        {"equal overlap: the earlier wins", {1820, 100, 200, 300}, {a, b}, Frame{1720, 100, 200, 300}},
        {"equal overlap, order swapped", {1820, 100, 200, 300}, {b, a}, Frame{1920, 100, 200, 300}},
        {"unusable screens are skipped", {1800, 100, 400, 300}, {{1920, 0, inf, 1080}, a}, Frame{1520, 100, 400, 300}},
        {"no usable screen", {0, 0, 400, 300}, {{0, 0, 0, 1080}, {0, 0, nan, 10}, {0, 0, 100, -1}}, std::nullopt},
        {"no screen at all", {0, 0, 400, 300}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit(c.wanted, c.screens), c.fitted);
    }
}

TEST(Placement, KeepsTheDecorationAllowance) {
    // Already inside: nothing to do.
    EXPECT_EQ(placement({10, 10, 800, 600}, {0, 0, 1920, 900}, 800, 570), std::nullopt);
    // 30 pixels of decoration stay on top of the fitted height.
    EXPECT_EQ(placement({0, 0, 1000, 1000}, {0, 0, 1920, 900}, 1000, 970), (Placement{0, 0, 1000, 870}));
    EXPECT_EQ(placement({0, 0, 1000, 1000}, {0, 0, 0, 900}, 1000, 970), std::nullopt);
}

class FitOnScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = std::make_unique<support::Display>(
            support::DisplayOptions{.window_manager = support::WindowManager::openbox});
    }
    static void TearDownTestSuite() { display_.reset(); }

    FitOnScreenTest() {
        support::use_private_homes(home_.path());
        auto created = framework::App::create(framework::AppConfig{.asset_root = "/corvane/none"});
        if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
        app_ = std::move(*created);
    }

    framework::Window& open(std::string label, framework::Size size) {
        auto window = app_->create_window(framework::WindowBuilder{
            .label = std::move(label),
            .document = framework::Document::asset("blank.html"),
            .size = size,
            .decorations = framework::Decorations::off,
        });
        if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
        framework::Window& opened = **window;
        if (!support::pump_until([&] { return opened.is_visible() && opened.outer_frame().has_value(); }))
            throw std::runtime_error("window not shown");
        return opened;
    }

    static bool inside(const framework::Rect& frame, const framework::Rect& area) {
        return frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
               frame.y + frame.height <= area.y + area.height;
    }

    static inline std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-window-geometry"};
    std::unique_ptr<framework::App> app_;
};

TEST_F(FitOnScreenTest, PullsAPopOutHangingOffTheScreenBackAndShrinksIt) {
    // The screen is 1600x1000: too tall a window, pushed past the right edge.
    auto& window = open("item-1", {900, 1400});
    window.set_position({1200, 200});
    ASSERT_TRUE(support::pump_until([&] { return window.outer_frame()->x == 1200; }));
    const auto area = window.work_area();
    ASSERT_TRUE(area);

    queue_fit_on_screen(window);
    // The frame and the content size are reported by separate events.
    EXPECT_TRUE(support::pump_until([&] {
        return inside(*window.outer_frame(), *area) && window.inner_size()->height == area->height;
    }))
        << window.outer_frame()->x << "," << window.outer_frame()->y << " " << window.outer_frame()->width << "x"
        << window.outer_frame()->height;
    EXPECT_EQ(window.inner_size()->height, area->height);
    EXPECT_EQ(window.inner_size()->width, 900);
}

TEST_F(FitOnScreenTest, LeavesMaximisedWindowsAlone) {
    auto& window = open("item-2", {800, 600});
    const auto area = window.work_area();
    ASSERT_TRUE(area);
    window.maximize();
    // The state and the new frame arrive in separate events: wait for both.
    ASSERT_TRUE(support::pump_until([&] {
        const auto frame = window.outer_frame();
        return window.is_maximized() && frame && frame->width >= area->width && frame->height >= area->height;
    }));
    const auto before = window.outer_frame();
    fit_on_screen(window);
    bool drained = false;
    window.post([&](framework::Window&) { drained = true; });
    ASSERT_TRUE(support::pump_until([&] { return drained; }));
    EXPECT_TRUE(window.is_maximized());
    EXPECT_EQ(window.outer_frame(), before);
}

}  // namespace
}  // namespace corvane::window_geometry
