/*
 * Checks how a quit is worded, asked, answered and carried out, from the dialog's text up to a
 * real process ended by SIGTERM. The plain tests at the top feed tables of inputs to the wording,
 * lookup and answer functions. The fixture tests run a real App whose hooks write to a shared
 * record, while a shell script placed on PATH plays zenity. Test and script talk through numbered
 * files: the test waits for a call file, then puts the matching answer file in place and pumps
 * until the exit event arrives. The Sigterm tests start a child program and follow its clean-up
 * through the lines it prints.
 */
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app.h"
#include "shutdown/dialog.h"
#include "shutdown/shutdown.h"
#include "support/child.h"
#include "support/core.h"
#include "support/scoped_env.h"
#include "support/display.h"
#include "support/log_capture.h"
#include "support/page_server.h"
#include "watchdog/watchdog.h"

namespace corvane::shutdown {
namespace {

using support::ScopedEnv;

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using Kind = ExitPlan::Kind;


// A count of zero is left out when the other one is not zero, so {0, 1} reads "1 session" and not
// "0 agents and 1 session". Only when both are zero does the text fall back to "0 agents". Each
// count picks its own singular or plural, as {1, 1} and {2, 5} show.
TEST(Named, CountsAgentsAndSessions) {
    struct Case {
        Tally counts;
        std::string_view text;
    };
    const Case cases[] = {
        {{0, 0}, "0 agents"}, {{1, 0}, "1 agent"}, {{2, 0}, "2 agents"},
        {{0, 1}, "1 session"}, {{0, 3}, "3 sessions"}, {{1, 1}, "1 agent and 1 session"},
        {{2, 5}, "2 agents and 5 sessions"},
    };
    for (const auto& c : cases) EXPECT_EQ(named(c.counts), c.text);
}

// A dialog may answer with a fixed kind or with the label of a custom button, and both forms must
// lead to the same choices. Labels are matched exactly: "Quit Now" quits, while "quit now" is an
// unknown label and falls to cancel, the choice that keeps the program running.
TEST(ChoiceOfResult, MapsBothAnswerForms) {
    using A = dialog::Answer;
    struct Case {
        A answer;
        QuitChoice choice;
    };
    const Case cases[] = {
        {{A::Kind::yes, {}}, QuitChoice::wait},
        {{A::Kind::no, {}}, QuitChoice::quit_now},
        {{A::Kind::ok, {}}, QuitChoice::quit_now},
        {{A::Kind::cancel, {}}, QuitChoice::cancel},
        {{A::Kind::custom, "Quit When Finished"}, QuitChoice::wait},
        {{A::Kind::custom, "Keep Waiting"}, QuitChoice::wait},
        {{A::Kind::custom, "Quit Now"}, QuitChoice::quit_now},
        {{A::Kind::custom, "Quit"}, QuitChoice::quit_now},
        {{A::Kind::custom, "Cancel"}, QuitChoice::cancel},
        {{A::Kind::custom, "quit now"}, QuitChoice::cancel},
    };
    for (const auto& c : cases) {
        // Names the failing row by its label; rows of a fixed kind have an empty one.
        SCOPED_TRACE(c.answer.label);
        EXPECT_EQ(choice_of_result(c.answer), c.choice);
    }
}

// A busy tally that is not zero selects the "still working" question, and the waiting flag then
// changes it to "Waiting for ...". With nothing busy the waiting flag has no effect, as the row
// {{}, true, {0, 1}} shows, and the live tally supplies the text instead. The level is information
// only when nothing is busy, nothing is live and no call is open. The button labels must stay ones
// that choice_of_result knows, or a press would count as cancel.
TEST(QuitDialog, WordsTheQuestionForTheWork) {
    using dialog::Level;
    struct Case {
        Tally busy;
        bool waiting;
        Tally live;
        bool call_open;
        std::string_view title, text;
        Level level;
        std::vector<std::string> buttons;
    };
    const std::vector<std::string> working{"Quit When Finished", "Quit Now", "Cancel"};
    const Case cases[] = {
        {{1, 0}, false, {}, false, "1 agent is still working",
         "Quitting now stops them mid-task. My Corvane can wait for them to finish, then quit.", Level::warning,
         working},
        {{1, 1}, false, {}, true, "1 agent and 1 session are still working",
         "Quitting now stops them mid-task. My Corvane can wait for them to finish, then quit. Your call window is "
         "open; quitting leaves the call.",
         Level::warning, working},
        {{0, 2}, true, {}, false, "Waiting for 2 sessions to finish",
         "My Corvane will quit when they finish. Quitting now stops them mid-task. Cancel keeps My Corvane open.",
         Level::warning,
         {"Keep Waiting", "Quit Now", "Cancel"}},
        {{}, false, {}, false, "Quit My Corvane?", "No agents are running on this computer.", Level::information,
         {"Quit", "Cancel"}},
        {{}, false, {}, true, "Quit My Corvane?",
         "No agents are running on this computer. Your call window is open; quitting leaves the call.", Level::warning,
         {"Quit", "Cancel"}},
        {{}, true, {0, 1}, false, "Quit My Corvane?",
         "1 session is running on this computer. Quitting stops it until you open My Corvane again.", Level::warning,
         {"Quit", "Cancel"}},
        {{}, false, {2, 1}, false, "Quit My Corvane?",
         "2 agents and 1 session are running on this computer. Quitting stops them until you open My Corvane again.",
         Level::warning,
         {"Quit", "Cancel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.title});
        const auto content = quit_dialog(c.busy, c.waiting, c.live, c.call_open);
        EXPECT_EQ(content.title, c.title);
        EXPECT_EQ(content.text, c.text);
        EXPECT_EQ(content.level, c.level);
        EXPECT_EQ(content.buttons, c.buttons);
    }
}

// The process works in `folder` while it lives.
class WorkingFolder {
public:
    // The old folder is read in the initializer, before the body switches away from it; the
    // destructor depends on that order. The working folder belongs to the whole process, not to
    // this object or thread.
    explicit WorkingFolder(const std::filesystem::path& folder) : before_{std::filesystem::current_path()} {
        std::filesystem::current_path(folder);
    }
    // A copy would switch the folder back a second time, at a moment of its own.
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    ~WorkingFolder() { std::filesystem::current_path(before_); }

private:
    std::filesystem::path before_;
};

// Each row puts something different under the name zenity and says whether the lookup may accept
// it. Only something that can be executed counts: a plain file, a folder or a dangling link of
// that name does not, while a link is followed to its target.
TEST(CanAsk, FindsZenityAsTheProgramsLookupDoes) {
    // Without a PATH the default folders hold the machine's own zenity,
    // which scripts/deps.sh installs.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/zenity"));
    support::TempDir folder;
    support::TempDir current;
    const auto zenity = folder / "zenity";
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::optional<std::string> path;  // none: PATH unset
        bool asks;
    };
    const Case cases[] = {
        {"no PATH", [] {}, std::nullopt, true},
        {"an executable", [&] { support::write_script(zenity, "exit 0"); }, folder.path().string(), true},
        {"a file without the execute bit", [&] { support::write_file(zenity, "#!/bin/sh\nexit 0\n"); },
         folder.path().string(), false},
        {"a folder of that name", [&] { std::filesystem::create_directory(zenity); }, folder.path().string(), false},
        {"a link to an executable",
         [&] {
             support::write_script(folder / "real-zenity", "exit 0");
             std::filesystem::create_symlink(folder / "real-zenity", zenity);
         },
         folder.path().string(), true},
        {"a dangling link", [&] { std::filesystem::create_symlink(folder / "gone", zenity); }, folder.path().string(),
         false},
        // An empty entry is no folder, not the current one.
        {"an empty entry", [&] { support::write_script(current / "zenity", "exit 0"); }, ":" + folder.path().string(),
         false},
    };
    // Declared after `current`, so it is destroyed first and the process has left that folder
    // before the folder's own object goes. Being inside it gives the "an empty entry" row its
    // meaning: a lookup that read the empty entry as the current folder would find the zenity
    // there.
    const WorkingFolder inside{current.path()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share the folders, so whatever an earlier row left is removed first. For a link,
        // remove_all takes away the link and not its target, which is why real-zenity is listed as
        // well.
        for (const auto& left : {zenity, folder / "real-zenity", current / "zenity"})
            std::filesystem::remove_all(left);
        c.arrange();
        ScopedEnv path{"PATH", c.path};
        // The view passed here points into the string held by `cases`, which outlives the call.
        EXPECT_EQ(can_ask_on(c.path ? std::optional<std::string_view>{*c.path} : std::nullopt, nullptr), c.asks);
    }
}

// Covers both directions of the zenity exchange: a dialog turned into arguments, and an exit
// status with printed text turned back into an answer. The first button becomes the OK label,
// "Cancel" the cancel label, and the one left over an extra button.
TEST(DialogProgram, ReportsTheButtonPressed) {
    const dialog::MessageDialog three{.title = "T", .text = "X", .level = dialog::Level::warning,
                                      .buttons = {"Quit When Finished", "Quit Now", "Cancel"}};
    EXPECT_THAT(dialog::arguments(three),
                ElementsAre("--question", "--no-markup", "--title=T", "--text=X", "--icon-name=dialog-warning",
                            "--ok-label=Quit When Finished", "--cancel-label=Cancel", "--extra-button=Quit Now"));
    dialog::MessageDialog placed = three;
    // The window id is passed on in decimal: 0x2a00007 is 42 * 1048576 + 7 = 44040199.
    placed.parent = 0x2a00007;
    EXPECT_EQ(dialog::arguments(placed).back(), "--attach=44040199");
    using A = dialog::Answer;
    // The status is in the form that wait gives: the exit code sits in the bits above the low
    // eight, and a signal number in the low ones. So 0 is exit code 0 and means the first button,
    // 1 << 8 is exit code 1, and a bare SIGKILL is a death by signal.
    EXPECT_EQ(dialog::answer_of(three, 0, ""), (A{A::Kind::custom, "Quit When Finished"}));
    // Exit code 1 stands for both an extra button and a cancel; the printed label tells them
    // apart. Its line feed must be dropped, or the label would match no button.
    EXPECT_EQ(dialog::answer_of(three, 1 << 8, "Quit Now\n"), (A{A::Kind::custom, "Quit Now"}));
    EXPECT_EQ(dialog::answer_of(three, 1 << 8, ""), (A{A::Kind::cancel, {}}));
    EXPECT_EQ(dialog::answer_of(three, 5 << 8, ""), (A{A::Kind::cancel, {}}));
    EXPECT_EQ(dialog::answer_of(three, SIGKILL, ""), (A{A::Kind::cancel, {}}));
}

// What the stand-in neighbours saw, in order.
class Record {
public:
    void add(std::string event) {
        std::lock_guard lock{mutex_};
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so the caller can go through it while hooks keep adding
    // events.
    [[nodiscard]] std::vector<std::string> events() const {
        std::lock_guard lock{mutex_};
        return events_;
    }
    [[nodiscard]] bool has(const std::string& event) const {
        // Takes no lock of its own: events() locks the mutex, and locking a std::mutex twice on
        // one thread is not allowed.
        auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A zenity on PATH that records each call's arguments as "call.N" and
// answers once the test writes "answer.N": the exit status, then what it
// prints.
constexpr std::string_view zenity_stand_in = R"(#!/bin/sh
d=${0%/*}
n=1
while [ -e "$d/call.$n" ]; do n=$((n+1)); done
printf '%s\n' "$@" > "$d/call.$n.part"
/bin/mv "$d/call.$n.part" "$d/call.$n"
while [ ! -e "$d/answer.$n" ]; do /bin/sleep 0.02; done
{ read -r code; read -r out; } < "$d/answer.$n"
[ -n "$out" ] && printf '%s\n' "$out"
exit "$code"
)";

class Quit : public testing::Test {
protected:
    Quit() {
        // The tests compare and count log messages, so each must begin with none from the test
        // before.
        logs.clear();
        support::write_file(bin / "zenity", zenity_stand_in);
        // Without the execute bit the lookup would pass over the script, and quits would go ahead
        // without a question.
        std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    }
    ~Quit() override {
        // Release a hanging stand-in so no thread outlives the App.
        release.store(true);
        // Runs while all members are still alive, which the hooks need since they hold `this`.
        // Without an App there is nothing to wait for; otherwise the wait ends after 5 seconds at
        // the latest, and its result does not matter here.
        if (app) static_cast<void>(support::pump_until([&] { return settled(); }, 5s));
    }

    // Stand-ins for the agent side, machine presence and the realtime link.
    Hooks recording_hooks() {
        Hooks hooks;
        // The tallies read the atomics at each call, so a test can change what the App sees while
        // it runs, for example by setting busy_sessions to 0 to let a waiting quit go on.
        hooks.busy_tally = [this] { return Tally{busy_agents.load(), busy_sessions.load()}; };
        hooks.live_tally = [this] { return Tally{live_agents.load(), 0}; };
        hooks.set_quit_hold = [this](bool on) { record.add(on ? "quit hold on" : "quit hold off"); };
        hooks.app_update_requeue = [this] { return requeue.load(); };
        hooks.agents_shutdown = [this](StopReason reason) {
            record.add(reason == StopReason::quit ? "agents shutdown quit" : "agents shutdown app_update");
            // The event is recorded before the block, so a test can see that the clean-up got this
            // far. The hook returns when the destructor sets `release`, or after 20 seconds at the
            // latest.
            if (hang) static_cast<void>(support::wait_until([&] { return release.load(); }, 20s));
        };
        hooks.emergency_stop = [this] { record.add("emergency stop"); };
        hooks.goodbye = [this] { record.add("goodbye"); };
        hooks.realtime_close = [this] { record.add("realtime close"); };
        hooks.wait_for_call_leave = [this] { record.add("call leave"); };
        hooks.hide_browser_views = [this] { record.add("hide browser views"); };
        hooks.restore_browser_views = [this] { record.add("restore browser views"); };
        return hooks;
    }

    // Builds a new App with the given hooks. The default deadline of 10 seconds leaves a normal
    // clean-up plenty of room, and the 20 ms poll lets a waiting quit notice quickly that the
    // agents are done.
    void start(Hooks hooks, Budgets budgets = {.cleanup_deadline = 10s, .wait_poll = 20ms}) {
        auto made = framework::App::create({});
        ASSERT_TRUE(made);
        app = std::move(*made);
        // Keeps what the App looked like at the moment of the exit request, since the tests look
        // at it only afterwards. The shutdown state is looked up when the event arrives, so this
        // handler can be set before the state is managed below.
        app->on_run_event([this](framework::App& shell, framework::RunEvent& event) {
            if (event.kind() != framework::RunEvent::Kind::exit_requested) return;
            // An exit request without a code is stored as 0. Setting exit_code is also what ends
            // wait_exit().
            exit_code = event.code().value_or(0);
            // Needed beside the code, because a restart and a plain exit can both end with 0.
            restarted = shell.restart_requested();
            phase_at_exit = shell.state<ShutdownState>().phase();
        });
        app->manage<ShutdownState>(std::move(hooks), budgets);
    }

    // The exit event alone is not enough after a hanging clean-up: the exit came from the deadline
    // while the hook was still blocked. "goodbye" in the record shows that the released clean-up
    // has moved on past that hook.
    [[nodiscard]] bool settled() const { return exit_code.has_value() && (!hang || record.has("goodbye")); }
    [[nodiscard]] bool wait_exit() { return support::pump_until([&] { return exit_code.has_value(); }); }
    [[nodiscard]] bool wait_call(int n) {
        return support::pump_until([&] { return std::filesystem::exists(bin / ("call." + std::to_string(n))); });
    }
    // Renamed into place: the stand-in reads the answer as soon as it exists.
    void answer(int n, int code, std::string_view printed = {}) {
        const auto name = "answer." + std::to_string(n);
        support::write_file(bin / (name + ".part"), fmt::format("{}\n{}\n", code, printed));
        std::filesystem::rename(bin / (name + ".part"), bin / name);
    }
    [[nodiscard]] std::string call(int n) const { return support::read_file(bin / ("call." + std::to_string(n))); }

    support::LogCapture& logs = support::LogCapture::install();
    support::Display display;
    support::TempDir bin;
    ScopedEnv path{"PATH", bin.path().string()};
    Record record;
    std::atomic<std::uint32_t> busy_agents{0}, busy_sessions{0}, live_agents{0};
    std::atomic<bool> requeue{false}, release{false};
    // Set before start() by a test that wants agents_shutdown to block; unlike the counts it is
    // not atomic, so it must not change once the App runs.
    bool hang = false;
    // Declared after the record and the atomics, so the App is destroyed before the things its
    // hooks use.
    std::unique_ptr<framework::App> app;
    std::optional<int> exit_code;
    bool restarted = false;
    Phase phase_at_exit = Phase::running;
};

// Two closes in a row must lead to one question, and the exit code given to quit() must survive
// the question and the clean-up.
TEST_F(Quit, BusyAgentsAskOnceAndQuitNowCleansUp) {
    busy_agents = 1;
    start(recording_hooks());
    quit(*app, 3);
    quit(*app, 3);  // the second close while the question is open
    ASSERT_TRUE(wait_call(1));
    EXPECT_EQ(call(1),
              "--question\n--no-markup\n--title=1 agent is still working\n--text=Quitting now stops them mid-task. My "
              "Corvane can wait for them to finish, then quit.\n--icon-name=dialog-warning\n--ok-label=Quit When "
              "Finished\n--cancel-label=Cancel\n--extra-button=Quit Now\n");
    answer(1, 1, "Quit Now");
    ASSERT_TRUE(wait_exit());
    EXPECT_EQ(*exit_code, 3);
    EXPECT_EQ(phase_at_exit, Phase::exiting);
    // A second question would have taken the next free number.
    EXPECT_FALSE(std::filesystem::exists(bin / "call.2"));
    const auto events = record.events();
    // Browser views are hidden before anything else in the record, ahead of the clean-up steps.
    EXPECT_EQ(events.front(), "hide browser views");
    EXPECT_THAT(events, Contains("agents shutdown quit"));
    EXPECT_THAT(events, Contains("goodbye"));
    EXPECT_THAT(events, Contains("call leave"));
    auto messages = logs.take_messages();
    EXPECT_THAT(messages, Contains("shutdown: quit confirmed"));
    EXPECT_THAT(messages, Contains("shutdown: starting background cleanup"));
    EXPECT_THAT(messages, Contains("shutdown: cleanup complete; exiting"));
}

// With no dialog program the quit counts as confirmed: it goes straight to the clean-up instead of
// leaving the user with a program that cannot be closed.
TEST_F(Quit, NothingToAskWithEndsAtOnce) {
    std::filesystem::remove(bin / "zenity");
    start(recording_hooks());
    quit(*app, 0);
    ASSERT_TRUE(wait_exit());
    EXPECT_EQ(*exit_code, 0);
    EXPECT_THAT(record.events(), Contains("agents shutdown quit"));
    EXPECT_FALSE(std::filesystem::exists(bin / "call.1"));
}

// A cancel must undo what the question did and leave the App ready for the next close. ElementsAre
// fixes the whole record, so no clean-up hook may have run.
TEST_F(Quit, IdleQuestionCancelledKeepsRunning) {
    start(recording_hooks());
    quit(*app, 0);
    ASSERT_TRUE(wait_call(1));
    EXPECT_THAT(call(1), testing::HasSubstr("--title=Quit My Corvane?\n--text=No agents are running on this computer.\n"
                                            "--icon-name=dialog-information\n--ok-label=Quit\n--cancel-label=Cancel\n"));
    answer(1, 1);
    ASSERT_TRUE(support::pump_until([&] { return record.has("restore browser views"); }));
    EXPECT_THAT(record.events(), ElementsAre("hide browser views", "quit hold off", "restore browser views"));
    EXPECT_EQ(app->state<ShutdownState>().phase(), Phase::running);
    // The record can show the restored views before the question counts as over. A quit() made
    // while asking() is still true would open no second question, and the wait for call 2 would
    // fail.
    ASSERT_TRUE(support::pump_until([&] { return !app->state<ShutdownState>().asking(); }));
    // A later close asks again.
    quit(*app, 0);
    ASSERT_TRUE(wait_call(2));
    // Exit code 0 is the first button, here "Quit".
    answer(2, 0);
    ASSERT_TRUE(wait_exit());
}

// Choosing to wait sets the hold and keeps the App running while the busy tally is checked every
// 20 ms. A second question during that time may renew the choice but must not start another
// waiter.
TEST_F(Quit, WaitQuitsOnceTheAgentsFinish) {
    busy_sessions = 2;
    start(recording_hooks());
    quit(*app, 0);
    ASSERT_TRUE(wait_call(1));
    answer(1, 0);  // "Quit When Finished"
    ASSERT_TRUE(support::pump_until([&] { return record.has("quit hold on"); }));
    ASSERT_TRUE(support::pump_until([&] { return !app->state<ShutdownState>().asking(); }));
    // Asked again while waiting: the waiting question, and no second waiter.
    quit(*app, 0);
    ASSERT_TRUE(wait_call(2));
    EXPECT_THAT(call(2), testing::HasSubstr("--title=Waiting for 2 sessions to finish\n"));
    EXPECT_THAT(call(2), testing::HasSubstr("--ok-label=Keep Waiting\n"));
    answer(2, 0);
    ASSERT_TRUE(support::pump_until([&] { return !app->state<ShutdownState>().asking(); }));
    // Waiting is not yet shutting down: the phase changes only when the clean-up begins.
    EXPECT_EQ(app->state<ShutdownState>().phase(), Phase::running);
    // The next poll sees an empty tally and quits without asking again.
    busy_sessions = 0;
    ASSERT_TRUE(wait_exit());
    auto messages = logs.take_messages();
    // Each "wait" answer logs its own line, hence 2 below, but a single waiter may report the end.
    // A second waiter would make this count 2.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutdown: agents finished; quitting"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutdown: quit waits for working agents"), 2);
}

// The agents hook blocks far longer than the 200 ms deadline, so the App must stop the remaining
// agents by the emergency hook and exit anyway.
TEST_F(Quit, AHangingCleanupMeetsItsDeadline) {
    hang = true;
    start(recording_hooks(), Budgets{.cleanup_deadline = 200ms, .wait_poll = 20ms});
    request(*app, ExitPlan::exit_with(4));
    request(*app, ExitPlan::of(Kind::restart));  // the first plan wins
    ASSERT_TRUE(wait_exit());
    // Code 4 without a restart belongs to the first request; had the second replaced it,
    // `restarted` would be true.
    EXPECT_EQ(*exit_code, 4);
    EXPECT_FALSE(restarted);
    EXPECT_THAT(record.events(), Contains("emergency stop"));
    // The clean-up is still held inside agents_shutdown at this point, so its later steps have not
    // run. The fixture's destructor lets it go on.
    EXPECT_FALSE(record.has("goodbye"));
    auto messages = logs.take_messages();
    EXPECT_THAT(messages, Contains("shutdown: cleanup deadline reached; stopping remaining agent processes"));
    EXPECT_THAT(messages, Contains("shutdown: cleanup complete; exiting"));
}

// The plan that comes back from finish_exit, not the one requested, decides the ending. A hand_off
// answered with exit_with(0) ends with code 0 and no restart, while the same hand_off answered
// with a restart does restart.
TEST_F(Quit, ExitPlansEndAsTheWatchdogAnswers) {
    struct Case {
        ExitPlan plan;
        bool requeue;
        std::optional<ExitPlan> watchdog;  // what finish_exit answers; none: unchanged
        int code;
        bool restart;
        std::string_view reason;
    };
    // The requeue flag matters only to plans that bring the program back: restart and relaunch
    // then stop the agents with app_update, while exit_with(7) keeps the quit reason although the
    // flag is set.
    const Case cases[] = {
        {ExitPlan::exit_with(7), true, std::nullopt, 7, false, "agents shutdown quit"},
        {ExitPlan::of(Kind::restart), true, std::nullopt, 0, true, "agents shutdown app_update"},
        {ExitPlan::of(Kind::restart), false, std::nullopt, 0, true, "agents shutdown quit"},
        {ExitPlan::of(Kind::supervised_exit), false, std::nullopt, 75, false, "agents shutdown quit"},
        {ExitPlan::of(Kind::hand_off), false, ExitPlan::exit_with(0), 0, false, "agents shutdown quit"},
        {ExitPlan::of(Kind::hand_off), false, ExitPlan::of(Kind::restart), 0, true, "agents shutdown quit"},
        {ExitPlan::of(Kind::relaunch), true, ExitPlan::of(Kind::supervised_exit), 75, false,
         "agents shutdown app_update"},
        {ExitPlan::of(Kind::relaunch), false, ExitPlan::of(Kind::relaunch), 0, false, "agents shutdown quit"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        // The old App goes before the fields below are cleared, since its handler writes to them.
        // A stale exit_code would make wait_exit() return at once with the previous row's result.
        app.reset();
        exit_code.reset();
        restarted = false;
        requeue = c.requeue;
        Hooks hooks = recording_hooks();
        std::optional<ExitPlan> seen;
        hooks.finish_exit = [&](ExitPlan plan) {
            seen = plan;
            // Without a watchdog answer in the row the plan passes through unchanged.
            return c.watchdog.value_or(plan);
        };
        start(std::move(hooks));
        request(*app, c.plan);
        ASSERT_TRUE(wait_exit());
        // The hook must be handed the plan as requested, before its own answer changes the ending.
        EXPECT_EQ(seen, c.plan);
        EXPECT_EQ(*exit_code, c.code);
        EXPECT_EQ(restarted, c.restart);
        ASSERT_TRUE(support::pump_until([&] { return record.has(std::string{c.reason}); }));
    }
}

// The test page shows which hook reached it by changing the fragment of its address, so the
// window's url is all the test has to read.
TEST_F(Quit, HooksReachShellWindowsButNotBrowserViews) {
    support::PageServer pages{"tests/shutdown/pages"};
    start(recording_hooks());
    int loaded = 0;
    app->on_page_load([&](framework::Window&, const framework::PageLoad& load) {
        if (load.stage == framework::PageLoadStage::finished) ++loaded;
    });
    for (const char* label : {"main", "call", "panel-browser"}) {
        auto made = app->create_window(framework::WindowBuilder{.label = label,
                                                                 .document = framework::Document::url(pages.base() + "/hooks.html")});
        ASSERT_TRUE(made);
    }
    // All three pages must have finished loading first, or a hook could be sent to a page that is
    // not there yet to receive it.
    ASSERT_TRUE(support::pump_until([&] { return loaded == 3; }));
    show_waiting(*app, Tally{2, 1});
    // The fragment carries the tally in order, agents then sessions: {2, 1} gives "#waiting-2-1".
    ASSERT_TRUE(support::pump_until([&] { return app->window("main")->url().ends_with("#waiting-2-1"); }));
    request(*app, ExitPlan::exit_with(0));
    ASSERT_TRUE(support::pump_until([&] {
        return app->window("main")->url().ends_with("#shutdown") && app->window("call")->url().ends_with("#shutdown");
    }));
    ASSERT_TRUE(wait_exit());
    // The address still ends in the bare page name, so neither the waiting nor the shutdown hook
    // added a fragment to the browser view.
    EXPECT_TRUE(app->window("panel-browser")->url().ends_with("/hooks.html")) << app->window("panel-browser")->url();
}

// "Later" must leave the App running and show a banner; "Restart Now" must request a hand_off,
// which finish_exit here turns into a plain exit with 0.
TEST_F(Quit, RestartQuestionHandsOffToTheUnit) {
    Hooks hooks = recording_hooks();
    std::optional<ExitPlan> seen;
    hooks.finish_exit = [&](ExitPlan plan) {
        seen = plan;
        return ExitPlan::exit_with(0);
    };
    start(std::move(hooks));
    std::vector<std::string> banners;
    app->manage<watchdog::WatchdogState>(watchdog::WatchdogState::Hooks{
        .notify_show = [&](const watchdog::Banner& banner) -> std::expected<void, std::string> {
            banners.push_back(banner.title);
            return {};
        }});
    watchdog::offer_restart(*app);
    ASSERT_TRUE(wait_call(1));
    EXPECT_THAT(call(1), testing::HasSubstr("--title=Restart My Corvane now?\n"));
    EXPECT_THAT(call(1), testing::HasSubstr("--ok-label=Restart Now\n--cancel-label=Later\n"));
    answer(1, 1);  // Later
    ASSERT_TRUE(support::pump_until([&] { return !banners.empty(); }));
    EXPECT_THAT(banners, ElementsAre("My Corvane is not supervised yet"));

    watchdog::offer_restart(*app);
    ASSERT_TRUE(wait_call(2));
    answer(2, 0);  // Restart Now
    ASSERT_TRUE(wait_exit());
    // The plan seen by the hook is the hand_off itself, which the exit code alone could not show.
    EXPECT_EQ(seen, ExitPlan::of(Kind::hand_off));
    EXPECT_THAT(logs.take_messages(), Contains("watchdog: restarting under the watchdog"));
}

// Uses a separate process because the signal goes to a whole process and the test must outlive it.
// The child's printed lines give the order of the steps, and its agents_shutdown hook blocks on
// standard input, so the test decides how long the clean-up stays in the middle.
TEST(Sigterm, TakesTheCleanupRoadOnce) {
    support::Display display;
    support::Child child{support::ChildOptions{.argv = {support::built(SIGTERM_CHILD)},
                                               .stdin_mode = support::ChildStream::pipe}};
    // The child prints this after it has begun to watch for SIGTERM. A signal sent earlier could
    // meet the default action, which ends the process with no clean-up.
    ASSERT_EQ(child.read_line(20s), "ready");
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(child.read_line(20s), "realtime_close");
    EXPECT_EQ(child.read_line(20s), "agents_shutdown quit");
    // A second SIGTERM in the middle of the clean-up neither ends the
    // process nor starts the clean-up again.
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    // Ends the getline in the child's agents_shutdown hook. Had the second signal started the
    // clean-up again, its lines would show up before "goodbye" or "exit 0" below.
    ASSERT_TRUE(child.write("go\n"));
    EXPECT_EQ(child.read_line(20s), "goodbye");
    EXPECT_EQ(child.read_line(20s), "exit 0");
    EXPECT_EQ(child.read_line(20s), "runtime stopped");
    const auto status = child.wait(20s);
    ASSERT_TRUE(status);
    // Tells a normal exit from a death by signal; WEXITSTATUS has a meaning only for the former.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A runtime thread that never comes back (the keychain's unlock prompt, a
// hung request) does not hold the process after the clean-up.
TEST(Sigterm, EndsAfterTheCleanupThoughWorkStaysBlocked) {
    support::Display display;
    // The argument makes the child post a job that reads from a pipe whose write end stays open
    // and unused, so the read gets neither data nor an end of file.
    support::Child child{support::ChildOptions{.argv = {support::built(SIGTERM_CHILD), "blocked"},
                                               .stdin_mode = support::ChildStream::pipe}};
    ASSERT_EQ(child.read_line(20s), "ready");
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(child.read_line(20s), "realtime_close");
    EXPECT_EQ(child.read_line(20s), "agents_shutdown quit");
    ASSERT_TRUE(child.write("go\n"));
    EXPECT_EQ(child.read_line(20s), "goodbye");
    EXPECT_EQ(child.read_line(20s), "exit 0");
    // Printed when stopping the runtime gives up after its 500 ms. The child then ends through
    // _Exit with the same code, since an ordinary return could wait for the blocked thread.
    EXPECT_EQ(child.read_line(20s), "runtime left blocked");
    const auto status = child.wait(20s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace corvane::shutdown
