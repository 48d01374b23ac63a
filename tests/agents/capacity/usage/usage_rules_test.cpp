/*
 * Table-driven checks of how stored usage windows turn into decisions: reading a reset time from
 * text, admitting or blocking a launch, measuring what is left, and offering other models or
 * accounts. Each table row builds its windows from small JSON helpers and passes a fixed clock
 * value, so results do not depend on when the tests run. The later tests feed the results of the
 * headroom and admission functions into the account choice, then check that a launch reason
 * survives being written to JSON and read back. The fixture pins the TZ variable, because some
 * expected texts and times depend on the local zone.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/prepared/account_choice.h"
#include "agents/engines/readiness.h"
#include "agents/capacity/usage/usage.h"
#include "json/reader.h"

namespace corvane::agents::usage {
namespace {

using Json = nlohmann::ordered_json;
using engines::Billing;

// Every reading here is in one known zone, whatever the computer's is.
class UsageRules : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv changes the variable.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "Europe/Berlin", 1);
    }
    void TearDown() override {
        // An empty saved_ means TZ was not set before the test. It is then removed again rather
        // than set to an empty string, which is a different state for later tests in the same
        // process.
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    std::optional<std::string> saved_;
};

// Builds one stored reading: the figures under info, and under at the time they were taken in
// epoch seconds. The age checks below work from at.
Json window(Json info, std::int64_t at) { return Json{{"info", std::move(info)}, {"at", at}}; }
// Without a reset the resetsAt key is left out altogether, not written as null, so such rows
// exercise the path where no reset is known.
Json used(double utilization, std::int64_t at, std::optional<std::int64_t> reset = std::nullopt) {
    Json info{{"utilization", utilization}};
    if (reset) info["resetsAt"] = *reset;
    return window(std::move(info), at);
}

// The texts carry no year, so the clock value decides it. A date just past stays in its year: at
// 1'760'097'600 the reset lies 43,260 s back and is kept. At 1'760'227'200 it lies 172,860 s back,
// more than a day, and the answer moves on 365 days.
TEST_F(UsageRules, ResetTexts) {
    struct Case {
        const char* text;
        std::int64_t now;
        std::optional<std::int64_t> reset;
    };
    constexpr std::int64_t oct5 = 1'759'622'400;   // 2025-10-05 00:00 UTC
    constexpr std::int64_t jan1 = 1'735'689'600;   // 2025-01-01 00:00 UTC
    // Four days and 15 hours after jan1: 1'735'689'600 + 399'600 is Jan 5 at 15:00 UTC. The rows
    // that read the text in Berlin expect 3600 less, as winter time there is one hour ahead of
    // UTC.
    constexpr std::int64_t jan5_3pm = 1'736'089'200;
    // The rows cover year choice, then spelling and clock limits, then zones. Case, commas, full
    // stops and outer spaces are tolerated, but hour 13 with pm, minute 75, a missing hour and
    // empty zone brackets give no result. CEST is refused for a January date because Berlin is on
    // CET then. In the skipped-hour row 2:30 does not exist on Mar 30, 2025, so the answer is that
    // date in 2026.
    const Case cases[] = {
        {"Oct 9 at 4:59pm (America/Los_Angeles)", oct5, 1'760'054'340},
        {"Oct 9 at 4:59pm (America/Los_Angeles)", 1'760'011'200, 1'760'054'340},  // the day itself, noon UTC
        {"Oct 9 at 4:59pm (America/Los_Angeles)", 1'760'097'600, 1'760'054'340},  // within a day after it
        {"Oct 9 at 4:59pm (America/Los_Angeles)", 1'760'227'200, 1'791'590'340},  // read 2025-10-12: next year
        {"Feb 29 at 1am (UTC)", 1'738'368'000, 1'709'168'400},  // 2025: only 2024 has the day
        {"Feb 29 at 1am (UTC)", 1'769'904'000, std::nullopt},   // 2026: none of 2025..2027 has it
        {"3pm (Europe/Berlin)", jan1, std::nullopt},
        {"Jan 5, 3:00 PM (UTC)", jan1, jan5_3pm},
        {"jan 5 3pm utc", jan1, jan5_3pm},
        {"Jan 5 at 3pm (Z).", jan1, jan5_3pm},
        {"  January 5 at 15:00 (GMT)..", jan1, jan5_3pm},
        {"Jan 5 at 12am (UTC)", jan1, 1'736'035'200},
        {"Jan 5 at 12pm (UTC)", jan1, 1'736'078'400},
        {"Jan 5 at 13pm (UTC)", jan1, std::nullopt},
        {"Jan 5 at 3:75pm (UTC)", jan1, std::nullopt},
        {"Jan 5 at :30pm (UTC)", jan1, std::nullopt},
        {"Jan 5 at 3pm ()", jan1, std::nullopt},
        {"Jan +5 at 3pm (UTC)", jan1, jan5_3pm},
        {"Jan - at 3pm (UTC)", jan1, std::nullopt},
        {"Jan 5", jan1, std::nullopt},
        {"Smarch 5 at 3pm (UTC)", jan1, std::nullopt},
        // The computer's zone: no zone at all, or its own abbreviation.
        {"Jan 5 at 3pm", jan1, jan5_3pm - 3600},
        {"Jan 5 at 3pm (cet)", jan1, jan5_3pm - 3600},
        {"Jan 5 at 3pm (CEST)", jan1, std::nullopt},
        {"Jan 5 at 3pm (PST)", jan1, std::nullopt},
        {"Jan 5 at 3pm (Mars/Olympus)", jan1, std::nullopt},
        {"Jan 5 at 3pm (/etc/localtime)", jan1, std::nullopt},
        // Clocks turned back: the earlier of the two; a skipped hour: that year has none.
        {"Oct 26 at 2:30am (Europe/Berlin)", 1'759'622'400, 1'761'438'600},
        {"Mar 30 at 2:30am (Europe/Berlin)", 1'740'787'200, 1'774'830'600},
        {"Jan 3 at 9am (UTC)", 1'767'052'800, 1'767'430'800},  // read Dec 30: next year
    };
    for (const auto& c : cases) EXPECT_EQ(parse_reset(c.text, c.now), c.reset) << c.text << " at " << c.now;
}

// An empty block means the launch is admitted. Otherwise the whole block is compared, so a change
// to the reason, retry time, wording or window names fails the row.
TEST_F(UsageRules, Admission) {
    constexpr std::int64_t now = 1'741'000'000;
    // This is now plus 183,620 s, or 2 days, 3 hours and 20 seconds. It falls on a whole minute
    // and is later than the five-hour reset at now + 7200, so the row with both windows spent
    // shows that the later reset becomes the retry time.
    constexpr std::int64_t seven_day_reset = 1'741'183'620;  // Mar 5 15:07 in Berlin
    // The detail expected whenever a limit blocks but no usable retry time exists. With a retry
    // time the text names the date and local offset instead.
    const std::string reached{limit_reached_text};
    struct Case {
        const char* name;
        Entries limits;
        std::optional<std::string> model;
        Billing billing = Billing::subscription;
        bool paid = false;
        std::optional<std::string> label;
        std::optional<AvailabilityBlock> block;
    };
    const auto quota = [](std::vector<std::string> windows, std::optional<std::int64_t> retry, std::string detail) {
        return AvailabilityBlock{.reason = AdmissionReason::quota,
                                 .retry_at = retry,
                                 .detail = std::move(detail),
                                 .blocking_windows = std::move(windows)};
    };
    // Leaves the retry time and the window list at their empty defaults: waiting for a reset does
    // not lift a paid-usage block.
    const auto paid = [](std::string detail) {
        return AvailabilityBlock{.reason = AdmissionReason::paid_usage, .detail = std::move(detail)};
    };
    // The seven-day window is given first on purpose. The expected block names five_hour first, so
    // the output order must not follow the order written here.
    const Entries both_spent{{"seven_day", used(100, now - 60, seven_day_reset)},
                             {"five_hour", used(100, now - 60, now + 7200)}};
    const Json opus_spent = used(100, now - 60);
    // This reading has no utilization, only the overage flag. It still blocks, but with no window
    // named and no retry time, even though its resetsAt is an hour ahead.
    const Json overage = window(Json{{"isUsingOverage", true}, {"resetsAt", now + 3600}}, now - 600);
    // Several rows sit on a boundary. A reading stamped 60 s ahead of the clock still counts and
    // one at 61 s does not; 99.9 is not spent while 100 is; a rejected status blocks even at 3. A
    // model-specific window counts only when the requested model belongs to that family, ignoring
    // case. A spent window whose reset is past, or is stored as a float, still blocks but gives no
    // retry time.
    const Case cases[] = {
        {"both spent",
         both_spent,
         "claude-sonnet-4",
         Billing::subscription,
         false,
         {},
         quota({"five_hour", "seven_day"}, seven_day_reset,
               "Sorry, I'm not available until Mar 5 at 3:07 PM +01:00. My subscription limit has been reached.")},
        {"a reset unknown",
         {{"seven_day", used(100, now - 60)}, {"five_hour", used(100, now - 60, now + 7200)}},
         {},
         Billing::subscription,
         false,
         {},
         quota({"five_hour", "seven_day"}, std::nullopt, reached)},
        {"paid usage allowed", both_spent, {}, Billing::api_key, true, {}, std::nullopt},
        {"api key", {}, {}, Billing::api_key, false, {},
         paid("Sorry, I'm not available on this account because paid usage is disabled.")},
        {"unknown billing", {}, {}, Billing::unknown, false, {},
         paid("Sorry, I'm not available because this account's billing mode could not be confirmed and paid usage is "
              "disabled.")},
        {"provider without a label", {}, {}, Billing::third_party, false, {},
         paid("Allow provider usage to run this account. its provider controls its billing and allowance; My Corvane "
              "cannot verify them.")},
        {"provider label", {}, {}, Billing::third_party, false, "Acme Cloud",
         paid("Allow provider usage to run this account. Acme Cloud controls its billing and allowance; My Corvane "
              "cannot verify them.")},
        {"61 s ahead", {{"five_hour", used(100, now + 61)}}, {}, Billing::subscription, false, {}, std::nullopt},
        {"60 s ahead", {{"five_hour", used(100, now + 60)}}, {}, Billing::subscription, false, {},
         quota({"five_hour"}, std::nullopt, reached)},
        {"at 0", {{"five_hour", used(100, 0)}}, {}, Billing::subscription, false, {}, std::nullopt},
        {"opus family, upper case", {{"seven_day_opus", opus_spent}}, "Claude-OPUS-4", Billing::subscription, false, {},
         quota({"seven_day_opus"}, std::nullopt, reached)},
        {"opus family, sonnet", {{"seven_day_opus", opus_spent}}, "claude-sonnet-4", Billing::subscription, false, {},
         std::nullopt},
        {"opus family, no model", {{"seven_day_opus", opus_spent}}, {}, Billing::subscription, false, {}, std::nullopt},
        {"overage windows", {{"overage", opus_spent}, {"seven_day_overage_included", opus_spent}}, {},
         Billing::subscription, false, {}, std::nullopt},
        {"99.9", {{"five_hour", used(99.9, now - 60)}}, {}, Billing::subscription, false, {}, std::nullopt},
        {"rejected at 3", {{"five_hour", window(Json{{"utilization", 3}, {"status", "rejected"}}, now - 60)}}, {},
         Billing::subscription, false, {}, quota({"five_hour"}, std::nullopt, reached)},
        {"utilization as text", {{"five_hour", window(Json{{"utilization", "100"}}, now - 60)}}, {},
         Billing::subscription, false, {}, std::nullopt},
        {"spent, reset past", {{"five_hour", used(100, now - 9000, now - 10)}}, {}, Billing::subscription, false, {},
         quota({"five_hour"}, std::nullopt, reached)},
        {"reset as a float", {{"five_hour", window(Json{{"utilization", 100}, {"resetsAt", 1.741e9 + 7200.0}}, now)}},
         {}, Billing::subscription, false, {}, quota({"five_hour"}, std::nullopt, reached)},
        {"on overage", {{"five_hour", overage}}, {}, Billing::subscription, false, {},
         quota({}, std::nullopt, reached)},
        {"empty", {}, {}, Billing::subscription, false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admission(c.limits, c.model, now, c.billing, c.paid, c.label), c.block) << c.name;
    }
}

// An entry can be current in three ways: its reset is still ahead, it is spent, or, with no reset,
// it is young enough for its window.
TEST_F(UsageRules, CurrentEntries) {
    constexpr std::int64_t now = 1'741'000'000;
    struct Case {
        const char* name;
        const char* window;
        Json entry;
        bool current;
    };
    // Age limits are inclusive: 18,000 s for five_hour passes and 18,001 fails, while the
    // seven_day names get 604,800 s. A known reset overrides age, so a reading 100,000 s old holds
    // while its reset is one second ahead, and a reset equal to now counts as passed. A spent
    // reading outlives its reset, which keeps the block in the admission test standing. An at that
    // is text or absent makes the entry not current.
    const Case cases[] = {
        {"fresh figure", "five_hour", used(40, now - 100), true},
        {"five hours old", "five_hour", used(40, now - 18'000), true},
        {"older", "five_hour", used(40, now - 18'001), false},
        {"a week for seven_day", "seven_day_sonnet", used(40, now - 604'800), true},
        {"reset passed", "seven_day", used(40, now - 100, now), false},
        {"reset ahead", "five_hour", used(40, now - 100'000, now + 1), true},
        {"spent past its reset", "five_hour", used(100, now - 100'000, now - 5), true},
        {"at as text", "five_hour", Json{{"info", {{"utilization", 100}}}, {"at", "1"}}, false},
        {"no at", "five_hour", Json{{"info", {{"utilization", 100}}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(current_entry(c.window, c.entry, now), c.current) << c.name;
}

TEST_F(UsageRules, BlockJsonKeepsEveryKeyInOrder) {
    // The dumped text is compared, not the parsed value, so key order counts too. Empty members
    // must appear as null and [] rather than vanish.
    EXPECT_EQ(to_json(AvailabilityBlock{.reason = AdmissionReason::paid_usage, .detail = "no"}).dump(),
              R"({"reason":"paid_usage","retry_at":null,"detail":"no","blocking_windows":[]})");
    // No reason is set here, so this also pins quota as the default one.
    EXPECT_EQ(to_json(AvailabilityBlock{.retry_at = 5, .detail = "d", .blocking_windows = {"a", "b"}}).dump(),
              R"({"reason":"quota","retry_at":5,"detail":"d","blocking_windows":["a","b"]})");
}

// Headroom is 100 minus the utilization of the tightest window that applies to the model, held
// within 0 to 100.
TEST_F(UsageRules, Headroom) {
    constexpr std::int64_t now = 1'741'000'000;
    struct Case {
        const char* name;
        Entries limits;
        std::optional<std::string> model;
        Fresh fresh;
        Headroom room;
    };
    // Builds the expected result for rows where a number is known. The unknown and unread rows set
    // only the state, so there the other members must stay at their defaults.
    const auto figure = [](double left, std::string window, std::optional<std::int64_t> reset = std::nullopt) {
        return Headroom{.state = HeadroomState::figure, .remaining = left, .window = std::move(window), .resets_at = reset};
    };
    // In the first row five_hour leaves 60 and seven_day leaves 15, so seven_day wins and its
    // reset goes with it. Equal figures are settled by name, not by the order given. A reading
    // 20,000 s old is past the five-hour limit and gives no figure. With nothing usable, the fresh
    // flag separates unknown, where a reading was made, from unread, where none was.
    const Case cases[] = {
        {"tightest", {{"five_hour", used(40, now)}, {"seven_day", used(85, now, now + 50)}}, "claude-sonnet-4",
         Fresh::yes, figure(15, "seven_day", now + 50)},
        {"equal: first name", {{"seven_day", used(70, now)}, {"five_hour", used(70, now)}}, {}, Fresh::yes,
         figure(30, "five_hour")},
        {"rejected counts as spent", {{"five_hour", window(Json{{"utilization", 10}, {"status", "rejected"}}, now)}},
         {}, Fresh::yes, figure(0, "five_hour")},
        {"over 100", {{"five_hour", used(120, now)}}, {}, Fresh::yes, figure(0, "five_hour")},
        {"negative", {{"five_hour", used(-5, now)}}, {}, Fresh::yes, figure(100, "five_hour")},
        {"a reset in the past is kept", {{"five_hour", used(100, now - 100, now - 10)}}, {}, Fresh::yes,
         figure(0, "five_hour", now - 10)},
        {"other family", {{"seven_day_opus", used(90, now)}}, "claude-sonnet-4", Fresh::yes,
         {.state = HeadroomState::unknown}},
        {"stale, read", {{"five_hour", used(10, now - 20'000)}}, {}, Fresh::yes, {.state = HeadroomState::unknown}},
        {"none, not read", {}, {}, Fresh::no, {.state = HeadroomState::unread}},
    };
    for (const auto& c : cases) EXPECT_EQ(headroom(c.limits, c.model, now, c.fresh), c.room) << c.name;
}

TEST_F(UsageRules, CapacityModels) {
    constexpr std::int64_t now = 1'741'000'000;
    // The five_hour window applies to every model family in these rows, so this one entry gives
    // each candidate 50 left.
    const Entries half{{"five_hour", used(50, now)}};
    const Entries opus_spent{{"five_hour", used(50, now)}, {"seven_day_opus", used(100, now)}};
    // There is no general window here, so an opus candidate has no figure at all. The last row
    // shows that such a model is not offered.
    const Entries sonnet_spent{{"seven_day_sonnet", used(100, now)}};
    using List = std::vector<std::string>;
    struct Case {
        const char* name;
        Entries limits;
        std::optional<std::string> model;
        // No list and an empty list are different inputs: without a list a fable model falls back
        // to opus, while an empty list offers nothing.
        std::optional<List> candidates;
        List models;
    };
    // A bare family word is skipped when the model in use belongs to that family, ignoring case,
    // yet a different full name from the same family, such as claude-sonnet-4-1, is still offered.
    // Only the first four candidates are looked at, so e is dropped.
    const Case cases[] = {
        {"no model", half, std::nullopt, List{"opus"}, {}},
        {"fable without a list", half, "claude-FaBle-1", std::nullopt, {"opus"}},
        {"sonnet without a list", half, "claude-sonnet-4", std::nullopt, {}},
        {"empty list", half, "claude-fable-1", List{}, {}},
        {"family in use skipped", half, "claude-Sonnet-4", List{"sonnet", "opus"}, {"opus"}},
        {"opus spent", opus_spent, "claude-Sonnet-4", List{"sonnet", "opus", "haiku"}, {"haiku"}},
        {"the same model", half, "claude-sonnet-4", List{"claude-sonnet-4", "claude-sonnet-4-1"}, {"claude-sonnet-4-1"}},
        {"only four looked at", half, "claude-sonnet-4", List{"a", "b", "c", "d", "e"}, {"a", "b", "c", "d"}},
        {"no figure", sonnet_spent, "claude-sonnet-4", List{"opus"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(capacity_models(c.limits, c.model, c.candidates, now), c.models) << c.name;
}

// The account choice over headrooms read from stored windows.
TEST_F(UsageRules, ChoiceOverStoredWindows) {
    constexpr std::int64_t now = 1'741'000'000;
    // Takes the percentage used, not the percentage left: room(85) has 15 remaining.
    const auto room = [](double percent_used) {
        return headroom(Entries{{"five_hour", used(percent_used, now)}}, "claude-sonnet-4", now, Fresh::yes);
    };
    // Fills in the bound account, the clock and the two candidates b0 and b1, so callers pass an
    // empty bound merely as a placeholder. The entries of probed match the candidates by position.
    const auto choose = [&](commands::Choice choice) {
        choice.bound = {.engine = "claude-agent", .profile = "main"};
        choice.now = now;
        for (std::size_t i = 0; i < 2; ++i)
            choice.candidates.push_back({.engine = "claude-agent", .profile = "b" + std::to_string(i)});
        return commands::decide(choice);
    };
    // The bound account and the one probed candidate both have 15 left. A move would gain nothing,
    // so the decision is to stay, recorded as stayed_low.
    auto low = choose({.bound = {}, .bound_headroom = room(85), .probed = {room(85)}});
    ASSERT_TRUE(low);
    EXPECT_EQ(low->outcome, LaunchOutcome::stayed_low);
    // The boundary lies between 15 and 16 remaining: at 85 used the pass runs, at 84 it does not,
    // and the choice below then returns no decision.
    EXPECT_TRUE(commands::pass_runs(room(85), std::nullopt));
    EXPECT_FALSE(commands::pass_runs(room(84), std::nullopt));
    EXPECT_FALSE(choose({.bound = {}, .bound_headroom = room(84)}));

    // previous_move is an index into the candidates, so 1 stands for b1. It is kept with 50 left
    // although b0 has 90, which stops launches from hopping between accounts.
    auto sticky = choose({.bound = {}, .bound_headroom = room(71), .probed = {room(10), room(50)}, .previous_move = 1});
    ASSERT_TRUE(sticky);
    EXPECT_EQ(sticky->outcome, LaunchOutcome::moved);
    EXPECT_EQ(sticky->chosen->profile, "b1");
    EXPECT_EQ(sticky->chosen->remaining, 50);
    EXPECT_EQ(sticky->chosen->window, "five_hour");

    // Joins the two halves under test: the block from admission and the same windows together give
    // the headroom of the blocked account.
    const auto blocked = commands::bound_headroom(
        admission(Entries{{"five_hour", used(100, now)}}, "claude-sonnet-4", now, Billing::subscription, false, {}),
        Entries{{"five_hour", used(100, now)}}, "claude-sonnet-4", now);
    // Goes to decide directly because the choose helper adds two candidates, and this case needs
    // none.
    commands::Choice alone{.bound = {.engine = "claude-agent", .profile = "main"}, .bound_headroom = blocked, .now = now};
    auto stayed = commands::decide(alone);
    ASSERT_TRUE(stayed);
    EXPECT_EQ(stayed->outcome, LaunchOutcome::stayed_no_backup);
    EXPECT_TRUE(stayed->considered.empty());
    EXPECT_FALSE(stayed->chosen);
}

TEST_F(UsageRules, LaunchReasonsReadBack) {
    const LaunchReason reason{
        .kind = LaunchKind::capacity,
        .outcome = LaunchOutcome::moved,
        .primary = {.engine = "claude-agent", .profile = "main", .state = HeadroomState::blocked, .remaining = 0.0},
        .chosen = AccountHeadroom{.engine = "claude-agent",
                                  .profile = "b0",
                                  .state = HeadroomState::figure,
                                  .remaining = 42.5,
                                  .window = "five_hour",
                                  .resets_at = 1'741'000'000},
        .considered = {{.engine = "claude-agent", .profile = "b0", .state = HeadroomState::figure, .remaining = 42.5}},
        .at = 1'740'000'000};
    // The full round trip compares every member, including the primary account, whose window and
    // reset were left unset and must come back unset.
    EXPECT_EQ(read_launch_reason(to_json(reason)), reason);

    // The chosen account and the remaining figure are absent here, not null. Both forms must read
    // as empty.
    auto sparse = json::parse(
        R"({"kind":"capacity","outcome":"stayed_no_backup","primary":{"engine":"e","profile":"p","state":"unread"},)"
        R"("considered":[],"at":5})");
    ASSERT_TRUE(sparse);
    auto read = read_launch_reason(*sparse);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->chosen);
    EXPECT_FALSE(read->primary.remaining);

    // Words of a newer build are kept byte for byte.
    const std::string_view later =
        R"({"kind":"quota","outcome":"waited","primary":{"engine":"e","profile":"p","state":"unread","remaining":null,)"
        R"("window":null,"resets_at":null},"chosen":null,"considered":[],"at":5})";
    // The kind and outcome are words the enums used above do not cover, yet they must be written
    // back unchanged. The text spells out its empty members as null, in order, because the
    // comparison is on the dumped string.
    auto kept = read_launch_reason(*json::parse(later));
    ASSERT_TRUE(kept);
    EXPECT_EQ(to_json(*kept).dump(), later);

    struct Bad {
        const char* text;
        std::string error;
    };
    // Unlike kind and outcome, an unfamiliar account state is an error. Missing required fields
    // are reported by name, also inside an element of considered.
    const Bad bad[] = {
        {R"({"kind":"capacity","outcome":"moved","considered":[],"at":5})", "missing field `primary`"},
        {R"({"kind":"capacity","outcome":"moved","primary":{"engine":"e","profile":"p","state":"full"},)"
         R"("considered":[],"at":5})",
         "unknown variant `full`"},
        {R"({"kind":"capacity","outcome":"moved","primary":{"engine":"e","profile":"p","state":"unread"},)"
         R"("considered":[{"engine":"e","state":"unread"}],"at":5})",
         "missing field `profile`"},
    };
    for (const auto& b : bad) {
        auto value = json::parse(b.text);
        // The text itself must parse, so that a failure further down can come only from reading
        // the reason.
        ASSERT_TRUE(value);
        auto result = read_launch_reason(*value);
        ASSERT_FALSE(result) << b.text;
        // Only the start of the message is fixed, so the reader may add details such as a position
        // after it.
        EXPECT_TRUE(result.error().message.starts_with(b.error)) << result.error().message;
    }
}

}  // namespace
}  // namespace corvane::agents::usage
