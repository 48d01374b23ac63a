// The page driver's arguments and readers: targets, the console record,
// the picture limit and the text limit the scripts are given.

#include "agents/browser_tools/driver.h"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "browser_view/registry.h"

namespace corvane::agents::browser_driver {
namespace {

using Json = nlohmann::ordered_json;
using browser_tools::clean_console;
using browser_tools::target_of;

// The whole sentence is compared, so a change to the driver's wording has to be made here as well.
constexpr std::string_view no_target = "Name the element: a ref from read_page's tree, a CSS selector, or x and y.";

TEST(BrowserTarget, PrefersRefThenSelectorThenPoint) {
    // An empty ref is still a string, so it wins over the selector and the point. It is left to
    // the page script to find nothing for it.
    const auto ref = target_of(Json::parse(R"({"ref":"","selector":"#a","x":1,"y":2})"));
    ASSERT_TRUE(ref);
    EXPECT_EQ(std::get<RefTarget>(*ref).ref, "");
    // A ref of the wrong type is passed over, not refused, and the selector gets its turn.
    const auto selector = target_of(Json::parse(R"({"ref":5,"selector":"#a"})"));
    ASSERT_TRUE(selector);
    EXPECT_EQ(std::get<SelectorTarget>(*selector).selector, "#a");
    const auto point = target_of(Json::parse(R"({"x":1,"y":2.5})"));
    ASSERT_TRUE(point);
    EXPECT_EQ(std::get<PointTarget>(*point).x, 1.0);
    EXPECT_EQ(std::get<PointTarget>(*point).y, 2.5);
    // Half a point, a coordinate given as a string, arguments that aren't an object and an empty
    // object all end in the same refusal.
    for (const char* args : {R"({"x":1})", R"({"x":"1","y":2})", R"("#a")", "{}"}) {
        const auto refused = target_of(Json::parse(args));
        ASSERT_FALSE(refused) << args;
        EXPECT_EQ(refused.error().text, no_target);
        EXPECT_TRUE(refused.error().refused);
    }
}

// Builds a console record whose texts are the numbers from 0 up, so a test can tell from a text
// which entries were kept.
Json warnings(std::size_t count, Json dropped) {
    Json entries = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back(Json{{"level", "warn"}, {"text", std::to_string(i)}, {"at", 1}});
    return Json{{"entries", std::move(entries)}, {"dropped", std::move(dropped)}};
}

TEST(BrowserConsole, KeepsTheLastHundredWarningsAndErrors) {
    // Of 150 entries the last 100 stay, with texts 50 to 149. The 50 cut here are added to the 5
    // the page had already dropped, giving 55. The time in each entry is not passed on.
    const auto many = clean_console(warnings(150, 5));
    ASSERT_TRUE(many);
    ASSERT_EQ(many->entries.size(), 100u);
    EXPECT_EQ(many->entries.front(), Json::parse(R"({"level":"warn","text":"50"})"));
    EXPECT_EQ(many->dropped, 55u);

    // Only the last of the five entries is usable. The others have another level, a text that
    // isn't a string, a level in capitals or no object at all, and each counts as dropped.
    const auto mixed = clean_console(Json::parse(
        R"({"entries":[{"level":"info","text":"i"},{"level":"error","text":7},{"level":"ERROR","text":"e"},)"
        R"("x",{"level":"error","text":"kept"}],"dropped":0})"));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->entries.dump(), R"([{"level":"error","text":"kept"}])");
    EXPECT_EQ(mixed->dropped, 4u);

    // The count comes from the page, so it is bounded: at most 1,000,000, and zero for a negative,
    // fractional or non-numeric value. The first entry spells out std::pair because the bare
    // braces after it can't fix the list's element type.
    for (const auto& [dropped, read] : {std::pair{Json(2'000'000), 1'000'000u}, {Json(-3), 0u}, {Json(1.5), 0u},
                                        {Json("9"), 0u}, {Json(nullptr), 0u}}) {
        const auto clean = clean_console(warnings(0, dropped));
        ASSERT_TRUE(clean);
        EXPECT_EQ(clean->dropped, read) << dropped;
    }

    // A text is cut at 2,000 characters and the entry is kept. The record has no dropped count,
    // which is accepted, whereas a record without an array of entries is refused below.
    const auto longer = clean_console(Json{{"entries", Json::array({Json{{"level", "error"}, {"text", std::string(2500, 'e')}}})}});
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->entries[0]["text"], std::string(2000, 'e'));

    for (const char* record : {R"([])", R"({"entries":{}})", R"({"dropped":0})", "null"})
        EXPECT_FALSE(clean_console(Json::parse(record))) << record;
}

TEST(BrowserPicture, RefusesOverOnePointFiveThreeSixMillionBytes) {
    // A picture of exactly the limit still passes; only a larger one is refused.
    EXPECT_EQ(check_png(std::string(png_limit, 'p')), std::nullopt);
    // Sizes are given in millions of bytes to one decimal, so 1,540,000 reads as 1.5 MB beside a
    // limit that also reads as 1.5 MB. 2,460,000 gives 2.5; counted in units of 1,048,576 it would
    // give 2.3.
    EXPECT_EQ(check_png(std::string(1'540'000, 'p')),
              "The screenshot is 1.5 MB, over the 1.5 MB limit; read the page instead.");
    EXPECT_EQ(check_png(std::string(2'460'000, 'p')),
              "The screenshot is 2.5 MB, over the 1.5 MB limit; read the page instead.");
}

TEST(BrowserScripts, BoundTheTextLimitAndCarryTheirArgument) {
    // Each script ends by calling its function with a JSON argument, so comparing the end is
    // enough to check what was passed. The limit is held between 1 and 60,000.
    EXPECT_TRUE(read_text(0).ends_with(R"(})({"max":1}))"));
    EXPECT_TRUE(read_text(100'000).ends_with(R"(})({"max":60000}))"));
    EXPECT_TRUE(read_tree().ends_with(R"(})({"rows":400,"depth":60}))"));
    // The expected text is a raw string, so its escape is six plain characters: the argument is
    // written in ASCII with the accented letter escaped. The whole-number coordinates come out as
    // 1.0 and 2.0 because a point holds doubles.
    EXPECT_TRUE(type_text(PointTarget{1, 2}, "h\u00e9", true, false, false)
                    .ends_with(R"(})({"target":{"x":1.0,"y":2.0},"text":"h\u00e9","clear":true,"submit":false,)"
                               R"("secret_ok":false}))"));
}

// Writes its results through references, so the driver, the view and both optionals have to live
// until the loop has run the coroutine to its end.
boost::asio::awaitable<void> refusals(BrowserDriver& driver, const browser_view::BrowserView& view,
                                      std::optional<std::string>& evaluated, std::optional<std::string>& pictured) {
    const Target body = RefTarget{"body"};
    auto script = resolve(body);
    auto value = co_await driver.eval(view, std::move(script), true);
    evaluated = value.error();
    auto png = co_await driver.snapshot(view);
    pictured = png.error();
}

TEST(BrowserDriver, ThisPlatformsDriverRefusesEverything) {
    boost::asio::io_context io;
    // There is no window behind this view; the driver has to refuse without needing one.
    const browser_view::BrowserView view{nullptr, "agent-view-1", "main", std::nullopt};
    UnsupportedDriver driver;
    std::optional<std::string> evaluated;
    std::optional<std::string> pictured;
    boost::asio::co_spawn(io, refusals(driver, view, evaluated, pictured), boost::asio::detached);
    // Returns once the coroutine has finished. Since it was spawned detached, the two optionals
    // are the only way its results reach the test, and they stay empty if it never gets that far.
    io.run();
    EXPECT_EQ(evaluated, unsupported);
    EXPECT_EQ(pictured, unsupported);
    EXPECT_EQ(unsupported.size(), 53u);
}

}  // namespace
}  // namespace corvane::agents::browser_driver
