// The program as built, killed with SIGKILL while a turn works and started
// again on the same data folder, on the fixture of main_road_fixture.h: the
// work the killed run left behind is ended by the launch clean-up, the
// session's records are whole, and the session carries on; a platform
// request that was in flight is asked about before anything is sent again,
// and reaches neither the engine nor the platform twice.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main_road_fixture.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view lost_line = "agents: 1 session(s) marked failed (lost on restart)";
constexpr std::string_view catch_up_line = "agents: launch catch-up stopped 1 process(es) of ended work";

constexpr std::string_view reconcile_path = "/api/corvane/desktop/agent/reconcile";
constexpr std::string_view turn_path = "/api/corvane/desktop/agent/turn";
constexpr std::string_view reply_path = "/api/corvane/desktop/agent/reply";
constexpr std::string_view failed_path = "/api/corvane/desktop/agent/failed";
constexpr std::string_view context_path = "/api/corvane/desktop/agent/context";
// The platform's request for agent 9 of workspace 5, and its delivery.
constexpr std::uint64_t request_id = 101;
constexpr std::string_view attempt = "att-1";
constexpr std::string_view asked = "ship the release";
// A recovery that waits for the platform's answer is retried a minute later.
constexpr std::chrono::seconds recovery_limit{240};

support::FakeReply ok(const Json& data) {
    return support::FakeReply{.status = 200, .body = Json{{"status", true}, {"data", data}}.dump()};
}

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
    // Each adapter's first turn starts a process that carries the work's tag
    // and stays running, as a development server would, then works until the
    // gate exists; once the gate is there no process is left and turns end.
    CrashRestartTest()
        : MainRoadTest{Json{
              {"sessions", Json::array({"acp-1", "acp-2"})},
              // A new session lists the tools of every MCP server it was given.
              {"mcp", true},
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
            return ok({{"machine", {{"id", 41}, {"name", "desk"}}}});
        });
        platform_.respond("POST", "/api/refresh_token", [](const support::RecordedRequest&) {
            // {"uid":7} as the token's claims
            return ok({{"access_token", "eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjd9.sig"}, {"refresh_token", "refresh-2"}});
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

    void kill_program() {
        ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
        ASSERT_TRUE(program_->wait(exit_limit)) << "the killed program was not reaped";
    }

    // A page session whose first turn works, then the kill. Gives the session
    // and its adapter's group.
    std::pair<std::string, pid_t> kill_mid_turn() {
        start_page();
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

    // The start after the kill, and all it must show; `log_from` is where the
    // log stood at the kill.
    void start_again_and_expect_recovered(const std::string& sid, pid_t group, std::size_t log_from) {
        start_page();
        if (HasFatalFailure()) return;
        expect_work_ended(group, log_from);
        expect_records_whole(sid);
        if (HasFatalFailure()) return;
        expect_carries_on(sid);
    }

    // The killed run's work ended at launch, and the clean-up said so.
    void expect_work_ended(pid_t group, std::size_t log_from) {
        EXPECT_TRUE(support::wait_until([&] { return live_members(group).empty(); }, step_limit))
            << "left running:\n" << described(live_members(group)) << "log:\n" << log_since(log_from);
        EXPECT_TRUE(support::wait_until(
            [&] { return log_since(log_from).find(catch_up_line) != std::string::npos; }, step_limit))
            << log_since(log_from);
    }

    // The session failed as lost, its journal whole and the input queue
    // readable.
    void expect_records_whole(const std::string& sid) {
        const Json entry = index_entry(sid);
        ASSERT_TRUE(entry.is_object()) << support::read_file(data_folder() / "agents" / "index.json");
        EXPECT_EQ(entry.value("state", ""), "failed") << entry.dump();
        EXPECT_EQ(entry.value("detail", ""), "lost on restart") << entry.dump();

        const auto journal_file = data_folder() / "agents" / "journals" / (sid + ".jsonl");
        const std::string journal = support::read_file(journal_file);
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.back(), '\n') << "the last line is cut:\n" << journal;
        std::vector<std::uint64_t> numbers;
        for (const auto& line : support::read_lines(journal_file)) {
            const Json parsed = Json::parse(line, nullptr, false);
            ASSERT_TRUE(parsed.is_object() && parsed.contains("seq")) << line;
            numbers.push_back(parsed.at("seq").get<std::uint64_t>());
        }
        for (std::size_t at = 1; at < numbers.size(); ++at)
            EXPECT_EQ(numbers[at], numbers[at - 1] + 1) << journal;

        if (std::error_code error; std::filesystem::exists(queue_file(), error)) {
            const Json saved = queue();
            EXPECT_TRUE(saved.is_object() && saved.value("version", 0) == 1) << support::read_file(queue_file());
        }
    }

    // The page lists the session, continues it, and the continuation's
    // prompt runs to its turn end.
    void expect_carries_on(const std::string& sid) {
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

    [[nodiscard]] std::filesystem::path queue_file() const { return data_folder() / "agents" / "context_refresh.json"; }
    [[nodiscard]] Json queue() const { return Json::parse(support::read_file(queue_file()), nullptr, false); }
};

// Platform work: agent 9 of workspace 5, owned by the signed-in person, whose
// request reaches its session through the inbox. The platform answers the
// reconcile exchange from what it was told: the request runs at turn 1 until
// the program reports that turn uncertain, and is failed from then on.
class PlatformCrashTest : public CrashRestartTest {
protected:
    PlatformCrashTest() {
        // The grant's tools come from the platform's MCP server; an agent
        // starts only once its engine listed them.
        const auto listening = mcp_server_.read_line(step_limit);
        const std::string mcp_url = listening ? Json::parse(*listening).at("url").get<std::string>() : std::string{};
        const Json agent{{"id", 9},          {"is_owner", true},     {"owner", {{"id", 7}}},
                         {"engine", "grok"}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}},
                         {"allow_paid_usage", true}};
        platform_.respond("GET", "/api/corvane/workspace/agent",
                          [agent](const support::RecordedRequest&) { return ok(agent); });
        platform_.respond("GET", "/api/corvane/workspace/agents",
                          [agent](const support::RecordedRequest&) { return ok({{"agents", Json::array({agent})}}); });
        platform_.respond("POST", "/api/corvane/desktop/session/grant", [mcp_url](const support::RecordedRequest&) {
            return ok({{"ownership_epoch", 2},
                       {"token", "grant-token"},
                       {"group", {{"name", "Ops"}}},
                       {"actions", Json::array({"read"})},
                       {"server", {{"url", mcp_url}}}});
        });
        platform_.respond("POST", "/api/corvane/machine/heartbeat",
                          [](const support::RecordedRequest&) { return ok({{"inbox", 1}}); });
        platform_.respond("GET", "/api/corvane/desktop/agent/inbox", [this](const support::RecordedRequest&) {
            std::lock_guard lock{mutex_};
            if (acked_ || sid_.empty()) return ok({{"deliverables", Json::array()}});
            return ok({{"deliverables", Json::array({{{"id", request_id},
                                                      {"sid", sid_},
                                                      {"prompt", asked},
                                                      {"ownership_epoch", 2},
                                                      {"attempt", attempt}}})}});
        });
        platform_.respond("POST", std::string{turn_path}, [this](const support::RecordedRequest&) {
            std::lock_guard lock{mutex_};
            acked_ = true;
            return ok({{"request", request_id}, {"turn", 1}, {"approve_requests", false}, {"state", "running"}});
        });
        for (const auto path : {reply_path, failed_path, std::string_view{"/api/corvane/desktop/session/grant/revoke"},
                                std::string_view{"/api/corvane/desktop/session/report"}})
            platform_.respond("POST", std::string{path}, [](const support::RecordedRequest&) { return ok(Json::object()); });
        platform_.respond("POST", std::string{reconcile_path}, [this](const support::RecordedRequest& request) {
            const Json body = Json::parse(request.body);
            std::lock_guard lock{mutex_};
            Json interruption = Json::object();
            if (body.at("action") == "uncertain") {
                uncertain_ = true;
                interruption = {{"version", 1},         {"request", request_id},     {"attempt", attempt},
                                {"agent", 9},           {"ownership_epoch", 2},      {"source_sid", body.at("source_sid")},
                                {"machine", 41},        {"turn", 1},                 {"phase", "uncertain"},
                                {"dispatch", "dispatched"}};
            }
            return ok({{"recovery",
                        {{"turn", 1},
                         {"request", request_id},
                         {"attempt", attempt},
                         {"state", uncertain_ && body.at("action") == "status" ? "failed" : "running"},
                         {"bound_sid", body.at("source_sid")},
                         {"interruption", interruption}}}});
        });
    }
    ~PlatformCrashTest() override {
        // Before the platform's answers lose the fields they read.
        program_.reset();
    }

    // The bodies the program sent to `path` that name the request.
    [[nodiscard]] std::vector<Json> about_request(std::string_view path) const {
        std::vector<Json> bodies;
        for (const auto& request : platform_.requests()) {
            if (request.path() != path) continue;
            const Json body = Json::parse(request.body, nullptr, false);
            if (body.is_object() && body.value("request", std::uint64_t{0}) == request_id) bodies.push_back(body);
        }
        return bodies;
    }
    // The prompts of the request the adapters were given.
    [[nodiscard]] std::size_t prompts_given() const {
        return static_cast<std::size_t>(std::ranges::count_if(scenario_.transcript(), [](const Json& line) {
            return line.value("received", "") == "session/prompt" && line.dump().find(asked) != std::string::npos;
        }));
    }
    // The saved input of the request, as the program left the queue file.
    [[nodiscard]] Json saved_input() const {
        const Json saved = queue();
        if (!saved.is_object() || !saved.contains("inputs")) return nullptr;
        for (const auto& input : saved.at("inputs"))
            if (input.dump().find(std::string{attempt}) != std::string::npos) return input;
        return nullptr;
    }

    support::Child mcp_server_{support::ChildOptions{
        .argv = {support::node22().string(), (support::source_dir() / "tests/peers/mcp-platform.mjs").string(),
                 "grant-token"},
        .stderr_file = home_ / "mcp-platform.stderr"}};
    // The platform's record, read and written by its answers.
    std::mutex mutex_;
    std::string sid_;         // guarded by mutex_; the session the request goes to
    bool acked_ = false;      // guarded by mutex_
    bool uncertain_ = false;  // guarded by mutex_
};

TEST_F(CrashRestartTest, APageSessionKilledMidTurnIsLostOnRestartItsWorkEndedAndItCarriesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    const auto [sid, group] = kill_mid_turn();
    if (HasFatalFailure() || HasFailure()) return;
    const auto from = log_size();
    start_again_and_expect_recovered(sid, group, from);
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
    start_again_and_expect_recovered(sid, group, from);
}

TEST_F(PlatformCrashTest, AnInboxRequestInFlightIsReconciledAfterTheKillAndNeverSentTwice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    start_page();
    if (HasFatalFailure()) return;
    sign_in();
    if (HasFatalFailure()) return;
    // The person lets agent 9 run in this app run.
    const auto choice = driver_.call("agent_startup_state", Json::object());
    ASSERT_TRUE(choice && choice->at("ok") == true) << (choice ? choice->dump() : log_text());
    const auto chosen = driver_.call(
        "agent_startup_choose",
        Json{{"generation", choice->at("value").at("generation")}, {"selected", Json::array({9})}});
    ASSERT_TRUE(chosen && chosen->at("ok") == true) << (chosen ? chosen->dump() : log_text());
    const auto bound = driver_.call("agent_binding_set", Json{{"group", 5},
                                                              {"agent", 9},
                                                              {"engine", "grok"},
                                                              {"profile", "default"},
                                                              {"ownershipEpoch", 2}});
    ASSERT_TRUE(bound && bound->at("ok") == true) << (bound ? bound->dump() : log_text());
    const Json spec = {{"automatic", false},
                       {"engine", "grok"},
                       {"profile", "default"},
                       {"ownership_epoch", 2},
                       {"cwd", ""},
                       {"anchor", {{"kind", "agent"}, {"group", 5}, {"agent", 9}}}};
    const auto started = driver_.call("agent_session_start", Json{{"spec", spec}});
    ASSERT_TRUE(started) << log_text();
    ASSERT_TRUE(started->at("ok") == true) << started->dump() << "\nlog:\n" << log_text();
    const std::string sid = started->at("value").at("sid").get<std::string>();
    {
        std::lock_guard lock{mutex_};
        sid_ = sid;
    }

    ASSERT_TRUE(support::wait_until([&] { return prompts_given() == 1; }, step_limit)) << log_text();
    kill_program();
    if (HasFatalFailure()) return;
    // What the killed program posted last may still be on its way in.
    ASSERT_TRUE(support::wait_until([&] { return platform_.open_connections() == 0; }, exit_limit));
    const auto sent_before = platform_.requests().size();

    start_page();
    if (HasFatalFailure()) return;
    // Settled once the platform's answer says the request is over.
    const auto settled = [&] { return saved_input().value("state", "") == "completed"; };
    EXPECT_TRUE(support::wait_until(settled, recovery_limit))
        << saved_input().dump() << "\nlog:\n" << log_text();

    // After the restart the platform first heard a question about the request.
    // The turn's context receipt is not the request's: the killed run may
    // have left it in the outbox, which posts it whenever it starts.
    std::vector<std::string> heard;
    const auto requests = platform_.requests();
    for (std::size_t at = sent_before; at < requests.size(); ++at) {
        const auto& request = requests[at];
        if (request.path() == context_path) continue;
        const Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || body.value("request", std::uint64_t{0}) != request_id) continue;
        heard.push_back(request.path() + (body.contains("action") ? " " + body.at("action").get<std::string>() : ""));
    }
    ASSERT_FALSE(heard.empty()) << log_text();
    EXPECT_EQ(heard.front(), std::string{reconcile_path} + " status") << ::testing::PrintToString(heard);
    EXPECT_EQ(about_request(turn_path).size(), 1u);
    EXPECT_EQ(prompts_given(), 1u);
    std::size_t outcomes = about_request(reply_path).size() + about_request(failed_path).size();
    for (const auto& body : about_request(reconcile_path))
        if (body.at("action") == "uncertain") ++outcomes;
    EXPECT_EQ(outcomes, 1u) << ::testing::PrintToString(heard);
    expect_records_whole(sid);
}

}  // namespace
}  // namespace corvane::test
