// Calendar reading and the upcoming meetings against the fake extension:
// windows outward from today, crowded windows split, call and event caps,
// and the event details cached while an event stays the same.

#include <gtest/gtest.h>

#include "agents/mail/watch/reading/calendar.h"
#include "agents/mail/watch/reading/events.h"
#include "agents/mail/watch/reading/tools.h"
#include "tool_peer.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using peer::Reply;

// Berlin changes to summer time on 2026-03-29, inside the spans used below, so expected offsets go
// from +01:00 to +02:00.
Zone berlin() { return *Zone::named("Europe/Berlin"); }

// 2026-03-01 12:00 in Berlin; the near window runs from 2026-02-28 to
// 2026-03-15, local midnights.
constexpr std::int64_t now_at = 1'772'362'800;
LocalNow now() { return {.zone = berlin(), .at = now_at}; }

// Only the number of items matters here: empty objects have no id or times, so they fill a window
// without giving events.
Json crowd(std::size_t items) { return Json(std::vector<Json>(items, Json::object())); }

// The id, start and end are set after extra is parsed and so replace keys of the same name. Extra
// must be a JSON object.
Json timed(std::string_view id, std::string_view start, std::string_view end, std::string_view extra = "{}") {
    Json item = Json::parse(extra);
    item["id"] = id;
    item["start"] = {{"dateTime", start}};
    item["end"] = {{"dateTime", end}};
    return item;
}

// Keeps the order of the calls and skips the calendar_getEvent ones, which carry no window.
std::vector<std::pair<std::string, std::string>> windows_of(const std::vector<Json>& calls) {
    std::vector<std::pair<std::string, std::string>> windows;
    for (const auto& call : calls)
        if (call["name"] == "calendar_listEvents")
            windows.emplace_back(call["arguments"]["timeMin"], call["arguments"]["timeMax"]);
    return windows;
}

TEST(ReadCalendar, ACrowdedMonthSplitsAndItsNearerHalfComesNext) {
    const auto near = days_around(now(), 1, 14);
    // Adding 31 days of 24 hours to local midnight crosses the change to summer time, so the span
    // ends at 01:00+02:00 on 2026-03-31 and not at midnight.
    const Span span{.start = near.start, .end = near.start + 31 * day_secs};
    const Json meeting = timed("ev1", "2026-03-02T09:00:00+01:00", "2026-03-02T10:00:00+01:00",
                               R"({"summary":"Sync","description":"d"})");
    // The 250 items make the reader split the window and ask again for each half. The nearer half
    // returns the meeting twice, the further one null for no events, and the last reply is the
    // meeting's detail.
    peer::ToolPeer tools{{
        peer::answer(crowd(250)),
        peer::answer(Json::array({meeting, meeting})),
        peer::answer(Json{}),
        peer::answer(Json::parse(R"({"id":"ev1","hangoutLink":"https://meet.google.com/abc-defg-hij",
            "location":" Room\n1 ","transparency":"transparent"})")),
    }};
    KnownEvents known;
    const auto read = tools.run(read_calendar(tools.mcp(), span, now(), known));
    ASSERT_TRUE(read.has_value()) << read.error();
    // Half of 31 days is 15 days and 12 hours, so the halves meet at noon on 2026-03-15, with no
    // gap between them.
    EXPECT_EQ(windows_of(tools.calls()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"2026-02-28T00:00:00+01:00", "2026-03-31T01:00:00+02:00"},
                  {"2026-02-28T00:00:00+01:00", "2026-03-15T12:00:00+01:00"},
                  {"2026-03-15T12:00:00+01:00", "2026-03-31T01:00:00+02:00"},
              }));
    EXPECT_EQ(tools.calls().back().dump(),
              R"({"name":"calendar_getEvent","arguments":{"eventId":"ev1","calendarId":"primary"}})");
    // Title and times come from the list; join, location and transparency come from the detail.
    // The line break in the location becomes a space and its ends are trimmed. The doubled item
    // gives one event.
    EXPECT_EQ(read->value.dump(),
              R"({"from":"2026-02-28T00:00:00+01:00","to":"2026-03-31T01:00:00+02:00","events":[)"
              R"({"id":"ev1","title":"Sync","start":"2026-03-02T09:00:00+01:00","end":"2026-03-02T10:00:00+01:00",)"
              R"("all_day":false,"join":{"url":"https://meet.google.com/abc-defg-hij","app":"meet"},)"
              R"("location":"Room 1","transparency":"transparent"}]})");
    EXPECT_TRUE(read->unbroken);
    // The details are kept until the event's end: 10:00+01:00 on 2026-03-02 is 1'772'442'000.
    EXPECT_EQ(known.at("ev1").until, 1'772'442'000);
}

TEST(ReadCalendar, ACrowdedDayStaysWhole) {
    // The span is 20 hours long. The same 250 items that split a month are accepted here after one
    // call, and the reading still counts as unbroken.
    const Span span{.start = now_at, .end = now_at + 20 * 3600};
    peer::ToolPeer tools{{peer::answer(crowd(250))}};
    KnownEvents known;
    const auto read = tools.run(read_calendar(tools.mcp(), span, now(), known));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(read->from, span.start);
    EXPECT_EQ(read->to, span.end);
    EXPECT_TRUE(read->unbroken);
}

TEST(ReadCalendar, SixtyFourCallsEndTheReadingBroken) {
    const auto wide = reach_span(Reach::wide, now());
    // Every window gets 200 items, so the reading does not finish before the cap on calls. It then
    // returns the part it covered instead of an error.
    std::vector<Reply> replies(64, peer::answer(crowd(200)));
    peer::ToolPeer tools{replies};
    KnownEvents known;
    const auto read = tools.run(read_calendar(tools.mcp(), wide, now(), known));
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->unbroken);
    const auto windows = windows_of(tools.calls());
    ASSERT_EQ(windows.size(), 64u);
    // Forward from the start of yesterday first.
    EXPECT_EQ(windows.front().first, "2026-02-28T00:00:00+01:00");
    // The part returned still begins at yesterday's start, so nothing earlier in the wide span was
    // added.
    EXPECT_EQ(read->from, days_around(now(), 1, 14).start);
    EXPECT_GT(read->to, read->from);
}

TEST(ReadCalendar, FailuresBeforeAndAfterSomethingWasKept) {
    const Span span{.start = now_at - 40 * day_secs, .end = now_at + 40 * day_secs};
    {
        // With nothing kept yet, a failure is the result itself, and sign-in trouble has its own
        // error so that callers can tell it apart.
        peer::ToolPeer tools{{peer::text("Invalid authentication credentials", true)}};
        KnownEvents known;
        EXPECT_EQ(tools.run(read_calendar(tools.mcp(), span, now(), known)).error(), needs_sign_in);
    }
    {
        // An object is not a list of events and counts as a failed call, whereas null counts as an
        // empty list.
        peer::ToolPeer tools{{peer::answer(Json::object())}};
        KnownEvents known;
        EXPECT_EQ(tools.run(read_calendar(tools.mcp(), span, now(), known)).error(), call_failed);
    }
    {
        const Json item = timed("ev9", "2026-04-01T09:00:00Z", "2026-04-01T10:00:00Z");
        // The first window succeeds and the second fails, so the first is kept and marked broken.
        // Although the span starts 40 days back, the first window runs 31 days forward from
        // yesterday's start.
        peer::ToolPeer tools{{peer::answer(Json::array({item})), peer::rpc_error()}};
        KnownEvents known;
        const auto read = tools.run(read_calendar(tools.mcp(), span, now(), known));
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->unbroken);
        EXPECT_EQ(read->from, days_around(now(), 1, 14).start);
        EXPECT_EQ(read->to, read->from + 31 * day_secs);
        EXPECT_EQ(read->value["events"].size(), 1u);
    }
}

TEST(ReadCalendar, CachedDetailsServeUnchangedEventsOnly) {
    const Json changed = timed("near1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", R"({"description":"new"})");
    const Json same = timed("near2", "2026-03-03T09:00:00Z", "2026-03-03T10:00:00Z", R"({"description":"d"})");
    const Json far = timed("far1", "2026-03-20T09:00:00Z", "2026-03-20T10:00:00Z");
    // The two 31-day windows meet at 2026-03-30T23:00Z, and this event runs across that moment, so
    // both list replies contain it.
    const Json border = timed("border", "2026-03-30T20:00:00Z", "2026-03-31T02:00:00Z");
    // A cached entry serves only while its fingerprint over start, end and description matches.
    // The entry for near1 does not match; far1 has no description, hence the nullptr.
    KnownEvents known{
        {"near1", Known{.fingerprint = "old", .join = "https://zoom.us/j/1"}},
        {"near2", Known{.fingerprint = fingerprint("2026-03-03T09:00:00Z", "2026-03-03T10:00:00Z", &same["description"]),
                        .join = "https://teams.microsoft.com/l/x"}},
        {"far1", Known{.fingerprint = fingerprint("2026-03-20T09:00:00Z", "2026-03-20T10:00:00Z", nullptr),
                       .location = "Hall", .transparency = "opaque"}},
    };
    const auto near = days_around(now(), 1, 14);
    const Span span{.start = near.start, .end = near.start + 62 * day_secs};
    peer::ToolPeer tools{{
        peer::answer(Json::array({changed, same, far, border})),
        peer::answer(Json::array({border})),
        peer::text("Invalid authentication", true),
    }};
    const auto read = tools.run(read_calendar(tools.mcp(), span, now(), known));
    ASSERT_TRUE(read.has_value());
    // The one detail read is for near1. The matching entries of near2 and far1 save a call each,
    // and border is listed without one.
    EXPECT_EQ(tools.tools_called(),
              (std::vector<std::string>{"calendar_listEvents", "calendar_listEvents", "calendar_getEvent"}));
    const auto& events = read->value["events"];
    ASSERT_EQ(events.size(), 4u);  // the event across the windows' border once
    EXPECT_FALSE(events[0].contains("join"));  // its detail could not be read again
    // The cache holds only the address; the app is worked out from it when the event is written.
    EXPECT_EQ(events[1]["join"].dump(), R"({"url":"https://teams.microsoft.com/l/x","app":"teams"})");
    EXPECT_EQ(events[2]["location"], "Hall");
    EXPECT_EQ(events[2]["transparency"], "opaque");
    EXPECT_EQ(events[3]["id"], "border");
    // A failed detail read leaves the old entry as it was. Its link is not shown, since it belongs
    // to the event before the change.
    EXPECT_EQ(known.at("near1").fingerprint, "old");
}

TEST(Upcoming, MeetingsOfTheNextTwoHours) {
    std::vector<Json> items;
    items.push_back(timed("m1", "2026-03-01T12:00:00Z", "2026-03-01T12:30:00Z",
                          R"({"summary":" Stand\nup ","hangoutLink":"https://meet.google.com/aaa-bbbb-ccc"})"));
    items.push_back(timed("m2", "2026-03-01T12:30:00Z", "2026-03-01T13:00:00Z", R"({"description":"x"})"));
    // This all-day event and the next two items give no rows: one id contains a slash and the
    // other has 257 characters.
    items.push_back(Json::parse(R"({"id":"allday","start":{"date":"2026-03-01"},"end":{"date":"2026-03-02"}})"));
    items.push_back(timed("bad/id", "2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z"));
    items.push_back(timed(std::string(257, 'a'), "2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z"));
    items.push_back(timed("m3", "2026-03-01T12:00:00Z", "tomorrow T"));
    // Six items come before these 19, so a limit of 20 considered items takes in late0 to late13
    // and leaves five out.
    for (int i = 0; i < 19; ++i)
        items.push_back(timed("late" + std::to_string(i), "2026-03-01T13:00:00Z", "2026-03-01T13:30:00Z"));
    // The fingerprint matches m2 as listed, so its link comes from the cache and no detail reply
    // is scripted for it.
    KnownEvents known{{"m2", Known{.fingerprint = fingerprint("2026-03-01T12:30:00Z", "2026-03-01T13:00:00Z",
                                                              &items[1]["description"]),
                                   .join = "https://zoom.us/j/2"}}};
    std::vector<Reply> replies{peer::answer(Json(items)),
                               peer::text("Invalid authentication", true),  // m1's detail
                               peer::answer(Json::parse(R"({"id":"m3","location":"https://zoom.us/j/3"})"))};
    // These 14 details have no link, which leaves join null in their rows. The three replies after
    // them serve the three further calls at the end of the test.
    for (int i = 0; i < 14; ++i) replies.push_back(peer::answer(Json{{"id", "late" + std::to_string(i)}}));
    replies.push_back(peer::answer(Json{}));
    replies.push_back(peer::answer(Json::object()));
    replies.push_back(peer::rpc_error());
    peer::ToolPeer tools{replies};
    const std::int64_t at = 1'772'366'400;  // 2026-03-01T12:00:00Z
    const auto rows = tools.run(upcoming(tools.mcp(), known, at));
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 17u);  // 20 items considered, three of them unusable
    // The detail read for m1 failed, yet the row has a link because the list item already carried
    // hangoutLink. Unlike in read_calendar, join has no app here.
    EXPECT_EQ((*rows)[0].dump(), R"({"id":"m1","title":"Stand up","start":"2026-03-01T12:00:00Z",)"
                                 R"("end":"2026-03-01T12:30:00Z","join":{"url":"https://meet.google.com/aaa-bbbb-ccc"}})");
    EXPECT_EQ((*rows)[1]["join"].dump(), R"({"url":"https://zoom.us/j/2"})");
    // The link for m3 was found in the location of its detail.
    EXPECT_EQ((*rows)[2]["join"].dump(), R"({"url":"https://zoom.us/j/3"})");
    EXPECT_TRUE((*rows)[3]["join"].is_null());
    EXPECT_EQ(rows->back()["id"], "late13");
    const auto calls = tools.calls();
    EXPECT_EQ(calls[0]["arguments"].dump(),
              R"({"calendarId":"primary","timeMin":"2026-03-01T12:00:00Z","timeMax":"2026-03-01T14:00:00Z"})");
    // A failed detail read is not cached, so m1 can be asked for again next time.
    EXPECT_FALSE(known.contains("m1"));
    EXPECT_EQ(known.at("m3").until, at + upcoming_secs);  // its end does not read as a time
    // This is 13:30Z, the meeting's end: 5'400 s after at.
    EXPECT_EQ(known.at("late0").until, 1'772'371'800);

    // Null means that no meetings are coming up and gives an empty list. The object and the error
    // that follow give no value, so a failed call is not mistaken for a free calendar.
    EXPECT_EQ(tools.run(upcoming(tools.mcp(), known, at)), std::vector<Json>{});
    EXPECT_EQ(tools.run(upcoming(tools.mcp(), known, at)), std::nullopt);
    EXPECT_EQ(tools.run(upcoming(tools.mcp(), known, at)), std::nullopt);
}

}  // namespace
}  // namespace corvane::agents::watch
