/*
 * Runs capacity checks against two fakes, a shell script that plays the codex program and a
 * coroutine that returns a fixed Claude usage answer. SetUp installs both and writes one codex
 * row; from then on the tests and the script talk through files under home/fake. The script notes
 * its pid, waits for the request that fake_exchange sends, logs the account it serves, may block
 * on a pipe, and prints the line that fake_exchange parses. Answer and hold files must exist
 * before the check is queued, because the script looks for each of them once. The counters are
 * static, so SetUp zeroes them for each test.
 */
#include "capacity_checks_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <istream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/connection/group_probe.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/tasks.h"

namespace corvane::agents::testing {
namespace {

namespace asio = boost::asio;
using engines::EngineId;
using Json = nlohmann::ordered_json;

std::atomic<int> exchanges_running{0};

// Asks for the rate limits and reads one answer line:
// {"email": ..., "at": ..., "limits": {window: utilization}}.
asio::awaitable<usage::Read> fake_exchange(process::UniqueFd input, process::UniqueFd output,
                                           std::chrono::nanoseconds) {
    const int running = ++exchanges_running;
    int most = CapacityQueueTest::most_exchanges.load();
    // Raises the recorded peak without losing a concurrent update. A failed exchange reloads
    // `most`, so with 2 running and a peak of 1 this stores 2, but if another thread stored 3
    // first the loop ends and 3 stays.
    while (running > most && !CapacityQueueTest::most_exchanges.compare_exchange_weak(most, running)) {
    }
    // Counts down in a destructor, so an exchange that throws or whose coroutine is destroyed
    // while suspended, as on a timeout, leaves the count too.
    struct Leave {
        ~Leave() { --exchanges_running; }
    } leave;
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor in{executor, input.release()};
    asio::posix::stream_descriptor out{executor, output.release()};
    const std::string request = "{\"method\":\"account/rateLimits/read\"}\n";
    co_await asio::async_write(in, asio::buffer(request), asio::use_awaitable);
    asio::streambuf buffer;
    // Without an answer file the script prints nothing and keeps its output open, so this read
    // stays pending. The timeout tests rely on that.
    co_await asio::async_read_until(out, buffer, '\n', asio::use_awaitable);
    std::istream stream{&buffer};
    std::string line;
    std::getline(stream, line);
    const auto answer = Json::parse(line);
    usage::Probed probed;
    probed.account = engines::Account{};
    probed.account->email = answer.at("email").get<std::string>();
    // A window `"five_hour": 75` becomes the entry `{"info": {"utilization": 75}, "at": ...}`,
    // with the line's one `at` repeated for every window.
    for (const auto& [window, used] : answer.at("limits").items())
        probed.limits.emplace_back(window, Json{{"info", {{"utilization", used}}}, {"at", answer.at("at")}});
    co_return probed;
}

asio::awaitable<usage::Read> fake_claude_usage(usage::ClaudeUsageAsk ask) {
    ++CapacityQueueTest::claude_reads;
    if (ask.readiness.id == "broken") co_return std::unexpected(std::string{"usage session ended early"});
    usage::Probed probed;
    probed.account = engines::Account{};
    probed.account->email = "from-the-session@example.com";
    probed.limits.emplace_back("five_hour", Json{{"info", {{"utilization", 10}}}, {"at", 1'700'000'000}});
    if (const auto receipt = CapacityQueueTest::options_receipt.load(); receipt != 0)
        probed.session_options = usage::SessionOptions{.receipt = receipt,
                                                       .config_options = Json::array({{{"id", "from-the-read"}}})};
    co_return probed;
}

}  // namespace

std::atomic<int> CapacityQueueTest::most_exchanges{0};
std::atomic<int> CapacityQueueTest::claude_reads{0};
std::atomic<std::uint64_t> CapacityQueueTest::options_receipt{0};

void CapacityQueueTest::SetUp() {
    become_subreaper();
    CapacityFixture::SetUp();
    exchanges_running = 0;
    most_exchanges = 0;
    claude_reads = 0;
    options_receipt = 0;
    app->manage<CapacitySeams>(
        CapacitySeams{.claude_usage = fake_claude_usage, .codex_exchange = fake_exchange, .clock = &clock});
    // The name is the last path component of CODEX_HOME, so home/accounts/work serves as "work",
    // and "default" applies when the variable is unset or empty. The pid is written before the
    // request is read, which lets a test see a started process early. The final exec keeps that
    // pid and holds the output open, so the process ends when it is stopped and not by itself
    // after answering.
    support::write_script(bin / "codex", "name=default\n"
                                         "[ -n \"$CODEX_HOME\" ] && name=${CODEX_HOME##*/}\n"
                                         "dir=" + (home / "fake").native() + "\n"
                                         "echo $$ > \"$dir/pid.$name\"\n"
                                         "read request\n"
                                         "echo \"$name\" >> \"$dir/served\"\n"
                                         "[ -p \"$dir/hold.$name\" ] && read go < \"$dir/hold.$name\"\n"
                                         "[ -e \"$dir/answer.$name\" ] && cat \"$dir/answer.$name\"\n"
                                         "exec sleep 1000\n");
    std::filesystem::create_directories(home / "fake");
    add_account(EngineId::codex, "work");
    auto codex = row(EngineId::codex, {account("default", true), account("work", true)});
    codex.cli = engines::CliInfo{bin / "codex", "0.5.1"};
    engine_state().engines.with([&](auto& rows) { rows = {codex}; });
}

// The trailing newline ends the exchange's read. The email goes into the JSON unescaped, so it
// must not contain quotes or backslashes.
void CapacityQueueTest::answer(const std::string& name, const std::string& email, int used) {
    support::write_file(home / "fake" / ("answer." + name),
                        fmt::format(R"({{"email":"{}","at":1700000000,"limits":{{"five_hour":{}}}}})", email, used) +
                            "\n");
}

void CapacityQueueTest::hold(const std::string& name) {
    ASSERT_EQ(::mkfifo((home / "fake" / ("hold." + name)).c_str(), 0600), 0);
}

// Opening a named pipe for writing blocks until a reader opens it, so this returns after the
// script has reached its hold.
void CapacityQueueTest::release(const std::string& name) { std::ofstream{home / "fake" / ("hold." + name)} << "go\n"; }

// Returns 0 if no pid appears in time. The shell creates the file before echo fills it, hence the
// wait for content and not just for existence.
pid_t CapacityQueueTest::pid_of(const std::string& name) {
    const auto file = home / "fake" / ("pid." + name);
    if (!support::wait_until([&] { return std::filesystem::exists(file) && !support::read_file(file).empty(); }))
        return 0;
    return static_cast<pid_t>(std::stol(support::read_file(file)));
}

std::string CapacityQueueTest::ledger_state(const std::string& key) {
    return capacity_state().ledger.with([&](const capacity::Ledger& ledger) {
        return std::string{capacity::snapshot_words.to_word(ledger.snapshot(key).state)};
    });
}

// Blocks the test thread until the wait ends. The outer optional is empty when the wait gave no
// result; the inner value holds either the check's answer or its error.
std::optional<capacity::Result> CapacityQueueTest::result_of(capacity::Receiver receiver) {
    return support::run_task(app->state<rt::Runtime>(), capacity::wait(std::move(receiver)));
}

}  // namespace corvane::agents::testing
