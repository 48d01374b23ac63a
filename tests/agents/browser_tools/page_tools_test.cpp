// The acting view, the page guard, settling and the page tools, over a
// scripted view host under a manual clock.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agents/browser_tools/driver.h"
#include "browser_view/registry.h"
#include "scripted_views.h"

namespace corvane::agents::browser_tools {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using PageTools = testing::BrowserFixture;

// Parses a literal the way a page script's result would arrive; malformed text throws, so a typo
// in a test fails there. Json is the ordered kind, which keeps keys in insertion order, and the
// exact dump() comparisons below depend on that.
Json page_answer(std::string_view text) { return Json::parse(text); }

// Drives navigate through three endings: a load that begins late, no visible change at all, and a
// load that does not finish. What the page shows comes from the statuses queue, whose last entry
// repeats for as long as it is read.
TEST_F(PageTools, SettlingWaitsForALateLoadAndGivesUpOnAnUnchangedPage) {
    granted_view("https://h/a");
    allow_once("h:443");
    const auto same = views_.page("https://h/a");

    // Nothing for 1 s, then loading, then the new page.
    views_.statuses = {same};
    // With the entry above this makes eleven unchanged statuses, then three loading ones and the
    // new page, fifteen in all. The fourteen gaps between them, at 100 ms each, give the 1400 ms
    // expected below.
    for (int i = 0; i < 10; ++i) views_.statuses.push_back(same);
    for (int i = 0; i < 3; ++i) views_.statuses.push_back(views_.page("https://h/a", true));
    views_.statuses.push_back(views_.page("https://h/b"));
    const auto moved = call("navigate", Json{{"to", "back"}, {"why", "  to   the list "}});
    EXPECT_FALSE(moved.refused) << moved.text;
    EXPECT_EQ(moved.structured["url"], "https://h/b");
    EXPECT_EQ(moved.structured["step"], 1);
    EXPECT_EQ(elapsed(), 1400ms);
    EXPECT_EQ(views_.moves.back(), "back agent-view-1");
    ASSERT_EQ(steps().size(), 1u);
    // The reason is trimmed and its inner runs of spaces become one before it is kept as the
    // step's quote.
    EXPECT_EQ(steps()[0]["quote"], "to the list");
    EXPECT_EQ(steps()[0]["tool"], "navigate");

    // A reload that changes nothing visible ends after the 3 s grace.
    views_.statuses = {same};
    // elapsed() counts from start_, so it is set again before each timed call; otherwise the 1400
    // ms of the first move would be added in.
    start_ = clock_.monotonic_now();
    const auto reloaded = call("navigate", Json{{"to", "reload"}});
    EXPECT_FALSE(reloaded.refused) << reloaded.text;
    EXPECT_TRUE(reloaded.text.starts_with("Reloaded ")) << reloaded.text;
    EXPECT_EQ(elapsed(), 3100ms);

    // A page that never stops loading.
    views_.statuses = {same, views_.page("https://h/a", true)};
    start_ = clock_.monotonic_now();
    const auto stuck = call("navigate", Json{{"to", "forward"}});
    EXPECT_EQ(stuck.text, "The page didn't answer in time.");
    EXPECT_TRUE(stuck.refused);
    EXPECT_EQ(elapsed(), 20s);
    // Back and reload were recorded. The move that timed out was not, although the view had been
    // told to go forward.
    EXPECT_EQ(steps().size(), 2u);

    // The direction is matched exactly, capital letters included.
    EXPECT_EQ(call("navigate", Json{{"to", "Back"}}).text, "navigate's to is back, forward or reload.");
}

// Going back can land on a site the session has no leave for. The move still counts as a step, but
// the address reached must not leak through the reply text, the structured reply or the step
// record.
TEST_F(PageTools, HistoryToAPlaceNotAllowedNowNamesOnlyThePage) {
    granted_view("https://h/a");
    allow_once("h:443");
    // The first status is on the allowed place and the second on one that was not allowed, so the
    // page is where it may be before the move and elsewhere after it.
    views_.statuses = {views_.page("https://h/a"), views_.page("https://other.example/x")};
    const auto moved = call("navigate", Json{{"to", "back"}});
    EXPECT_EQ(moved.text, "Went back to the page.");
    EXPECT_EQ(moved.structured.dump(), R"({"ok":true,"url":null,"step":1})");
    EXPECT_EQ(steps()[0]["url"], nullptr);
}

TEST_F(PageTools, ATakeOverDuringAPageWaitRecordsNoStepAndKeepsTheNumber) {
    granted_view(std::nullopt);
    const auto found = page_answer(R"j({"found":true,"ref":"body > button:nth-of-type(1)","role":"button","label":"Go"})j");
    // Builds an on_idle callback that takes the session over once, the first time its condition
    // holds. Answering true makes run_until poll again before the clock moves, so the waiting call
    // notices at that same moment. The taken flag makes later rounds answer false; without it the
    // clock would stand still until the rounds ran out.
    const auto taker = [this](std::function<bool()> when) {
        return [this, when, taken = false]() mutable {
            if (taken || !when()) return false;
            taken = true;
            EXPECT_TRUE(state_->take_over("s1"));
            return true;
        };
    };
    // The view must be handed back before the next tool call, since the session stays with the
    // person after a take-over.
    const auto hand_back = [this] { ASSERT_TRUE(drive(state_->hand_back(views_, "s1"))); };

    // During the click script, which never answers.
    views_.evals.push_back({.answer = found, .never = true});
    // One recorded script means that the click has been sent to the page and its answer is being
    // waited for.
    const auto in_script = call("click", Json{{"selector", "button"}}, taker([this] { return views_.scripts.size() == 1; }));
    EXPECT_EQ(in_script.text, taken_over);
    EXPECT_TRUE(steps().empty());
    hand_back();

    // During the pause after a click that did happen.
    views_.evals.push_back({.answer = found});
    // An empty queue means that the click's answer has been taken, so the take-over comes after
    // the page was asked to click, and still no step is written.
    const auto in_pause = call("click", Json{{"selector", "button"}}, taker([this] { return views_.evals.empty(); }));
    EXPECT_EQ(in_pause.text, taken_over);
    EXPECT_TRUE(steps().empty());
    hand_back();

    views_.evals.push_back({.answer = found});
    const auto clicked = call("click", Json{{"selector", "button"}});
    EXPECT_EQ(clicked.text, "Clicked the button \u201cGo\u201d.");
    // The step number is 1 although two clicks were cut short before it, so an interrupted call
    // uses up no number. The url and title are null because the view was granted blank.
    EXPECT_EQ(clicked.structured.dump(),
              R"({"ok":true,"url":null,"title":null,"step":1,)"
              R"j("element":{"ref":"body > button:nth-of-type(1)","role":"button","label":"Go"}})j");

    // A page that never answers its script.
    views_.evals.push_back({.answer = found, .never = true});
    // The scripted answer sleeps for a year on the manual clock, so the next sleeper to wake is
    // the tool's own 20 s limit and the clock jumps straight to it.
    start_ = clock_.monotonic_now();
    EXPECT_EQ(call("click", Json{{"selector", "button"}}).text, "The page didn't answer in time.");
    EXPECT_EQ(elapsed(), 20s);
    // Still the one step from the click that succeeded; a timeout adds none.
    EXPECT_EQ(steps().size(), 1u);
}

// Covers a target the page cannot find, and a click that works but whose page then tries to open a
// site that isn't allowed. The second is still a successful step, with the block told in its
// words.
TEST_F(PageTools, ClickTellsOfAnElementNotFoundAndOfABlockedSite) {
    granted_view("https://h/a");
    allow_once("h:443");
    views_.evals.push_back({.answer = page_answer(R"({"found":false})")});
    EXPECT_EQ(call("click", Json{{"ref", "body > p:nth-of-type(9)"}}).text,
              "No element matches that target. Read the page's tree for a ref.");

    views_.evals.push_back({.answer = page_answer(R"({"found":true,"role":"link","label":"Away"})")});
    auto blocked = views_.page("https://h/a");
    blocked.notice = browser_view::Notice{.kind = "gated", .url = "https://far.example/", .words = "far.example"};
    // The notice is missing from the first status and present in the second, so it shows up as
    // something that followed the click. Being last, the second status repeats for later reads.
    views_.statuses = {views_.page("https://h/a"), blocked};
    const auto clicked = call("click", Json{{"selector", "a"}});
    EXPECT_TRUE(clicked.text.ends_with(". The page tried to open a site that isn't allowed; ask through navigate."))
        << clicked.text;
    EXPECT_TRUE(clicked.structured.contains("blocked")) << clicked.structured.dump();
    EXPECT_TRUE(steps().back()["words"].get<std::string>().starts_with("Clicked the link \u201cAway\u201d \u2014 "))
        << steps().back()["words"];
    // One flag for each of the two clicks: both scripts were run with driver set, unlike the
    // console read further down.
    EXPECT_EQ(views_.driver_flags, (std::vector<bool>{true, true}));
}

TEST_F(PageTools, TypedTextIsVettedBeforeAnyViewIsTouched) {
    granted_view(std::nullopt);
    // With no view open, a check that looked for the view first would answer every case with the
    // last refusal. Getting the specific texts shows that the arguments are checked earlier.
    views_.open_labels.clear();
    struct Case {
        Json args;
        std::string refusal;
    };
    // Each case but the last has one thing wrong with its arguments. The two long texts mark the
    // limit: 10,001 characters are refused for length, while 10,000 pass that check and get as far
    // as finding no view.
    const Case cases[] = {
        {Json{{"selector", "input"}}, "type needs text."},
        {Json{{"selector", "input"}, {"text", 5}}, "type needs text."},
        {Json{{"selector", "input"}, {"text", std::string(10'001, 'a')}}, "type takes at most 10000 characters."},
        {Json{{"selector", "input"}, {"text", "key sk-" + std::string(24, 'k')}},
         "That text looks like a live key, a private key or a card number, so it can't be typed into a page. Ask the "
         "person to type it after they take over."},
        {Json{{"text", "hi"}}, "Name the element: a ref from read_page's tree, a CSS selector, or x and y."},
        {Json{{"selector", "input"}, {"text", std::string(10'000, 'a')}},
         "The browser isn't open. Call open with an address first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        const auto reply = call("type", c.args);
        EXPECT_TRUE(reply.refused);
        EXPECT_EQ(reply.text, c.refusal);
    }
    // None of the refusals sent a script to a page.
    EXPECT_TRUE(views_.scripts.empty());
}

// Typing takes two scripts, one that finds the field and one that types, so the queue needs two
// answers for a call that gets through. The secrecy check is made after the first and again inside
// the second.
TEST_F(PageTools, CredentialFieldsTakeTextOnlyOnThisComputersOwnServer) {
    const auto password = page_answer(R"({"found":true,"role":"password","type":"password","label":"Password"})");
    granted_view("https://h/login");
    allow_once("h:443");
    // One answer is enough here, because the refusal comes once the field is known to be a
    // password.
    views_.evals.push_back({.answer = password});
    const auto refused = call("type", Json{{"selector", "#pw"}, {"text", "x"}});
    EXPECT_EQ(refused.text,
              "That's a password, one-time-code or card field on h: only the person types there (they can take "
              "over). On this computer's own local server it is allowed.");
    EXPECT_EQ(views_.scripts.size(), 1u);  // resolved, never typed

    // Moves the same view to a local address. Permission is kept per host and port, so the new
    // place needs its own entry before the tool may act there.
    views_.show("agent-view-1", "http://localhost:8080/login");
    allow_once("localhost:8080");
    views_.evals.push_back({.answer = password});
    views_.evals.push_back({.answer = page_answer(R"({"found":true,"typed":true})")});
    const auto typed = call("type", Json{{"selector", "#pw"}, {"text", "x"}, {"submit", true}});
    EXPECT_EQ(typed.text, "Typed 1 character into the password field \u201cPassword\u201d and submitted.");
    // The typing script is told whether a secret field is acceptable; on the local server it is,
    // and the flag is true.
    EXPECT_NE(views_.scripts.back().find(R"("submit":true,"secret_ok":true})"), std::string::npos);

    // The field turned secret after it was looked at.
    views_.show("agent-view-1", "https://h/login");
    // The first answer describes a plain text box, so the tool goes on to the typing script. That
    // script then reports a secret field and nothing typed, and the reply must be the same refusal
    // as for a password seen at once.
    views_.evals.push_back({.answer = page_answer(R"({"found":true,"role":"textbox","label":"Code"})")});
    views_.evals.push_back({.answer = page_answer(R"({"found":true,"typed":false,"secret":true})")});
    EXPECT_EQ(call("type", Json{{"selector", "#c"}, {"text", "1"}}).text, refused.text);
}

// The typed text may appear in neither the structured reply nor the journal; what is kept is how
// many characters there were.
TEST_F(PageTools, TypingCountsCharactersAndKeepsTheTextOutOfStepsAndJournal) {
    granted_view("https://h/form");
    allow_once("h:443");
    const auto name = page_answer(R"({"found":true,"role":"textbox","label":"Name"})");
    views_.evals.push_back({.answer = name});
    views_.evals.push_back({.answer = page_answer(R"({"found":true,"typed":true})")});
    // This letter takes two bytes in UTF-8 but is one character, so a count of bytes would give 2
    // here.
    const auto one = call("type", Json{{"selector", "#n"}, {"text", "\u00e9"}});
    EXPECT_EQ(one.text, "Typed 1 character into the text field \u201cName\u201d.");
    EXPECT_EQ(one.structured.dump(), R"({"ok":true,"step":1,"characters":1})");

    views_.evals.push_back({.answer = name});
    views_.evals.push_back({.answer = page_answer(R"({"found":true,"typed":true})")});
    const std::string long_text(1'234, 'z');
    EXPECT_EQ(call("type", Json{{"selector", "#n"}, {"text", long_text}, {"clear", true}}).text,
              "Typed 1,234 characters into the text field \u201cName\u201d.");
    // The clear flag reaches the script as asked, while submit, which was not given, is sent as
    // false.
    EXPECT_NE(views_.scripts.back().find(R"("clear":true,"submit":false,"secret_ok":false})"), std::string::npos);

    views_.evals.push_back({.answer = page_answer(R"({"found":true,"role":"button","label":"Send"})")});
    // Nothing typed and no mention of a secret means that the element cannot take text, which gets
    // a different reply from the credential refusal.
    views_.evals.push_back({.answer = page_answer(R"({"found":true,"typed":false})")});
    EXPECT_EQ(call("type", Json{{"selector", "button"}, {"text", "a"}}).text,
              "The button \u201cSend\u201d isn't a field that takes text.");

    // Looks for a run of four letters and not the whole long text, so that a shortened copy in the
    // journal would be caught too.
    for (const auto& [sid, value] : env_->journaled) {
        const auto text = value.dump();
        EXPECT_EQ(text.find("\u00e9"), std::string::npos) << text;
        EXPECT_EQ(text.find("zzzz"), std::string::npos) << text;
    }
    for (const auto& step : steps()) EXPECT_EQ(step["url"], "https://h/form");
}

// Two pictures fail, one by size and one by time, before a good one. Since the good one is step 1,
// neither failure used a number.
TEST_F(PageTools, PicturesAreBoundedInSizeAndTime) {
    granted_view("https://h/a");
    allow_once("h:443");
    // 1,540,000 bytes is 1.54 MB, which rounds to 1.5, so the size and the limit read the same in
    // the message although the picture is over.
    views_.snapshots.push_back({.answer = std::string(1'540'000, 'p')});
    EXPECT_EQ(call("screenshot", Json::object()).text,
              "The screenshot is 1.5 MB, over the 1.5 MB limit; read the page instead.");

    // The answer is due one second after the picture's own limit of 10 s, which is shorter than
    // the 20 s given to scripts.
    views_.snapshots.push_back({.answer = std::string{"\x89PNG"}, .delay = 11s});
    start_ = clock_.monotonic_now();
    EXPECT_EQ(call("screenshot", Json::object()).text, "The page didn't answer in time.");
    EXPECT_EQ(elapsed(), 10s);
    EXPECT_TRUE(steps().empty());

    views_.snapshots.push_back({.answer = std::string{"\x89PNG"}});
    const auto taken = call("screenshot", Json{{"why", "look"}});
    EXPECT_EQ(taken.text, "Took a screenshot.");
    // The four bytes are the escaped one and the letters P, N and G; the hex escape ends at P,
    // which is not a hex digit.
    EXPECT_EQ(taken.structured.dump(), R"({"ok":true,"step":1,"url":"https://h/a","bytes":4})");
    EXPECT_EQ(taken.image, std::string{"\x89PNG"});
}

TEST_F(PageTools, ReadingThePageAndItsConsole) {
    granted_view("https://h/a");
    allow_once("h:443");
    // The answer carries no list of controls and no url. The tool reports zero controls and an
    // empty array, and leaves url null instead of filling it in from the view.
    views_.evals.push_back({.answer = page_answer(R"({"title":"T","truncated":false})")});
    const auto tree = call("read_page", Json{{"mode", "tree"}});
    EXPECT_EQ(tree.text, "Read the page's controls (0).");
    EXPECT_EQ(tree.body, "[]");
    EXPECT_EQ(tree.structured.dump(), R"({"ok":true,"step":1,"url":null,"title":"T","truncated":false})");
    EXPECT_EQ(views_.scripts.back(), browser_driver::read_tree());

    views_.evals.push_back({.answer = page_answer(R"({"text":"short","length":12345,"url":"https://h/a"})")});
    // The mode is matched exactly, so TREE reads the text instead, and 5.5 is not a whole number,
    // so the default of 20,000 characters is used. Neither is refused.
    const auto text = call("read_page", Json{{"mode", "TREE"}, {"max_chars", 5.5}});
    // The count comes from the length the page reported, not from the five characters of text that
    // were returned.
    EXPECT_EQ(text.text, "Read the page (12,345 characters).");
    EXPECT_EQ(text.body, "short");
    EXPECT_EQ(views_.scripts.back(), browser_driver::read_text(20'000));
    EXPECT_EQ(steps().back()["url"], "https://h/a");

    views_.evals.push_back(
        {.answer = page_answer(R"({"entries":[{"level":"error","text":"boom","at":1}],"dropped":2})")});
    const auto console = call("console_errors", Json::object());
    EXPECT_EQ(console.text, "Read 1 console error.");
    // The entry's time is left out of the body, which keeps the level and the text.
    EXPECT_EQ(console.body, R"([{"level":"error","text":"boom"}])");
    EXPECT_EQ(console.structured.dump(), R"({"ok":true,"step":3,"dropped":2})");
    EXPECT_EQ(views_.scripts.back(), browser_driver::console_read());
    EXPECT_FALSE(views_.driver_flags.back());

    // A page can overwrite what the capture script stored. A string where the list should be gets
    // a plain refusal.
    views_.evals.push_back({.answer = page_answer(R"({"entries":"gone"})")});
    EXPECT_EQ(call("console_errors", Json::object()).text,
              "The page's console couldn't be read: the page changed what it holds.");
    // A failure from the view host itself is passed on word for word.
    views_.evals.push_back({.answer = std::unexpected(std::string{browser_driver::unsupported})});
    EXPECT_EQ(call("console_errors", Json::object()).text, browser_driver::unsupported);
}

// Follows one session through a denied site, a view that vanished, a new view, and the panel being
// busy or unable to make one.
TEST_F(PageTools, TheActingViewChecksThePagesSiteAndWhoHoldsTheView) {
    granted_view("https://h/a");
    ASSERT_TRUE(state_->with("s1", [](Driving& record) { record.denied.insert("h:443"); }));
    EXPECT_EQ(call("screenshot", Json::object()).text,
              "The browser is on h, which the person didn't allow. Open an allowed address.");

    // The view went behind the session's back.
    views_.close("agent-view-1");
    EXPECT_EQ(call("screenshot", Json::object()).text, "The browser isn't open. Call open with an address first.");
    // The failed call also cleared the stale label, which is what lets the next request make a new
    // view.
    EXPECT_EQ(state_->with("s1", [](Driving& record) { return record.view_label; }).value(), std::nullopt);

    // A new view: the capture script goes with it, then gate, presenting and the event.
    const auto made = drive(state_->view_for(views_, "s1", Create::yes));
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(views_.init_scripts.back(), browser_driver::console_capture());
    EXPECT_TRUE(views_.gated);
    EXPECT_EQ(views_.presented.back(), *made);
    EXPECT_EQ(env_->journaled.back().second, (Json{{"event", "view"}, {"label", *made}}));
    // Asking again returns the view already held. The script count staying at 1 shows that the
    // host was not asked for another.
    const auto again = drive(state_->view_for(views_, "s1", Create::yes));
    EXPECT_EQ(again.value(), *made);
    EXPECT_EQ(views_.init_scripts.size(), 1u);

    ASSERT_TRUE(state_->ensure("s2"));
    EXPECT_EQ(drive(state_->view_for(views_, "s2", Create::yes)).error().text,
              "Another agent is using the panel's browser. Try again when it is done.");
    views_.refuse_creation = std::string{browser_view::creation_refused};
    // Session s1 must lose its view first; otherwise it would be given the one it holds and
    // creation would not be tried.
    views_.close(*made);
    EXPECT_EQ(drive(state_->view_for(views_, "s1", Create::yes)).error().text,
              "the browser view is available on macOS only");
}

TEST_F(PageTools, OfTwoViewsMadeAtOnceOneStaysAndAStopClosesTheNewOne) {
    granted_view(std::nullopt);
    views_.close("agent-view-1");
    // Leaves s1 with its consent but no view, so that it has to ask the host for one just as s2
    // does.
    ASSERT_TRUE(state_->with("s1", [](Driving& record) { record.view_label.reset(); }));
    ASSERT_TRUE(state_->ensure("s2"));
    ASSERT_TRUE(state_->raise_consent("s2"));
    const auto ask = state_->with("s2", [](Driving& record) { return record.asks.front().id; });
    ASSERT_TRUE(drive(state_->answer("s2", ask.value(), "allow")));
    // Keeps each creation waiting on the clock for a second, which gives both requests time to
    // pass the free-panel check before either view exists.
    views_.creation_delay = 1s;

    // Both find the panel free before either view is made.
    auto first = boost::asio::co_spawn(io_, state_->view_for(views_, "s1", Create::yes), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io_, state_->view_for(views_, "s2", Create::yes), boost::asio::use_future);
    run_until([&] { return first.wait_for(0s) == std::future_status::ready &&
                           second.wait_for(0s) == std::future_status::ready; }, {});
    const auto kept = first.get();
    const auto lost = second.get();
    ASSERT_TRUE(kept) << kept.error().text;
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text, "Another agent is using the panel's browser. Try again when it is done.");
    // The winner's view is the one left open; the loser's was made as well and then closed, so no
    // view is left without an owner.
    EXPECT_EQ(views_.open_labels, (std::vector<std::string>{*kept}));
    EXPECT_EQ(views_.closed.size(), 2u);  // the one closed at the start, and the loser's

    // Stopped while its view was being made: the view goes and the stop is the answer.
    auto stopping = boost::asio::co_spawn(io_, state_->view_for(views_, "s2", Create::yes), boost::asio::use_future);
    // Frees the panel before the spawned request first runs, so s2 is not turned away as busy.
    ASSERT_TRUE(state_->stop(views_, "s1"));
    bool stopped = false;
    // The first idle moment comes while the new view is still being made, and s2 is stopped there.
    // The flag limits this to once, after which the clock may move and the creation can finish.
    run_until([&] { return stopping.wait_for(0s) == std::future_status::ready; }, [&] {
        if (stopped) return false;
        stopped = true;
        EXPECT_TRUE(state_->stop(views_, "s2"));
        return true;
    });
    const auto refused = stopping.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, consent_stopped);
    EXPECT_TRUE(views_.open_labels.empty());
}

}  // namespace
}  // namespace corvane::agents::browser_tools
