// The assistant's pure rules: the settings file's text, the shortcut
// grammar, references and deliveries, placement and routes.

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/placement.h"
#include "assistant/refs.h"
#include "assistant/shortcut.h"
#include "assistant/state.h"

namespace corvane::assistant {
namespace {

using Json = nlohmann::ordered_json;

// Reads damaged or partly valid settings. A key that cannot be used falls back without touching
// the others, except that x and y stand or fall together.
TEST(AssistantPrefs, EachKeyFallsBackAlone) {
    struct Case {
        std::string_view file;
        Prefs expected;
    };
    const Prefs defaults{};
    // Starts from the defaults and applies the case's changes, so each case also checks that the
    // keys it does not mention kept their defaults.
    auto with = [&](auto change) {
        Prefs prefs = defaults;
        change(prefs);
        return prefs;
    };
    // A bad y drops a good x as well, and an x of 200000 drops both instead of being moved to a
    // limit. Text that is not an object, or that repeats a key, is discarded whole: `h` given
    // twice as 900 still reads as the default 780.
    const Case cases[] = {
        {R"({"h":100,"narrow_w":20000,"wide_w":500})", with([](Prefs& p) {
             // Sizes out of range move to the nearest limit: 100 rises to 480, 20000 drops to
             // 10000 and 500 rises to 760.
             p.h = 480;
             p.narrow_w = 10000;
             p.wide_w = 760;
         })},
        {R"({"x":100,"y":"a","h":900})", with([](Prefs& p) { p.h = 900; })},
        {R"({"x":200000,"y":10})", defaults},
        {R"({"x":100,"y":50})", with([](Prefs& p) {
             p.x = 100.0;
             p.y = 50.0;
         })},
        {R"({"x":-100000,"y":100000.0,"shift":-3,"wide":true,"on_top":1})", with([](Prefs& p) {
             // The limits for x and y are themselves allowed. A shift of -3 ends at 0, and the
             // number 1 is not taken as true, so on_top stays false.
             p.x = -100000.0;
             p.y = 100000.0;
             p.wide = true;
         })},
        {R"({"shortcut":"ctrl+shift+k","shift":20000,"unknown":[]})", with([](Prefs& p) {
             // The shortcut is kept in its normal form, not as typed, and a key the program does
             // not know is ignored.
             p.shortcut = "Ctrl+Shift+K";
             p.shift = 10000;
         })},
        {R"({"shortcut":"Shift+K"})", defaults},
        {R"({"shortcut":5,"h":"780"})", defaults},
        {"[]", defaults},
        {"not json", defaults},
        {R"({"h":900,"h":900})", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(read_prefs(c.file), c.expected);
    }
}

TEST(AssistantPrefs, WritesTheFileFormatAndReadsItBack) {
    // The text is compared exactly: the order of keys, null for a place never set, a decimal part
    // even on whole numbers, and no line break at the end.
    EXPECT_EQ(prefs_text(Prefs{}).value(),
              "{\n  \"x\": null,\n  \"y\": null,\n  \"h\": 780.0,\n  \"narrow_w\": 440.0,\n  \"wide_w\": 1060.0,\n"
              "  \"wide\": false,\n  \"on_top\": false,\n  \"shortcut\": \"Alt+Space\",\n  \"shift\": 0.0\n}");
    // Each field differs from its default and lies within its limits, so a key lost on the way out
    // or back would show, and clamping cannot change the result.
    const Prefs placed{.x = -20.5, .y = 7, .h = 500, .narrow_w = 380, .wide_w = 2000, .wide = true, .on_top = true,
                       .shortcut = "Ctrl+Alt+F12", .shift = 540};
    const auto text = prefs_text(placed).value();
    EXPECT_NE(text.find("\"x\": -20.5,\n  \"y\": 7.0,"), std::string::npos) << text;
    EXPECT_EQ(read_prefs(text), placed);
}

TEST(AssistantBundle, FindsThePageWithoutItsLeadingSlashes) {
    const std::vector<std::string> entries{"redezidid/index.html", "redezidid/assistant.html"};
    // Slashes are dropped only from the front of the name asked for. The rest must equal a whole
    // entry: neither a name cut short nor one without its folder matches.
    EXPECT_TRUE(bundle_has(entries, "redezidid/assistant.html"));
    EXPECT_TRUE(bundle_has(entries, "//redezidid/assistant.html"));
    EXPECT_FALSE(bundle_has(entries, "redezidid/assistant.htm"));
    EXPECT_FALSE(bundle_has(entries, "assistant.html"));
    EXPECT_FALSE(bundle_has({}, "redezidid/assistant.html"));
}

// The result column holds either the normal form or the message of the error, whichever the call
// gives.
TEST(AssistantShortcut, NormalisesOrNamesTheFirstFault) {
    struct Case {
        std::string text, result;
    };
    // Modifiers come out once each and in a fixed order, not as typed: CmdOrCtrl+Shift+P becomes
    // Shift+Cmd+P. Spaces around the parts are dropped, the wide and no-break ones included.
    // Function keys are accepted up to F20 and without a leading zero. An empty part on either
    // side of a plus makes the whole text no shortcut.
    const Case cases[] = {
        {"alt+space", "Alt+Space"},
        {"Control + Option + k", "Ctrl+Alt+K"},
        {"CmdOrCtrl+Shift+P", "Shift+Cmd+P"},
        {"Ctrl+Ctrl+K", "Ctrl+K"},
        {"ctrl+keyq", "Ctrl+Q"},
        {"ctrl+digit7", "Ctrl+7"},
        {"option+esc", "Alt+Escape"},
        {"ctrl+return", "Ctrl+Enter"},
        {"ctrl+arrowup", "Ctrl+Up"},
        {"super+meta+`", "Cmd+Backquote"},
        {"Ctrl+F12", "Ctrl+F12"},
        {"Ctrl+F20", "Ctrl+F20"},
        {"\u3000Alt+/\u00a0", "Alt+Slash"},
        {" \t ", "type a shortcut"},
        {"Ctrl+" + std::string(60, 'a'), "that shortcut is too long"},
        {"Ctrl+", "that is not a shortcut"},
        {"+K", "that is not a shortcut"},
        {"Ctrl++K", "that is not a shortcut"},
        {"K+Ctrl", "a shortcut ends in one key, after its modifiers"},
        {"Ctrl+F21", "F21 is not a key a shortcut can use"},
        {"Ctrl+F01", "F01 is not a key a shortcut can use"},
        {"Ctrl+F0", "F0 is not a key a shortcut can use"},
        {"Ctrl+é", "é is not a key a shortcut can use"},
        {"Ctrl+keyAB", "keyAB is not a key a shortcut can use"},
        {"Ctrl+Alt", "a shortcut needs a key"},
        {"Shift+K", "a shortcut needs Control, Option or Command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto normal = normalize_accelerator(c.text);
        EXPECT_EQ(normal ? *normal : to_message(normal.error()), c.result);
    }
}

TEST(AssistantShortcut, CountsCharactersNotBytes) {
    // 64 characters pass the length check (and fail on the key); 65 do not.
    const std::string key_of_57(57, 'x');
    // The prefix has 7 characters, so 7 + 57 = 64 gets as far as the parts, where A is a key that
    // does not come last.
    EXPECT_EQ(to_message(normalize_accelerator("Ctrl+A+" + key_of_57).error()),
              "a shortcut ends in one key, after its modifiers");
    EXPECT_EQ(to_message(normalize_accelerator("Ctrl+A+" + key_of_57 + "x").error()), "that shortcut is too long");
    std::string accented;
    for (int i = 0; i < 59; ++i) accented += "é";
    // 5 + 59 = 64 characters but 5 + 118 = 123 bytes: a limit counted in bytes would answer that
    // the shortcut is too long.
    EXPECT_EQ(to_message(normalize_accelerator("Ctrl+" + accented).error()), accented + " is not a key a shortcut can use");
}

// Turns a parse into one string, the cleaned reference as JSON or the error's message, so that a
// table needs a single column for both.
std::string outcome(const Json& value) {
    const auto ref = parse_ref(value);
    return ref ? to_json(*ref).dump() : to_message(ref.error());
}

TEST(AssistantRefs, ChecksAndCleansEachForm) {
    struct Case {
        std::string_view reference, result;
    };
    // A cleaned reference has its keys in a fixed order and each optional text present, empty if
    // it was missing or null. Ids must be positive whole numbers: 0, -7, 7.0 and "7" are all
    // refused. A field of the other kind counts as unknown, such as an account on a task. Runs of
    // spaces and line breaks in a title become one space, but a control character in an account is
    // refused. With both subject and from wrong, the subject is named.
    const Case cases[] = {
        {R"({"kind":"item","id":3,"workspace":5})", R"({"kind":"item","id":3,"workspace":5,"title":""})"},
        {R"({"title":" one\r\n\n two ","workspace":5,"id":3,"kind":"item"})",
         R"({"kind":"item","id":3,"workspace":5,"title":"one two"})"},
        {R"({"kind":"item","id":3,"workspace":5,"title":null})", R"({"kind":"item","id":3,"workspace":5,"title":""})"},
        {R"({"kind":"item","id":0,"workspace":5})", "a task needs its id"},
        {R"({"kind":"item","id":7.0,"workspace":5})", "a task needs its id"},
        {R"({"kind":"item","id":-7,"workspace":5})", "a task needs its id"},
        {R"({"kind":"item","id":"7","workspace":5})", "a task needs its id"},
        {R"({"kind":"item","workspace":5})", "a task needs its id"},
        {R"({"kind":"item","id":7})", "a task needs its workspace"},
        {R"({"kind":"item","id":7,"workspace":5,"extra":1})", "that has a field ReDezidid does not take"},
        {R"({"kind":"item","id":7,"workspace":5,"account":"a"})", "that has a field ReDezidid does not take"},
        {R"({"kind":"item","id":7,"workspace":5,"title":5})", "title must be text"},
        {R"({"kind":"Item","id":7,"workspace":5})", "ReDezidid takes a task or an email"},
        {R"([{"kind":"item"}])", "ReDezidid takes a task or an email"},
        {R"({"kind":"mail","account":" ada@example.com ","message":"18f-A_9","subject":"Hi\nthere","from":"Ada"})",
         R"({"kind":"mail","account":"ada@example.com","message":"18f-A_9","subject":"Hi there","from":"Ada"})"},
        {R"({"kind":"mail","account":"a","message":"m"})",
         R"({"kind":"mail","account":"a","message":"m","subject":"","from":""})"},
        {R"({"kind":"mail","account":"   ","message":"m"})", "an email needs its account"},
        {R"({"kind":"mail","account":3,"message":"m"})", "an email needs its account"},
        {R"({"kind":"mail","account":"a\u0085b","message":"m"})", "an email needs its account"},
        {R"({"kind":"mail","account":"a","message":"a.b"})", "an email needs its message id"},
        {R"({"kind":"mail","account":"a"})", "an email needs its message id"},
        {R"({"kind":"mail","account":"a","message":"m","subject":[],"from":1})", "subject must be text"},
        {R"({"kind":"mail","account":"a","message":"m","from":1})", "from must be text"},
        {R"({"kind":"mail","account":"a","message":"m","id":1})", "that has a field ReDezidid does not take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(outcome(Json::parse(c.reference)), c.result);
    }
}

TEST(AssistantRefs, LimitsAreCharacters) {
    const std::string long_title(400, 't');
    const auto item = parse_ref(Json{{"kind", "item"}, {"id", 1}, {"workspace", 1}, {"title", long_title}});
    // A title that is too long is cut to 300 characters, not refused.
    EXPECT_EQ(std::get<ItemRef>(item.value()).title, std::string(300, 't'));
    std::string accented_from;
    for (int i = 0; i < 250; ++i) accented_from += "é";
    const auto mail = parse_ref(Json{{"kind", "mail"}, {"account", "a"}, {"message", "m"}, {"from", accented_from}});
    // The 250 accented letters take 500 bytes. The first 400 bytes are 200 whole letters, so the
    // cut falls at 200 characters and never inside one.
    EXPECT_EQ(std::get<MailRef>(mail.value()).from, accented_from.substr(0, 400));
    // Only the start is compared: an accepted reference prints as JSON, which an error message
    // does not.
    EXPECT_EQ(outcome(Json{{"kind", "mail"}, {"account", "a"}, {"message", std::string(200, 'm')}}).substr(0, 8),
              R"({"kind":)");
    // An account or message id of 201 characters is refused, where a long title or sender is
    // shortened.
    EXPECT_EQ(outcome(Json{{"kind", "mail"}, {"account", "a"}, {"message", std::string(201, 'm')}}),
              "an email needs its message id");
    EXPECT_EQ(outcome(Json{{"kind", "mail"}, {"account", std::string(201, 'a')}, {"message", "m"}}),
              "an email needs its account");
}

TEST(AssistantRefs, TheQueueKeepsTheLastEight) {
    std::deque<Ref> queue;
    // Nine go into a queue that holds eight, so the oldest, id 1, drops out and 2 to 9 remain.
    for (std::uint64_t id = 1; id <= 9; ++id) enqueue(queue, ItemRef{.id = id, .workspace = 1, .title = {}});
    ASSERT_EQ(queue.size(), 8u);
    EXPECT_EQ(std::get<ItemRef>(queue.front()).id, 2u);
    EXPECT_EQ(std::get<ItemRef>(queue.back()).id, 9u);
}

// Runs deliveries against a bare state, with an emitter that writes down what it is given in place
// of a window.
class AssistantDeliveries : public ::testing::Test {
protected:
    // Returns a copy made under the lock, since a delivery may be emitted from another thread.
    std::vector<std::pair<std::string, std::string>> sent() {
        std::lock_guard lock{mutex_};
        return sent_;
    }

    AssistantState state{std::nullopt, Prefs{}, false, nullptr};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> sent_;  // guarded by mutex_
    Emitter record = [this](const std::string& event, const Json& payload) -> std::expected<void, std::string> {
        std::lock_guard lock{mutex_};
        sent_.emplace_back(event, payload.dump());
        return {};
    };
};

TEST_F(AssistantDeliveries, HeldUntilThePageLoadsThenSentInOrder) {
    // Only 16 deliveries are held: the 17th pushes out the first, so the flush below starts at 2.
    for (int n = 1; n <= 17; ++n) deliver(state, record, "assistant:ref", Json{{"n", n}});
    EXPECT_TRUE(sent().empty());
    // An event raised while the flush runs waits for it and goes after it.
    std::optional<std::jthread> late;
    // Wraps the recorder so that the first event of the flush starts a competing delivery. That
    // delivery needs its own thread: it waits for the flush, and waiting on the flush's own thread
    // would never end.
    Emitter raising = [&](const std::string& event, const Json& payload) {
        if (!late) late.emplace([&] { deliver(state, record, "assistant:shown", Json::object()); });
        return record(event, payload);
    };
    page_load(state, raising, true);
    // The late delivery must have finished before the list is read, or its event might not be
    // there yet.
    late->join();
    const auto flushed = sent();
    // 16 held deliveries and the late one. Index 15 is the last of those held, so the late event
    // has to come behind it.
    ASSERT_EQ(flushed.size(), 17u);
    EXPECT_EQ(flushed.front().second, R"({"n":2})");
    EXPECT_EQ(flushed[15].second, R"({"n":17})");
    EXPECT_EQ(flushed.back().first, "assistant:shown");
    EXPECT_TRUE(state.pending.empty());

    // With false the page counts as not loaded again: the next delivery is held, so the sent list
    // stays at 17 and one is pending.
    page_load(state, record, false);
    EXPECT_EQ(state.pointer_gen.load(), 1u);
    deliver(state, record, "assistant:ref", Json::object());
    EXPECT_EQ(sent().size(), 17u);
    EXPECT_EQ(state.pending.size(), 1u);
}

TEST(AssistantPlacement, NarrowAndWideOnOneScreen) {
    const std::vector<Frame> screen{{0, 0, 1920, 1080}};
    // Frames are x, y, width, height. With no stored place the window stands 24 from the right
    // edge, 1920 - 440 - 24 = 1456, and halfway down, (1080 - 780) / 2 = 150.
    EXPECT_EQ(starting_frame(Prefs{}, screen), (Frame{1456, 150, 440, 780}));
    const Prefs stored{.x = 1700.0, .y = 900.0};
    // A stored place that would hang over the edge is pulled back until the window just fits: 1920
    // - 440 = 1480 and 1080 - 780 = 300, without the margin of 24.
    EXPECT_EQ(starting_frame(stored, screen), (Frame{1480, 300, 440, 780}));

    struct Case {
        std::string_view name;
        Frame current;
        double wide_w;
        std::vector<Frame> screens;
        Frame frame;
        double shift;
    };
    // Widening keeps the left edge if it can. From 1400 a width of 1060 would end at 2460, 540
    // past the screen, so x moves to 860 and the shift records 540. A window wider than the screen
    // stops at its left edge and keeps its width. With no screens known, nothing moves.
    const Case cases[] = {
        {"overflow moves left", {1400, 100, 440, 780}, 1060, screen, {860, 100, 1060, 780}, 540},
        {"room to the right", {100, 100, 440, 780}, 1060, screen, {100, 100, 1060, 780}, 0},
        {"wider than the screen", {1400, 100, 440, 780}, 2500, screen, {0, 100, 2500, 780}, 1400},
        {"no screens", {1400, 100, 440, 780}, 1060, {}, {1400, 100, 1060, 780}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wide = widen(c.current, c.wide_w, c.screens);
        EXPECT_EQ(wide.frame, c.frame);
        EXPECT_EQ(wide.shift, c.shift);
    }
    // Undoes the first case above: the recorded shift is added back, 860 + 540 = 1400, and then
    // cleared so that it cannot be applied twice.
    const auto back = narrow(Frame{860, 100, 1060, 780}, 440, 540, screen);
    EXPECT_EQ(back.frame, (Frame{1400, 100, 440, 780}));
    EXPECT_EQ(back.shift, 0);
}

TEST(AssistantPlacement, ScreensAndRefit) {
    const Frame left{0, 0, 1920, 1080};
    const Frame right{1920, 0, 2560, 1440};
    // The primary screen comes first and a screen listed twice is kept once. Without a primary the
    // given order stands.
    EXPECT_EQ(order_screens({left, right, right}, right), (std::vector<Frame>{right, left}));
    EXPECT_EQ(order_screens({left, right}, std::nullopt), (std::vector<Frame>{left, right}));
    // A new window with no stored place starts on the primary.
    const auto screens = order_screens({left, right}, right);
    // Measured from the right screen's own origin: 1920 + 2560 - 440 - 24 = 4016, and (1440 - 780)
    // / 2 = 330.
    EXPECT_EQ(starting_frame(Prefs{}, screens), (Frame{4016, 330, 440, 780}));
    EXPECT_EQ(starting_frame(Prefs{}, std::vector<Frame>{}), (Frame{0, 0, 440, 780}));

    const std::vector<Frame> one{left};
    // The window would end at 2140 on a screen 1920 wide, so x drops to 1480 while y stays.
    EXPECT_EQ(refit(Frame{1700, 100, 440, 780}, one), (Frame{1480, 100, 440, 780}));
    // No value means there is nothing to move: the window already fits, or no screen is known to
    // fit it to.
    EXPECT_EQ(refit(Frame{1480, 100, 440, 780}, one), std::nullopt);
    EXPECT_EQ(refit(Frame{1700, 100, 440, 780}, std::vector<Frame>{}), std::nullopt);
}

TEST(AssistantRoutes, TrimmedAndAtMost512Characters) {
    EXPECT_EQ(check_route("  /inbox/4 \n").value(), "/inbox/4");
    // A route of spaces alone is accepted as empty, not refused.
    EXPECT_EQ(check_route(" \t ").value(), "");
    const std::string longest = "/" + std::string(511, 'r');
    // The slash and 511 letters make exactly 512. The four spaces around them do not count, as
    // trimming comes before the length check.
    EXPECT_EQ(check_route("  " + longest + "  ").value(), longest);
    std::string accented = "/";
    for (int i = 0; i < 511; ++i) accented += "é";
    // Again 512 characters, though 1023 bytes.
    EXPECT_EQ(check_route(accented).value(), accented);
    EXPECT_EQ(to_message(check_route(longest.substr(0, 256) + "x" + longest.substr(256)).error()),
              "that route is too long");
}

}  // namespace
}  // namespace corvane::assistant
