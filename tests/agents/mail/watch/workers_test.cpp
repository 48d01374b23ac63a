// The watch set: which accounts a beat names, which workers a beat keeps,
// stops and starts, and the orders' questions and wake-ups; the settings a
// report reply gives a worker; the poll's search start and report body.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/gemini_use/gemini_use.h"
#include "agents/mail/watch/reading/account.h"
#include "agents/mail/watch/reading/events.h"
#include "agents/mail/watch/reading/brief/reads.h"
#include "agents/mail/watch/poll.h"
#include "agents/mail/watch/state/state.h"
#include "agents/mail/watch/workers.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Checks the watch's decisions first on plain values, then its set of workers through a small
// application. The worker map behind WORKERS() belongs to the process, not to an application:
// on_beat, wake, stop and watched_here all work on it, so each WatchSet test has to leave it
// empty. What a beat did is read from the log lines it wrote and from the stop flags of the
// workers it replaced. The names made here are 32 lower-case hex digits, the form parse accepts.
std::string name_of(int i) { return fmt::format("{:032x}", i); }

TEST(WatchList, ValidNamesInOrderAtMostSixteen) {
    Json list = Json::array();
    // After the inserts the list reads: a bare string, the number 7, 32 capitals, 31 letters, then
    // names 1, 2, 1 again, 3 and on to 20. Neither the four malformed entries nor the repeated
    // name uses up one of the sixteen places; if the repeat did, the result would end at name 15.
    for (int i = 1; i <= 20; ++i) list.push_back({{"local", name_of(i)}});
    list.insert(list.begin() + 2, Json{{"local", name_of(1)}});
    list.insert(list.begin(), Json{{"local", std::string(31, 'a')}});
    list.insert(list.begin(), Json{{"local", std::string(32, 'A')}});
    list.insert(list.begin(), Json{{"local", 7}});
    list.insert(list.begin(), Json(name_of(30)));
    std::vector<std::string> first;
    for (int i = 1; i <= 16; ++i) first.push_back(name_of(i));
    EXPECT_EQ(parse(Json{{"inbox_watch", list}}), first);

    // A missing list, a list of the wrong type and a reply that is no object each mean no
    // accounts, not an exception.
    for (const auto* reply : {R"({})", R"({"inbox_watch":{"local":"x"}})", R"({"inbox_watch":null})", R"([])"}) {
        SCOPED_TRACE(reply);
        EXPECT_TRUE(parse(Json::parse(reply)).empty());
    }
}

TEST(Reconcile, KeepsLiveWorkersOfTheSameSignIn) {
    const std::vector<Running> running = {
        {.name = "a", .api_base = "https://p", .user = 1, .live = true},
        {.name = "b", .api_base = "https://p", .user = 1, .live = false},  // ended by itself
        {.name = "c", .api_base = "https://q", .user = 1, .live = true},
        {.name = "d", .api_base = "https://p", .user = 2, .live = true},
        {.name = "e", .api_base = "https://p", .user = 1, .live = true},  // no longer wanted
    };
    // Worker a matches in name, platform and user and is live, so it is in neither list. b has
    // ended, c is on another platform and d is another user's: each is stopped and started again,
    // so its name is in both lists. e is only stopped, f only started.
    EXPECT_EQ(reconcile(running, {"d", "c", "b", "a", "f"}, "https://p", 1),
              (Reconciled{.stop = {"b", "c", "d", "e"}, .start = {"d", "c", "b", "f"}}));
    // With nothing wanted even b, which has already ended, is named for stopping.
    EXPECT_EQ(reconcile(running, {}, "https://p", 1), (Reconciled{.stop = {"a", "b", "c", "d", "e"}, .start = {}}));
}

// The replies are applied one after another to the same object, so each expectation also depends
// on what the replies before it left behind.
TEST(Watching, SettingsOfAReportReply) {
    Watching watching;
    const auto apply = [&watching](std::string_view text) {
        const auto settings = Json::parse(text);
        watching.apply(&settings);
    };
    // Set by hand, so that a null settings pointer is seen to keep the current value and not put a
    // default back.
    watching.snippets = true;
    watching.apply(nullptr);
    EXPECT_TRUE(watching.on);
    EXPECT_TRUE(watching.snippets);

    // Values of the wrong type are not converted: "yes" leaves the watch on, while 1 turns
    // snippets off although they were on just before.
    apply(R"({"on":"yes","snippets":1})");
    EXPECT_TRUE(watching.on);
    EXPECT_FALSE(watching.snippets);
    EXPECT_FALSE(watching.triage);

    apply(R"({"on":false,"snippets":true,"triage":{"on":true,"words":"w"}})");
    EXPECT_FALSE(watching.on);
    EXPECT_TRUE(watching.snippets);
    EXPECT_EQ(watching.triage, (Triage{.words = "w"}));
    EXPECT_FALSE(watching.sort_now);

    // The platform newly takes over the sorting.
    apply(R"({"triage":{"on":true,"mode":"server"}})");
    // Still off from the reply before: a reply that does not carry "on" leaves it as it was.
    EXPECT_FALSE(watching.on);
    EXPECT_TRUE(watching.sort_now);
    // Cleared by hand because apply raises the flag on the change to server mode, not on each
    // reply naming that mode. The same reply again leaves it down; triage switched off and on
    // again counts as a new change and raises it.
    watching.sort_now = false;
    apply(R"({"triage":{"on":true,"mode":"server"}})");
    EXPECT_FALSE(watching.sort_now);
    apply(R"({"triage":{"on":false}})");
    EXPECT_FALSE(watching.triage);
    apply(R"({"triage":{"on":true,"mode":"server"}})");
    EXPECT_TRUE(watching.sort_now);
}

TEST(MailPoll, SearchStartsAndReportBody) {
    constexpr std::int64_t now = 1'772'366'400;
    // The cursor is first brought between a day ago and now, and the 120 seconds of overlap come
    // off after that. Three days back gives now - 86,400 - 120, so a search can reach a day and
    // two minutes back; a cursor in the future gives now - 120.
    const std::pair<std::optional<std::int64_t>, std::int64_t> starts[] = {
        {std::nullopt, 1'772'365'380},       // 15 min and the 2 min overlap
        {now - 3 * 86'400, 1'772'279'880},  // never more than a day back
        {now - 60, now - 180},
        {now + 5'000, now - 120},  // a cursor ahead of the clock
    };
    for (const auto& [cursor, start] : starts) {
        SCOPED_TRACE(cursor.value_or(0));
        EXPECT_EQ(search_start(cursor, now), start);
    }

    Read read;
    EXPECT_EQ(report_body("uid", "acc", std::nullopt, read).dump(), R"({"machine_uid":"uid","account":"acc","messages":[]})");
    read.rows = {Json{{"id", "m1"}}};
    // An empty list of meetings is not the same as none read: it is reported as "upcoming":[],
    // while an unset one leaves the key out, as in the body above.
    read.meetings = std::vector<Json>{};
    read.calendar = Calendar{.value = Json{{"from", "f"}, {"to", "t"}, {"events", Json::array()}}};
    auto body = report_body("uid", "acc", 5, read);
    // Without runs the "runs" key is left out, but without a pause "quota" is still written, as
    // null. The comparison is of dumped text, so the order of the keys counts too.
    report_use(body, {}, std::nullopt);
    EXPECT_EQ(body.dump(), R"({"machine_uid":"uid","account":"acc","messages":[{"id":"m1"}],"cursor":5,"upcoming":[],)"
                           R"("calendar":{"from":"f","to":"t","events":[]},"quota":null})");
    body = report_body("uid", "acc", 5, Read{});
    report_use(body, {Json{{"purpose", "sort"}}}, gemini_use::Pause{.words = "w", .until = 1'772'366'400, .since = 1});
    EXPECT_EQ(body.dump(), R"({"machine_uid":"uid","account":"acc","messages":[],"cursor":5,"runs":[{"purpose":"sort"}],)"
                           R"("quota":{"until":"2026-03-01T12:00:00Z","words":"w","engine":"gemini"}})");
}

constexpr std::string_view origin = "https://corvane.example";

auth::AuthContext signed_in(std::uint64_t user) { return auth::AuthContext{.user_id = user, .api_base = std::string{origin}}; }

// Workers in an application with only what they need; they wait out their
// first pause on a clock that stands still, so none polls.
class WatchSet : public ::testing::Test {
protected:
    void SetUp() override {
        logs_.clear();
        app_ = make(Headless::no);
    }
    // The worker map outlives the fixture, so a beat without accounts empties it for the next
    // test.
    void TearDown() override {
        on_beat(*app_, {}, auth::AuthContext{});
        EXPECT_FALSE(WORKERS().map && !WORKERS().map->empty());
        // The workers' tasks stop where they are, before their clock goes.
        app_->state<rt::Runtime>().shutdown();
        if (headless_) headless_->state<rt::Runtime>().shutdown();
    }

    enum class Headless : bool { no, yes };
    // The runtime has to be managed first, because the states are given its address.
    std::unique_ptr<framework::App> make(Headless headless) {
        auto made = framework::App::create({});
        EXPECT_TRUE(made);
        auto app = std::move(*made);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "watch"});
        manage_states(*app, Stores{.data_dir = dir_.path()},
                      StateDeps{.runtime = &app->state<rt::Runtime>(), .headless = headless == Headless::yes});
        app->manage<WatchState>(
            WatchState{.clock = &clock_, .data_dir = dir_.path(), .headless = headless == Headless::yes});
        return app;
    }
    framework::App& app() { return *app_; }
    // Taking the lines also removes them, so each call returns what was logged since the last one;
    // the tests rely on this to show that a beat logged nothing.
    std::vector<std::string> infos() {
        std::vector<std::string> out;
        for (auto& line : logs_.take())
            if (line.level == log::Level::info && line.message.starts_with("google watch: ")) out.push_back(line.message);
        return out;
    }
    // Returns a shared flag, which can still be read once its worker has left the map. The name
    // must be in the map, or at() throws.
    static StopFlag flag_of(const std::string& name) {
        std::lock_guard lock{WORKERS().mutex};
        return WORKERS().map->at(name).stop;
    }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir dir_;
    std::unique_ptr<framework::App> app_;
    std::unique_ptr<framework::App> headless_;
    // Declared after the applications and so destroyed before them, which is why TearDown has to
    // shut their runtimes down itself.
    rt::ManualClock clock_;
    const std::string a_ = name_of(1), b_ = name_of(2);
};

TEST_F(WatchSet, ABeatKeepsOneWorkerPerAccountOfItsSignIn) {
    const std::vector<std::string> two = {a_, b_};
    const std::vector<std::string> watching_two = {"google watch: watching 2 account(s) here"};
    on_beat(app(), two, signed_in(1));
    EXPECT_EQ(infos(), watching_two);
    EXPECT_TRUE(watched_here(a_, origin, 1));
    on_beat(app(), two, signed_in(1));
    EXPECT_TRUE(infos().empty());

    // Fetched before the next beat, which puts a new worker with its own flag under the same name.
    const auto first = flag_of(a_);
    on_beat(app(), two, signed_in(2));
    EXPECT_EQ(infos(), watching_two);
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(watched_here(a_, origin, 1));
    EXPECT_TRUE(watched_here(a_, origin, 2));
    // The platform's address is compared as text, so a trailing slash makes it another platform.
    EXPECT_FALSE(watched_here(a_, "https://corvane.example/", 2));

    // A worker that ended by itself is replaced by the next beat.
    flag_of(b_)->store(true);
    // The worker is still in the map here; its raised flag alone makes it count as not watching.
    EXPECT_FALSE(watched_here(b_, origin, 2));
    on_beat(app(), two, signed_in(2));
    EXPECT_EQ(infos(), watching_two);
    EXPECT_TRUE(watched_here(b_, origin, 2));

    // A sign-in without a user id watches nothing here.
    on_beat(app(), two, auth::AuthContext{.api_base = std::string{origin}});
    EXPECT_EQ(infos(), std::vector<std::string>{"google watch: watching 0 account(s) here"});
    EXPECT_FALSE(watched_here(a_, origin, 2));
}

TEST_F(WatchSet, AHeadlessProgramStopsEveryWorker) {
    on_beat(app(), {a_, b_}, signed_in(1));
    headless_ = make(Headless::yes);
    // The second application finds the first one's workers in the shared map and stops them. Its
    // next beat changes nothing and so logs nothing.
    on_beat(*headless_, {a_, b_}, signed_in(1));
    EXPECT_EQ(infos(), (std::vector<std::string>{"google watch: watching 2 account(s) here",
                                                 "google watch: watching 0 account(s) here"}));
    EXPECT_FALSE(watched_here(a_, origin, 1));
    on_beat(*headless_, {a_}, signed_in(1));
    EXPECT_TRUE(infos().empty());
}

TEST_F(WatchSet, WakeUpsAndStops) {
    on_beat(app(), {a_}, signed_in(1));
    // A wake-up needs a worker of the same account, platform and user. A refused one leaves no
    // mark behind, and an accepted one is used up by the first woken().
    EXPECT_FALSE(wake(b_, origin, 1));
    EXPECT_FALSE(woken(b_));
    EXPECT_FALSE(wake(a_, origin, 2));
    EXPECT_FALSE(woken(a_));
    EXPECT_TRUE(wake(a_, origin, 1));
    EXPECT_TRUE(woken(a_));
    EXPECT_FALSE(woken(a_));

    // Three things kept per account outside its worker: joins, the last triage word and a brief.
    // stop has to drop them all, or a later worker of the account would start with old ones.
    keep_joins(a_, KnownEvents{{"e1", Known{.fingerprint = "f"}}});
    static_cast<void>(triage_said(a_, "quota"));
    brief::keep(a_, "m1", Json{{"message", {{"id", "m1"}}}}, clock_);
    const auto flag = flag_of(a_);
    stop(a_);
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(watched_here(a_, origin, 1));
    EXPECT_FALSE(wake(a_, origin, 1));
    EXPECT_TRUE(take_joins(a_).empty());
    EXPECT_TRUE(triage_said(a_, "quota")) << "the next word is logged again";
    EXPECT_FALSE(brief::kept(a_, "m1", clock_));
    static_cast<void>(triage_said(a_, std::nullopt));
}

}  // namespace
}  // namespace corvane::agents::watch
