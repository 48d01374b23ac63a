// Approved writes in the program assembled through its setup: the fake
// platform's heartbeat marks a pass, hands out the actions and takes the
// answers; the extension's stand-in on the published MCP SDK runs the tools
// of an account connected here.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/google/helper_writes/actions_ledger.h"
#include "agents/google/helper_writes/helper_writes.h"
#include "app/program.h"
#include "app/setup.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "machine/presence.h"
#include "rt/clock.h"
#include "rt/random_id.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/failing_ops.h"
#include "support/fake_platform.h"
#include "support/google_account.h"
#include "support/log_capture.h"

namespace corvane::agents::helper_writes {
namespace {

using namespace std::chrono_literals;

// The initialiser makes the call while globals are set up, ahead of any test body. Nothing reads
// the reference afterwards, hence maybe_unused.
[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

constexpr std::string_view register_path = "/api/corvane/machine/register";
constexpr std::string_view heartbeat_path = "/api/corvane/machine/heartbeat";
constexpr std::string_view fetch_path = "/api/corvane/desktop/helper/actions";
constexpr std::string_view answer_path = "/api/corvane/desktop/helper/action/result";
// The & and # would split or end a query string if they were not percent-encoded, so the fetch
// must show a%26b%23c. In a JSON body the same text stands as it is.
constexpr std::string_view uid = "a&b#c";
constexpr std::uint64_t owner = 42;

// Wraps `data` the way the platform's replies carry it: a true status beside the payload.
std::string envelope(const Json& data) { return Json{{"status", true}, {"data", data}}.dump(); }

// Fails the rename of a ledger write: nothing of it lands.
class FailingRename : public durable::FileOps {
public:
    // Matches on the target name, so the temporary file's name does not matter and renames to
    // other names go through to the real call.
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (to.filename() == "actions.json") {
            // A caller of rename learns the cause from errno, so it is set along with the -1.
            errno = EIO;
            return -1;
        }
        return durable::FileOps::rename(from, to);
    }
};

// A test scripts the platform's replies, calls beat() to send a mark and settle() to wait for the
// resulting passes, then compares the recorded requests with the tool calls of the scenario. The
// platform's handler and the test body share mark_, under mutex_; the pass runs on clock_, which
// the tests move by hand.
class WritesPass : public ::testing::Test {
protected:
    // The order matters: the private homes, the machine_uid file and the scripted replies have to
    // exist before the program is built and may look for them, and the session is set last because
    // the wait that follows is for the registration it leads to.
    void SetUp() override {
        // As a subreaper this process inherits orphaned descendants, which lets TearDown tell
        // whether a tool's process group has really ended.
        agents::testing::become_subreaper();
        support::use_private_homes(home_.path());
        std::filesystem::create_directories(data_);
        support::write_file(data_ / "machine_uid", uid);
        platform_.reply("POST", std::string{register_path}, 200,
                        R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        // The exchange empties mark_, so a mark rides on exactly one heartbeat and the beats after
        // it carry empty data. The mark is pasted in as raw JSON: "1.5" arrives as the number 1.5,
        // not as a string.
        platform_.respond("POST", std::string{heartbeat_path}, [this](const support::RecordedRequest&) {
            std::lock_guard lock{mutex_};
            const auto mark = std::exchange(mark_, std::string{});
            return support::FakeReply{
                .status = 200,
                .body = mark.empty() ? R"({"status":true,"data":{}})"
                                     : fmt::format(R"({{"status":true,"data":{{"helper_actions":{}}}}})", mark)};
        });
        // Covers what a test does not script: an answer post is accepted, and a fetch finds no
        // actions.
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true})"});
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        // The shell is built once, when the lambda is created, and each call returns a copy of it.
        params.capture = [shell = support::node_shell(home_.path())] { return shell; };
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        // Set before anyone is signed in, so that the first pass already measures ages and waits
        // on the manual clock.
        writes().clock = &clock_;
        // The explicit length of 3 keeps the zero byte inside the text; converted from the bare
        // literal, the string would end after its first letter.
        account_ = support::connect_google_account(data_, local_, platform_.origin(), owner, std::string("k\0y", 3),
                                                   std::string{support::sample_token}, support::KeyIn::direct_copy);
        auth::set_session(app(), auth::Session{.token = "t-1", .user = Json{{"id", owner}}});
        ASSERT_TRUE(support::pump_until([&] { return !sent(register_path).empty(); }));
    }
    // The checks run while the program still exists: first the pass must be idle, then the process
    // group of each recorded start must be gone. A tool that ended only through the program's
    // shutdown would therefore be noticed. The guard covers a SetUp that stopped before program_
    // was built.
    void TearDown() override {
        if (program_) {
            EXPECT_TRUE(support::pump_until([&] { return !writes().busy.load(); }));
        }
        for (const auto& start : scenario_.starts())
            EXPECT_TRUE(agents::testing::group_gone(start["pid"].get<pid_t>()));
        // Must happen here and not be left to the destructor: clock_, mutex_ and mark_ are
        // declared after program_ and so are destroyed before it, while the program still points
        // at the clock and the heartbeat handler uses the other two.
        program_.reset();
    }

    framework::App& app() { return program_->app(); }
    Writes& writes() { return app().state<Writes>(); }

    // A beat whose reply carries `mark` as `helper_actions`, once it was sent.
    void beat(std::string mark) {
        {
            // The block ends the lock before the kick and the wait, because the heartbeat handler
            // and the wait's own condition take the same mutex.
            std::lock_guard lock{mutex_};
            mark_ = std::move(mark);
        }
        machine::kick_now(app());
        // An empty mark_ means that a heartbeat has arrived and taken it. It does not mean that
        // the program has read the reply, so what follows from a beat needs a wait of its own,
        // such as settle().
        ASSERT_TRUE(support::pump_until([&] {
            std::lock_guard lock{mutex_};
            return mark_.empty();
        }));
    }
    // Scripts one fetch. A later fetch without a hand_out of its own gets the default reply, which
    // has no actions.
    void hand_out(const Json& actions, std::chrono::milliseconds delay = 0ms) {
        platform_.reply("GET", std::string{fetch_path},
                        support::FakeReply{.status = 200, .body = envelope(Json{{"actions", actions}}), .delay = delay});
    }
    // The pass ran to its end after `fetches` fetches.
    void settle(std::size_t fetches) {
        // `fetches` counts from the start of the test, not from the last call. The flag alone
        // could be seen idle before the pass has begun, and the count alone is reached while the
        // pass still works, so both are needed; the check after them catches a pass too many.
        ASSERT_TRUE(support::pump_until([&] { return sent(fetch_path).size() >= fetches && !writes().busy.load(); }));
        EXPECT_EQ(sent(fetch_path).size(), fetches);
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }
    [[nodiscard]] std::vector<std::string> answers() const {
        std::vector<std::string> out;
        for (const auto& request : sent(answer_path)) out.push_back(request.body);
        return out;
    }
    // The tools called, each as its name and arguments.
    [[nodiscard]] std::vector<std::string> tools() const { return scenario_.tool_calls(); }
    // `age` is how many seconds ago the action was approved by the manual clock, which stands
    // still unless a test advances it, so an age of 3600 is still 3600 when the pass looks at it.
    Json action(std::uint64_t id, std::string kind, Json arguments, std::int64_t age = 60) const {
        const auto decided = clock_.wall_now() - std::chrono::seconds(age);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(decided.time_since_epoch()).count();
        const auto shown = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point{std::chrono::seconds{seconds}});
        std::tm parts{};
        gmtime_r(&shown, &parts);
        // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 are written as 2023-11.
        return Json{{"id", id},
                    {"kind", std::move(kind)},
                    {"account", Json{{"local", local_}, {"name", "Work"}}},
                    {"arguments", std::move(arguments)},
                    {"decided_at", fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900,
                                               parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                                               parts.tm_sec)}};
    }
    // Members of `extra` replace those of the same name and are otherwise appended, which fixes
    // their place in the tool call's text.
    static Json mail(Json extra = Json::object()) {
        Json arguments{{"to", {"ann@x.org"}}, {"subject", "Hi"}, {"body", "b"}};
        for (auto& [key, value] : extra.items()) arguments[key] = value;
        return arguments;
    }
    // `rest` is raw JSON placed between the id and the machine's uid. Answers are compared as
    // whole strings, so the order of members counts as well.
    static std::string answered(std::uint64_t id, std::string_view rest) {
        return fmt::format(R"({{"id":{},{},"machine_uid":"a&b#c"}})", id, rest);
    }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir home_{"corvane-writes"};
    std::filesystem::path data_ = home_ / "data";
    std::string local_ = rt::random_hex();
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    support::GoogleScenario scenario_{home_.path()};
    std::unique_ptr<test::Program> program_;
    rt::ManualClock clock_;
    support::GoogleAccount account_;
    std::mutex mutex_;
    std::string mark_;  // guarded by mutex_
};

// Of the marks sent to the desktop program, 0, -1 and 1.5 start nothing and 57 starts the first
// pass. The two beats that follow find it waiting for its fetch and together owe a single further
// pass, which makes two fetches and not three.
TEST_F(WritesPass, OnlyAWholeMarkStartsAPassAndBeatsDuringItOweOneMore) {
    // The first pass waits for its actions (within the fetch's 15 s) past
    // the next two beats, each 5 s after the one before.
    hand_out(Json::array({action(7, "x", Json::object())}), 12000ms);
    // A headless program runs none, whatever its beats say. The loop sends a
    // beat only after the one before was handed out, so the program is made
    // a desktop one again once the next beat has arrived.
    writes().headless = true;
    beat("1");
    beat("0");
    writes().headless = false;
    for (const char* mark : {"0", "-1", "1.5", "57"}) beat(mark);
    // Two marked beats while the first pass waits for its actions.
    for (int i = 0; i < 2; ++i) beat("1");
    settle(2);
    EXPECT_EQ(sent(fetch_path)[0].target, "/api/corvane/desktop/helper/actions?machine_uid=a%26b%23c");
    // The owed pass found nothing more to do.
    EXPECT_EQ(answers(), std::vector<std::string>{answered(7, R"("ok":false,"error":"bad_args")")});
}

// All 25 actions are of an unknown kind, so the twenty that are looked at are refused without
// starting a tool; the last five get no answer at all.
TEST_F(WritesPass, AnswersTheFirstTwentyAndRunsOnlyWithinTheHour) {
    Json many = Json::array();
    for (std::uint64_t id = 1; id <= 25; ++id) many.push_back(action(id, "x", Json::object()));
    hand_out(many);
    beat("1");
    settle(1);
    EXPECT_EQ(answers().size(), 20u);
    EXPECT_EQ(answers().back(), answered(20, R"("ok":false,"error":"bad_args")"));

    // The hour's last second still runs (here: refused by the direct run, as
    // the account is no one's); one second more is never run.
    auto stranger = action(8, "send_email", mail(), 3600);
    stranger["account"]["local"] = rt::random_hex();
    hand_out(Json::array({stranger, action(9, "send_email", mail(), 3601)}));
    beat("1");
    settle(2);
    // Index 20 is the first answer of the second pass. Ids 8 and 9 were already refused as
    // bad_args in the first one and get a different answer here, so such a refusal is not replayed
    // from the ledger.
    EXPECT_EQ(answers()[20], answered(8, R"("ok":false,"error":"not_owner")"));
    EXPECT_EQ(answers()[21], answered(9, R"("ok":false,"error":"approval_expired")"));
    EXPECT_TRUE(scenario_.starts().empty());
}

TEST_F(WritesPass, ActionsBecomeTheirToolCallsAndAnswers) {
    scenario_.set(Json{{"tools",
                        {{"gmail_send", {{"id", "m1"}, {"threadId", "t0"}}},
                         {"gmail_createDraft", {{"id", "d1"}}},
                         {"gmail_sendDraft", {{"id", "m2"}, {"threadId", "t1"}}},
                         {"calendar_createEvent",
                          {{"id", "e1"}, {"htmlLink", "http://cal/e1"}, {"hangoutLink", "https://meet/e1"}}}}}});
    // An empty reply_to counts as none and leads to a plain send. With "t1" the mail becomes a
    // draft in that thread, which is then sent by the id d1 that the first call returned. The
    // video value "yes" is no boolean, so the fourth action runs nothing.
    hand_out(Json::array({
        action(1, "send_email", mail({{"reply_to", ""}})),
        action(2, "send_email", mail({{"reply_to", "t1"}})),
        action(3, "create_event", Json{{"title", "T"}, {"start", "s"}, {"end", "e"}, {"video", true}}),
        action(4, "create_event", Json{{"title", "T"}, {"start", "s"}, {"end", "e"}, {"video", "yes"}}),
    }));
    // Taken: an answer the platform already has, or one it no longer wants.
    platform_.reply("POST", std::string{answer_path}, 404, "");
    platform_.reply("POST", std::string{answer_path}, 409, "");
    beat("1");
    settle(1);
    // Four actions, four posts: neither the 404 nor the 409 led to another attempt, unlike the
    // 500s of the next test.
    EXPECT_EQ(sent(answer_path).size(), 4u);
    EXPECT_EQ(tools(), (std::vector<std::string>{
                           R"(gmail_send {"to":["ann@x.org"],"subject":"Hi","body":"b"})",
                           R"(gmail_createDraft {"to":["ann@x.org"],"subject":"Hi","body":"b","threadId":"t1"})",
                           R"(gmail_sendDraft {"draftId":"d1"})",
                           R"(calendar_createEvent {"summary":"T","start":{"dateTime":"s"},"end":{"dateTime":"e"},"addGoogleMeet":true})",
                       }));
    EXPECT_EQ(answers(), (std::vector<std::string>{
                             answered(1, R"("ok":true,"result":{"id":"m1","thread_id":"t0"})"),
                             answered(2, R"("ok":true,"result":{"id":"m2","thread_id":"t1"})"),
                             answered(3, R"("ok":true,"result":{"event_id":"e1","meet_link":"https://meet/e1"})"),
                             answered(4, R"("ok":false,"error":"bad_args")"),
                         }));
    // Each run had only its own feature's write tools.
    const auto starts = scenario_.starts();
    // Four tool calls come from three starts, as creating and sending the draft share one run and
    // the refused event has none. That is why the calendar run is at index 2.
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0]["env"]["WORKSPACE_FEATURE_OVERRIDES"], *google::overrides_on("gmail.write"));
    EXPECT_EQ(starts[2]["env"]["WORKSPACE_FEATURE_OVERRIDES"], *google::overrides_on("calendar.write"));
}

TEST_F(WritesPass, AnAnswerThePlatformMissedIsSentAgainFromTheLedgerNotRunAgain) {
    // Three failures use up the three attempts of one pass; the post after them gets the default
    // reply and succeeds.
    for (int i = 0; i < 3; ++i) platform_.reply("POST", std::string{answer_path}, 500, "");
    hand_out(Json::array({action(7, "send_email", mail())}));
    beat("1");
    // The second and third attempts wait 2 s and 4 s on the pass's clock.
    for (const auto wait : {2s, 4s}) {
        // The clock may move only once the pass is asleep on it; advanced earlier, the time would
        // pass before the wait began and the pass would sleep on.
        ASSERT_TRUE(support::pump_until([&] { return clock_.sleepers() == 1; }));
        EXPECT_EQ(*clock_.next_wake() - clock_.monotonic_now(), wait);
        clock_.advance(wait);
    }
    settle(1);
    EXPECT_EQ(sent(answer_path).size(), 3u);
    EXPECT_TRUE(std::ranges::any_of(logs_.take_messages(), [](const std::string& line) {
        return line == "google: approved action 7 done but Corvane was not told";
    }));

    hand_out(Json::array({action(7, "send_email", mail())}));
    beat("1");
    settle(2);
    // The fourth post carries the saved answer of the first run, and the count of tools stays at
    // one: the mail went out once although the action was handed out twice.
    EXPECT_EQ(sent(answer_path).size(), 4u);
    EXPECT_EQ(answers().back(), answered(7, R"("ok":true,"result":{"id":"gmail_send-1"})"));
    EXPECT_EQ(tools().size(), 1u);
}

TEST_F(WritesPass, AnActionCutOffWhileRunningIsNeverRunAgain) {
    Ledger ledger;
    // Leaves the record a process would leave if it ended in the middle of a run. Origin and owner
    // must be those of the session set up here, since an entry is found by id, origin and owner
    // together.
    ledger.mark_running(7, platform_.origin(), owner, 1'700'000'000);
    ASSERT_TRUE(save_ledger(ledger_file(data_), ledger, 1'700'000'000));
    hand_out(Json::array({action(7, "send_email", mail())}));
    beat("1");
    settle(1);
    EXPECT_EQ(answers(), std::vector<std::string>{answered(7, R"("ok":false,"error":"interrupted_unknown")")});
    EXPECT_TRUE(scenario_.starts().empty());

    // A run whose mark cannot be recorded is neither run nor answered.
    FailingRename failing;
    writes().ops = &failing;
    hand_out(Json::array({action(8, "send_email", mail())}));
    beat("1");
    settle(2);
    // Taken back once the pass has settled and before `failing` leaves its scope, so the program
    // keeps no pointer to a dead object.
    writes().ops = nullptr;
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_TRUE(scenario_.starts().empty());

    // A ledger that cannot be trusted stops every pass before its fetch.
    support::write_file(ledger_file(data_), "{");
    beat("1");
    ASSERT_TRUE(support::pump_until([&] {
        const auto lines = logs_.take_messages();
        return std::ranges::any_of(lines, [](const std::string& line) {
            return line == "google: the approved actions record could not be read; no approved action runs";
        });
    }));
    // The total is still two, so the beat after the file was spoilt led to no fetch.
    settle(2);
}

// A mark whose save failed is neither kept for the next save nor left on
// disk: the action never ran, so handed out again it runs.
TEST_F(WritesPass, AnActionWhoseMarkWasNotSavedRunsWhenHandedOutAgain) {
    using Step = support::FailingWrites::Step;
    struct Case {
        Step step;
        std::uint64_t first;
    };
    // The two steps lie on either side of the moment the file appears: a failed rename leaves the
    // old ledger, while a failed flush of the folder comes after the new one is in place, so the
    // mark has to be taken out again. The ids are ten apart to keep the second case clear of the
    // first one's entries.
    const Case cases[] = {{Step::rename, 7}, {Step::flush_folder, 17}};
    std::size_t fetches = 0;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        support::FailingWrites failing{"actions.json", c.step};
        writes().ops = &failing;
        // The save for the first action fails and the one for the second succeeds. Had the failed
        // mark stayed in memory, that second save would have written it out, and the first action
        // would later count as interrupted.
        hand_out(Json::array({action(c.first, "send_email", mail()), action(c.first + 1, "send_email", mail())}));
        beat("1");
        settle(++fetches);
        writes().ops = nullptr;
        EXPECT_EQ(failing.failed(), 1u);
        hand_out(Json::array({action(c.first, "send_email", mail())}));
        beat("1");
        settle(++fetches);
        // The second action is answered in the first pass and the first only when it is handed out
        // again, hence the reversed order.
        for (const auto id : {c.first + 1, c.first})
            expected.push_back(answered(id, R"("ok":true,"result":{"id":"gmail_send-1"})"));
    }
    EXPECT_EQ(answers(), expected);
    EXPECT_EQ(tools().size(), 4u);
}

TEST_F(WritesPass, AnAnswerIsPostedOnlyAsThePersonWhoseActionItWas) {
    ASSERT_TRUE(auth::write_stored(app().state<auth::AuthState>().creds(),
                                   auth::StoredCreds{.refresh_token = "r", .api_base = platform_.origin(),
                                                     .email = "ann@x.org"}));
    platform_.reply("POST", "/api/refresh_token", 200, envelope(Json{{"access_token", "t-3"}}));
    // Another person signs in while the first answer is under way; it is
    // refused, and the refresh keeps that other person.
    platform_.reply("POST", std::string{answer_path}, support::FakeReply{.status = 401, .body = "", .delay = 1500ms});
    hand_out(Json::array({action(7, "x", Json::object())}));
    beat("1");
    ASSERT_TRUE(support::pump_until([&] { return !sent(answer_path).empty(); }));
    auth::set_session(app(), auth::Session{.token = "t-2", .user = Json{{"id", owner + 1}}});
    // After the refresh the pass waits before its next attempt. Moving the clock by 2 s lets that
    // attempt come due, and the single recorded post shows that it sent nothing, the signed-in
    // person now being owner + 1.
    ASSERT_TRUE(support::pump_until([&] { return clock_.sleepers() == 1; }));
    clock_.advance(2s);
    settle(1);
    EXPECT_EQ(sent(answer_path).size(), 1u);
    EXPECT_EQ(sent("/api/refresh_token").size(), 1u);
    // The new token belongs to the session in place when the refresh ended, so the refresh did not
    // bring the first person back.
    EXPECT_EQ(app().state<auth::AuthState>().current_token(), "t-3");
}

}  // namespace
}  // namespace corvane::agents::helper_writes
