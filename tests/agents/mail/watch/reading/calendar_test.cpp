// Local-time rules of the calendar on the system's zone database, event
// items, change fingerprints and the per-account detail store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/calendar.h"
#include "agents/mail/watch/reading/events.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/text.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;

// Throws when the zone database lacks the name, so a machine without zone data fails with that
// name in the message instead of reading an empty optional.
Zone zone(const std::string& name) {
    auto found = Zone::named(name);
    if (!found) throw std::runtime_error("no zone " + name + " (tzdata)");
    return *found;
}

std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
    return std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
}

// A day's start is looked up in the zone, not computed as UTC midnight plus a fixed offset. On
// 2024-11-03 Havana passes 00:00 twice, at 04:00 and at 05:00 UTC, and 1730606400 is the first of
// the two. The two Berlin rows lie 82800 seconds apart, because the day of the change has only 23
// hours.
TEST(Midnight, FirstInstantOfTheLocalDayAcrossClockChanges) {
    const auto havana = zone("America/Havana");
    const auto berlin = zone("Europe/Berlin");
    struct Case {
        // Held by reference, so the zones must be declared before the table and outlive it.
        const Zone& zone;
        std::chrono::year_month_day date;
        std::int64_t at;
    };
    const Case cases[] = {
        {havana, ymd(2024, 3, 10), 1'710'046'800},  // 00:00 does not exist: 01:00 CDT
        {havana, ymd(2024, 11, 3), 1'730'606'400},  // 00:00 twice: the earlier
        {havana, ymd(2024, 3, 9), 1'709'960'400},
        {berlin, ymd(2026, 3, 29), 1'774'738'800},  // the change is at 02:00
        {berlin, ymd(2026, 3, 30), 1'774'821'600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(midnight(c.zone, c.date), c.at);
    }
}

TEST(LocalTimes, OffsetsAndSpansOfDaysAroundNow) {
    const auto berlin = zone("Europe/Berlin");
    // The offset is the one in force at that instant: +01:00 in March before the change, +02:00 in
    // July. UTC is written as +00:00, not as Z.
    EXPECT_EQ(berlin.rfc3339(1'772'323'200), "2026-03-01T01:00:00+01:00");
    EXPECT_EQ(berlin.rfc3339(1'782'864'000), "2026-07-01T02:00:00+02:00");
    EXPECT_EQ(zone("UTC").rfc3339(1'772'323'200), "2026-03-01T00:00:00+00:00");
    EXPECT_EQ(zone("America/Havana").rfc3339(1'772'323'200), "2026-02-28T19:00:00-05:00");

    // 2026-03-28 12:00 in Berlin, the day before the clocks go forward.
    const LocalNow now{.zone = berlin, .at = 1'774'695'600};
    // The span runs from midnight one day back to midnight two days ahead, with whole local days
    // between: 27 March 00:00 to 30 March 00:00. It is 255600 seconds, or 71 hours, as the 29th is
    // an hour short; adding multiples of 86400 would miss the end by an hour.
    EXPECT_EQ(days_around(now, 1, 2), (Span{.start = 1'774'566'000, .end = 1'774'821'600}));
    EXPECT_EQ(reach_span(Reach::near, now), days_around(now, 1, 7));
    // For this date the wide reach starts 90 days back, which is also three calendar months, and
    // ends 365 days ahead, which is also one year. Both ends are local midnights.
    const auto wide = reach_span(Reach::wide, now);
    EXPECT_EQ(wide.start, midnight(berlin, ymd(2025, 12, 28)));
    EXPECT_EQ(wide.end, midnight(berlin, ymd(2027, 3, 28)));
}

// The extra hour leaves room for a clock change inside 92 local days. From 1 January, 92 days lead
// to 3 April, so 01:00:00 on that day is the last end accepted and 01:00:01 gives range_too_long.
// An empty or reversed range, a bare date and an overlong fraction of a second are bad_args.
TEST(RangeOf, OrdersAskAtMostNinetyTwoDaysAndAnHour) {
    struct Case {
        std::string_view from, to, word;
    };
    const Case cases[] = {
        {"2026-01-01T00:00:00Z", "2026-04-03T01:00:00Z", ""},
        {"2026-01-01T00:00:00+01:00", "2026-04-03T00:00:00+01:00", ""},
        {"2026-01-01T00:00:00Z", "2026-04-03T01:00:01Z", "range_too_long"},
        {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "bad_args"},
        {"2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z", "bad_args"},
        {"2026-01-01", "2026-01-02T00:00:00Z", "bad_args"},
        {"2026-01-01T00:00:00.00000000000000000000000000000000000000000000Z", "2026-01-02T00:00:00Z", "bad_args"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        const auto got = range_of(c.from, c.to);
        // An empty word in the table stands for success, so one comparison covers accepted and
        // refused ranges.
        EXPECT_EQ(got ? std::string_view{} : got.error(), c.word);
    }
}

// Windows are at most 31 days long and share their borders, so no instant is lost between them.
// From pivot 40 the later side comes first, 40 to 71 and 71 to 100, then the earlier side walks
// back, 9 to 40 and 0 to 9. The flag is true for windows after the pivot. Both the order of the
// list and the shorter outermost pieces are checked.
TEST(Pieces, WindowsGoOutwardFromThePivot) {
    const std::int64_t day = day_secs;
    EXPECT_EQ(pieces(0, 100 * day, 40 * day), (std::vector<Window>{{40 * day, 71 * day, true},
                                                                  {71 * day, 100 * day, true},
                                                                  {9 * day, 40 * day, false},
                                                                  {0, 9 * day, false}}));
}

// An all-day date becomes the local midnight of the given zone, which is why 2024-03-10 in Havana
// is 1710046800, and its text is rewritten with padded digits. A dateTime that is not a string is
// passed over in favour of date, but a malformed string refuses the value even when a good date
// stands beside it. Impossible dates, values that are no object and a null pointer give nullopt.
TEST(Moment, TimedAndAllDayStartsAndEnds) {
    const auto havana = zone("America/Havana");
    struct Case {
        std::string_view value;
        std::optional<Moment> moment;
    };
    const Case cases[] = {
        {R"({"date":"2024-03-10"})", Moment{"2024-03-10", 1'710'046'800, true}},
        {R"({"date":"2024-3-9"})", Moment{"2024-03-09", 1'709'960'400, true}},
        {R"({"dateTime":"2026-03-01T10:30:00+01:00"})", Moment{"2026-03-01T10:30:00+01:00", 1'772'357'400, false}},
        {R"({"dateTime":"2026-03-01T10:30","date":"2026-03-01"})", std::nullopt},
        {R"({"dateTime":7,"date":"2024-03-10"})", Moment{"2024-03-10", 1'710'046'800, true}},
        {R"({"date":"2024-02-30"})", std::nullopt},
        {R"({"date":"2024-03-10T00:00:00Z"})", std::nullopt},
        {R"("2024-03-10")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto value = Json::parse(c.value);
        EXPECT_EQ(moment(havana, &value), c.moment);
    }
    EXPECT_EQ(moment(havana, nullptr), std::nullopt);
}

// The row has its title's white space collapsed and leaves the description out; that text only
// shows through the fingerprint. Comparing the dumped text pins the order of the keys as well as
// their values.
TEST(EventOf, KeepsUsableEventsAsCompactRows) {
    const auto utc = zone("UTC");
    const auto item = Json::parse(R"({"id":"ev1","summary":"  Plan\n review ","status":"tentative",
        "transparency":"transparent","description":"abc",
        "start":{"dateTime":"2026-03-01T10:00:00Z"},"end":{"dateTime":"2026-03-01T11:00:00Z"}})");
    const auto event = event_of(utc, item);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->row.dump(),
              R"({"id":"ev1","title":"Plan review","start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z",)"
              R"("all_day":false,"status":"tentative","transparency":"transparent"})");
    EXPECT_EQ(event->fingerprint, fingerprint("2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", &item["description"]));
    EXPECT_EQ(event->start, 1'772'359'200);
    EXPECT_EQ(event->end, 1'772'362'800);

    // One reason for refusal each: a timed start with an all-day end, an end before the start, a
    // cancelled event, a slash in the id, no id, no end.
    const std::string_view refused[] = {
        R"({"id":"ev1","start":{"dateTime":"2026-03-01T10:00:00Z"},"end":{"date":"2026-03-02"}})",
        R"({"id":"ev1","start":{"dateTime":"2026-03-01T10:00:00Z"},"end":{"dateTime":"2026-03-01T09:00:00Z"}})",
        R"({"id":"ev1","status":"cancelled","start":{"date":"2026-03-01"},"end":{"date":"2026-03-02"}})",
        R"({"id":"ev/1","start":{"date":"2026-03-01"},"end":{"date":"2026-03-02"}})",
        R"({"start":{"date":"2026-03-01"},"end":{"date":"2026-03-02"}})",
        R"({"id":"ev1","start":{"date":"2026-03-01"}})",
    };
    for (const auto text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(event_of(utc, Json::parse(text)).has_value());
    }
    // An unknown status does not refuse the event: the key is left out of the row, as is an absent
    // transparency, while a missing title is written as an empty string.
    const auto plain = event_of(utc, Json::parse(R"({"id":"a.b@c_d-1","status":"busy",
        "start":{"date":"2026-03-01"},"end":{"date":"2026-03-02"}})"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->row.dump(), R"({"id":"a.b@c_d-1","title":"","start":"2026-03-01","end":"2026-03-02","all_day":true})");
}

// The form is start, end and 16 hex digits joined by bars. The literal digits pin the hash, so
// replacing it would make unchanged events look changed. A missing, empty or non-string
// description hashes alike, so a move between those forms is no change.
TEST(Fingerprint, SipHashOfTheDescription) {
    const Json abc = "abc";
    const Json number = 7;
    const Json empty = "";
    EXPECT_EQ(fingerprint("a", "b", &abc), "a|b|ef09e0f4895a251d");
    EXPECT_EQ(fingerprint("a", "b", nullptr), "a|b|30406ea523c53def");
    EXPECT_EQ(fingerprint("a", "b", &number), fingerprint("a", "b", nullptr));
    EXPECT_EQ(fingerprint("a", "b", &empty), fingerprint("a", "b", nullptr));
}

// The text is returned as given, not normalised. U+0085 arrives as a JSON escape, so the parsed
// string holds the control character itself. The last value contains a T but is 65 characters long
// and no time.
TEST(DateTime, OnlyTimedStartsWithoutControls) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"dateTime":"2026-03-01T10:00:00Z"})", "2026-03-01T10:00:00Z"},
        {R"({"date":"2026-03-01"})", std::nullopt},
        {R"({"dateTime":"2026-03-01"})", std::nullopt},
        {R"({"dateTime":"2026-03-01T10:00:00Z\u0085"})", std::nullopt},
        {R"({"dateTime":"T)" + std::string(64, '1') + R"("})", std::nullopt},
    };
    for (const auto& [text, time] : cases) {
        SCOPED_TRACE(text);
        const auto value = Json::parse(text);
        EXPECT_EQ(date_time(&value), time);
    }
}

// The store outlives the calls, so the account names are peculiar to this test and the order of
// calls matters. A second keep replaces the first instead of merging, which leaves only e2. Taking
// empties the account, and a second take finds nothing, while the other account keeps its entry.
TEST(Joins, AnAccountsDetailsLeaveTheStoreWhileARead) {
    const std::string account = "joins-test-account";
    EXPECT_TRUE(take_joins(account).empty());
    keep_joins(account, KnownEvents{{"e1", Known{.fingerprint = "f1", .until = 1}}});
    keep_joins(account, KnownEvents{{"e2", Known{.fingerprint = "f2", .until = 2}}});
    keep_joins("joins-test-other", KnownEvents{{"e3", Known{.fingerprint = "f3"}}});
    const auto taken = take_joins(account);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.begin()->first, "e2");
    EXPECT_TRUE(take_joins(account).empty());
    EXPECT_EQ(take_joins("joins-test-other").size(), 1u);
}

}  // namespace
}  // namespace corvane::agents::watch
