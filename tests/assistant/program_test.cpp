// The assistant in the program as it assembles itself: its settings file
// read at start-up and saved, its nine commands refused from the main and
// the assistant window, and what the rest of the program sees of it.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup.h"
#include "assistant/refs.h"
#include "assistant/state.h"
#include "assistant/status.h"
#include "auth/state.h"
#include "notify/notify.h"
#include "notify/windows.h"
#include "popout/shell_window.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "shell_fixture.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// The file's exact bytes; a file that cannot be opened reads as empty text.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Counts the files renamed into a folder under one name: each atomic write
// of that file is one. Creations are watched too, only so that the kernel
// never merges two renames queued back to back into one event.
class RenameCount {
public:
    // Only renames after this point are counted, and the folder must already exist for the watch
    // to take hold.
    RenameCount(const std::filesystem::path& folder, std::string name)
        : fd_{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)}, name_{std::move(name)} {
        ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE);
    }
    ~RenameCount() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    RenameCount(const RenameCount&) = delete;
    RenameCount& operator=(const RenameCount&) = delete;

    // Reads all the events waiting and returns the total since construction, not since the last
    // call, so it can be polled. The descriptor does not block: an empty queue ends the loop.
    std::size_t count() {
        // The events are read in place through a cast pointer, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return count_;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name) ++count_;
                // Events vary in size: the fixed header is followed by `len` bytes of padded name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
    std::string name_;
    std::size_t count_ = 0;
};

// Runs the program on a manual clock, so that the waits of the save logic pass only when a test
// advances it.
class AssistantProgram : public ShellCommandsTest {
protected:
    app::SetupParams params() override {
        auto params = ShellCommandsTest::params();
        // The program only borrows the clock. The fixture owns it and decides in TearDown when it
        // goes.
        params.clock = clock_.get();
        return params;
    }
    // Tasks asleep on the manual clock are out of the runtime's reach: the
    // runtime stops first, then the clock lets them go, then the program.
    void TearDown() override {
        // A test that never got as far as a program has nothing to stop.
        if (program_ == nullptr) return;
        app_->state<rt::Runtime>().shutdown();
        clock_.reset();
        program_.reset();
    }

    [[nodiscard]] std::filesystem::path file() const { return home_.path() / "data" / "assistant.json"; }
    // To be read at start-up, the file has to be planted before start().
    void plant(std::string_view text) const {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream{file(), std::ios::binary} << text;
    }
    // Usable only after start(), as app_ is null until then.
    assistant::AssistantState& state() const { return app_->state<assistant::AssistantState>(); }

    std::unique_ptr<rt::ManualClock> clock_ = std::make_unique<rt::ManualClock>();
};

TEST_F(AssistantProgram, StartUpReadsTheFileKeyByKeyAndWritesNothing) {
    const std::string planted =
        R"({"x":100,"y":50,"h":100,"narrow_w":20000,"wide_w":500,"wide":"yes","shortcut":"ctrl+shift+k"})";
    plant(planted);
    start();
    static_cast<void>(await("main", "ready"));
    const assistant::Prefs loaded = state().prefs;
    // The sizes are clamped and the shortcut normalised, while "yes" is no boolean and leaves
    // `wide` at false.
    EXPECT_EQ(loaded, (assistant::Prefs{.x = 100.0, .y = 50.0, .h = 480, .narrow_w = 10000, .wide_w = 760,
                                        .shortcut = "Ctrl+Shift+K"}));
    EXPECT_FALSE(state().available);
    // The corrections stay in memory: the file still holds its bytes as planted.
    EXPECT_EQ(file_text(file()), planted);
}

TEST_F(AssistantProgram, SavesTheWholeRecordAndRetriesWithItAfterAFailure) {
    start();
    // The folder goes too, so the save has to create it again.
    std::filesystem::remove_all(file().parent_path());
    assistant::save_now(*app_);
    EXPECT_EQ(file_text(file()),
              "{\n  \"x\": null,\n  \"y\": null,\n  \"h\": 780.0,\n  \"narrow_w\": 440.0,\n  \"wide_w\": 1060.0,\n"
              "  \"wide\": false,\n  \"on_top\": false,\n  \"shortcut\": \"Alt+Space\",\n  \"shift\": 0.0\n}");
    // The mask can only be read by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat facts {};
    ASSERT_EQ(::stat(file().c_str(), &facts), 0);
    // The file must have the mode of any newly created one, for example 0644 under a mask of 022.
    // A private temporary file renamed into place would fail here.
    EXPECT_EQ(facts.st_mode & 0777, 0666 & ~mask);

    std::filesystem::remove(file());
    // A folder with something in it cannot be replaced by a file, so the next save fails.
    std::filesystem::create_directories(file() / "held");
    // Drops earlier lines, so that a warning found below comes from this save.
    static_cast<void>(logs_.take());
    {
        std::lock_guard lock{state().prefs_mutex};
        state().prefs.wide = true;
    }
    assistant::save_now(*app_);
    bool warned = false;
    for (const auto& line : logs_.take())
        warned = warned || (line.level == log::Level::warn &&
                            line.message.starts_with("assistant: its place could not be saved: "));
    EXPECT_TRUE(warned);

    std::filesystem::remove_all(file());
    assistant::save_now(*app_);
    // Nothing was changed after the failed save, so `wide` can only have come from the record kept
    // in memory.
    EXPECT_EQ(assistant::read_prefs(file_text(file())), (assistant::Prefs{.wide = true}));
}

// A save behind every task the clock has just woken: it leaves the runtime's
// queue after them and marks the record with `height` only once its turn
// has come, so the file shows it only after the saves before it.
rt::asio::awaitable<void> save_after_woken(framework::App& app, double height) {
    // Each post goes to the back of the queue, which gives the tasks already woken their turns
    // first.
    for (int turn = 0; turn < 3; ++turn)
        co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::asio::use_awaitable);
    co_await rt::blocking(app.state<rt::Runtime>(), [&app, height] {
        auto& state = app.state<assistant::AssistantState>();
        {
            // Takes save_mutex before prefs_mutex, and the block releases both before the save
            // starts.
            std::lock_guard lock{state.save_mutex};
            std::lock_guard prefs{state.prefs_mutex};
            state.prefs.h = height;
        }
        assistant::save_now(app);
    });
}

TEST_F(AssistantProgram, DebouncedSavesWriteOnceAfterTheLastAndAnImmediateOneAtOnce) {
    start();
    static_cast<void>(await("main", "ready"));
    using assistant::Debounce;
    // The folder must exist before it can be watched.
    std::filesystem::create_directories(file().parent_path());
    RenameCount writes{file().parent_path(), "assistant.json"};
    // Returns once the file shows this height, when the saves woken earlier are done. Each call
    // needs a height of its own, or the file left by an earlier fence would satisfy it at once.
    auto fence = [&](double height) {
        rt::tasks_of<assistant::AssistantState>(app_->state<rt::Runtime>())
            .spawn("fence", save_after_woken(*app_, height));
        return support::pump_until(
            [&] { return std::filesystem::exists(file()) && assistant::read_prefs(file_text(file())).h == height; });
    };

    // Three within 500 ms: one write, 500 ms after the last.
    assistant::persist(*app_, Debounce::yes);
    clock_->advance(200ms);
    assistant::persist(*app_, Debounce::yes);
    clock_->advance(200ms);
    assistant::persist(*app_, Debounce::yes);
    // The saves were asked for at 0, 200 and 400 ms and the time is now 899. The first two
    // deadlines, 500 and 700, have passed; the last is at 900.
    clock_->advance(499ms);
    ASSERT_TRUE(fence(900));
    // The one write is the fence's own, so none of the three has written yet.
    EXPECT_EQ(writes.count(), 1u);
    clock_->advance(1ms);
    ASSERT_TRUE(support::pump_until([&] { return writes.count() >= 2; }));

    // An immediate save during the wait writes at once; the waiting one drops.
    assistant::persist(*app_, Debounce::yes);
    assistant::persist(*app_, Debounce::no);
    ASSERT_TRUE(support::pump_until([&] { return writes.count() >= 3; }));
    // Goes past the deadline of the save that was waiting.
    clock_->advance(500ms);
    ASSERT_TRUE(fence(901));
    // Three writes before and the fence's own. A fifth would mean that the waiting save had still
    // run.
    EXPECT_EQ(writes.count(), 4u);
}

TEST_F(AssistantProgram, EveryCommandAnswersTheRefusalFirst) {
    start();
    framework::Window& main = main_window();
    framework::Window& assistant_window = open("assistant", "page.html");
    static_cast<void>(await("main", "ready"));
    static_cast<void>(await("assistant", "ready"));
    struct Case {
        std::string_view command;
        Json arguments;
    };
    // Some arguments would be refused for themselves, such as Shift+K or a route of 600
    // characters. The answer is still that the window is unavailable, so that check comes before
    // the values are judged.
    const Case cases[] = {
        {"assistant_open", Json::object()},
        {"assistant_state", Json::object()},
        {"assistant_set_on_top", Json{{"on", true}}},
        {"assistant_set_wide", Json{{"on", true}}},
        {"assistant_set_shortcut", Json{{"accelerator", "Shift+K"}}},
        {"assistant_watch_pointer", Json{{"on", false}}},
        {"assistant_send", Json{{"reference", Json{{"kind", "item"}, {"id", 1}, {"workspace", 2}}}}},
        {"assistant_take_refs", Json::object()},
        {"assistant_open_main", Json{{"route", std::string(600, 'r')}}},
    };
    for (framework::Window* window : {&main, &assistant_window}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(window->label() + " " + std::string{c.command});
            const Report& answer = call(*window, c.command, c.arguments);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, "the assistant window is not available in this build");
        }
    }
    // A missing argument is reported even ahead of that refusal.
    const Report& missing = call(assistant_window, "assistant_set_wide", Json::object());
    EXPECT_EQ(missing.value, "invalid args `on` for command `assistant_set_wide`: missing field `on`");
    // The refused commands left no trace: no reference queued and no settings file written.
    EXPECT_TRUE(state().refs.empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AssistantProgram, TheRestOfTheProgramFindsItUnavailable) {
    start();
    framework::Window& main = main_window();
    static_cast<void>(await("main", "ready"));
    EXPECT_EQ(popout::host_facts(*app_, false).at("assistant"), 0);
    const notify::AssistantPresence presence = assistant::presence(*app_);
    EXPECT_FALSE(presence.shown);
    EXPECT_FALSE(presence.focused);
    EXPECT_EQ(assistant::to_json(assistant::status(*app_)).dump(),
              R"({"wide":false,"onTop":false,"shortcut":"Alt+Space","shortcutError":null,"visible":false})");

    // A banner aimed at the assistant leads to the main window.
    main.evaluate_script("testListen('notify:clicked')");
    // The page must have confirmed its listener before the click is raised, or the event could
    // pass unheard.
    ASSERT_TRUE(await("main", "listen:notify:clicked").ok);
    notify::activate_target(*app_, "/inbox/4", true);
    EXPECT_EQ(await("main", "event:notify:clicked").value.at("payload").dump(), R"({"route":"/inbox/4"})");

    // Sign-out empties both queues.
    {
        std::lock_guard lock{state().refs_mutex};
        assistant::enqueue(state().refs, assistant::ItemRef{.id = 1, .workspace = 2, .title = {}});
    }
    // No assistant page has loaded, so the event is held as pending and gives sign-out something
    // to clear.
    assistant::deliver(*app_, "assistant:shown", Json::object());
    ASSERT_EQ(state().pending.size(), 1u);
    auth::set_session(*app_, std::nullopt);
    EXPECT_TRUE(state().refs.empty());
    EXPECT_TRUE(state().pending.empty());
}

}  // namespace
}  // namespace corvane::test
