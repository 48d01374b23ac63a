/*
 * Runs the HTTP client against a fake server and checks both ends of an exchange: what the caller
 * gets back and what the server recorded. Tests script replies by method and path, send through
 * the blocking or the awaitable call, then compare the result with platform.requests(). The
 * fixture owns the runtime, the server and a client, and tests that need other options build a
 * further client on the same runtime. The TLS test has its own set-up, and the last test swaps the
 * log back end to read what the client writes.
 */
#include "net/http_client.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "rt/task_group.h"
#include "support/tasks.h"
#include "rt/spawn.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using support::FakePlatform;
using support::FakeReply;

// Turns a failed create into an exception, so that a member initialiser or a test body can use the
// client without a check of its own. GoogleTest by default catches the throw and reports it as a
// failure of that test.
HttpClient make_client(rt::Runtime& runtime, HttpClientOptions options = {}) {
    auto client = HttpClient::create(runtime, std::move(options));
    if (!client) throw std::runtime_error(to_message(client.error()));
    return std::move(*client);
}

class HttpClientTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: members go in reverse order, which takes the client
    // down before the server and the runtime it was created on.
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
    FakePlatform platform;
    HttpClient client = make_client(runtime, {.user_agent = "corvane-test/1"});
};

TEST_F(HttpClientTest, SendsRequestsAsGivenAndReadsTheReply) {
    struct Case {
        Method method;
        std::string target;
        std::vector<HttpHeader> headers;
        std::string body;
        std::optional<std::string> content_type;  // as the server must see it
    };
    const Case cases[] = {
        {Method::get, "/api/corvane/inbox?after=3&limit=10", {{"Authorization", "Bearer t-1"}, {"X-Empty", ""}}, "", std::nullopt},
        {Method::post, "/api/corvane/reply",
         {{"Content-Type", "application/json"}, {"X-Request-Id", "r 7"}},
         R"({"machine_uid":"m-1","text":"h\u00e9llo"})", "application/json"},
        // Without a content type of the caller's, none is invented.
        {Method::post, "/api/refresh_token", {}, "", std::nullopt},
        {Method::put, "/api/corvane/state", {{"Content-Type", "text/plain"}}, "line one\nline two", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Replies are scripted by path, so the query is cut off:
        // "/api/corvane/inbox?after=3&limit=10" becomes "/api/corvane/inbox". Without a '?' find
        // gives npos, and substr then returns the whole target.
        const std::string path = c.target.substr(0, c.target.find('?'));
        const std::string method{method_name(c.method)};
        platform.reply(method, path, FakeReply{.status = 201, .body = "answer " + path, .headers = {{"X-Reply", "yes"}}});
        // One server serves the whole table and its record grows with it. The count taken here
        // lets the check below prove that this send led to exactly one request.
        const std::size_t before = platform.requests().size();

        auto response = client.send_blocking({.method = c.method, .url = platform.url(c.target), .headers = c.headers, .body = c.body});

        ASSERT_TRUE(response) << to_message(response.error());
        EXPECT_EQ(response->status, 201);
        EXPECT_EQ(response->body, "answer " + path);
        // The reply was scripted as "X-Reply"; asking in lower case checks that header names match
        // without regard to case.
        EXPECT_EQ(response->header("x-reply"), "yes");
        // Taken by value, so the reference to the last entry stays valid through the checks below.
        const auto requests = platform.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& seen = requests.back();
        EXPECT_EQ(seen.method, method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.body, c.body);
        // A header with an empty value, such as X-Empty, has to arrive present and empty. If it
        // were dropped, the look-up would give nullopt, which does not equal "".
        for (const auto& header : c.headers) EXPECT_EQ(seen.header(header.name), header.value) << header.name;
        EXPECT_EQ(seen.header("Content-Type"), c.content_type);
        // An HTTP client may announce a body with an Expect header and wait for an interim answer;
        // no row of the table may cause that, with or without a body.
        EXPECT_EQ(seen.header("Expect"), std::nullopt);
        EXPECT_EQ(seen.header("User-Agent"), "corvane-test/1");
    }
}

TEST_F(HttpClientTest, AwaitableCallsRunSideBySideOnTheBlockingPool) {
    // Twice the number of blocking threads in the fixture's runtime, so more calls are wanted than
    // that pool can run at once, and they must still all end well.
    constexpr int calls = 8;
    platform.set_default_reply({.status = 200, .body = "ok", .delay = 20ms});
    // Coroutines add results from the runtime's threads while the test polls the size, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<int> statuses;
    for (int i = 0; i < calls; ++i) {
        // The lambda captures nothing and takes its state as parameters. Parameters are kept in
        // the coroutine frame, while captures would live in the closure object, a temporary that
        // is gone once this statement ends. The url is passed by value for the same reason; the
        // references bind to objects outside the loop.
        rt::tasks_of<HttpClient>(runtime).spawn(
            "call",
            [](const HttpClient& http, std::string url, std::mutex& m,
               std::vector<int>& out) -> rt::asio::awaitable<void> {
                HttpRequest request{.url = std::move(url)};  // named: see HttpClient::send
                auto response = co_await http.send(std::move(request));
                std::lock_guard lock{m};
                // A failed call is stored as -1 rather than left out, so the wait still reaches
                // its count and the comparison below shows the failure.
                out.push_back(response ? response->status : -1);
            }(client, platform.url("/n/" + std::to_string(i)), mutex, statuses));
    }
    ASSERT_TRUE(support::wait_until([&] {
        std::lock_guard lock{mutex};
        return statuses.size() == calls;
    }));
    // No lock is needed any more: the wait saw all eight entries under the mutex, and each task
    // adds one.
    EXPECT_EQ(statuses, std::vector<int>(calls, 200));
    EXPECT_EQ(platform.requests().size(), static_cast<std::size_t>(calls));
}

TEST_F(HttpClientTest, WholeRequestTimeOutEndsAHangingReply) {
    // The two replies lie on either side of their limits: a delay of 50 ms against 10 s must pass,
    // while a reply held back for good must be cut off at 200 ms and reported with the kind
    // timeout.
    platform.reply("GET", "/slow", FakeReply{.body = "late but in time", .delay = 50ms});
    platform.reply("GET", "/hang", FakeReply{.hang = true});

    auto slow = support::run_task(runtime, client.send({.url = platform.url("/slow"), .timeout = 10s}));
    ASSERT_TRUE(slow) << to_message(slow.error());
    EXPECT_EQ(slow->body, "late but in time");

    auto hung = support::run_task(runtime, client.send({.url = platform.url("/hang"), .timeout = 200ms}));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, HttpErrorKind::timeout);
}

TEST_F(HttpClientTest, ReportsTypedErrors) {
    std::string closed_port_url;
    {
        // Built just to obtain an address. The server is destroyed at the end of the block, so the
        // URL is well formed but nobody is expected to listen there when the client connects.
        FakePlatform gone;
        closed_port_url = gone.url("/x");
    }
    auto refused = client.send_blocking({.url = closed_port_url});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);

    // A line break in a value would smuggle in a header of its own.
    auto smuggled = client.send_blocking(
        {.url = platform.url("/x"), .headers = {{"X-Note", "a\r\nX-Admin: yes"}}});
    ASSERT_FALSE(smuggled);
    EXPECT_EQ(smuggled.error().kind, HttpErrorKind::invalid_request);
    // The server's record must still be empty, which shows that the request was turned down before
    // it was sent.
    EXPECT_TRUE(platform.requests().empty());

    auto file = client.send_blocking({.url = "file:///etc/hostname"});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, HttpErrorKind::other);
    EXPECT_FALSE(file.error().message.empty());
}

TEST_F(HttpClientTest, ABodyPastTheLimitFailsAndTheLimitItselfPasses) {
    // Both sides of the boundary are tried: 4,194,304 bytes must pass and 4,194,305 must fail,
    // which pins the check to "more than" and not "at least".
    constexpr std::size_t limit = 4'194'304;
    const HttpClient capped = make_client(runtime, {.max_body = limit});
    platform.reply("GET", "/full", 200, std::string(limit, 'a'));
    platform.reply("GET", "/over", 200, std::string(limit + 1, 'b'));

    auto full = capped.send_blocking({.url = platform.url("/full")});
    ASSERT_TRUE(full) << to_message(full.error());
    EXPECT_EQ(full->body.size(), limit);

    auto over = capped.send_blocking({.url = platform.url("/over")});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, HttpErrorKind::too_large);
    // The text quotes the configured limit, not the length of the body.
    EXPECT_EQ(to_message(over.error()), "too large: the response body is over 4194304 bytes");

    // Other clients read any length.
    platform.reply("GET", "/over", 200, std::string(limit + 1, 'b'));
    auto unlimited = client.send_blocking({.url = platform.url("/over")});
    ASSERT_TRUE(unlimited) << to_message(unlimited.error());
    EXPECT_EQ(unlimited->body.size(), limit + 1);
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
    // The default reply answers /old, which has no script of its own, with a redirect. /new is
    // scripted, so the chain ends after one hop.
    platform.set_default_reply({.status = 302, .headers = {{"Location", "/new"}}});
    platform.reply("GET", "/new", 200, "moved here");

    auto kept = client.send_blocking({.url = platform.url("/old")});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(kept->header("Location"), "/new");
    ASSERT_EQ(platform.requests().size(), 1u);

    auto followed = client.send_blocking({.url = platform.url("/old"), .redirects = Redirects::follow});
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "moved here");
    // Location belonged to the 302 in between; headers of a reply that was followed must not show
    // up in the final response.
    EXPECT_EQ(followed->header("Location"), std::nullopt);
    const auto requests = platform.requests();
    // One request from the first call, then two from the second: /old again and /new after it,
    // which is therefore at index 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/new");
}

TEST(HttpClientTls, TrustsTheTestAuthorityOnlyWhenGiven) {
    rt::Runtime runtime{{.workers = 1, .blocking_threads = 2}};
    FakePlatform platform{support::Tls::on};
    platform.reply("GET", "/secure", 200, "over tls");

    const HttpClient trusting = make_client(runtime, {.extra_ca_file = platform.ca_file()});
    auto answered = trusting.send_blocking({.url = platform.url("/secure")});
    ASSERT_TRUE(answered) << to_message(answered.error());
    EXPECT_EQ(answered->body, "over tls");
    const HttpClient system_roots_only = make_client(runtime);
    auto refused = system_roots_only.send_blocking({.url = platform.url("/secure")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::tls);

    // A certificate file that is not there already fails create, so a wrong path shows at set-up
    // and not at the first request.
    auto missing = HttpClient::create(runtime, {.extra_ca_file = platform.ca_file().parent_path() / "absent.pem"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, HttpErrorKind::invalid_request);
}

// Keeps the message of each record in memory. It accepts every level and target, so no filter of
// its own can hide a line that the secrecy test ought to see.
class CaptureLog final : public log::Backend {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        std::lock_guard lock{mutex_};
        lines_.emplace_back(record.message);
    }
    void flush() override {}
    std::vector<std::string> lines() const {
        std::lock_guard lock{mutex_};
        return lines_;
    }

private:
    // Mutable because lines() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

TEST_F(HttpClientTest, LogLinesCarryNoSecretsAndNoQuery) {
    auto capture = std::make_shared<CaptureLog>();
    ASSERT_TRUE(log::set_backend(capture, log::Level::debug));
    // Authorization has to stay out of the log without being marked, X-Api-Key because the caller
    // marked it. X-Trace is the control: its value must appear, or the negative checks would also
    // pass on a log without headers.
    const std::vector<HttpHeader> headers = {
        {"Authorization", "Bearer secret-token"},
        {"X-Api-Key", "key-123", Sensitive::yes},
        {"X-Trace", "trace-7"},
    };
    platform.reply("GET", "/api/corvane/heartbeat", 200);
    auto answered = client.send_blocking({.url = platform.url("/api/corvane/heartbeat?code=q-secret"), .headers = headers});
    ASSERT_TRUE(answered);
    // The failing call covers the error lines too, where a URL could easily be quoted with its
    // query.
    auto refused = client.send_blocking({.url = "http://127.0.0.1:1/down?code=q-secret", .headers = headers});
    ASSERT_FALSE(refused);

    const auto lines = capture->lines();
    const auto any_line_has = [&](std::string_view text) {
        return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(any_line_has("/api/corvane/heartbeat"));
    EXPECT_TRUE(any_line_has("/down"));
    EXPECT_TRUE(any_line_has("trace-7"));
    EXPECT_FALSE(any_line_has("secret-token"));
    EXPECT_FALSE(any_line_has("key-123"));
    EXPECT_FALSE(any_line_has("q-secret"));
    // The secrets did reach the server.
    EXPECT_EQ(platform.requests().at(0).header("X-Api-Key"), "key-123");
}

}  // namespace
}  // namespace corvane::net
