/*
 * Drives the popout commands against a real app: each command runs as a coroutine on the runtime's
 * executor while the test thread pumps the GUI loop until the command's future is ready. Pages
 * answer through the fixture's `report` command, so the tests wait on reports and window labels,
 * not on fixed delays. A test calls begin() or begin_calls() first, since these create the app and
 * the states the commands look up. Session windows also need a session source set on the popout
 * state.
 */
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include "auth/state.h"
#include "popout/states.h"
#include "popout/windows.h"
#include "rt/runtime.h"
#include "shell_page.h"
#include "support/display.h"
#include "support/log_capture.h"

namespace corvane::test {
namespace {

using popout::OpenOutcome;
using namespace std::chrono_literals;

// Stands in for the app's session list with three ids. "s-other" is known yet not visible, so a
// test can tell a foreign session from one that does not exist; nullopt means the session may be
// shown.
class KnownSessions final : public popout::AppSessions {
public:
    std::optional<std::string> require_visible_sid(std::string_view sid) const override {
        if (sid == "s-other") return "this session belongs to a different sign-in";
        if (!session_known(sid)) return "unknown session";
        return std::nullopt;
    }
    bool session_known(std::string_view sid) const override { return sid == "s-1" || sid == "s-2" || sid == "s-other"; }
};

class PopoutTest : public ShellPageTest {
protected:
    // Held for the whole test, so work handed to the GUI from other threads
    // always waits for this thread's loop instead of running where it was posted.
    void SetUp() override { g_main_context_acquire(nullptr); }
    void TearDown() override {
        // The app goes while this thread still owns the context, so whatever its destruction hands
        // to the GUI meets the same ownership as during the test. The release then balances the
        // acquire in SetUp.
        app_.reset();
        g_main_context_release(nullptr);
    }

    // start() comes first because it creates `app_`, and the states are stored in that app. A
    // second call in one test would replace the app and leave pointers into the old one.
    void begin(popout::PopoutOptions options = {}) {
        start();
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2});
        app_->manage<auth::AuthState>(std::string{"https://api.corvane.example"});
        // nullopt selects the embedded document, whose window addresses start with "redezidid/"
        // instead of a remote origin.
        app_->manage<popout::AppDocument>(*popout::AppDocument::resolve(std::nullopt));
        app_->manage<popout::PopoutState>(std::move(options));
        // Points into the app, so it is valid only until TearDown resets `app_`.
        state_ = &app_->state<popout::PopoutState>();
    }

    // Returns at once; the coroutine runs on a runtime worker. The caller has to pump the GUI loop
    // before it expects a result, and an exception thrown in the task comes out of the future's
    // get().
    std::future<OpenOutcome> spawn(boost::asio::awaitable<OpenOutcome> task) {
        return boost::asio::co_spawn(app_->state<rt::Runtime>().executor(), std::move(task), boost::asio::use_future);
    }
    OpenOutcome run(boost::asio::awaitable<OpenOutcome> task) {
        auto future = spawn(std::move(task));
        // Polls with a zero wait instead of blocking in get(): this thread owns the GUI context,
        // so blocking here would stall the window work the command is waiting for.
        EXPECT_TRUE(support::pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }));
        return future.get();
    }
    [[nodiscard]] std::vector<std::string> labels() const { return app_->window_labels(); }

    popout::PopoutState* state_ = nullptr;
};

// Success without any text. It differs from a refusal, which is the unexpected side, and from the
// "opened" and "focused" replies of call and mockup windows.
const OpenOutcome null_reply = std::optional<std::string>{};
// Compared with whole log lines, so it has to match the logged text exactly.
constexpr std::string_view exit_line = "calls: the call page did not answer before the exit";

TEST_F(PopoutTest, AnItemWindowIsBuiltOnceAndFocusedAfterwards) {
    begin();
    EXPECT_EQ(run(popout::open_item_window(*app_, 2, 7)), null_reply);
    ASSERT_NE(app_->window("item-7"), nullptr);
    EXPECT_EQ(await("item-7", "ready"), "/redezidid/item.html");
    // Group 2 and item 7 end up in the fragment: "/w/2" is the route and "item=7" its query.
    EXPECT_TRUE(app_->window("item-7")->url().ends_with("redezidid/item.html#/w/2?item=7"));
    // "Item #7" until the page names itself.
    EXPECT_TRUE(support::pump_until([&] { return app_->window("item-7")->title() == "popout"; }));

    EXPECT_EQ(run(popout::open_item_window(*app_, 2, 7)), null_reply);
    EXPECT_EQ(labels(), std::vector<std::string>{"item-7"});
    // The page reports "ready" when it loads, so the count shows whether the second command loaded
    // it again.
    EXPECT_EQ(count("item-7", "ready"), 1u) << "a second command never navigates the window";
}

TEST_F(PopoutTest, ChecksRefuseBeforeAnyWindowIsBuilt) {
    begin();
    // Both features are initialised but stay unavailable: calls on this platform, mockups because
    // the folder given has no mockup page. Their commands are therefore refused although the other
    // arguments are valid.
    popout::init_calls(*app_);
    popout::init_mockups(*app_, "/corvane/nowhere");
    const auto refused = [](std::string text) { return OpenOutcome{std::unexpected(std::move(text))}; };
    EXPECT_EQ(run(popout::open_item_window(*app_, 0, 7)), refused("group and item must be positive ids"));
    EXPECT_EQ(run(popout::open_item_window(*app_, 2, 0)), refused("group and item must be positive ids"));
    EXPECT_EQ(run(popout::open_call_window(*app_, "main", 5, "nonce-123")), refused("calls are not available in this app"));
    EXPECT_EQ(run(popout::open_mockup_window(*app_, "main", 1, 1)),
              refused("mockup windows are not available in this app"));
    // No session source is set yet, so even "s-1", accepted further down, is unknown here.
    EXPECT_EQ(run(popout::open_session_window(*app_, "main", 1, "s-1", false)), refused("unknown session"));

    state_->set_sessions(std::make_shared<KnownSessions>());
    // One id is too long at 65 characters and the next holds a slash; both get the same text as an
    // id that does not exist.
    const std::string malformed(65, 'x');
    EXPECT_EQ(run(popout::open_session_window(*app_, "main", 1, malformed, false)), refused("unknown session"));
    EXPECT_EQ(run(popout::open_session_window(*app_, "main", 1, "a/b", false)), refused("unknown session"));
    EXPECT_EQ(run(popout::open_session_window(*app_, "main", 1, "s-other", false)),
              refused("this session belongs to a different sign-in"));
    EXPECT_EQ(run(popout::open_session_window(*app_, "main", 0, "s-1", false)), refused("group must be a positive id"));
    // A refusal must leave no window behind, not even one that is closed again later.
    EXPECT_TRUE(labels().empty());
}

// Rows correct the arguments one at a time from the left while later ones stay wrong, so the
// expected text shows which check comes first. The second call row has a quitting app, a wrong
// caller, room 0 and an empty nonce, and still answers "the app is quitting".
TEST(PopoutChecks, CallAndMockupChecksRunInTheirOrder) {
    const popout::CallsState calls{.window = true};
    const popout::MockupState mockups{.available = true};
    struct Case {
        std::optional<std::string> got;
        std::optional<std::string> expected;
    };
    // The nonce rows mark its limits: 7 characters are refused and 9 accepted, 64 are accepted and
    // 65 refused. Letters, digits, "_" and "-" pass, while a slash does not.
    const Case cases[] = {
        {popout::refuse_call(nullptr, true, "item-1", 0, ""), "calls are not available in this app"},
        {popout::refuse_call(&calls, true, "item-1", 0, ""), "the app is quitting"},
        {popout::refuse_call(&calls, false, "session-a", 0, ""), "only the chat window opens the call window"},
        {popout::refuse_call(&calls, false, "main", 0, ""), "room must be a positive id"},
        {popout::refuse_call(&calls, false, "main", 1, "short-7"), "invalid call nonce"},
        {popout::refuse_call(&calls, false, "main", 1, std::string(65, 'n')), "invalid call nonce"},
        {popout::refuse_call(&calls, false, "main", 1, "nonce/123"), "invalid call nonce"},
        {popout::refuse_call(&calls, false, "main", 1, "Nonce_1-8"), std::nullopt},
        {popout::refuse_call(&calls, false, "main", 1, std::string(64, 'n')), std::nullopt},
        {popout::refuse_mockup(nullptr, true, "item-1", 0, 0), "mockup windows are not available in this app"},
        {popout::refuse_mockup(&mockups, true, "item-1", 0, 0), "the app is quitting"},
        {popout::refuse_mockup(&mockups, false, "session-a", 3, 4), "only the chat window opens a mockup window"},
        {popout::refuse_mockup(&mockups, false, "main", 0, 4), "group must be a positive id"},
        {popout::refuse_mockup(&mockups, false, "main", 3, 0), "mockup must be a positive id"},
        {popout::refuse_mockup(&mockups, false, "main", 3, 4), std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Names the failing row by its zero-based index, as the rows carry no names of their own.
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].got, cases[i].expected);
    }
}

TEST(PopoutPages, OutsideDocumentsResolveThePageAndReplaceTheFragment) {
    // Only the last path segment and the fragment change: "index.html#/x" becomes
    // "item.html#/w/2?item=7", while the origin and the "/app/" folder stay.
    const auto remote = *popout::AppDocument::resolve("https://app.example/app/index.html#/x");
    EXPECT_EQ(popout::item_window_url(remote, 2, 7).text(), "https://app.example/app/item.html#/w/2?item=7");
    EXPECT_EQ(popout::session_window_url(remote, 3, "s-1").text(), "https://app.example/app/session.html#/w/3/session/s-1");
    const auto embedded = *popout::AppDocument::resolve(std::nullopt);
    EXPECT_EQ(popout::item_window_url(embedded, 2, 7).text(), "redezidid/item.html#/w/2?item=7");
    EXPECT_EQ(popout::session_window_url(embedded, 3, "s-1").text(), "redezidid/session.html#/w/3/session/s-1");
}

TEST_F(PopoutTest, OneSessionOpenedTwiceAtOnceGetsOneWindowAndReplaceClosesTheCaller) {
    begin();
    state_->set_sessions(std::make_shared<KnownSessions>());
    // Both commands are started before the loop is pumped, so the second can arrive while the
    // first still has no finished window. Two calls of run() would only test one after the other.
    auto first = spawn(popout::open_session_window(*app_, "main", 1, "s-1", false));
    auto second = spawn(popout::open_session_window(*app_, "main", 1, "s-1", false));
    ASSERT_TRUE(support::pump_until([&] {
        return first.wait_for(0s) == std::future_status::ready && second.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_EQ(first.get(), null_reply);
    EXPECT_EQ(second.get(), null_reply);
    EXPECT_EQ(labels(), std::vector<std::string>{"session-s-1"});

    // From the same session's window nothing closes; from another it does.
    EXPECT_EQ(run(popout::open_session_window(*app_, "session-s-1", 1, "s-1", true)), null_reply);
    // This test builds no "main" window, so asking to replace the caller closes nothing; it leaves
    // "session-s-1" and "session-s-2" open for the next step.
    EXPECT_EQ(run(popout::open_session_window(*app_, "main", 1, "s-2", true)), null_reply);
    EXPECT_EQ(run(popout::open_session_window(*app_, "session-s-2", 1, "s-1", true)), null_reply);
    // The target "session-s-1" already exists and is kept; only the calling window goes, and its
    // closing takes effect as the loop runs.
    ASSERT_TRUE(support::pump_until([&] { return app_->window("session-s-2") == nullptr; }));
    EXPECT_EQ(labels(), std::vector<std::string>{"session-s-1"});
}

TEST_F(PopoutTest, SignOutClosesEveryPopoutButTheMainWindow) {
    begin();
    state_->set_sessions(std::make_shared<KnownSessions>());
    // The window needs the label "main", because that is the one close_all() spares.
    open("main", "probe.html");
    ASSERT_EQ(run(popout::open_item_window(*app_, 2, 7)), null_reply);
    ASSERT_EQ(run(popout::open_session_window(*app_, "main", 1, "s-1", false)), null_reply);
    popout::close_all(*app_);
    EXPECT_TRUE(support::pump_until([&] { return labels() == std::vector<std::string>{"main"}; }));
}

TEST_F(PopoutTest, MockupWindowsNeedTheEmbeddedMockupPage) {
    begin();
    auto& log = support::LogCapture::install();
    popout::init_mockups(*app_, test_pages);
    EXPECT_TRUE(app_->state<popout::MockupState>().available);
    // Mockup commands tell the caller what happened, unlike item and session windows, which give
    // an empty reply either way.
    EXPECT_EQ(run(popout::open_mockup_window(*app_, "main", 3, 4)), OpenOutcome{"opened"});
    EXPECT_EQ(run(popout::open_mockup_window(*app_, "main", 3, 4)), OpenOutcome{"focused"});
    const auto lines = log.take_messages();
    // The second command only focused the window, so one line is expected for two commands.
    EXPECT_EQ(std::ranges::count(lines, "mockups: mockup window opened"), 1);
    EXPECT_EQ(popout::host_facts(*app_, false)["mockupWindow"], 1);
}

TEST_F(PopoutTest, WithoutTheMockupPageMockupsAreOffAndThatIsLogged) {
    begin();
    auto& log = support::LogCapture::install();
    // Drops what was captured earlier, so the count below covers init_mockups() alone.
    log.clear();
    popout::init_mockups(*app_, "/corvane/nowhere");
    EXPECT_FALSE(app_->state<popout::MockupState>().available);
    const auto lines = log.take_messages();
    EXPECT_EQ(std::ranges::count(lines, "mockups: the bundle has no mockup page — mockups open in the chat window"), 1);
}

// The call window never opens on this platform; the seam is a call state
// that allows it.
class CallTest : public PopoutTest {
protected:
    // `leave_wait` bounds how long a closing call page may take to answer. The call state is put
    // in directly instead of through init_calls(), which would leave calls unavailable. The log is
    // cleared last, so lines from the setup do not count.
    void begin_calls(std::chrono::milliseconds leave_wait) {
        begin(popout::PopoutOptions{.leave_wait = leave_wait});
        app_->manage<popout::CallsState>(popout::CallsState{.window = true});
        log_ = &support::LogCapture::install();
        log_->clear();
    }
    void open_call() {
        ASSERT_EQ(run(popout::open_call_window(*app_, "main", 5, "nonce-123")), OpenOutcome{"opened"});
        // Reports of closed windows stay recorded under the same label. The index moves on with
        // each opening: the first call waits for report 0, the second for report 1, where a fixed
        // 0 would match the old window's report at once.
        await("call", "ready", ready_seen_++);
    }
    support::LogCapture* log_ = nullptr;
    std::size_t ready_seen_ = 0;
};

TEST_F(CallTest, CloseRequestsRunOneHandshakeAndThenTheWindowGoes) {
    begin_calls(300ms);
    auto& main = open("main", "probe.html");
    await("main", "ready");
    // "listening" is reported only once the listen promise has resolved. Waiting for it before the
    // call window closes keeps the relay message from being sent while nobody listens.
    main.evaluate_script("window.__CORVANE_IPC__.listen('call:relay', function (e) { report('relay', e.payload); })"
                         ".then(function () { report('listening', true); });");
    await("main", "listening");
    open_call();
    EXPECT_EQ(run(popout::open_call_window(*app_, "main", 5, "nonce-123")), OpenOutcome{"focused"});
    app_->window("call")->close();
    // The second request arrives while the first handshake is pending and must not start another,
    // hence the single "leaving" event below.
    app_->window("call")->close();
    await("call", "event:leaving");
    ASSERT_TRUE(support::pump_until([&] { return app_->window("call") == nullptr; }));
    EXPECT_EQ(count("call", "event:leaving"), 1u);
    // With the window gone there is nothing left to wait for, so even a zero wait succeeds. The
    // closing flag must be down again too, or the next call window could not start its own
    // handshake.
    EXPECT_TRUE(state_->leave().wait(0ms));
    EXPECT_FALSE(state_->closing().load());
    EXPECT_EQ(await("main", "relay").dump(), R"({"channel":"mc-call","from":"shell","msg":{"v":1,"type":"closed"}})");
    const auto lines = log_->take_messages();
    EXPECT_EQ(std::ranges::count(lines, "calls: the call page did not answer in time; closing its window"), 1);

    // A new call window goes through the whole handshake again.
    open_call();
    EXPECT_FALSE(state_->leave().wait(0ms));
    app_->window("call")->close();
    EXPECT_TRUE(support::pump_until([&] { return app_->window("call") == nullptr; }));
    // Counts run over both windows, since they share the label "call": one event each makes two.
    EXPECT_EQ(count("call", "event:leaving"), 2u);
    await("main", "relay", 1);
    EXPECT_EQ(count("main", "relay"), 2u) << "one relay message per call window";
}

TEST_F(CallTest, TheQuitWaitReturnsWithoutACallAndIsBoundedWithOne) {
    begin_calls(300ms);
    // The quit wait blocks its caller, so it gets a thread of its own while this one keeps the GUI
    // loop turning. The join comes after `done` is seen, when the thread has nothing left to wait
    // for.
    const auto wait_in_thread = [&] {
        std::atomic<bool> done{false};
        std::thread quit{[&] {
            popout::wait_for_call_leave(*app_);
            done = true;
        }};
        EXPECT_TRUE(support::pump_until([&] { return done.load(); }));
        quit.join();
    };
    wait_in_thread();
    EXPECT_EQ(std::ranges::count(log_->take_messages(), exit_line), 0);

    open_call();
    wait_in_thread();
    // The page does not answer, so the wait ends at its 300ms bound and says so once.
    EXPECT_EQ(std::ranges::count(log_->take_messages(), exit_line), 1);
    EXPECT_NE(app_->window("call"), nullptr) << "the quit wait does not close the window";
}

TEST_F(CallTest, DestroyingTheCallWindowWakesTheQuitWait) {
    begin_calls(60s);  // far above the test's own bound: only the wake-up ends the wait
    open_call();
    log_->clear();
    std::atomic<bool> done{false};
    std::thread quit{[&] {
        popout::wait_for_call_leave(*app_);
        done = true;
    }};
    // The thread may reach its wait before or after this call; it has to finish in both cases. No
    // exit line is expected, because the window went away rather than failing to answer in time.
    app_->window("call")->destroy();
    EXPECT_TRUE(support::pump_until([&] { return done.load(); }));
    quit.join();
    EXPECT_EQ(std::ranges::count(log_->take_messages(), exit_line), 0);
}

}  // namespace
}  // namespace corvane::test
