// Window placement across restarts: the debounce decisions, the start-up
// repair from the backup, and the save loop on real windows under a window
// manager with a clock the test moves.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"
#include "window_state/plugin.h"
#include "window_state/window_state.h"

namespace corvane::window_state {
namespace {

using namespace std::chrono_literals;

TEST(Debounce, ADragIsSavedEveryFiveSecondsAndOnceMoreAfterItStops) {
    // Moves every 200 ms for 12 s; the loop acts on the same tick after the move.
    const Debounce::Instant start{};
    Debounce debounce;
    // No wake time while the loop is not running.
    Debounce::Instant wake = Debounce::Instant::max();
    std::vector<std::chrono::milliseconds> saves;
    for (auto t = 0ms; t <= 15s; t += 10ms) {
        const auto now = start + t;
        if (t <= 12s && t % 200ms == 0ms) {
            debounce.last_change = now;
            if (!debounce.first_change) debounce.first_change = now;
            if (!std::exchange(debounce.running, true)) wake = now;
        }
        while (now >= wake) {
            const Step step = debounce.next_step(now);
            if (step.kind == Step::Kind::save) {
                saves.push_back(t);
            } else if (step.kind == Step::Kind::wait) {
                wake = now + step.wait;
            } else {
                wake = Debounce::Instant::max();
            }
        }
    }
    EXPECT_EQ(saves, (std::vector<std::chrono::milliseconds>{5000ms, 10200ms, 13000ms}));
    EXPECT_FALSE(debounce.running);
}

TEST(Debounce, ReportsOnlyTheFirstFailureAndTheFirstSuccessAfterIt) {
    Debounce debounce;
    EXPECT_FALSE(debounce.succeeded());
    EXPECT_TRUE(debounce.failed());
    EXPECT_FALSE(debounce.failed());
    EXPECT_TRUE(debounce.succeeded());
    EXPECT_FALSE(debounce.succeeded());
}

TEST(Repair, RestoresOnlyADamagedFileFromASoundBackup) {
    struct Case {
        const char* name;
        std::optional<std::string> file, backup;
        bool restored;
        std::optional<std::string> file_after;
    };
    const std::string sound = R"({"main":{"x":1}})";
    const Case cases[] = {
        {"array", "[1,2]", sound, true, sound},
        {"null", "null", sound, true, sound},
        {"number", "7", sound, true, sound},
        {"not JSON", "{\"main\":", sound, true, sound},
        {"sound file, other backup", R"({"item-1":{}})", sound, false, R"({"item-1":{}})"},
        {"missing file is never restored", std::nullopt, sound, false, std::nullopt},
        {"no backup", "[1]", std::nullopt, false, "[1]"},
        {"damaged backup", "[1]", "[2]", false, "[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir folder{"corvane-window-repair"};
        if (c.file) support::write_file(folder / "state.json", *c.file);
        if (c.backup) support::write_file(folder / "state.json.bak", *c.backup);
        auto restored = repair_at(folder.path(), "state.json");
        ASSERT_TRUE(restored);
        EXPECT_EQ(*restored, c.restored);
        if (c.file_after) {
            EXPECT_EQ(support::read_file(folder / "state.json"), *c.file_after);
        } else {
            EXPECT_FALSE(std::filesystem::exists(folder / "state.json"));
        }
        if (c.backup) {
            EXPECT_EQ(support::read_file(folder / "state.json.bak"), *c.backup);
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "state.json.tmp"));
    }
}

TEST(Repair, ReadErrorsAreReportedAndBackupsKeepOnlyObjects) {
    support::TempDir folder{"corvane-window-repair"};
    std::filesystem::create_directories(folder / "state.json");  // unreadable as a file
    EXPECT_FALSE(repair_at(folder.path(), "state.json"));

    support::write_file(folder / "other.json", "[]");
    EXPECT_EQ(backup_at(folder.path(), "other.json"), false);
    EXPECT_FALSE(std::filesystem::exists(folder / "other.json.bak"));
    EXPECT_EQ(backup_at(folder.path(), "missing.json"), false);
    support::write_file(folder / "other.json", R"({"main":{}})");
    EXPECT_EQ(backup_at(folder.path(), "other.json"), true);
    EXPECT_EQ(support::read_file(folder / "other.json.bak"), R"({"main":{}})");
}

class WindowStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = std::make_unique<support::Display>(
            support::DisplayOptions{.window_manager = support::WindowManager::openbox});
    }
    static void TearDownTestSuite() { display_.reset(); }

    WindowStateTest() : log_{support::LogCapture::install()} {
        support::use_private_homes(home_.path());
        std::filesystem::create_directories(folder_);
    }
    ~WindowStateTest() override { stop(); }

    // A save loop asleep on the test clock is ended first: the clock
    // outlives the runtime the loop would be resumed on.
    void stop() {
        if (app_ && !run_loop_out()) ADD_FAILURE() << "the save loop did not end";
        app_.reset();
    }

    // Start-up as the desktop program does it: repair, plugin, saver.
    void start() {
        stop();
        auto created = framework::App::create(framework::AppConfig{.asset_root = "/corvane/none"});
        if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 1});
        app_->manage<Saver>(&clock_);
        guard(folder_);
        install(*app_, folder_);
        app_->on_window_event([this](framework::Window& window, framework::WindowEvent& event) {
            const auto kind = event.kind();
            if (window.label() == "main" &&
                (kind == framework::WindowEvent::Kind::moved || kind == framework::WindowEvent::Kind::resized))
                touch(*app_, TouchOptions{.headless = false});
        });
    }

    framework::Window& open(std::string label) {
        auto window = app_->create_window(framework::WindowBuilder{
            .label = std::move(label),
            .document = framework::Document::asset("blank.html"),
            .size = {640, 480},
            .decorations = framework::Decorations::off,
        });
        if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
        framework::Window& opened = **window;
        if (!support::pump_until([&] { return opened.is_visible() && opened.outer_frame().has_value(); }))
            throw std::runtime_error("window not shown");
        return opened;
    }

    bool loop_running() {
        return with_debounce(*app_, [](Debounce& debounce) { return debounce.running; }).value_or(false);
    }

    // Lets the monotonic clock run until the save loop has ended.
    [[nodiscard]] bool run_loop_out() {
        return support::pump_until([&] {
            if (clock_.sleepers() > 0) clock_.advance(1s);
            return !loop_running();
        });
    }

    nlohmann::json stored(std::string_view label) {
        const auto file = nlohmann::json::parse(support::read_file(folder_ / file_name));
        return file.at(label);
    }

    std::vector<std::string> messages() {
        std::vector<std::string> ours;
        for (auto& line : log_.take())
            if (line.target == "corvane::window_state" && line.level <= log::Level::info)
                ours.push_back(std::move(line.message));
        return ours;
    }

    static inline std::unique_ptr<support::Display> display_;
    support::LogCapture& log_;
    support::TempDir home_{"corvane-window-state"};
    std::filesystem::path folder_ = home_ / "XDG_CONFIG_HOME" / "com.example.app";
    rt::ManualClock clock_;
    std::unique_ptr<framework::App> app_;
};

TEST_F(WindowStateTest, AMoveIsSavedWithABackupAndComesBackAfterARestart) {
    // A first run: the configuration folder is not there yet.
    std::filesystem::remove_all(folder_);
    start();
    auto& main = open("main");
    main.set_inner_size({700, 500});
    main.set_position({210, 140});
    ASSERT_TRUE(support::pump_until([&] { return main.outer_frame() == framework::Rect{210, 140, 700, 500}; }));
    ASSERT_TRUE(run_loop_out());
    const auto entry = stored("main");
    EXPECT_EQ(entry, nlohmann::json::parse(
                         R"({"width":700,"height":500,"x":210,"y":140,"maximized":false,"visible":true,"fullscreen":false})"));
    EXPECT_EQ(support::read_file(folder_ / ".window-state.json.bak"), support::read_file(folder_ / file_name));
    EXPECT_EQ(messages(), std::vector<std::string>{});

    start();
    auto& again = open("main");
    EXPECT_TRUE(support::pump_until([&] { return again.outer_frame() == framework::Rect{210, 140, 700, 500}; }))
        << again.outer_frame()->x << "," << again.outer_frame()->y;
}

TEST_F(WindowStateTest, ADamagedFileIsRepairedFromItsBackupBeforeWindowsAreRestored) {
    support::write_file(folder_ / file_name, "[]");
    support::write_file(folder_ / ".window-state.json.bak", R"({"main":{"width":600,"height":400,"x":320,"y":90}})");
    start();
    EXPECT_EQ(messages(), std::vector<std::string>{"window state: restored the placement from its backup"});
    auto& main = open("main");
    EXPECT_TRUE(support::pump_until([&] { return main.outer_frame() == framework::Rect{320, 90, 600, 400}; }));
}

TEST_F(WindowStateTest, AMinimisedOrFullScreenMainWindowIsNotSaved) {
    start();
    auto& main = open("main");
    ASSERT_TRUE(run_loop_out());
    std::filesystem::remove(folder_ / file_name);

    main.minimize();
    ASSERT_TRUE(support::pump_until([&] { return main.is_minimized(); }));
    touch(*app_, TouchOptions{.headless = false});
    ASSERT_TRUE(run_loop_out());
    main.unminimize();
    ASSERT_TRUE(support::pump_until([&] { return !main.is_minimized() && main.is_visible(); }));
    ASSERT_TRUE(run_loop_out());  // the restore is a change of its own
    std::filesystem::remove(folder_ / file_name);

    main.set_fullscreen(true);
    ASSERT_TRUE(support::pump_until([&] { return main.is_fullscreen(); }));
    ASSERT_TRUE(run_loop_out());
    EXPECT_FALSE(std::filesystem::exists(folder_ / file_name));
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(WindowStateTest, OnlyTheFirstFailedSaveAndTheFirstGoodOneAfterItAreLogged) {
    start();
    auto& main = open("main");
    ASSERT_TRUE(run_loop_out());
    static_cast<void>(messages());

    // A file where the folder was: every write fails.
    std::filesystem::remove_all(folder_);
    support::write_file(folder_, "");
    for (int attempt = 0; attempt < 2; ++attempt) {
        touch(*app_, TouchOptions{.headless = false});
        ASSERT_TRUE(run_loop_out());
    }
    std::filesystem::remove(folder_);
    std::filesystem::create_directories(folder_);
    touch(*app_, TouchOptions{.headless = false});
    ASSERT_TRUE(run_loop_out());

    const auto logged = messages();
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_TRUE(logged[0].starts_with("window state: save failed: ")) << logged[0];
    EXPECT_EQ(logged[1], "window state: saving again");
    EXPECT_TRUE(std::filesystem::exists(folder_ / ".window-state.json.bak"));
    static_cast<void>(main);
}

}  // namespace
}  // namespace corvane::window_state
