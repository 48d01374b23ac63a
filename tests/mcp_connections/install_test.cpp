/*
 * Drives a full install of a local AI tool's connection entry against a fake HTTP platform and a
 * temporary home folder, then checks the result or exact error text, the files on disk and the
 * requests sent. The fixture holds the home, platform, runtime and sign-in state that install
 * works on, and run() waits for the coroutine's outcome. The order under test is file checks,
 * sign-in, mint, credential check and write, with a revoke when a minted credential cannot be
 * used. Scripted replies are set before run(), and recorded requests build up over a test.
 */
#include "mcp_connections/install.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/core.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::mcp_connections {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Uses lstat, so a symlink reports on itself and not on its target. The mask drops the file type
// bits: 0100600 becomes 0600.
std::uint32_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The id is fixed at 7, which is why the revoke bodies and results below expect 7. Building the
// reply with dump() escapes control characters, so a key holding a line feed still travels as
// valid JSON.
std::string minted(std::string_view url, std::string_view key = "k-secret") {
    return Json{{"status", true}, {"data", {{"credential_id", 7}, {"api_key", key}, {"mcp_url", url}}}}.dump();
}

// A revoke counts as done with this body; a reply whose data lacks the revoked count is treated as
// a failed revoke below.
const std::string revoked = R"({"status":true,"data":{"revoked":1}})";

// Members are built in declaration order, and some depend on earlier ones: auth_ needs the
// platform's origin and keys_ needs runtime_. Destruction runs in reverse, so keys_ goes before
// the runtime it was created with.
class InstallTest : public ::testing::Test {
protected:
    InstallTest() {
        ::chmod(home_.path().c_str(), 0700);
        fs::create_directories(home_ / "bin");
        // Stub tools on the search path make both clients count as present; deleting one makes
        // that client unavailable.
        support::write_script(home_ / "bin" / "codex", "exit 0\n");
        support::write_script(home_ / "bin" / "claude", "exit 0\n");
        env_.home = home_.path().string();
        env_.path = {home_ / "bin"};
        // This token is what the Authorization header checks look for, as "Bearer access-1".
        auth::set_session(auth_, auth::Session{.token = "access-1", .user = nullptr});
    }

    // A null keys argument selects the fixture's HTTP client; a test passes its own KeyApi to step
    // in between mint and write.
    std::expected<InstallResult, std::string> run(ClientId client, KeyApi* keys = nullptr) {
        InstallDeps deps{.state = state_, .auth = auth_, .runtime = runtime_, .keys = keys ? *keys : *keys_};
        return support::run_task(runtime_, install(deps, env_, client), 30s);
    }
    // The bodies sent to one connect path.
    [[nodiscard]] std::vector<std::string> sent(std::string_view word) const {
        // Covers the whole test so far, so a loop over cases has to compare against an earlier
        // count.
        std::vector<std::string> bodies;
        for (const auto& request : platform_.requests())
            if (request.path() == "/api/corvane/connect/" + std::string{word}) bodies.push_back(request.body);
        return bodies;
    }
    // Error texts and reported paths use the resolved folder, which differs from home_ when the
    // temporary directory is reached through a symlink.
    [[nodiscard]] fs::path real_home() const { return fs::canonical(home_.path()); }

    support::TempDir home_{"corvane-mcp-install"};
    support::FakePlatform platform_;
    rt::Runtime runtime_;
    auth::AuthState auth_{platform_.origin() + "/"};
    ConnectionsState state_;
    agents::shellenv::ShellEnv env_{};
    std::expected<HttpKeys, std::string> keys_ = HttpKeys::create(runtime_, 2s);
};

// With no earlier file there is nothing to back up, so the expected JSON has no backup_path. The
// comparison is on text, so key order counts too.
TEST_F(InstallTest, AFirstCodexInstallMakesItsPrivateFolderAndFile) {
    platform_.reply("POST", "/api/corvane/connect/key", 200, minted("https://mcp.example/u/1"));
    const auto result = run(ClientId::codex);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(to_json(*result).dump(),
              R"({"id":"codex","state":"configured","detail":"Configuration saved. Restart the tool; a live connection )"
              R"(has not been verified.","restart_required":true,"credential_id":7})");
    // The file holds a bearer key in plain text, so both it and its new folder must be closed to
    // group and others.
    EXPECT_EQ(mode_of(home_ / ".codex"), 0700u);
    EXPECT_EQ(mode_of(home_ / ".codex" / "config.toml"), 0600u);
    EXPECT_EQ(support::read_file(home_ / ".codex" / "config.toml"),
              "[mcp_servers]\n\n[mcp_servers.corvane]\nurl = \"https://mcp.example/u/1\"\n\n"
              "[mcp_servers.corvane.http_headers]\nAuthorization = \"Bearer k-secret\"\n");
    EXPECT_EQ(sent("key"), std::vector<std::string>{R"({"add":true,"label":"Codex"})"});
    const auto requests = platform_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().header("Authorization"), "Bearer access-1");
    EXPECT_EQ(requests.front().header("Content-Type"), "application/json");

    // A second install finds the entry and mints nothing.
    const auto again = run(ClientId::codex);
    EXPECT_EQ(again.error(), "The user configuration already contains Corvane. It was not replaced.");
    // Still the one request from the first install: the existing entry is found before a
    // credential is minted.
    EXPECT_EQ(platform_.requests().size(), 1u);
}

// The inputs hold details that parsing and writing out again would lose: comments, odd spacing, a
// repeated "tips" key, and 18446744073709551616, which is one more than an unsigned 64-bit integer
// can hold.
TEST_F(InstallTest, EveryByteOfThePersonsFileOutsideTheEntryStays) {
    struct Case {
        ClientId client;
        fs::path file;
        std::string before;
        // The backup name is a dot, the file's name, a fixed tag and 32 hex digits, so
        // .claude.json yields a name that starts with two dots.
        std::string backup_pattern;
    };
    const Case cases[] = {
        {ClientId::codex, home_ / ".codex" / "config.toml",
         "# Codex, my way\nmodel = \"o3\" # fast\n\n[mcp_servers.docs]\ncommand = 'docs'  # keep\n",
         R"(\.config\.toml\.corvane-backup-[0-9a-f]{32})"},
        {ClientId::claude_code, home_ / ".claude.json",
         "{\n  \"numStartups\": 18446744073709551616,\n  \"tips\": 1,\n  \"tips\": 2,\n  \"mcpServers\": {\n    \"x\": {}\n  },\n"
         "  \"z\": []\n}\n",
         R"(\.\.claude\.json\.corvane-backup-[0-9a-f]{32})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::create_directories(c.file.parent_path());
        support::write_file(c.file, c.before);
        platform_.reply("POST", "/api/corvane/connect/key", 200, minted("https://mcp.example/u/1"));
        const auto result = run(c.client);
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->backup_path);
        const fs::path backup{*result->backup_path};
        EXPECT_EQ(backup.parent_path(), fs::canonical(c.file.parent_path()));
        EXPECT_TRUE(std::regex_match(backup.filename().string(), std::regex{c.backup_pattern})) << backup;
        EXPECT_EQ(support::read_file(backup), c.before);
        // One splice: what was there before stands before and after it.
        const auto after = support::read_file(c.file);
        // Finds the longest common start; the remainder of the old text must then be the end of
        // the new one. With "ab}" turned into "abX}", the prefix is 2 and the rest is "}". If the
        // new text is shorter, reading at its size gives a null character, which matches nothing
        // in these inputs, so the loop stops.
        std::size_t prefix = 0;
        while (prefix < c.before.size() && after[prefix] == c.before[prefix]) ++prefix;
        const auto rest = c.before.substr(prefix);
        EXPECT_TRUE(after.ends_with(rest)) << after;
        // The splice check says nothing about what was inserted, so the entry itself is checked
        // here against the minted key and URL.
        EXPECT_TRUE(Config::exact_entry(c.client, after, {.api_key = "k-secret", .mcp_url = "https://mcp.example/u/1"}));
        EXPECT_EQ(to_json(*result).at("backup_path"), *result->backup_path);
    }
}

// Mode 0775 lets the group write. The refusal must come before the mint, or a live credential
// would be left with nowhere to go.
TEST_F(InstallTest, AGroupWritableHomeIsRefusedBeforeAnythingIsMinted) {
    const auto home = home_ / "Ada's";
    fs::create_directories(home);
    ::chmod(home.c_str(), 0775);
    env_.home = home.string();
    const auto result = run(ClientId::claude_code);
    // Shell quoting for a path with an apostrophe: close the quote, add an escaped apostrophe,
    // reopen. Ada's becomes 'Ada'\''s', so the chmod command can be pasted as it is.
    const auto quoted = "'" + real_home().string() + "/Ada'\\''s'";
    EXPECT_EQ(result.error(), "The folder " + quoted +
                                  " is writable by its group, so setup will not save there. Run chmod g-w " + quoted +
                                  " in a terminal, then reopen this page.");
    EXPECT_TRUE(platform_.requests().empty());
}

// Here the mint succeeds, so credential 7 exists on the server even though its URL or key is
// refused. Setup must revoke it, and when the revoke is not confirmed the message has to tell the
// person to remove it by hand.
TEST_F(InstallTest, ACredentialTheFileCannotTakeIsRevoked) {
    struct Case {
        std::string reply;
        std::string revoke_status;  // the revoke's reply body
        std::string message;
    };
    const std::string invalid = "The server returned an invalid connection credential or the configuration is too large.";
    const Case cases[] = {
        {minted("http://example.org/mcp"), revoked, invalid},
        {minted("https://mcp.example/", "line\nfeed"), revoked, invalid},
        {minted("https://user@mcp.example/"), revoked, invalid},
        {minted("http://example.org/mcp"), R"({"status":true,"data":{}})",
         "Setup did not finish. The new credential could not be revoked; remove it in Your connections before "
         "retrying."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Revokes from earlier cases are still recorded, so each case checks for exactly one more.
        const auto before = sent("revoke").size();
        platform_.reply("POST", "/api/corvane/connect/key", 200, c.reply);
        platform_.reply("POST", "/api/corvane/connect/revoke", 200, c.revoke_status);
        const auto result = run(ClientId::codex);
        EXPECT_EQ(result.error(), c.message);
        const auto revokes = sent("revoke");
        ASSERT_EQ(revokes.size(), before + 1);
        EXPECT_EQ(revokes.back(), R"({"credential_id":7})");
        EXPECT_FALSE(fs::exists(home_ / ".codex" / "config.toml"));
    }
}

// None of these replies gives a usable credential id, so no revoke can be sent. Most messages
// point to the connections page instead; the 302 is taken as a refusal and says to try again.
TEST_F(InstallTest, AMintThatFailsLeavesNothingToRevoke) {
    struct Case {
        support::FakeReply reply;
        std::string message;
    };
    // The oversized body is one byte past max_key_reply, and the last reply hangs, so setup has to
    // give up by itself.
    const Case cases[] = {
        {{.status = 200, .body = R"({"status":true})"}, "Invalid connection response. Check Your connections before retrying."},
        {{.status = 200, .body = R"({"status":false,"data":{}})"},
         "Corvane refused the connection request. Check Your connections before retrying."},
        {{.status = 200, .body = R"({"status":true,"data":{"credential_id":-1}})"},
         "Invalid credential response. Check Your connections before retrying."},
        {{.status = 302, .body = {}, .headers = {{"Location", "/elsewhere"}}},
         "Corvane refused the connection request. Try again or use manual setup."},
        {{.status = 200, .body = std::string(max_key_reply + 1, ' ')},
         "Invalid connection response. Check Your connections before retrying."},
        {{.status = 200, .body = {}, .headers = {}, .delay = {}, .hang = true},
         "Setup did not finish. Check MCP connections before retrying."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        platform_.reply("POST", "/api/corvane/connect/key", c.reply);
        EXPECT_EQ(run(ClientId::claude_code).error(), c.message);
    }
    EXPECT_TRUE(sent("revoke").empty());
    EXPECT_FALSE(fs::exists(home_ / ".claude.json"));
}

// The person signs out and in again while the mint is out.
class SignInChangesDuringMint final : public KeyApi {
public:
    // Keeps references only, so the real client and the sign-in state must outlive this object.
    SignInChangesDuringMint(KeyApi& real, auth::AuthState& auth) : real_{real}, auth_{auth} {}
    boost::asio::awaitable<std::expected<Minted, std::string>> mint(auth::AuthContext context, std::string label) override {
        // The real mint finishes first, under the old context. The session is replaced before the
        // result is handed back, so install resumes to find a different sign-in.
        auto minted = co_await real_.mint(std::move(context), std::move(label));
        auth::Session next{.token = "access-2", .user = nullptr};
        co_await auth::set_session_async(auth_, std::move(next));
        co_return minted;
    }
    boost::asio::awaitable<std::expected<void, std::string>> revoke(auth::AuthContext context,
                                                                    std::uint64_t credential_id) override {
        // Passes on the context it is given, so the recorded header shows which sign-in the caller
        // chose.
        co_return co_await real_.revoke(std::move(context), credential_id);
    }

private:
    KeyApi& real_;
    auth::AuthState& auth_;
};

// The credential was minted under access-1, so the revoke must carry that token although access-2
// is current by then. Using the current session would send the request as the wrong sign-in.
TEST_F(InstallTest, ASignInChangedDuringSetupRevokesWithTheOldOne) {
    platform_.reply("POST", "/api/corvane/connect/key", 200, minted("https://mcp.example/u/1"));
    platform_.reply("POST", "/api/corvane/connect/revoke", 200, revoked);
    SignInChangesDuringMint keys{*keys_, auth_};
    EXPECT_EQ(run(ClientId::codex, &keys).error(), "Sign-in changed during setup. Try again.");
    const auto requests = platform_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.back().path(), "/api/corvane/connect/revoke");
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer access-1");
    EXPECT_FALSE(fs::exists(home_ / ".codex" / "config.toml"));
}

// Each step leaves several faults in place and the error shows which check runs first. Signed out
// with broken JSON reports the JSON; signed out with no file reports the sign-in; signed out with
// no tool reports the tool.
TEST_F(InstallTest, FileChecksComeBeforeTheSignInAndTheToolMustBeThere) {
    auth::set_session(auth_, std::nullopt);
    support::write_file(home_ / ".claude.json", "{");
    EXPECT_EQ(run(ClientId::claude_code).error(), "The Claude user configuration is not valid JSON. Use manual setup.");
    EXPECT_EQ(run(ClientId::codex).error(), "Sign in to My Corvane before connecting a local AI tool.");
    fs::remove(home_ / "bin" / "codex");
    EXPECT_EQ(run(ClientId::codex).error(), "The local AI tool is unavailable. Use manual setup.");
    EXPECT_TRUE(platform_.requests().empty());

    // Listing works while signed out. Claude Code is blocked by the broken file written above, and
    // Codex is unavailable because its program was removed.
    const auto rows = support::run_task(runtime_, list(state_, runtime_, env_));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(to_json(rows[0]).dump(),
              R"({"id":"claude-code","label":"Claude Code","state":"blocked","config_path":")" +
                  (real_home() / ".claude.json").string() +
                  R"(","detail":"The Claude user configuration is not valid JSON. Use manual setup."})");
    EXPECT_EQ(to_json(rows[1]).at("state"), "unavailable");
}

TEST(MintedCredential, IsCheckedBeforeItIsWritten) {
    struct Case {
        std::string url;
        std::string key;
        std::string outcome;  // empty: accepted
    };
    const std::string bad_url = "Invalid MCP URL.";
    const std::string bad_key = "Invalid credential.";
    // Plain http passes for loopback hosts only, and the whole host is compared: localhost.example
    // is refused. User info, fragments and an empty host are refused as well. In keys a tab is
    // allowed, while DEL, a carriage return, an empty key and one of 16385 bytes are not.
    const Case cases[] = {
        {"https://mcp.example/p?q=1", "k", ""},
        {"http://localhost:8123/mcp", "k", ""},
        {"http://127.0.0.1/mcp", "k", ""},
        {"http://[::1]:9/mcp", "k\tx", ""},
        {"http://example.org/mcp", "k", bad_url},
        {"http://localhost.example/mcp", "k", bad_url},
        {"https://a:b@mcp.example/", "k", bad_url},
        {"https://mcp.example/#top", "k", bad_url},
        {"https:///path", "k", bad_url},
        {"ftp://mcp.example/", "k", bad_url},
        {"mcp.example/mcp", "k", bad_url},
        {"https://mcp.example/", "", bad_key},
        {"https://mcp.example/", std::string(16'385, 'k'), bad_key},
        {"https://mcp.example/", "k\x7f", bad_key},
        {"https://mcp.example/", "k\r", bad_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto entry = Minted{.credential_id = 1, .api_key = c.key, .mcp_url = c.url}.validated();
        // Success is mapped to an empty string, so one comparison covers accepted and refused
        // cases.
        EXPECT_EQ(entry ? std::string{} : entry.error(), c.outcome);
        if (entry) {
            EXPECT_EQ(entry->mcp_url, c.url);
        }
    }
}

}  // namespace
}  // namespace corvane::mcp_connections
