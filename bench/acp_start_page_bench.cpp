// The program's own share of a session started from a page, beside the
// scripted adapter driven directly. The program is assembled through its
// setup behind a real web view (the session-start page fixture), one round
// per process; the page calls agent_session_start and the clock marks when
// the adapter started, when `initialize` and `session/new` arrived at it (read
// from its transcript as it appends them) and when the page heard of the
// session: its "agent:session-changes" row, its "waiting" state, the start's
// answer and the sessions list. The floor drives the same adapter over its
// pipes: spawned → `initialize` arrived → answered → `session/new` answered.
// The engine sends its command list with the conversation, as engines do.
// Each round runs both, the side that goes first turning; the medians are
// printed per step, with the program's own share (ours minus the adapter's)
// and the largest of those named.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup.h"
#include "file_marks.h"
#include "session_page_fixture.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "timing.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int rounds = 7;
constexpr std::chrono::milliseconds reply_limit{15'000};
// Set in a round's own process: the file its figures go to and its number.
constexpr const char* round_file = "CORVANE_START_SHARE_FILE";
constexpr const char* round_number = "CORVANE_START_SHARE_ROUND";

double millis(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// One round, in ms after the page's call (ours) or the spawn (the floor).
struct Round {
    double changes = 0;      // the page's first "agent:session-changes" row
    double spawned = 0;      // the adapter started
    double initialize = 0;   // initialize arrived
    double session_new = 0;  // session/new arrived
    double waiting = 0;      // the page saw the state "waiting"
    double answered = 0;     // agent_session_start answered
    double listed = 0;       // the sessions list naming it
    double direct_initialize = 0;   // initialize arrived
    double direct_initialized = 0;  // initialize answered
    double direct_opened = 0;       // session/new answered
};

Json request(int id, std::string_view method, Json params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

bool answered(support::ScriptedAdapter& adapter, int id) {
    while (auto message = adapter.read_message(reply_limit))
        if (message->contains("id") && (*message)["id"] == id) return message->contains("result");
    return false;
}

// The engine's command list, played before session/new is answered.
Json session_new_steps() {
    const Json commands = {{"sessionUpdate", "available_commands_update"},
                           {"availableCommands", Json::array({{{"name", "help"}, {"description", "Help"}}})}};
    return Json::array({{{"steps", Json::array({{{"update", commands}}})}}});
}

class StartShare : public SessionStartPageTest {
protected:
    app::SetupParams params() override {
        auto params = SessionStartPageTest::params();
        // The engine program runs this file; the fixture's plan gains the command list.
        support::write_file(scenario_->file(), Json{{"transcript", scenario_->transcript_path().string()},
                                                    {"sessions", Json::array({"acp-1"})},
                                                    {"sessionNew", session_new_steps()},
                                                    {"prompts", Json::array({first_turn()})}}
                                                   .dump());
        marks_.emplace(std::vector<bench::FileMarks::Mark>{{home_ / "runs", "grok agent"},
                                                           {scenario_->transcript_path(), "\"initialize\""},
                                                           {scenario_->transcript_path(), "\"session/new\""}});
        return params;
    }

    // The same adapter, spawned and driven over its pipes.
    void direct(Round& round) {
        const support::TempDir folder{"corvane-acp-direct"};
        const auto transcript = folder / "transcript.jsonl";
        const Json plan = {{"transcript", transcript.string()}, {"sessions", Json::array({"acp-1"})},
                           {"sessionNew", session_new_steps()}, {"prompts", Json::array({first_turn()})}};
        const bench::FileMarks arrived{{{transcript, "\"initialize\""}}};
        const auto spawned = Clock::now();
        support::ScriptedAdapter adapter{plan};
        ASSERT_TRUE(adapter.send(request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}})));
        ASSERT_TRUE(answered(adapter, 1));
        const auto initialized = Clock::now();
        ASSERT_TRUE(adapter.send(request(2, "session/new", {{"cwd", folder.path().string()}, {"mcpServers", Json::array()}})));
        ASSERT_TRUE(answered(adapter, 2));
        const auto opened = Clock::now();
        ASSERT_TRUE(arrived.at(0));
        round.direct_initialize = millis(*arrived.at(0) - spawned);
        round.direct_initialized = millis(initialized - spawned);
        round.direct_opened = millis(opened - spawned);
    }

    // When the first report matching `found` reached the program, in ms after the call.
    template <typename Match>
    std::optional<double> reported(Match found) const {
        for (const auto& report : reports_)
            if (found(report)) return millis(report.at - start_called_);
        return std::nullopt;
    }

    std::optional<bench::FileMarks> marks_;
};

bool names(const Json& rows, const std::string& sid) {
    return std::ranges::any_of(rows, [&](const Json& row) { return row.value("sid", "") == sid; });
}

void print(const std::vector<Round>& all);

TEST_F(StartShare, Round) {
    const char* number = std::getenv(round_number);
    const bool floor_first = number == nullptr || std::atoi(number) % 2 == 0;
    Round round;
    if (floor_first) direct(round);
    if (HasFatalFailure()) return;
    const std::string sid = start_session();
    const auto event = [&](const char* name, auto row_matches) {
        return [=, &sid](const Report& report) {
            if (report.name != name) return false;
            const Json& payload = report.value.at("payload");
            return row_matches(payload, sid);
        };
    };
    const auto waiting = event("event:agent:update", [](const Json& line, const std::string& id) {
        return line.value("sid", "") == id && line.value("kind", "") == "state" &&
               line.at("payload").value("state", "") == "waiting";
    });
    const auto listed = event("event:agent:sessions", names);
    ASSERT_TRUE(support::pump_until([&] { return reported(waiting) && reported(listed); }, reply_limit));
    const auto changes = reported(event("event:agent:session-changes", names));
    const auto spawned = marks_->at(0);
    const auto initialize = marks_->at(1);
    const auto session_new = marks_->at(2);
    ASSERT_TRUE(changes && spawned && initialize && session_new);
    round.changes = *changes;
    round.spawned = millis(*spawned - start_called_);
    round.initialize = millis(*initialize - start_called_);
    round.session_new = millis(*session_new - start_called_);
    round.waiting = *reported(waiting);
    round.answered = *reported([](const Report& report) { return report.name == "agent_session_start"; });
    round.listed = *reported(listed);
    if (!floor_first) direct(round);
    if (HasFatalFailure()) return;
    if (const char* file = std::getenv(round_file)) {
        std::ofstream out{file, std::ios::binary};
        out.write(reinterpret_cast<const char*>(&round), sizeof round);
    } else {
        print({round});
    }
}

void print(const std::vector<Round>& all) {
    const auto median = [&](double Round::*field) {
        std::vector<double> values;
        for (const auto& round : all) values.push_back(round.*field);
        return bench::median(std::move(values));
    };
    std::printf("a session started from a page, medians of %zu rounds (ms after the call; the floor: after its spawn)\n",
                all.size());
    const struct {
        const char* mark;
        double Round::*field;
    } marks[] = {{"the page's agent:session-changes row (starting)", &Round::changes},
                 {"adapter started", &Round::spawned},
                 {"initialize arrived", &Round::initialize},
                 {"session/new arrived", &Round::session_new},
                 {"the page saw it waiting", &Round::waiting},
                 {"agent_session_start answered", &Round::answered},
                 {"the page's agent:sessions naming it", &Round::listed}};
    for (const auto& mark : marks) std::printf("  %-50s %9.2f\n", mark.mark, median(mark.field));
    struct Row {
        const char* step;
        double ours;
        double adapter;
    };
    const Row rows[] = {
        {"call -> adapter started", median(&Round::spawned), 0},
        {"adapter started -> initialize arrived", median(&Round::initialize) - median(&Round::spawned),
         median(&Round::direct_initialize)},
        {"initialize arrived -> session/new arrived", median(&Round::session_new) - median(&Round::initialize),
         median(&Round::direct_initialized) - median(&Round::direct_initialize)},
        {"session/new arrived -> the page saw it waiting", median(&Round::waiting) - median(&Round::session_new),
         median(&Round::direct_opened) - median(&Round::direct_initialized)},
        {"waiting -> agent_session_start answered", median(&Round::answered) - median(&Round::waiting), 0},
    };
    std::printf("%-50s %9s %9s %9s\n", "step", "ours", "adapter", "own");
    const Row* largest = &rows[0];
    for (const auto& row : rows) {
        std::printf("%-50s %9.2f %9.2f %9.2f\n", row.step, row.ours, row.adapter, row.ours - row.adapter);
        if (row.ours - row.adapter > largest->ours - largest->adapter) largest = &row;
    }
    std::printf("%-50s %9.2f %9.2f %9.2f\n", "call -> agent_session_start answered", median(&Round::answered),
                median(&Round::direct_opened), median(&Round::answered) - median(&Round::direct_opened));
    std::printf("largest own step: %s\n", largest->step);
}

}  // namespace
}  // namespace corvane::test

// Each round in a process of its own, as the program runs once per process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (std::getenv(corvane::test::round_file) != nullptr || ::testing::GTEST_FLAG(filter) != "*") return RUN_ALL_TESTS();
    const corvane::support::TempDir folder{"corvane-start-share"};
    std::vector<corvane::test::Round> all;
    for (int i = 0; i < corvane::test::rounds; ++i) {
        const auto file = folder / ("round-" + std::to_string(i));
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv(corvane::test::round_file, file.c_str(), 1);
            ::setenv(corvane::test::round_number, std::to_string(i).c_str(), 1);
            ::execl("/proc/self/exe", argv[0], "--gtest_brief=1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        corvane::test::Round round;
        std::ifstream in{file, std::ios::binary};
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            !in.read(reinterpret_cast<char*>(&round), sizeof round)) {
            std::fprintf(stderr, "round %d failed\n", i);
            return 1;
        }
        all.push_back(round);
    }
    corvane::test::print(all);
    return 0;
}
