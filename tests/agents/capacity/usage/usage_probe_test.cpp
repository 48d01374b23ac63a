/*
 * Covers two ways of reading usage: Claude's, which sends "/usage" to an adapter process and
 * parses the text it answers, and Codex's, which exchanges JSON lines over a pair of pipes. The
 * parsers are checked with tables of inputs, the exchanges with a scripted adapter or with answers
 * written into a pipe beforehand. The Claude tests fix the time zone, because reset times are read
 * from local wording. The silent adapter is timed out with a manual clock, the silent app-server
 * with a short real limit. Transcript removal is tested on its own and again at the end of a whole
 * probe.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/cleanup.h"
#include "agents/capacity/usage/read.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::usage {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs a test in the Berlin zone and afterwards restores what it found, so results do not depend
// on the machine's own zone or leak into later tests.
class ZoneFixed : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string before the change, because the pointer from `getenv` may not
        // survive `setenv`.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "Europe/Berlin", 1);
    }
    void TearDown() override {
        // An absent variable must be removed again and not set to an empty string, which the C
        // library treats differently from an unset one.
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    // Empty when TZ was not set. Each test gets a new fixture object, so nothing carries over from
    // the test before.
    std::optional<std::string> saved_;
};

using ClaudeUsageText = ZoneFixed;

// Parses one line per case and expects either a single window or none, then checks a text of
// several lines.
TEST_F(ClaudeUsageText, LinesBecomeWindows) {
    constexpr std::int64_t now = 1'759'622'400;  // 2025-10-05 00:00 UTC
    struct Case {
        const char* line;
        std::optional<Json> entry;  // none: no window
    };
    // Builds the expected entry with at most one reset key: `resetsLabel` for wording that is
    // kept, or `resetsAt` for a time that could be worked out.
    const auto entry = [&](const char* name, double used, std::optional<std::pair<const char*, Json>> reset = {}) {
        Json info{{"rateLimitType", name}, {"utilization", used}};
        if (reset) info[reset->first] = reset->second;
        return Json{{"info", std::move(info)}, {"at", now}};
    };
    // The Los Angeles case: 4:59pm on 9 October is 23:59 UTC, four days and 86340 seconds after
    // `now`, so 1759622400 + 345600 + 86340 = 1760054340. Percentages are rounded to one decimal,
    // 9.95 becoming 10, and capped at 100. List, bold and heading marks are ignored. No window
    // comes from a reset set off by a plain hyphen, a missing or malformed number, an unfamiliar
    // title or a missing colon.
    const Case cases[] = {
        {"Current session: 42% used \u00B7 Resets 5am (Europe/Berlin)",
         entry("five_hour", 42, std::pair{"resetsLabel", Json("5am (Europe/Berlin)")})},
        {"- **Current week (all models)** \u2013 12.5% used \u00B7 Resets Oct 9 at 4:59pm (America/Los_Angeles)",
         entry("seven_day", 12.5, std::pair{"resetsAt", Json(1'760'054'340)})},
        {"Current week (Sonnet only): 3% used", entry("seven_day_sonnet_only", 3)},
        {"Current week (Opus): 7% used", entry("seven_day_opus", 7)},
        {"## Weekly \u00B7 opus: 9.95% used", entry("seven_day_opus", 10)},
        {"7-day (all): 1% used", entry("seven_day", 1)},
        {"Current session: 5% used - resets 3pm", std::nullopt},
        {"Current session: 140% used", entry("five_hour", 100)},
        {"Current session: \u2593\u2593 % used", std::nullopt},
        {"Current session: 1.2.3% used", std::nullopt},
        {"Extra usage: 50% used", std::nullopt},
        {"Current session 42% used", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto windows = parse_claude_usage(c.line, now);
        if (!c.entry) {
            EXPECT_TRUE(windows.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(windows.size(), 1U) << c.line;
        // The window's name appears twice, as the key of the pair and inside its info, and the two
        // must agree.
        EXPECT_EQ(windows[0].first, c.entry->at("/info/rateLimitType"_json_pointer).get<std::string>()) << c.line;
        EXPECT_EQ(windows[0].second, *c.entry) << c.line;
    }
    // Several lines, carriage returns and all, in the order given.
    const auto windows = parse_claude_usage("Usage\r\nCurrent session: 1% used\r\n\r\nCurrent week: 2% used", now);
    // The heading and the blank line add nothing, and a week without a model in brackets counts as
    // the general seven-day window.
    ASSERT_EQ(windows.size(), 2U);
    EXPECT_EQ(windows[0].first, "five_hour");
    EXPECT_EQ(windows[1].first, "seven_day");
}

// Checks first that an odd session id yields no path, then that removal spares transcripts with
// other content and clears empty folders behind a probe.
TEST(ProbeTranscript, OnlyItsOwnTranscriptIsRemoved) {
    support::TempDir config{"corvane-probe-config"};
    const fs::path cwd = "/data/work";
    // The folder name is derived from the working directory, so the path depends on the config
    // directory, the working directory and the session id together.
    const auto cache = *engine_step::claude_cache_name(cwd.string());
    EXPECT_EQ(probe_transcript_path(config.path(), cwd, "s-1"), config.path() / "projects" / cache / "s-1.jsonl");
    // A session id becomes a file name here. Empty ids, dot names and ids with a slash are
    // refused, since they could lead the removal out of the cache folder.
    for (const char* id : {"", ".", "..", "../x", "a/b", "../../../x"})
        EXPECT_FALSE(probe_transcript_path(config.path(), cwd, id)) << id;
    // The length is given explicitly because a view made from the bare literal would stop at the
    // NUL and read as the harmless id "a".
    EXPECT_FALSE(probe_transcript_path(config.path(), cwd, std::string_view{"a\0b", 3}));

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    rt::ManualClock clock;
    const auto folder = config.path() / "projects" / cache;
    // Creates the empty `memory` and session folders next to the transcript, so the final removal
    // has to clear those too.
    const auto write = [&](const std::string& id, const std::string& text) {
        fs::create_directories(folder / "memory");
        fs::create_directories(folder / id);
        std::ofstream{folder / (id + ".jsonl")} << text;
        return folder / (id + ".jsonl");
    };
    // The one line a probe leaves. The first transcript adds an answer after it and the second
    // holds a different message, so both count as someone's conversation and must stay.
    const std::string own = R"({"type":"user","message":"<command-name>/usage</command-name>"})" "\n";
    const auto answered = write("s-2", own + R"({"type":"assistant","message":"hello"})" "\n");
    support::run_task(runtime, remove_probe_transcript(answered, clock));
    EXPECT_TRUE(fs::exists(answered));
    const auto other = write("s-3", R"({"type":"user","message":"hello"})" "\n");
    support::run_task(runtime, remove_probe_transcript(other, clock));
    EXPECT_TRUE(fs::exists(other));

    // Cleared by hand, because anything left from the first two cases would keep the folder from
    // being empty and so from being removed.
    fs::remove(answered);
    fs::remove(other);
    fs::remove(folder / "s-2");
    fs::remove(folder / "s-3");
    const auto probe = write("s-1", own);
    support::run_task(runtime, remove_probe_transcript(probe, clock));
    EXPECT_FALSE(fs::exists(probe));
    EXPECT_FALSE(fs::exists(folder));  // its memory and session folders were empty too
    // Removal stops at the cache folder: `projects` stays although nothing is left in it.
    EXPECT_TRUE(fs::exists(config.path() / "projects"));
    runtime.shutdown();
}

// The Claude adapter is the scripted one, started through a small script
// that notes its process group.
class ClaudeUsageProbe : public ZoneFixed {
protected:
    void SetUp() override {
        ZoneFixed::SetUp();
        fs::create_directories(home / "data");
    }
    // The runtime stops before the zone is restored, because changing the environment is not safe
    // while other threads may read it.
    void TearDown() override {
        runtime.shutdown();
        ZoneFixed::TearDown();
    }

    // Describes a ready engine whose adapter is a shell script written on the spot. `clock` may be
    // null, which the tests that do not drive time pass.
    ClaudeUsageAsk ask(const support::AdapterScenario& scenario, rt::Clock* clock) {
        engines::EngineReadiness row;
        row.id = engines::EngineId::claude;
        // The shell stands where node would be, so the probe starts `adapter.sh` with it, and the
        // script then hands over to the real node.
        row.node = engines::NodeInfo{"/bin/sh", "v22.3.0", 22};
        row.adapter = engines::AdapterState{engines::AdapterState::Installed{"1.0.0", bin / "adapter.sh"}};
        profiles::Profile profile{.id = "work", .label = "Work", .config_dir = home / "work", .sign_in = std::nullopt};
        fs::create_directories(profile.config_dir);
        // The child's environment holds only the login shell's names, so the
        // scenario travels as the script's argument.
        std::ofstream{bin / "adapter.sh"} << "echo $$ > '" << (bin / "pid").string() << "'\nexec '"
                                          << support::node22().string() << "' '"
                                          << support::scripted_agent_script().string() << "' '"
                                          << scenario.file().string() << "'\n";
        shellenv::ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = std::string{home.path()}};
        return ClaudeUsageAsk{.data_dir = home / "data", .profile = profile, .env = env, .row = row, .readiness = {}, .clock = clock};
    }

    // Uses the same config and data directories as `ask`, so the path is the one the probe works
    // with. The id must be valid, as the optional is dereferenced unchecked.
    fs::path transcript(const std::string& id) {
        return *probe_transcript_path(home / "work", home / "data", id);
    }

    support::TempDir home{"corvane-usage-probe"};
    support::TempDir bin{"corvane-usage-probe-bin"};
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1, .name = "test"}};
};

// Wraps a piece of text in the session update by which an agent streams its answer.
Json chunk(const std::string& text) {
    return Json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

TEST_F(ClaudeUsageProbe, AnswersInChunksBecomeWindowsAndTheTranscriptGoes) {
    // The breaks fall inside the first line, "42" in one chunk and "% used" in the next. Parsing
    // chunk by chunk would miss that window, so the text has to be joined first.
    const support::AdapterScenario scenario{Json{
        {"sessions", {"probe-1"}},
        {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array({{{"id", "model"}}})}}}}})},
        {"prompts",
         Json::array({{{"steps", Json::array({chunk("Current session: 42"), chunk("% used \u00B7 Resets 5am"),
                                              chunk(" (Europe/Berlin)\nCurrent week (all models): 12.5% used\n")})},
                       {"stopReason", "end_turn"}}})}}};
    // Written beforehand under the session id the scenario hands out, so the probe finds its own
    // transcript to remove.
    const auto own = transcript("probe-1");
    fs::create_directories(own.parent_path());
    std::ofstream{own} << R"({"type":"user","message":"<command-name>/usage</command-name>"})" "\n";

    auto read = support::run_task(runtime, claude_usage(ask(scenario, nullptr)));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->limits.size(), 2U);
    EXPECT_EQ(read->limits[0].first, "five_hour");
    EXPECT_EQ(read->limits[0].second.at("/info/utilization"_json_pointer), 42.0);
    EXPECT_EQ(read->limits[0].second.at("/info/resetsLabel"_json_pointer), "5am (Europe/Berlin)");
    EXPECT_EQ(read->limits[1].first, "seven_day");
    // The options come from the reply that opened the session and are passed on with the limits,
    // though the prompt's answer says nothing about them.
    ASSERT_TRUE(read->session_options);
    EXPECT_EQ(read->session_options->config_options, Json::array({{{"id", "model"}}}));
    EXPECT_FALSE(read->account);
    // The prompt was "/usage" alone.
    bool prompted = false;
    // Compares the whole prompt array, so a second block beside "/usage" would fail. With several
    // prompts the last one would decide.
    for (const auto& line : scenario.transcript())
        if (line.value("received", "") == "session/prompt")
            prompted = line.at("/params/prompt"_json_pointer) == Json::array({{{"type", "text"}, {"text", "/usage"}}});
    EXPECT_TRUE(prompted);
    // Awaited because the removal may finish after the read has returned. The folder goes only
    // once the transcript in it is gone.
    EXPECT_TRUE(support::wait_until([&] { return !fs::exists(own.parent_path()); }));
}

TEST_F(ClaudeUsageProbe, ASilentPromptTimesOutAndLeavesNoAdapter) {
    const support::AdapterScenario scenario{Json{
        {"sessions", {"probe-1"}},
        {"prompts", Json::array({{{"steps", Json::array({Json{{"wait", "forever"}}})}}})}}};
    rt::ManualClock clock;
    auto read = support::start(runtime, claude_usage(ask(scenario, &clock)));
    // The clock may move only after the prompt has arrived and something sleeps on the clock.
    // Moved earlier, the advance would pass before the limit is being timed.
    ASSERT_TRUE(support::wait_until([&] {
        for (const auto& line : scenario.transcript())
            if (line.value("received", "") == "session/prompt") return clock.sleepers() > 0;
        return false;
    }));
    clock.advance(usage_prompt_limit);
    // The close waits on the same clock for the adapter to go.
    while (read.wait_for(std::chrono::milliseconds{20}) != std::future_status::ready) clock.advance(std::chrono::seconds{1});
    const auto outcome = read.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "/usage timed out after 20s");
    // A negative id addresses the whole process group and signal 0 only asks whether it exists.
    // `ESRCH` therefore means that neither the adapter nor a child in its group is left.
    const pid_t group = std::stoi(support::read_file(bin / "pid"));
    EXPECT_TRUE(support::wait_until([&] { return ::kill(-group, 0) == -1 && errno == ESRCH; }));
}

// Each request starts out complete and loses one part, so the message must name exactly that part.
TEST_F(ClaudeUsageProbe, AMissingAdapterOrNodeIsSaidPlainly) {
    const support::AdapterScenario scenario{Json::object()};
    auto missing = ask(scenario, nullptr);
    missing.row.adapter = engines::AdapterState{engines::AdapterState::Missing{}};
    EXPECT_EQ(support::run_task(runtime, claude_usage(missing)).error(), "adapter not installed");
    auto nodeless = ask(scenario, nullptr);
    nodeless.row.node.reset();
    EXPECT_EQ(support::run_task(runtime, claude_usage(nodeless)).error(), "no node");
}

// The app-server's side of the exchange: the test writes its answers into
// the pipe the exchange reads.
struct Pipes {
    // Index 0 is the read end and 1 the write end. The exchange takes over `to_server[1]` and
    // `from_server[0]`; the other two stay with the test, which closes them itself as this struct
    // has no destructor.
    int to_server[2] = {-1, -1};
    int from_server[2] = {-1, -1};
    Pipes() {
        // Non-blocking, so that `sent` returns at once when the pipe is empty instead of hanging
        // the test.
        EXPECT_EQ(::pipe2(to_server, O_CLOEXEC | O_NONBLOCK), 0);
        EXPECT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
    }
    // The answers are short enough for the pipe's buffer, so they can be written before the
    // exchange starts to read. A partial write fails the check.
    void answer(const std::string& lines) const {
        EXPECT_EQ(::write(from_server[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    // Takes up to 4096 bytes in one read and removes them from the pipe. An empty pipe or an error
    // gives an empty string.
    std::string sent() const {
        std::string out(4096, '\0');
        const auto n = ::read(to_server[0], out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
};

// The account id is trimmed, 12.345 is rounded to 12.3 and 250 is capped at 100. A length of 300
// minutes is named "five_hour", while 60 minutes has no name of its own and becomes "codex_60m".
TEST(CodexLimits, RateLimitAnswersBecomeWindows) {
    constexpr std::int64_t now = 1'700'000'000;
    const auto probed = parse_codex_limits(
        Json::parse(R"({"accountId":" acct-1 ","rateLimits":{"planType":"plus",
            "primary":{"usedPercent":12.345,"windowDurationMins":300,"resetsAt":1700003600},
            "secondary":{"usedPercent":250,"windowDurationMins":60}}})"),
        now);
    ASSERT_TRUE(probed.account);
    EXPECT_EQ(probed.account->account_id, "acct-1");
    EXPECT_EQ(probed.account->observed_at, now);
    EXPECT_EQ(probed.plan, "plus");
    ASSERT_EQ(probed.limits.size(), 2U);
    EXPECT_EQ(probed.limits[0].first, "five_hour");
    EXPECT_EQ(probed.limits[0].second,
              Json::parse(R"({"info":{"rateLimitType":"five_hour","utilization":12.3,"resetsAt":1700003600},"at":1700000000})"));
    EXPECT_EQ(probed.limits[1].first, "codex_60m");
    EXPECT_EQ(probed.limits[1].second.at("/info/utilization"_json_pointer), 100.0);

    struct Case {
        const char* window;
        std::optional<std::string> name;
    };
    // 10080 minutes are 7 × 24 × 60, hence "seven_day". A missing or zero length falls back to the
    // key the window stood under, here "primary", while a negative one is written into the name. A
    // percentage given as a string yields no window.
    const Case cases[] = {
        {R"({"usedPercent":1,"windowDurationMins":10080})", "seven_day"},
        {R"({"usedPercent":1})", "primary"},
        {R"({"usedPercent":1,"windowDurationMins":0})", "primary"},
        {R"({"usedPercent":-5,"windowDurationMins":-30})", "codex_-30m"},
        {R"({"usedPercent":"5"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto one = parse_codex_limits(Json{{"rateLimits", {{"primary", Json::parse(c.window)}}}}, now);
        ASSERT_EQ(one.limits.size(), c.name ? 1U : 0U) << c.window;
        if (c.name) {
            EXPECT_EQ(one.limits[0].first, *c.name) << c.window;
        }
    }
}

// Runs the whole exchange against answers that already wait in the pipe, then compares every line
// it sent.
TEST(CodexLimits, TheExchangeAsksFourThingsAndReadsTwoAnswers) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    Pipes pipes;
    // The first three lines must be passed over: one is no JSON, one answers the opening call and
    // one has no id. The answer with id 3 comes before id 2, so answers are matched by id and not
    // by position.
    pipes.answer("not json\n{\"id\":1,\"result\":{}}\n{\"result\":{}}\n"
                 R"({"id":3,"result":{"account":{"type":"chatgpt","email":"me@example.com","planType":"pro"}}})" "\n"
                 R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":12.345,"windowDurationMins":300}}}})" "\n");
    auto read = support::run_task(runtime, codex_exchange(process::UniqueFd{pipes.to_server[1]},
                                                          process::UniqueFd{pipes.from_server[0]},
                                                          std::chrono::seconds{15}));
    ASSERT_TRUE(read) << read.error();
    // The sign-in, the email and the plan come from the account answer, the window below from the
    // limits answer, and both end up in one result.
    EXPECT_EQ(read->sign_in, (SignInFacts{.method = "chatgpt", .state = engines::SignedIn::State::yes}));
    ASSERT_TRUE(read->account);
    EXPECT_EQ(read->account->email, "me@example.com");
    EXPECT_EQ(read->account->plan, "pro");
    ASSERT_EQ(read->limits.size(), 1U);
    EXPECT_EQ(read->limits[0].second.at("/info/utilization"_json_pointer), 12.3);
    EXPECT_FALSE(read->failure);
    // "initialized" is a notification and carries no id. The version is joined in by the compiler
    // from the build's macro, so the expected text follows the build.
    EXPECT_EQ(pipes.sent(),
              R"({"method":"initialize","id":1,"params":{"clientInfo":{"name":"my-corvane","title":"My Corvane","version":")" CORVANE_VERSION R"("}}})" "\n"
              R"({"method":"initialized","params":{}})" "\n"
              R"({"method":"account/read","id":3,"params":{"refreshToken":false}})" "\n"
              R"({"method":"account/rateLimits/read","id":2,"params":{}})" "\n");
    ::close(pipes.to_server[0]);
    ::close(pipes.from_server[1]);
    runtime.shutdown();
}

TEST(CodexLimits, AnApiKeyAccountWithoutLimitsAndASilentServer) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    {
        Pipes pipes;
        // An empty limits answer is a valid one: the read succeeds with no windows and no failure,
        // and the type "apiKey" is reported as "api_key".
        pipes.answer(R"({"id":2,"result":{}})" "\n" R"({"id":3,"result":{"account":{"type":"apiKey"}}})" "\n");
        auto read = support::run_task(runtime, codex_exchange(process::UniqueFd{pipes.to_server[1]},
                                                              process::UniqueFd{pipes.from_server[0]},
                                                              std::chrono::seconds{15}));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->sign_in, (SignInFacts{.method = "api_key", .state = engines::SignedIn::State::yes}));
        EXPECT_TRUE(read->limits.empty());
        EXPECT_FALSE(read->failure);
        ::close(pipes.to_server[0]);
        ::close(pipes.from_server[1]);
    }
    {
        // Nothing within the limit (shortened here from the check's 15 s).
        Pipes pipes;
        // Nothing is written, and the test keeps its write end open, so the exchange sees no end
        // of input and only the limit can finish it.
        auto read = support::run_task(runtime, codex_exchange(process::UniqueFd{pipes.to_server[1]},
                                                              process::UniqueFd{pipes.from_server[0]},
                                                              std::chrono::milliseconds{200}));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Codex account status unavailable. Recheck AI Engines.");
        ::close(pipes.to_server[0]);
        ::close(pipes.from_server[1]);
    }
    runtime.shutdown();
}

}  // namespace
}  // namespace corvane::agents::usage
