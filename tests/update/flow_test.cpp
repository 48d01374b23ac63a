/*
 * Drives the updater from check to restart against a local feed server, with freshly signed
 * artifacts and a plain file in place of the running AppImage. The fixture hands the update state
 * callbacks that record what it announces and which exits it asks for, and the tests compare those
 * records with the returned outcome, the held offer and the file's bytes. Replies queued on the
 * feed are used up one per request, in order, so the number of queued offers has to match the
 * number of checks a test makes. The loop tests run on the runtime's threads, which is why the
 * records are locked.
 */
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"
#include "update/update.h"
#include "updater/fixture.h"

namespace corvane {
namespace {

using testing::Feed;
using testing::Signer;

constexpr std::string_view user_agent = "ReDezidid/0.63.1 (linux x86_64)";

// Sets an environment variable for the test's lifetime.
class EnvVar {
public:
    // The name is kept as a pointer and used again by the destructor, so it must outlive the
    // object; the tests pass literals. A value already set is overwritten.
    EnvVar(const char* name, const char* value) : name_{name} { ::setenv(name, value, 1); }
    // Removes the variable instead of restoring an earlier value, which fits the fixture, as SetUp
    // starts each test with both variables unset.
    ~EnvVar() { ::unsetenv(name_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
};

// A test calls make_state() before the helpers that use the state. check() and apply() run one
// task to its end on the runtime, while start_loop leaves work running there beside the test.
class UpdateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("MY_CORVANE_URL");
        ::unsetenv("MY_CORVANE_UPDATE_URL");
        // The known content lets a test tell a replaced program from an untouched one.
        support::write_file(appimage, "old program");
    }

    // The callbacks hold a pointer to the fixture and read its members when called, so a test may
    // still change busy after this. The millisecond timings let the loop make many checks within
    // one wait.
    update::UpdateState& make_state(bool headless = false) {
        state = std::make_unique<update::UpdateState>(update::UpdateDeps{
            .runtime = &runtime,
            .client = feed.client(runtime),
            .feed_endpoints = {feed.feed_url()},
            .pubkey = signer.pubkey(),
            .running_version = "0.63.1",
            .user_agent = std::string{user_agent},
            .headless = headless,
            .timings = {.first = std::chrono::milliseconds(1), .between = std::chrono::milliseconds(5)},
            .download = feed.download(),
            .appimage_path = [this]() -> std::optional<std::filesystem::path> {
                // No path stands for a program that was not started from an AppImage.
                if (!has_appimage) return std::nullopt;
                return appimage;
            },
            .exit_plan = [] { return shutdown::ExitPlan::of(shutdown::ExitPlan::Kind::supervised_exit); },
            .request_exit = [this](shutdown::ExitPlan plan) {
                // Read before the lock is taken, so the fixture's mutex is not held during a call
                // into the state.
                const auto shown = state->status().state;
                std::lock_guard lock{mutex};
                exits.push_back(plan);
                shown_at_exit.push_back(shown);
            },
            .busy_tally = [this] { return update::Tally{.agent = busy.load(), .other = 0}; },
            .live_sessions = [] { return std::uint64_t{1}; },
            .window_labels = [] { return std::vector<std::string>{"main"}; },
            .emit = [this](nlohmann::ordered_json payload) {
                std::lock_guard lock{mutex};
                emitted.push_back(std::move(payload));
            },
        });
        return *state;
    }

    update::CheckOutcome check() { return support::run_task(runtime, update::check(*state)); }
    update::StatusOutcome apply(std::string action) {
        return support::run_task(runtime, update::update_apply(*state, std::move(action)));
    }
    // Hands over the announcements so far and empties the list, so a later call returns just what
    // came in between.
    std::vector<nlohmann::ordered_json> take_emitted() {
        std::lock_guard lock{mutex};
        return std::exchange(emitted, {});
    }
    std::size_t exit_count() {
        std::lock_guard lock{mutex};
        return exits.size();
    }
    // Counts what the server has received, so a test can tell a reused offer from a new request.
    std::size_t requests_for(std::string_view path) {
        const auto all = feed.server.requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.path() == path; }));
    }

    std::unique_ptr<update::UpdateState> state;  // destroyed after the runtime has stopped
    support::TempDir dir{"corvane-update"};
    // Takes the path of dir, which therefore has to be declared before it.
    Signer signer{dir.path(), "release"};
    Feed feed;
    std::filesystem::path appimage = dir / "My_Corvane.AppImage";
    bool has_appimage = true;
    // Atomic because a test changes it while the loop's checks read it through busy_tally.
    std::atomic<std::uint64_t> busy{0};
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> emitted;  // guarded by mutex
    std::vector<shutdown::ExitPlan> exits;        // guarded by mutex
    // The status each exit was asked with: a loop that runs on in the test,
    // where no exit ends it, may start its next check right after.
    std::vector<update::UpdateStatus::State> shown_at_exit;  // guarded by mutex
    // Declared last and so destroyed first. Tasks still running call back into the fixture and use
    // the mutex, the lists and busy, which must all outlive them.
    rt::Runtime runtime{rt::RuntimeOptions{}};
};

// The feed offers the same version twice with different signatures. The second check announces
// nothing, yet its offer takes the place of the first, so an install would use the newest
// signature.
TEST_F(UpdateFlow, PublishesAnOfferOnceAndHoldsTheFreshOne) {
    make_state();
    feed.offer("0.64.0", signer.sign("a"));
    const std::string second = signer.sign("b");
    feed.offer("0.64.0", second);

    EXPECT_EQ(check(), update::CheckOutcome{"0.64.0"});
    const auto published = take_emitted();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].dump(),
              R"({"state":"available","version":"0.64.0","notes":"Fixes","progress":null,"detail":"1 agent session will be stopped","manual":false})");
    // The outer optional tells whether there was an answer at all, the inner one whether a version
    // is on offer.
    EXPECT_EQ(update::offered(*state), std::optional<std::optional<std::string>>{"0.64.0"});

    // An empty outcome means nothing new to announce, not that nothing is on offer: the offer is
    // still held.
    EXPECT_EQ(check(), update::CheckOutcome{std::nullopt});
    EXPECT_TRUE(take_emitted().empty());
    ASSERT_TRUE(state->held_offer());
    EXPECT_EQ(state->held_offer()->offer.signature, second);
    EXPECT_EQ(feed.server.requests().front().header("User-Agent"), user_agent);
}

// No failure may touch the status, the held offer or the announcements. That is checked once after
// all the cases, as the state is shared and any trace would still be there.
TEST_F(UpdateFlow, FailedChecksChangeNothing) {
    make_state();
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"other host", [&] { feed.offer("0.64.0", signer.sign("a"), "https://Elsewhere.test:443/downloads/a"); },
         "offer refused: artifact url https://elsewhere.test/downloads/a is not under https://localhost/downloads/"},
        {"http", [&] { feed.offer("0.64.0", signer.sign("a"), "http://localhost/downloads/a"); },
         "offer refused: artifact url http://localhost/downloads/a is not under https://localhost/downloads/"},
        {"own port", [&] { feed.offer("0.64.0", signer.sign("a"), "https://localhost:8443/downloads/a"); },
         "offer refused: artifact url https://localhost:8443/downloads/a is not under https://localhost/downloads/"},
        {"feed down", [&] { feed.server.reply("GET", std::string{testing::feed_path}, 500, ""); },
         "check failed: the feed answered HTTP 500"},
        {"bad manifest", [&] { feed.server.reply("GET", std::string{testing::feed_path}, 200, "{}"); },
         "check failed: the update manifest does not read: missing field `version`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queues one reply, which the check in the next line uses up.
        c.arrange();
        EXPECT_EQ(check(), std::unexpected(update::Failure{c.message}));
    }
    {
        EnvVar inert{"MY_CORVANE_URL", "https://example.test/"};
        EXPECT_EQ(check(), std::unexpected(update::Failure{"MY_CORVANE_URL is set"}));
    }
    {
        EnvVar feed_override{"MY_CORVANE_UPDATE_URL", " no\turl "};
        const auto failed = check();
        ASSERT_FALSE(failed);
        // Just the beginning is compared, as the rest is the URL parser's own wording. The tab in
        // the setting is shown escaped.
        EXPECT_TRUE(failed.error().message.starts_with(R"(MY_CORVANE_UPDATE_URL " no\turl " is not a URL: )"))
            << failed.error().message;
    }
    {
        EnvVar feed_override{"MY_CORVANE_UPDATE_URL", "http://localhost/feed.json"};
        EXPECT_EQ(check(), std::unexpected(update::Failure{
                               "MY_CORVANE_UPDATE_URL refused: the feed address http://localhost/feed.json is not an https address"}));
    }
    // None of the checks above may have left anything behind.
    EXPECT_TRUE(take_emitted().empty());
    EXPECT_EQ(state->status(), update::UpdateStatus{});
    EXPECT_FALSE(state->held_offer());

    // Blank settings change nothing.
    EnvVar blank_url{"MY_CORVANE_URL", " \t"};
    EnvVar blank_feed{"MY_CORVANE_UPDATE_URL", "  "};
    feed.offer("0.64.0", signer.sign("a"));
    EXPECT_EQ(check(), update::CheckOutcome{"0.64.0"});
}

// Walks one state through the page's actions in turn, so each step starts from the status the one
// before it left.
TEST_F(UpdateFlow, PageActions) {
    make_state();
    // Nothing newer: the person's check answers "current".
    feed.offer("0.63.1", signer.sign("a"));
    auto current = apply("check");
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, update::UpdateStatus::current("0.63.1", std::nullopt));
    auto states = take_emitted();
    // Two announcements, "checking" and then the result; the offered version equals the running
    // one, so the result is "current".
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["state"], "checking");

    // An offer, then "later": no automatic offer of it again, the next check offers it.
    for (int i = 0; i < 3; ++i) feed.offer("0.64.0", signer.sign("a"));
    auto offered = apply("auto");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->state, update::UpdateStatus::State::available);
    // manual records who asked: false after "auto", true after the person's own "check".
    EXPECT_FALSE(offered->manual);
    auto later = apply("later");
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, update::UpdateStatus{});
    EXPECT_FALSE(state->held_offer());
    // The feed still offers 0.64.0, but "later" has put that version aside for automatic checks.
    EXPECT_EQ(apply("auto")->state, update::UpdateStatus::State::idle);
    auto again = apply("check");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, update::UpdateStatus::State::available);
    EXPECT_TRUE(again->manual);

    // A failing check shows the error; an offer already shown stays.
    feed.server.reply("GET", std::string{testing::feed_path}, 500, "");
    auto failed = apply("check");
    ASSERT_TRUE(failed);
    // Unlike check(), which returns a Failure, the page's action succeeds and carries the failure
    // in the status it returns.
    EXPECT_EQ(*failed, (update::UpdateStatus{.state = update::UpdateStatus::State::error, .detail = "check failed: the feed answered HTTP 500", .manual = true}));

    {
        EnvVar inert{"MY_CORVANE_URL", "https://example.test/"};
        // Drops the earlier announcements, so the test for none below sees just those of "auto".
        take_emitted();
        // With updates off, "auto" leaves the earlier error as it is, while the person's "check"
        // replaces it with the reason.
        EXPECT_EQ(apply("auto"), *failed);
        EXPECT_TRUE(take_emitted().empty());
        EXPECT_EQ(apply("check"), update::UpdateStatus::current("0.63.1", "updates are off: MY_CORVANE_URL is set"));
    }
    // Actions are matched exactly, so "Check" is as unknown as "now".
    for (std::string_view action : {"Check", "now"}) {
        EXPECT_EQ(apply(std::string{action}),
                  std::unexpected(update::Failure{fmt::format(
                      R"(unknown update action "{}" (expected one of ["install", "later", "check", "auto"]))", action)}));
    }
}

TEST_F(UpdateFlow, InstallReplacesTheAppImageAndRestarts) {
    make_state();
    // Over two megabytes, to leave room for progress reports between the start and the end of the
    // download; the odd five bytes keep the size from being a round one.
    const std::string artifact(2 * 1024 * 1024 + 5, 'N');
    // The signature covers the very bytes served below, so verification passes.
    feed.offer("0.64.0", signer.sign(artifact));
    feed.artifact(artifact);
    // No offer held: the install makes its own check.
    auto installed = apply("install");
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, (update::UpdateStatus{.state = update::UpdateStatus::State::ready, .version = "0.64.0", .progress = 100}));
    // The new program is written over the AppImage's own path.
    EXPECT_EQ(support::read_file(appimage), artifact);
    EXPECT_FALSE(state->held_offer());
    EXPECT_FALSE(state->is_installing());
    {
        std::lock_guard lock{mutex};
        // Exactly one exit is asked for, with the plan that exit_plan returned.
        EXPECT_EQ(exits, std::vector{shutdown::ExitPlan::of(shutdown::ExitPlan::Kind::supervised_exit)});
    }
    const auto states = take_emitted();
    // The fewest possible: available, downloading at 0, installing, ready. Progress reports come
    // in between and vary in number.
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(states.front()["state"], "available");
    EXPECT_EQ(states[1].dump(),
              R"({"state":"downloading","version":"0.64.0","notes":"Fixes","progress":0,"detail":"1 agent session will be stopped","manual":false})");
    int last = 0;
    // Visits just the progress reports, leaving out the first two and the last two announcements.
    // With exactly four announcements it does not run and last stays 0.
    for (std::size_t i = 2; i + 2 < states.size(); ++i) {
        EXPECT_EQ(states[i]["state"], "downloading");
        const int percent = states[i]["progress"].get<int>();
        EXPECT_GT(percent, last) << "progress is sent only when the percentage changes";
        last = percent;
    }
    EXPECT_LE(last, 100);
    EXPECT_EQ(states[states.size() - 2].dump(),
              R"({"state":"installing","version":"0.64.0","notes":null,"progress":100,"detail":null,"manual":false})");
    EXPECT_EQ(states.back()["state"], "ready");

    // Nothing newer afterwards: the install ends idle.
    feed.offer("0.63.1", signer.sign("a"));
    EXPECT_EQ(apply("install"), update::UpdateStatus{});
}

// The signature is valid, but for other bytes than those served, so each download arrives whole
// and is then refused.
TEST_F(UpdateFlow, AFailedInstallKeepsTheOfferAndTheProgram) {
    make_state();
    feed.offer("0.64.0", signer.sign("something else"));
    ASSERT_EQ(check(), update::CheckOutcome{"0.64.0"});
    // The second round shows that a failed install can be tried again from the same state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Queued in each round, as an attempt uses up one reply.
        feed.artifact("new program");
        auto installed = apply("install");
        ASSERT_TRUE(installed);
        EXPECT_EQ(*installed, (update::UpdateStatus{.state = update::UpdateStatus::State::error, .version = "0.64.0",
                                                     .detail = "Update could not be verified; nothing was changed"}));
        EXPECT_EQ(support::read_file(appimage), "old program");
        EXPECT_TRUE(state->held_offer());
    }
    // The one request is the check made before the loop; neither install asked the feed again.
    EXPECT_EQ(requests_for(testing::feed_path), 1u) << "the retry reuses the held offer";
    EXPECT_EQ(requests_for(testing::artifact_path), 2u);

    // A download that fails has its own message, apart from one that cannot be verified.
    feed.server.reply("GET", std::string{testing::artifact_path}, 404, "");
    EXPECT_EQ(apply("install")->detail, "The update could not be downloaded; nothing was changed");
    // Counts over all three attempts: no failed install may restart the program.
    EXPECT_EQ(exit_count(), 0u);
}

// The refusal comes back as a Failure, with no change of status and no announcement, whereas an
// install that starts and then fails ends in an error status.
TEST_F(UpdateFlow, HeadlessWithoutAnAppImageRefusesToInstall) {
    has_appimage = false;
    make_state(true);
    EXPECT_EQ(apply("install"), std::unexpected(update::Failure{"This install updates with apt."}));
    EXPECT_EQ(state->status(), update::UpdateStatus{});
    EXPECT_TRUE(take_emitted().empty());
}

// A run of equal failures is logged once, at its start, and a good answer ends the run. Three
// 500s, one good answer and the 502s after it therefore give three lines.
TEST_F(UpdateFlow, LoopLogsOneFailureRunAndRecovers) {
    auto& log = support::LogCapture::install();
    make_state();
    // Three failures, one good answer, then failures again.
    for (int i = 0; i < 3; ++i) feed.server.reply("GET", std::string{testing::feed_path}, 500, "");
    feed.offer("0.63.1", signer.sign("a"));
    // Answers once the queue is empty, which is from the fifth request on.
    feed.server.set_default_reply(support::FakeReply{.status = 502});
    ASSERT_TRUE(update::start_loop(*state));
    std::vector<std::string> lines;
    // Taking the log empties it, so the lines are gathered over all the rounds of the wait.
    ASSERT_TRUE(support::wait_until([&] {
        for (auto& line : log.take())
            if (line.target == "corvane::update") lines.push_back(std::move(line.message));
        // Four queued replies and three 502s. Waiting past the first 502 gives a repeated failure
        // the chance to be logged, which the count at the end would show.
        return requests_for(testing::feed_path) >= 7;
    }));
    state->next_loop_generation();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "update: check failed: the feed answered HTTP 500");
    EXPECT_EQ(lines[1], "update: check recovered");
    EXPECT_EQ(lines[2], "update: check failed: the feed answered HTTP 502");
    EXPECT_EQ(lines.size(), 3u);
}

// Without a window the loop installs by itself, but not while an agent is at work. The test holds
// it back with busy, sees it wait, then lets it go on.
TEST_F(UpdateFlow, HeadlessLoopInstallsAnOfferHeldForABusyAgentLater) {
    auto& log = support::LogCapture::install();
    make_state(true);
    busy = 1;
    const std::string artifact = "new program";
    // Every check offers the same version.
    nlohmann::ordered_json manifest{
        {"version", "0.64.0"},
        {"platforms", {{updater::platform_key(true), {{"url", Feed::artifact_url()}, {"signature", testing::base64(signer.sign(artifact))}}}}}};
    // A default reply and not a queued one, because the number of checks the loop makes is not
    // known beforehand.
    feed.server.set_default_reply(support::FakeReply{.status = 200, .body = manifest.dump()});
    ASSERT_TRUE(update::start_loop(*state));
    ASSERT_TRUE(support::wait_until([&] {
        for (const auto& line : log.take_messages())
            if (line == "update: an agent is mid-turn, so the update waits for the next check") return true;
        return false;
    }));
    // The loop has seen the offer and is waiting, so the program must still be the old one.
    EXPECT_EQ(support::read_file(appimage), "old program");
    // Later checks find the same offer already shown; once nobody is mid-turn it is installed.
    feed.artifact(artifact);
    // Cleared after the artifact is in place, since the very next check may start the download.
    busy = 0;
    // At least one, as the exit is merely recorded here and the loop may go on to another.
    ASSERT_TRUE(support::wait_until([&] { return exit_count() >= 1; }));
    state->next_loop_generation();
    EXPECT_EQ(support::read_file(appimage), artifact);
    std::lock_guard lock{mutex};
    ASSERT_FALSE(shown_at_exit.empty());
    // Looks at the status recorded with the first exit, because the state's present one may
    // already belong to a later check.
    EXPECT_EQ(shown_at_exit.front(), update::UpdateStatus::State::ready);
}

}  // namespace
}  // namespace corvane
