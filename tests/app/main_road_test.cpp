// The main road of the program as built, on the fixture of
// main_road_fixture.h.

#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "main_road_fixture.h"

namespace corvane::test {
namespace {

using Json = nlohmann::ordered_json;

// One run of the program carries the whole test, so each step builds on the one before: sign-in
// comes first, then the connections page, then a grok session with one finished turn. The clean-up
// log and the heartbeat are read while the program is still up. The second turn is left open on
// purpose, so that SIGTERM meets a busy adapter.
TEST_F(MainRoadTest, APageSignsInStartsASessionRunsATurnAndSigtermEndsItsAdapter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    start_page();
    // A failed ASSERT inside a helper returns from that helper alone. Without this check the test
    // would go on to drive a page that never loaded, and each later step would wait for its answer
    // in vain.
    if (HasFatalFailure()) return;

    // Sign-in through the browser and the link it hands back; the page boots
    // again signed in.
    sign_in();
    if (HasFatalFailure()) return;
    std::vector<std::string> exchanged;
    for (const auto& request : platform_.requests())
        if (request.path() == "/api/auth/exchange") exchanged.push_back(request.body);
    // Comparing the whole list checks the count as well as the body: a second exchange, for
    // instance when the page boots again, would add an entry and fail here.
    EXPECT_EQ(exchanged, std::vector<std::string>{R"({"code":"e2e-code"})"});
    const auto opened = support::read_lines(home_ / "opened");
    // front() on an empty vector is undefined, so the count has to stop the test, not just fail
    // it.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), platform_.origin() + "/auth?redirect=%2Fworkspaces%2Fdesktop-auth.html");

    // The MCP connections page: both tools, Claude Code first; Codex, on the
    // login PATH, is connected with a fresh credential.
    const auto rows = driver_.call("mcp_connections_list", Json::object());
    // The optional is empty when the page gave no answer, and "ok" tells whether the command
    // itself succeeded. The first has to be an ASSERT because the next line dereferences it.
    ASSERT_TRUE(rows) << log_text();
    ASSERT_TRUE(rows->at("ok")) << rows->dump();
    std::vector<std::string> ids;
    for (const auto& row : rows->at("value")) ids.push_back(row.at("id").get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex"}));
    EXPECT_EQ(rows->at("value").at(1).at("state"), "ready") << rows->dump();
    // Queued before the install call, because the program asks the platform for the credential
    // while it handles that call. The key and URL given here are the ones looked for in
    // config.toml below.
    platform_.reply("POST", "/api/corvane/connect/key", 200,
                    R"({"status":true,"data":{"credential_id":5,"api_key":"mcp-key","mcp_url":"https://mcp.example/mcp"}})");
    const auto installed = driver_.call("mcp_connection_install", Json{{"clientId", "codex"}});
    ASSERT_TRUE(installed) << log_text();
    ASSERT_TRUE(installed->at("ok")) << installed->dump() << "\nlog:\n" << log_text();
    EXPECT_EQ(installed->at("value").at("state"), "configured");
    // The key must be absent altogether; contains() is also true for a key whose value is null.
    EXPECT_FALSE(installed->at("value").contains("backup_path"));
    const auto codex_config = support::read_file(home_ / ".codex" / "config.toml");
    // The match spans two lines, so url has to be the first entry under the table's header. The
    // Authorization text is searched for on its own, which leaves its place in the file open.
    EXPECT_NE(codex_config.find("[mcp_servers.corvane]\nurl = \"https://mcp.example/mcp\"\n"), std::string::npos)
        << codex_config;
    EXPECT_NE(codex_config.find("Authorization = \"Bearer mcp-key\""), std::string::npos) << codex_config;
    // The key belongs in Codex's config and nowhere in what log_text() gathers. The failure
    // messages above print that text too.
    EXPECT_EQ(log_text().find("mcp-key"), std::string::npos);

    const std::string sid = start_grok_session();
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(support::wait_until([&] { return listed(sid); }, step_limit));

    const auto prompted = driver_.call("agent_session_prompt", Json{{"sid", sid}, {"text", "hello"}});
    ASSERT_TRUE(prompted);
    ASSERT_TRUE(prompted->at("ok")) << prompted->dump();
    // Counts afresh over everything posted so far at each poll. The turn_end line, not the answer
    // to the prompt call, is what tells the test that the turn is over.
    const auto turn_ends = [&] {
        return std::ranges::count_if(updates(sid), [](const Json& line) { return line.at("kind") == "turn_end"; });
    };
    ASSERT_TRUE(support::wait_until([&] { return turn_ends() == 1; }, step_limit)) << log_text();
    // The turn's lines in journal order: the prompt, both chunks, its end.
    std::vector<std::string> turn;
    // Lines of other kinds and updates with other text are passed over, so they may stand in
    // between, but a repeated or swapped line changes the list and fails. The search includes the
    // JSON quotes, so "one" matches as a whole string and not as part of a longer word.
    for (const auto& line : updates(sid)) {
        const std::string kind = line.at("kind").get<std::string>();
        if (kind == "prompt" || kind == "turn_end") turn.push_back(kind);
        if (kind == "update") {
            const std::string payload = line.at("payload").dump();
            if (payload.find("\"one\"") != std::string::npos) turn.emplace_back("one");
            if (payload.find("\"two\"") != std::string::npos) turn.emplace_back("two");
        }
    }
    EXPECT_EQ(turn, (std::vector<std::string>{"prompt", "one", "two", "turn_end"}));

    // The start-up's clean-up pass reported what it would do, step by step:
    // the daily pass, or the low-disk one when this computer's disk is nearly
    // full (the daily one is then skipped while it runs, or follows it).
    const auto pass_lines = [&] {
        // The log is read again at each call, since the pass may end long after the page has
        // loaded. read_lines() returns a fresh vector, so its lines can be moved out.
        std::vector<std::string> found;
        for (auto& line : support::read_lines(data_folder() / "logs" / "my-corvane.log"))
            if (line.find("agents: cleanup pass (daily) ") != std::string::npos ||
                line.find("agents: cleanup pass (low disk) ") != std::string::npos)
                found.push_back(std::move(line));
        return found;
    };
    ASSERT_TRUE(support::wait_until([&] { return !pass_lines().empty(); }, step_limit)) << log_text();
    const auto passes = pass_lines();
    const auto daily = std::ranges::count_if(
        passes, [](const std::string& line) { return line.find("(daily)") != std::string::npos; });
    // Zero is allowed, for when only the low-disk pass has reported so far; two daily passes in
    // one start are not.
    ASSERT_LE(daily, 1) << log_text();
    const auto& pass = passes.front();
    EXPECT_NE(pass.find(" (dry run, nothing deleted)"), std::string::npos) << pass;
    // Each search begins where the previous label was found, which checks the order as well as the
    // presence. If "; worktrees " stood before "; stopped processes ", the search for it would
    // start too late and return npos.
    std::size_t at = 0;
    for (const auto* label : {"; transcripts ", "; orphan journals ", "; shared Rust build folder ", "; stray Rust build folders ",
                              "; old Codex rollouts ", "; old Google runtimes ", "; scratch and browser leftovers ",
                              "; stopped processes ", "; worktrees "}) {
        const auto found = pass.find(label, at);
        ASSERT_NE(found, std::string::npos) << label << " in " << pass;
        at = found;
    }
    // The beats carry the data volume as the free-space watch read it.
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(data_folder().c_str(), &volume), 0);
    // f_blocks counts units of f_frsize, so 26,214,400 blocks of 4,096 bytes make 107,374,182,400
    // bytes. The cast comes first so that the product is computed in 64 bits. The total is
    // compared rather than the free space, which changes while the test runs.
    const auto total = static_cast<std::uint64_t>(volume.f_frsize) * volume.f_blocks;
    // Gives the disk object of the first heartbeat that has one, or JSON null while there is none.
    // The return type is spelled out because the two returns would otherwise deduce different
    // types.
    const auto beat_disk = [&]() -> Json {
        for (const auto& request : platform_.requests()) {
            if (request.path() != "/api/corvane/machine/heartbeat") continue;
            // With the last argument false, a body that does not parse gives a discarded value
            // instead of an exception; is_object() is then false and the beat is skipped.
            const auto body = Json::parse(request.body, nullptr, false);
            if (body.is_object() && body.contains("disk") && body["disk"].is_object()) return body["disk"];
        }
        return nullptr;
    };
    ASSERT_TRUE(support::wait_until([&] { return !beat_disk().is_null(); }, step_limit)) << log_text();
    EXPECT_EQ(beat_disk().at("total_bytes"), total);

    // A second turn that is still working when the program is told to end.
    ASSERT_TRUE(driver_.call("agent_session_prompt", Json{{"sid", sid}, {"text", "go on"}}));
    // Seeing this chunk proves that the adapter has taken up the second prompt. Nothing waits for
    // a turn_end this time, so the signal below arrives in the middle of the turn.
    const auto working = [&] {
        for (const auto& line : updates(sid))
            if (line.at("kind") == "update" && line.at("payload").dump().find("\"working\"") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(support::wait_until(working, step_limit));
    // The group is noted while the program runs, to be looked up again after it has ended. It must
    // have live members now, or finding it empty later would prove nothing.
    const auto groups = adapter_groups();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_FALSE(live_members(groups.front()).empty());

    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    const auto status = program_->wait(exit_limit);
    ASSERT_TRUE(status) << "the program did not end; log:\n" << log_text();
    // wait() hands back the raw status, so WIFEXITED has to hold before WEXITSTATUS means
    // anything. A program that simply died of SIGTERM would fail here: it has to catch the signal
    // and leave with 0. The raw number is printed because it tells the cases apart: 15 is death by
    // SIGTERM, 256 is exit code 1.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\nlog:\n" << log_text();
    EXPECT_TRUE(support::wait_until([&] { return live_members(groups.front()).empty(); }, exit_limit));
    // Read only after the program has ended, so this is the last state it wrote. Any state other
    // than "running" will do.
    const Json entry = index_entry(sid);
    ASSERT_TRUE(entry.is_object()) << support::read_file(data_folder() / "agents" / "index.json");
    EXPECT_NE(entry.at("state"), "running") << entry.dump();
}

// The grant's server and reply, the bash profile and the shell all have to be in place before
// start_page(), because the program meets them from its start onwards. The session then goes
// through its whole life: tools listed through the broker, close, revoke.
TEST_F(MainRoadTest, AWorkspaceSessionStartsWithBrokeredToolsAndItsCloseRevokesTheGrant) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    // The platform's MCP server of the grant: the everything server's tools.
    support::Child mcp_server{support::ChildOptions{
        .argv = {support::node22().string(), (support::source_dir() / "tests/peers/mcp-platform.mjs").string(),
                 "grant-token"},
        .stderr_file = home_ / "mcp-platform.stderr"}};
    // The server prints one JSON line with its URL once it listens. The grant below needs that
    // URL, so the server starts first, and as a local of the test it lives until the test ends.
    // The grant's token is the one the server was given as its argument.
    const auto listening = mcp_server.read_line(step_limit);
    ASSERT_TRUE(listening);
    const std::string mcp_url = Json::parse(*listening).at("url").get<std::string>();
    platform_.reply("POST", "/api/corvane/desktop/session/grant", 200,
                    Json{{"status", true},
                         {"data",
                          {{"ownership_epoch", 0},
                           {"token", "grant-token"},
                           {"group", {{"name", "Ops"}}},
                           {"actions", Json::array({"read"})},
                           {"server", {{"url", mcp_url}}}}}}
                        .dump());
    // The person's bash profile puts the peers' Node.js first.
    const auto node_folder = support::node22().parent_path();
    // The folder is put in single quotes while $PATH is left for the shell to expand when it reads
    // the profile, giving a line such as export PATH='/opt/node/bin':"$PATH". Bash reads
    // .bash_profile as a login shell; under the name sh it would not, hence the change of shell_
    // below.
    support::write_file(home_ / ".bash_profile", "export PATH='" + node_folder.string() + "':\"$PATH\"\n");
    shell_ = "/bin/bash";
    start_page();
    if (HasFatalFailure()) return;
    sign_in();
    if (HasFatalFailure()) return;
    // The engines' rows come from that environment: no fallback, that node.
    const auto rows_with_that_node = [&] {
        const auto engines = driver_.call("agent_engines", Json::object());
        if (!engines || engines->at("ok") != true) return false;
        bool found = false;
        for (const auto& row : engines->at("value")) {
            if (row.value("degraded_path", true)) return false;
            const auto& node = row.at("node");
            if (node.is_object() && node.value("path", "") == (node_folder / "node").string()) found = true;
        }
        return found;
    };
    ASSERT_TRUE(support::wait_until(rows_with_that_node, step_limit)) << log_text();
    // Started only after the rows show that node, so that the adapter is launched with the
    // environment the profile set.
    const std::string sid = start_grok_session();
    ASSERT_FALSE(sid.empty());

    // The adapter started both entries' broker clients and listed their tools.
    const auto servers = [&] {
        std::vector<Json> listed;
        for (const auto& line : scenario_.transcript())
            if (line.contains("mcp")) listed.push_back(line);
        return listed;
    };
    ASSERT_TRUE(support::wait_until([&] { return servers().size() == 2; }, step_limit)) << log_text();
    const auto entries = servers();
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.at("mcp").get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"corvane", "ruzazered_ivizuvu"}));
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.dump());
        // The expected path has its symbolic links resolved but the entry's does not, so the
        // program must name itself by its resolved path.
        EXPECT_EQ(std::filesystem::path{entry.at("command").get<std::string>()}, std::filesystem::canonical(program()));
        ASSERT_EQ(entry.at("args").size(), 2u);
        EXPECT_EQ(entry.at("args").at(0), "--mcp-broker");
        // Both entries must carry the same second argument. The first is compared with itself, so
        // the check bites on the second.
        EXPECT_EQ(entry.at("args").at(1), entries.front().at("args").at(1));
        EXPECT_EQ(entry.at("env"), Json::array({"MY_CORVANE_MCP_HANDLE"}));
    }
    EXPECT_EQ(entries.front().value("tools", Json::array()).size(), 13u) << entries.front().dump();
    // The default is null, so an entry without a tools list fails instead of passing for an empty
    // one.
    EXPECT_EQ(entries.back().value("tools", Json{}), Json::array({"fetch_secret", "forget_secret"}));

    // Closing the session revokes its grant at the platform, once.
    const auto closed = driver_.call("agent_session_close", Json{{"sid", sid}});
    ASSERT_TRUE(closed) << log_text();
    EXPECT_TRUE(closed->at("ok")) << closed->dump();
    // Polled, because the revoke request may reach the platform after the page has its answer to
    // the close.
    const auto revokes = [&] {
        std::vector<Json> bodies;
        for (const auto& request : platform_.requests())
            if (request.path() == "/api/corvane/desktop/session/grant/revoke") bodies.push_back(Json::parse(request.body));
        return bodies;
    };
    ASSERT_TRUE(support::wait_until([&] { return !revokes().empty(); }, step_limit)) << log_text();
    const auto revoked = revokes();
    ASSERT_EQ(revoked.size(), 1u);
    std::vector<std::string> keys;
    // ordered_json keeps the order of the body, so this checks that there are exactly these two
    // keys and that machine_uid comes first.
    for (const auto& [key, value] : revoked.front().items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"machine_uid", "sid"}));
    EXPECT_EQ(revoked.front().at("sid"), sid);

    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    const auto status = program_->wait(exit_limit);
    ASSERT_TRUE(status) << "the program did not end; log:\n" << log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\nlog:\n" << log_text();
}

// Everything an earlier run would have left is written before start_page(), since the clearing and
// rewriting happen at start-up. Only then does the Codex sign-in begin.
TEST_F(MainRoadTest, StartUpClearsLeftoverSecretsAndCodexShowsItsDeviceCodeUntilCancelled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    // What an earlier run that ended abruptly left: sign-in scripts, a token
    // setup's folder and a session's fetched secret.
    for (const char* folder : {"login", "agents/token-setup/x", "agents/secrets/s"})
        std::filesystem::create_directories(data_folder() / folder);
    support::write_file(data_folder() / "login" / "sign-in.sh", "exit 0\n");
    support::write_file(data_folder() / "agents" / "secrets" / "s" / "K", "left-over-secret");
    // A folder record in an older shape: one key keeps a single folder, the
    // other's folder is gone.
    const auto kept = (home_ / "kept-repo").string();
    // This folder exists on disk while "gone" is never created; that difference decides which of
    // the two records survives.
    std::filesystem::create_directories(kept);
    support::write_file(data_folder() / "agents" / "repos.json",
                        R"({"version":3,"mappings":{"owned-agent:K":{"path":")" + kept +
                            R"(","name":"r","last_used":5},"owned-agent:L":[{"path":")" + (home_ / "gone").string() +
                            R"(","name":"g","last_used":1}]},"recent":[]})");
    // The Codex account the person added (the shared Default is retired).
    const std::string account = "5f0c2d1e-8a4b-4c6d-9e7f-0a1b2c3d4e5f";
    // The extra pair of braces around the profile makes an array holding one object. Without it
    // the pairs would become the object itself.
    support::write_file(data_folder() / "agents" / "profiles.json",
                        Json{{"version", 1},
                             {"by_engine",
                              {{"codex",
                                {{{"id", account},
                                  {"label", "Work"},
                                  {"config_dir", (home_ / "codex-work").string()},
                                  {"created", 1},
                                  {"last_used", 1}}}}}}}
                            .dump());
    start_page();
    if (HasFatalFailure()) return;
    // The count is 1 for "s", the one folder under agents/secrets. The three checks that follow do
    // not poll, so they rely on this line being logged after all three clearings. is_empty()
    // throws when its folder is missing, so agents/secrets itself has to remain.
    ASSERT_TRUE(support::wait_until(
        [&] { return log_text().find("agents: removed 1 leftover secret folders") != std::string::npos; }, step_limit))
        << log_text();
    EXPECT_FALSE(std::filesystem::exists(data_folder() / "login"));
    EXPECT_FALSE(std::filesystem::exists(data_folder() / "agents" / "token-setup" / "x"));
    EXPECT_TRUE(std::filesystem::is_empty(data_folder() / "agents" / "secrets"));
    // The record is saved in the current shape, version and indent kept, once
    // start-up has said what it dropped and rewrote.
    const std::string rewritten = "{\n  \"version\": 3,\n  \"mappings\": {\n    \"owned-agent:K\": [\n      {\n"
                                  "        \"path\": \"" + kept + "\",\n        \"name\": \"r\",\n"
                                  "        \"last_used\": 5\n      }\n    ]\n  },\n  \"recent\": []\n}";
    // The file and both log lines are checked together, because they need not appear at the same
    // moment. L accounts for the one dropped mapping; K, whose single object becomes a list of
    // one, accounts for the one rewritten entry.
    const auto record_rewritten = [&] {
        const auto log = log_text();
        return support::read_file(data_folder() / "agents" / "repos.json") == rewritten &&
               log.find("agents: 1 repo mapping(s) dropped (folder gone)") != std::string::npos &&
               log.find("agents: 1 saved folder entr(ies) rewritten in the current format (folder lists, plain "
                        "Windows paths)") != std::string::npos;
    };
    EXPECT_TRUE(support::wait_until(record_rewritten, step_limit))
        << support::read_file(data_folder() / "agents" / "repos.json") << "\nlog:\n" << log_text();

    const auto started = driver_.call("agent_engine_login",
                                      Json{{"engine", "codex"}, {"profile", account}, {"mode", "device_code"}});
    ASSERT_TRUE(started) << log_text();
    ASSERT_TRUE(started->at("ok")) << started->dump() << "\nlog:\n" << log_text();
    // Json{} is null, not an empty object: the answer carries no value, and the code reaches the
    // page later through an "agent:engines" event.
    EXPECT_EQ(started->at("value"), Json{});
    const Json shown{{"state", "device_code"},
                     {"verification_url", "https://auth.example/device"},
                     {"user_code", "WXYZ-0042"}};
    // An index is kept rather than an iterator, because each poll builds a new vector. Later
    // events are added at the end, so the position stays valid.
    std::size_t shown_at = 0;
    ASSERT_TRUE(support::wait_until(
        [&] {
            const auto states = codex_login_states();
            const auto found = std::ranges::find(states, shown);
            shown_at = static_cast<std::size_t>(found - states.begin());
            return found != states.end();
        },
        step_limit))
        << log_text();
    const auto servers = support::read_lines(servers_file());
    ASSERT_EQ(servers.size(), 1u);
    // The server's pid also serves as a group id in live_members() below, which rests on the
    // server leading a group of its own.
    const pid_t server = std::stoi(servers.front());

    const auto cancelled = driver_.call("agent_engine_login",
                                        Json{{"engine", "codex"}, {"profile", account}, {"mode", "cancel"}});
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->at("ok")) << cancelled->dump();
    EXPECT_TRUE(support::wait_until(
        [&] {
            const auto states = codex_login_states();
            // The search starts just after the shown code, because the row may also have been null
            // before the sign-in. With the states null, code, null, shown_at is 1 and the search
            // begins at index 2.
            return std::any_of(states.begin() + static_cast<std::ptrdiff_t>(shown_at) + 1, states.end(),
                               [](const Json& state) { return state.is_null(); });
        },
        step_limit))
        << log_text();
    EXPECT_TRUE(support::wait_until([&] { return live_members(server).empty(); }, step_limit));

    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    const auto status = program_->wait(exit_limit);
    ASSERT_TRUE(status) << "the program did not end; log:\n" << log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\nlog:\n" << log_text();
}

// The test has two halves, parted by the gate file. While it is missing, Claude's usage question
// stays unanswered and the row can only show the saved capacity; once it exists, the answer says
// the session is spent and the start must be refused.
TEST_F(MainRoadTest, ASavedCapacityShowsUntilAFreshReadOfASpentClaudeAccountRefusesItsStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    install_claude();
    // The Claude account an earlier run registered, and its capacity as that
    // run saved it six days ago.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Six days are 518,400 seconds. The same value is used for every time in the saved snapshot,
    // and is expected back unchanged as checked_at.
    const std::int64_t checked = now - 6 * 86'400;
    support::write_file(data_folder() / "agents" / "profiles.json",
                        Json{{"version", 1},
                             {"by_engine",
                              {{"claude-agent",
                                {{{"id", "work"},
                                  {"label", "Work"},
                                  {"config_dir", (home_ / "claude-work").string()},
                                  {"created", 1},
                                  {"last_used", 1}}}}}}}
                            .dump());
    // Built once and used three times: as the saved limit, in its history and as the expected
    // limit, so the row must return it unaltered.
    const Json window{{"info", {{"rateLimitType", "five_hour"}, {"utilization", 42.0}}}, {"at", checked}};
    support::write_file(data_folder() / "agents" / "capacity.json",
                        Json{{"version", 1},
                             {"entries",
                              {{"claude-agent/work",
                                {{"identity", nullptr},
                                 {"snapshot",
                                  {{"revision", 12},
                                   {"limits", {{"five_hour", window}}},
                                   {"checked_at", checked},
                                   {"last_attempt_at", checked},
                                   {"state", "ok"},
                                   {"error", nullptr},
                                   {"saved", false},
                                   {"history", Json::array({{{"at", checked}, {"limits", {{"five_hour", window}}}}})}}}}}}}}
                            .dump());
    start_page();
    if (HasFatalFailure()) return;

    // Before any check of its own, the account row shows what was saved.
    const auto engines = driver_.call("agent_engines", Json::object());
    ASSERT_TRUE(engines && engines->at("ok") == true) << (engines ? engines->dump() : "") << log_text();
    std::optional<Json> capacity;
    for (const auto& row : engines->at("value"))
        if (row.value("id", "") == "claude-agent")
            for (const auto& account : row.value("profiles", Json::array()))
                if (account.value("id", "") == "work") capacity = account.value("capacity", Json{});
    // Empty means that the account's row was not found, while an account without a capacity gives
    // a null that fails the checks below.
    ASSERT_TRUE(capacity) << engines->dump();
    // The file says "saved": false, so the true seen here was set by the program when it took the
    // snapshot from disk.
    EXPECT_EQ(capacity->value("saved", false), true) << capacity->dump();
    EXPECT_EQ(capacity->value("checked_at", std::int64_t{0}), checked) << capacity->dump();
    EXPECT_EQ(capacity->value("limits", Json{}), (Json{{"five_hour", window}})) << capacity->dump();
    // Start-up's own check of the stale entry may answer now.
    support::write_file(claude_gate_, "");

    const auto signed_in = driver_.step(Json{{"signIn", true}});
    ASSERT_TRUE(signed_in) << log_text();
    // The first load came from start_page(). The second is the page booting again after sign-in,
    // and a step sent before it could be lost with the old page.
    ASSERT_TRUE(support::wait_until([&] { return driver_.loads() == 2; }, step_limit)) << log_text();

    const Json spec = {{"engine", "claude-agent"},
                       {"profile", "work"},
                       {"cwd", (home_ / "work").string()},
                       {"anchor", {{"kind", "item"}, {"group", 3}, {"id", 9}}}};
    const auto started = driver_.call("agent_session_start", Json{{"spec", spec}});
    ASSERT_TRUE(started) << log_text();
    // A refusal still arrives as an answer: "ok" is false and the reason is in "value". The text
    // has an apostrophe but no character that JSON escapes, so it can be searched for in the dump
    // as it stands.
    EXPECT_FALSE(started->at("ok")) << started->dump();
    EXPECT_NE(started->at("value").dump().find("Sorry, I'm not available: my subscription limit has been reached. "
                                               "The reset time is not available yet."),
              std::string::npos)
        << started->dump() << "\nlog:\n" << log_text();
    // The refusal came from a fresh read: Claude was asked for its usage.
    bool asked = false;
    // Transcript lines without a "received" key are skipped, and one match is enough. The prompt
    // must be exactly one text block, so a longer prompt that merely contains /usage does not
    // count.
    for (const auto& line : claude_scenario_.transcript())
        if (line.value("received", "") == "session/prompt")
            asked = asked || line.at("/params/prompt"_json_pointer) ==
                                 Json::array({{{"type", "text"}, {"text", "/usage"}}});
    EXPECT_TRUE(asked);

    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    const auto status = program_->wait(exit_limit);
    ASSERT_TRUE(status) << "the program did not end; log:\n" << log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\nlog:\n" << log_text();
}

}  // namespace
}  // namespace corvane::test
