// The program as built, killed with SIGKILL while a turn works and started
// again on the same data folder, on the fixture of main_road_fixture.h: the
// work the killed run left behind is ended by the launch clean-up, the
// session's records are whole, and the session carries on.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main_road_fixture.h"
#include "support/child.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view lost_line = "agents: 1 session(s) marked failed (lost on restart)";
constexpr std::string_view catch_up_line = "agents: launch catch-up stopped 1 process(es) of ended work";

// "pid: command line" of each process, for a failure to name what survived.
std::string described(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) {
        std::string command = support::read_file(std::filesystem::path{"/proc"} / std::to_string(pid) / "cmdline");
        std::ranges::replace(command, '\0', ' ');
        text += std::to_string(pid) + ": " + command + "\n";
    }
    return text;
}

// Before the fixture's base, which hands the gate to the adapter's scenario.
struct CrashGate {
    support::TempDir gate_folder_{"corvane-crash-gate"};
    std::filesystem::path gate_ = gate_folder_ / "go";
};

class CrashRestartTest : protected CrashGate, public MainRoadTest {
protected:
    // Every turn works until the gate exists, and the first leaves a
    // process running that it started with the work's tag, as a
    // development server would be; once the gate is there the turns end.
    CrashRestartTest()
        : MainRoadTest{Json{
              {"sessions", Json::array({"acp-1", "acp-2"})},
              {"prompts",
               Json::array({{{"steps", Json::array({Json{{"run",
                                                          {{"command", "/bin/sh"},
                                                           {"args", Json::array({"-c", "[ -e \"$0\" ] || exec sleep 600",
                                                                                 gate_.string()})}}}},
                                                    chunk("working"), Json{{"wait", {{"file", gate_.string()}}}}})},
                             {"stopReason", "end_turn"}},
                            {{"steps", Json::array({chunk("again")})}, {"stopReason", "end_turn"}}})},
          }} {
        housekeeping_dry_run_ = false;
        // Each restart registers the machine again and restores the sign-in
        // from the keyring with a refresh, whose token names the user.
        platform_.respond("POST", "/api/corvane/machine/register", [](const support::RecordedRequest&) {
            return support::FakeReply{.status = 200,
                                      .body = R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})"};
        });
        platform_.respond("POST", "/api/refresh_token", [](const support::RecordedRequest&) {
            return support::FakeReply{
                .status = 200,
                .body = R"({"status":true,"data":{"access_token":"eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjd9.sig",)"
                        R"("refresh_token":"refresh-2"}})"};
        });
    }

    [[nodiscard]] std::filesystem::path log_file() const { return data_folder() / "logs" / "my-corvane.log"; }
    // The log from byte `from` on: what the runs since then wrote.
    [[nodiscard]] std::string log_since(std::size_t from) const {
        std::error_code error;
        if (!std::filesystem::exists(log_file(), error)) return {};
        const std::string text = support::read_file(log_file());
        return from < text.size() ? text.substr(from) : std::string{};
    }
    [[nodiscard]] std::size_t log_size() const {
        std::error_code error;
        const auto size = std::filesystem::file_size(log_file(), error);
        return error ? 0 : static_cast<std::size_t>(size);
    }

    // Starts the program and waits for its main page.
    void start_and_load() {
        const auto before = driver_.loads();
        start();
        ASSERT_TRUE(support::wait_until([&] { return driver_.loads() > before; }, start_limit))
            << "the main page never came up; log:\n" << log_text();
    }

    void kill_program() {
        ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
        ASSERT_TRUE(program_->wait(exit_limit)) << "the killed program was not reaped";
    }

    // A page session whose first turn works, then the kill. Gives the session
    // and its adapter's group.
    std::pair<std::string, pid_t> kill_mid_turn() {
        start_and_load();
        if (HasFatalFailure()) return {};
        sign_in();
        if (HasFatalFailure()) return {};
        const std::string sid = start_grok_session();
        EXPECT_FALSE(sid.empty());
        if (sid.empty()) return {};
        const auto prompted = driver_.call("agent_session_prompt", Json{{"sid", sid}, {"text", "build it"}});
        EXPECT_TRUE(prompted && prompted->at("ok") == true) << (prompted ? prompted->dump() : log_text());
        const auto working = [&] {
            return std::ranges::any_of(updates(sid), [](const Json& line) {
                return line.at("kind") == "update" && line.at("payload").dump().find("\"working\"") != std::string::npos;
            });
        };
        EXPECT_TRUE(support::wait_until(working, step_limit)) << log_text();
        const auto groups = adapter_groups();
        EXPECT_EQ(groups.size(), 1u);
        if (groups.size() != 1) return {};
        kill_program();
        if (HasFatalFailure()) return {};
        // Nothing of ours ran: the adapter ended with its input, the work it
        // started goes on in its group.
        EXPECT_FALSE(live_members(groups.front()).empty());
        return {sid, groups.front()};
    }

    // What a restart after the kill must show: the killed run's work ended
    // and logged, the session failed as lost and its records whole; the page
    // lists it, continues it, and the continuation's prompt runs to its end.
    void expect_recovered(const std::string& sid, pid_t group, std::size_t log_from) {
        EXPECT_TRUE(support::wait_until([&] { return live_members(group).empty(); }, step_limit))
            << "left running:\n" << described(live_members(group)) << "log:\n" << log_since(log_from);
        EXPECT_TRUE(support::wait_until(
            [&] { return log_since(log_from).find(catch_up_line) != std::string::npos; }, step_limit))
            << log_since(log_from);

        const Json entry = index_entry(sid);
        ASSERT_TRUE(entry.is_object()) << support::read_file(data_folder() / "agents" / "index.json");
        EXPECT_EQ(entry.value("state", ""), "failed") << entry.dump();
        EXPECT_EQ(entry.value("detail", ""), "lost on restart") << entry.dump();

        const std::string journal = support::read_file(data_folder() / "agents" / "journals" / (sid + ".jsonl"));
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.back(), '\n') << "the last line is cut:\n" << journal;
        std::vector<std::uint64_t> numbers;
        for (const auto& line : support::read_lines(data_folder() / "agents" / "journals" / (sid + ".jsonl"))) {
            const Json parsed = Json::parse(line, nullptr, false);
            ASSERT_TRUE(parsed.is_object() && parsed.contains("seq")) << line;
            numbers.push_back(parsed.at("seq").get<std::uint64_t>());
        }
        for (std::size_t at = 1; at < numbers.size(); ++at)
            EXPECT_EQ(numbers[at], numbers[at - 1] + 1) << journal;

        const auto queue = data_folder() / "agents" / "context_refresh.json";
        if (std::error_code error; std::filesystem::exists(queue, error)) {
            const Json saved = Json::parse(support::read_file(queue), nullptr, false);
            EXPECT_TRUE(saved.is_object() && saved.value("version", 0) == 1) << support::read_file(queue);
        }

        const auto listed = driver_.call("agent_session_list", Json::object());
        ASSERT_TRUE(listed && listed->at("ok") == true) << (listed ? listed->dump() : log_text());
        const auto& rows = listed->at("value");
        const auto row = std::ranges::find_if(rows, [&](const Json& row) { return row.value("sid", "") == sid; });
        ASSERT_NE(row, rows.end()) << rows.dump();
        EXPECT_EQ(row->value("state", ""), "failed") << row->dump();

        support::write_file(gate_, "");
        const auto continued =
            driver_.call("agent_session_continue", Json{{"sid", sid}, {"allowPaidUsage", true}});
        ASSERT_TRUE(continued) << log_text();
        ASSERT_TRUE(continued->at("ok") == true) << continued->dump() << "\nlog:\n" << log_text();
        const std::string next = continued->at("value").at("sid").get<std::string>();
        const auto prompted = driver_.call("agent_session_prompt", Json{{"sid", next}, {"text", "go on"}});
        ASSERT_TRUE(prompted && prompted->at("ok") == true) << (prompted ? prompted->dump() : log_text());
        const auto ended_after_prompt = [&] {
            bool prompt_seen = false;
            for (const auto& line : updates(next)) {
                if (line.at("kind") == "prompt" && line.at("payload").dump().find("go on") != std::string::npos)
                    prompt_seen = true;
                if (prompt_seen && line.at("kind") == "turn_end") return true;
            }
            return false;
        };
        EXPECT_TRUE(support::wait_until(ended_after_prompt, step_limit)) << log_text();
    }
};

TEST_F(CrashRestartTest, APageSessionKilledMidTurnIsLostOnRestartItsWorkEndedAndItCarriesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    const auto [sid, group] = kill_mid_turn();
    if (HasFatalFailure() || HasFailure()) return;
    const auto from = log_size();
    start_and_load();
    if (HasFatalFailure()) return;
    expect_recovered(sid, group, from);
}

TEST_F(CrashRestartTest, AKillDuringTheRestartsRecoveryLeavesTheSameForTheNextStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    const auto [sid, group] = kill_mid_turn();
    if (HasFatalFailure() || HasFailure()) return;
    const auto from = log_size();
    start();
    ASSERT_TRUE(support::wait_until([&] { return log_since(from).find(lost_line) != std::string::npos; }, start_limit))
        << log_text();
    kill_program();
    if (HasFatalFailure()) return;
    start_and_load();
    if (HasFatalFailure()) return;
    expect_recovered(sid, group, from);
}

}  // namespace
}  // namespace corvane::test
