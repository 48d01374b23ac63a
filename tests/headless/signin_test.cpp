// Device-code sign-in: the start and poll replies as the platform words
// them, the start budget, and the task against the fake platform on a manual
// clock with the real sign-in state; then the program's own setup in the
// headless role, where a start without a stored sign-in and a refused
// refresh each start one.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/program.h"
#include "app/setup.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "headless/signin.h"
#include "machine/identity.h"
#include "machine/state.h"
#include "realtime/realtime.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace corvane::headless::signin {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

std::string describe(const PollOutcome& outcome) {
    struct Describe {
        std::string operator()(const Approved& a) const { return "approved " + a.package.dump(); }
        std::string operator()(const Pending&) const { return "pending"; }
        std::string operator()(const SlowDown& s) const { return fmt::format("slow_down {}", s.interval); }
        std::string operator()(const Expired&) const { return "expired"; }
        std::string operator()(const Denied&) const { return "denied"; }
        std::string operator()(const Refused& r) const { return "refused " + r.reason; }
        std::string operator()(const Failed& f) const { return "failed " + f.message; }
    };
    return std::visit(Describe{}, outcome);
}

Json parsed(std::string_view text) { return text.empty() ? Json{} : Json::parse(text); }

TEST(DeviceSignInWire, StartBodyKeepsItsMemberOrder) {
    EXPECT_EQ(start_body("m-1", "box", "1.2.3").dump(),
              R"({"machine_uid":"m-1","hostname":"box","platform":"linux","app_version":"1.2.3"})");
}

TEST(DeviceSignInWire, StartReplyIsReadFromDataOrTheTopLevel) {
    constexpr std::string_view codes =
        R"("device_code":"d","user_code":"u","verification_url":"v","verification_url_complete":"c")";
    struct Case {
        std::string reply;
        std::string outcome;  // "<expires_in> <interval>" or the error
    };
    const Case cases[] = {
        {fmt::format("{{{}}}", codes), "600 5"},
        {fmt::format(R"({{"status":true,"data":{{{},"expires_in":90,"interval":0}}}})", codes), "90 1"},
        // Members beside a `data` are not read, whatever `data` holds.
        {fmt::format(R"({{{},"data":null}})", codes), "sign-in start answered without device_code"},
        {R"({"data":{"device_code":"d","user_code":"u","verification_url":"v"}})",
         "sign-in start answered without verification_url_complete"},
        {R"({"device_code":"d","user_code":7,"verification_url":"v","verification_url_complete":"c"})",
         "sign-in start answered without user_code"},
        // Another type is the default; more than a day counts as a day.
        {fmt::format(R"({{{},"expires_in":-1,"interval":2.5}})", codes), "600 5"},
        {fmt::format(R"({{{},"expires_in":18446744073709551615,"interval":86401}})", codes), "86400 86400"},
        {"null", "sign-in start answered without device_code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto started = parse_start(Json::parse(c.reply));
        const std::string outcome =
            started ? fmt::format("{} {}", started->expires_in, started->interval) : started.error();
        EXPECT_EQ(outcome, c.outcome);
        if (started) {
            EXPECT_EQ(started->device_code, "d");
            EXPECT_EQ(started->user_code, "u");
            EXPECT_EQ(started->verification_url, "v");
            EXPECT_EQ(started->verification_url_complete, "c");
        }
    }
}

TEST(DeviceSignInWire, PollRepliesAreClassified) {
    struct Case {
        int status;
        std::string_view reply;
        std::string outcome;
    };
    const Case cases[] = {
        {200, R"({"status":true,"data":{"access_token":"a","refresh_token":"r","user":{"id":7}}})",
         R"(approved {"access_token":"a","refresh_token":"r","user":{"id":7}})"},
        {200, R"({"data":{"access_token":"a"}})", "failed sign-in answered without tokens"},
        {204, "", "failed sign-in answered without tokens"},
        {400, R"({"status":false,"error":"authorization_pending"})", "pending"},
        // A refusal in a 200 is read like any other.
        {200, R"({"status":false,"error":"authorization_pending"})", "pending"},
        {400, R"({"error":"slow_down","interval":0})", "slow_down 1"},
        {400, R"({"error":"slow_down","interval":"9"})", "slow_down 5"},
        {400, R"({"error":"slow_down","interval":99999999})", "slow_down 86400"},
        {400, R"({"error":"expired_token"})", "expired"},
        {403, R"({"error":"access_denied"})", "denied"},
        {403, R"({"error":"sign_in_refused","reason":"machine blocked"})", "refused machine blocked"},
        {403, R"({"error":"sign_in_refused","reason":3})", "refused refused"},
        {400, R"({"error":"unheard_of"})", "failed sign-in poll failed (HTTP 400)"},
        {502, "", "failed sign-in poll failed (HTTP 502)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(describe(classify(c.status, parsed(c.reply))), c.outcome);
    }
}

TEST(DeviceSignInBudget, TheEleventhStartOfAnHourWaitsForTheOldestToAge) {
    const std::chrono::steady_clock::time_point start{1'000h};
    Budget budget;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(budget.wait(start + i * 30s), 0s);
        budget.starts.push_back(start + i * 30s);
    }
    EXPECT_EQ(budget.wait(start + 300s), 3'300s);
    EXPECT_EQ(budget.wait(start + 3'599s), 1s);
    EXPECT_EQ(budget.starts.size(), 10u);
    EXPECT_EQ(budget.wait(start + 3'600s), 0s);
    EXPECT_EQ(budget.starts.size(), 9u);
    // A clock read behind the oldest start counts as no age at all.
    Budget early{.starts = budget.starts};
    early.starts.push_back(start + 3'600s);
    EXPECT_EQ(early.wait(start), 3'600s);
}

// What the process writes on its standard output while the object lives; it
// is written back to the real output when the object goes, so a failure
// message printed meanwhile is not lost.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~CapturedStdout() {
        const std::string captured = text();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fclose(file_);
        std::fwrite(captured.data(), 1, captured.size(), stdout);
        std::fflush(stdout);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    [[nodiscard]] std::string text() const {
        std::fflush(stdout);
        return support::read_file(fmt::format("/proc/self/fd/{}", ::fileno(file_)));
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

std::string code_lines(std::string_view complete, std::string_view url, std::string_view code, int minutes) {
    return fmt::format("headless: sign in to Corvane from another device.\n  Open: {}\n  Or go to {} and enter the "
                       "code: {}\n  The code expires in {} minutes.\n",
                       complete, url, code, minutes);
}

std::string start_reply(std::string_view device_code, std::string_view extra = {}) {
    return fmt::format(R"({{"status":true,"data":{{"device_code":"{}","user_code":"ABCD-EFGH",)"
                       R"("verification_url":"https://corvane.test/device",)"
                       R"("verification_url_complete":"https://corvane.test/device?code=ABCD-EFGH"{}}}}})",
                       device_code, extra);
}

constexpr std::string_view approved_reply =
    R"({"status":true,"data":{"access_token":"a-1","refresh_token":"r-1","user":{"id":7,"email":"p@corvane.test"}}})";

// The task against the fake platform; only the task sleeps on `clock`.
class DeviceSignIn : public ::testing::Test {
protected:
    DeviceSignIn() : logs{support::LogCapture::install()} {}

    void SetUp() override {
        support::use_private_homes(dir.path());
        logs.clear();
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform->origin(),
                                     auth::AuthDeps{.runtime = &runtime,
                                                    .clock = &auth_clock,
                                                    .client = std::move(*client),
                                                    .events = [](std::string, Json) {},
                                                    .store = [] { return auth::CredsStore::file; }});
        auto shared = machine::shared_client(runtime);
        ASSERT_TRUE(shared);
        app->manage<machine::MachineState>(machine::MachineDeps{
            .machine_uid = "m-1", .app_version = "7.7.7-test", .client = std::move(*shared), .clock = &clock});
    }
    void TearDown() override {
        platform.reset();
        app->state<rt::Runtime>().shutdown();
    }

    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform->requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }
    // Waits until `sleepers` tasks sleep, then lets the earliest wake; its
    // sleep's length.
    std::chrono::nanoseconds wake_next(std::size_t sleepers = 1) {
        if (!support::wait_until([&] { return clock.sleepers() == sleepers; })) return -1s;
        const auto step = *clock.next_wake() - clock.monotonic_now();
        clock.advance(step);
        return step;
    }
    // Until the task has logged `message`; `seen` keeps the task's lines.
    [[nodiscard]] bool logged(std::string_view message) {
        return support::wait_until([&] {
            for (auto& line : logs.take())
                if (line.target == "corvane::headless") seen.push_back(std::move(line.message));
            return std::ranges::find(seen, message) != seen.end();
        });
    }

    support::LogCapture& logs;
    std::vector<std::string> seen;
    support::TempDir dir{"corvane-signin"};
    std::unique_ptr<support::FakePlatform> platform = std::make_unique<support::FakePlatform>();
    CapturedStdout out;
    std::unique_ptr<framework::App> app;
    // After the application, so they go before its runtime does.
    rt::ManualClock auth_clock;
    rt::ManualClock clock;
};

TEST_F(DeviceSignIn, PrintsTheCodeAndPollsThroughPendingFailureAndSlowDownToASignIn) {
    platform->reply("POST", std::string{start_path}, 200, start_reply("dc-1", R"(,"expires_in":90,"interval":3)"));
    platform->reply("POST", std::string{token_path}, 400, R"({"status":false,"error":"authorization_pending"})");
    platform->reply("POST", std::string{token_path}, 200, R"({"status":true,"data":{"access_token":"a-1"}})");
    platform->reply("POST", std::string{token_path}, 400, R"({"status":false,"error":"slow_down","interval":7})");
    platform->reply("POST", std::string{token_path}, 200, std::string{approved_reply});
    run(*app);

    // The poll after the failure waits 15 s more; slow_down replaces the interval.
    std::vector<std::chrono::nanoseconds> sleeps;
    for (int i = 0; i < 5; ++i) sleeps.push_back(wake_next());
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{3s, 3s, 15s, 3s, 7s}));
    ASSERT_TRUE(logged("headless: signed in by code"));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "headless: a sign-in code is waiting for approval; it expires in 2 minutes",
                        "headless: sign-in answered without tokens",
                        "headless: signed in by code",
                    }));
    EXPECT_EQ(out.text(), code_lines("https://corvane.test/device?code=ABCD-EFGH", "https://corvane.test/device",
                                     "ABCD-EFGH", 2));

    EXPECT_EQ(app->state<auth::AuthState>().current_token(), "a-1");
    const auto stored = auth::read_stored(auth::CredsStore::file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh_token, "r-1");
    EXPECT_EQ(stored->email, "p@corvane.test");

    const auto starts = sent(start_path);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].body, start_body("m-1", machine::os_hostname(), "7.7.7-test").dump());
    const auto polls = sent(token_path);
    ASSERT_EQ(polls.size(), 4u);
    for (const auto& request : platform->requests()) {
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
        if (request.path() == token_path) {
            EXPECT_EQ(request.body, R"({"device_code":"dc-1"})");
        }
    }
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(DeviceSignIn, FailedStartsRetryEveryThirtySecondsAndTheEleventhOfAnHourWaits) {
    platform->reply("POST", std::string{start_path}, 200,
                    R"({"data":{"device_code":"d","user_code":"u","verification_url":"v"}})");
    platform->reply("POST", std::string{start_path}, 200, R"({"status":false,"error":"busy"})");
    platform->reply("POST", std::string{start_path}, 403, R"({"error":7})");
    platform->reply("POST", std::string{start_path}, 502, "<html>");
    // The rest get the fake's 404.
    run(*app);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(wake_next(), 30s) << i;
    ASSERT_TRUE(logged("headless: ten sign-in codes this hour; the next one in 55 minutes"));
    EXPECT_EQ(sent(start_path).size(), 10u);
    const std::vector<std::string> first(seen.begin(), seen.begin() + 5);
    EXPECT_EQ(first,
              (std::vector<std::string>{
                  "headless: sign-in start answered without verification_url_complete; trying again in 30 seconds",
                  "headless: sign-in start refused: busy (HTTP 200 OK); trying again in 30 seconds",
                  "headless: sign-in start refused: refused (HTTP 403 Forbidden); trying again in 30 seconds",
                  "headless: sign-in start refused: refused (HTTP 502 Bad Gateway); trying again in 30 seconds",
                  "headless: sign-in start refused: refused (HTTP 404 Not Found); trying again in 30 seconds",
              }));

    EXPECT_EQ(wake_next(), 3'300s);
    ASSERT_TRUE(support::wait_until([&] { return sent(start_path).size() == 11; }));
    EXPECT_EQ(out.text(), "");
}

TEST_F(DeviceSignIn, EndedCodesAskForNewOnesUntilThePlatformRefuses) {
    platform->reply("POST", std::string{start_path}, 200, start_reply("dc-1", R"(,"interval":0)"));
    platform->reply("POST", std::string{start_path}, 200, start_reply("dc-2"));
    platform->reply("POST", std::string{start_path}, 200, start_reply("dc-3", R"(,"expires_in":0)"));
    platform->reply("POST", std::string{start_path}, 200, start_reply("dc-4"));
    platform->reply("POST", std::string{token_path}, 400, R"({"error":"expired_token"})");
    platform->reply("POST", std::string{token_path}, 403, R"({"error":"access_denied"})");
    platform->reply("POST", std::string{token_path}, 400, R"({"error":"authorization_pending"})");
    platform->reply("POST", std::string{token_path}, 403, R"({"error":"sign_in_refused","reason":"machine blocked"})");
    run(*app);

    std::vector<std::chrono::nanoseconds> sleeps;
    for (int i = 0; i < 7; ++i) sleeps.push_back(wake_next());
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{1s, 30s, 5s, 30s, 5s, 30s, 5s}));
    const std::string refused =
        "headless: Corvane refused the sign-in (machine blocked). Run `my-corvane --headless --sign-in` to try again.";
    ASSERT_TRUE(logged(refused));
    // A code that lives 0 s is polled once, then it has expired.
    EXPECT_EQ(std::ranges::count(seen, "headless: the sign-in code expired; a new one in 30 seconds"), 2);
    EXPECT_EQ(std::ranges::count(seen, "headless: the sign-in code denied; a new one in 30 seconds"), 1);
    EXPECT_EQ(std::ranges::count(seen, "headless: a sign-in code is waiting for approval; it expires in 0 minutes"), 1);
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(sent(start_path).size(), 4u);
    EXPECT_EQ(sent(token_path).size(), 4u);
    EXPECT_EQ(app->state<auth::AuthState>().current_token(), std::nullopt);
}

TEST_F(DeviceSignIn, ASecondRunSupersedesTheTaskThatPolls) {
    platform->reply("POST", std::string{start_path}, 200, start_reply("dc-1"));
    platform->reply("POST", std::string{start_path}, 200, start_reply("dc-2"));
    platform->reply("POST", std::string{token_path}, 200, std::string{approved_reply});
    run(*app);
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    run(*app);
    // Both wake together: the first stops without a poll, the second signs in.
    EXPECT_EQ(wake_next(2), 5s);
    ASSERT_TRUE(logged("headless: signed in by code"));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    const auto polls = sent(token_path);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].body, R"({"device_code":"dc-2"})");
    // After its pause the superseded task ends instead of asking again, and
    // says nothing of it.
    EXPECT_EQ(wake_next(), 30s);
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 0; }));
    EXPECT_EQ(sent(start_path).size(), 2u);
    ASSERT_TRUE(logged("headless: signed in by code"));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "headless: a sign-in code is waiting for approval; it expires in 10 minutes",
                        "headless: a sign-in code is waiting for approval; it expires in 10 minutes",
                        "headless: signed in by code",
                    }));
}

// The program as its setup assembles it in the headless role: with nothing
// stored, start-up signs in by code; a refused refresh asks for a new one.
class HeadlessProgramSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        logs_.clear();
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
    }
    // Start-up signs in at once: the platform's replies are set before it.
    void start() {
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        params.clock = clock_.get();
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        app_ = &program_->app();
    }
    // Tasks asleep on the manual clock are out of the runtime's reach: the
    // runtime stops first, then the clock lets them go, then the program.
    void TearDown() override {
        if (program_ == nullptr) return;
        if (auto* link = app_->try_state<realtime::RealtimeState>()) realtime::close(*link);
        app_->state<rt::Runtime>().shutdown();
        clock_.reset();
        program_.reset();
    }

    [[nodiscard]] std::size_t sent(std::string_view path) const {
        return std::ranges::count_if(platform_.requests(), [&](const auto& request) { return request.path() == path; });
    }
    [[nodiscard]] bool logged(std::string_view message) {
        return support::pump_until([&] {
            for (auto& line : logs_.take_messages()) seen_.push_back(std::move(line));
            return std::ranges::find(seen_, message) != seen_.end();
        });
    }

    support::LogCapture& logs_ = support::LogCapture::install();
    std::vector<std::string> seen_;
    support::TempDir home_{"corvane-signin-program"};
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    std::unique_ptr<rt::ManualClock> clock_ = std::make_unique<rt::ManualClock>();
    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
};

TEST_F(HeadlessProgramSignIn, StartUpWithoutAStoredSignInSignsInByCodeAndARefusedRefreshStartsAgain) {
    platform_.reply("POST", std::string{start_path}, 200, start_reply("dc-1", R"(,"interval":1)"));
    platform_.reply("POST", std::string{start_path}, 200, start_reply("dc-2", R"(,"interval":1)"));
    platform_.reply("POST", std::string{token_path}, 200, std::string{approved_reply});
    platform_.reply("POST", "/api/refresh_token", 401, R"({"status":false,"error":"revoked"})");
    start();
    ASSERT_TRUE(logged("headless: a sign-in code is waiting for approval; it expires in 10 minutes"));
    // The program's other tasks sleep on the same clock; a second at a time
    // until the poll has gone out.
    ASSERT_TRUE(support::pump_until([&] {
        clock_->advance(1s);
        return sent(token_path) == 1;
    }));
    ASSERT_TRUE(logged("headless: signed in by code"));
    auto& auth = app_->state<auth::AuthState>();
    EXPECT_EQ(auth.current_token(), "a-1");
    EXPECT_EQ(auth::read_stored(auth::CredsStore::file)->refresh_token, "r-1");
    EXPECT_EQ(opened_.urls(), std::vector<std::string>{});

    rt::tasks_of<auth::AuthState>(app_->state<rt::Runtime>()).spawn("refresh", auth::refresh(auth));
    ASSERT_TRUE(logged("auth: signed out — the saved sign-in was refused"));
    ASSERT_TRUE(support::pump_until([&] { return sent(start_path) == 2; }));
    EXPECT_EQ(auth.current_token(), std::nullopt);
}

}  // namespace
}  // namespace corvane::headless::signin
