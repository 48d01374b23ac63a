// The broker socket in an application with its states: hellos checked
// against the registry, lines relayed to a platform MCP server played by
// the fake platform, and the peer and folder checks.

#include "agents/broker/socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/broker/grants.h"
#include "agents/browser_tools/browser_app/app.h"
#include "agents/browser_tools/state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "broker_socket_fixture.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::broker {
namespace {

using namespace std::chrono_literals;
using testing::BrokerSocket;
using testing::mcp_route;
using testing::Peer;

TEST_F(BrokerSocket, TheSocketIsPrivate) {
    struct stat folder{};
    struct stat socket{};
    ASSERT_EQ(::stat((home_ / "data").c_str(), &folder), 0);
    ASSERT_EQ(::stat(generation_->path().c_str(), &socket), 0);
    // The mask strips the file type bits that `st_mode` also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(folder.st_mode & 0777, 0700U);
    EXPECT_EQ(socket.st_mode & 0777, 0600U);
    // Asking again while the listener is up returns the same generation and does not open a second
    // socket.
    EXPECT_EQ(ensure_listening(*app_, "m-1"), generation_);
}

TEST_F(BrokerSocket, HellosAreCheckedAgainstTheRegistry) {
    const auto made = grant();
    // In turn: a version that is a float, a version that is a string, an empty handle, and a
    // well-formed hello whose handle is not registered. All four get the same reply and log
    // message, so the peer does not learn which check failed.
    for (std::string_view hello : {R"({"v":1.0,"handle":"x"})", R"({"v":"1","handle":"x"})", R"({"v":1,"handle":""})",
                                   R"({"v":1,"handle":"0123"})"}) {
        SCOPED_TRACE(hello);
        Peer peer{generation_->path()};
        peer.send(std::string{hello} + "\n");
        EXPECT_EQ(peer.line(), std::string{hello_refused});
        EXPECT_TRUE(peer.closed());
    }
    // One message per hello, compared as a whole list, so an extra log line would fail the test
    // too.
    EXPECT_EQ(logs_.take_messages(), std::vector<std::string>(4, "agents: broker hello refused (unknown handle)"));

    // In pieces, spaced, with extra members; lines right behind it are kept.
    Peer pieces{generation_->path()};
    // Sent in two writes, so the broker has to collect bytes up to the newline and cannot take one
    // read for one hello.
    pieces.send("  {\"extra\":true, \"v\":1,");
    pieces.send(" \"handle\":\"" + made.handle + "\"}  \n\n");
    EXPECT_EQ(pieces.line(), std::string{hello_accepted});

    // 4,096 bytes with the newline are read (and refused: no such handle);
    // without one the connection closes unanswered.
    const std::string prefix = R"({"v":1,"handle":")";
    Peer full{generation_->path()};
    // The 3 bytes taken off are the closing quote, brace and newline: 17 bytes of prefix, 4,076 of
    // padding and those 3 make exactly 4,096.
    full.send(prefix + std::string(4096 - prefix.size() - 3, 'a') + "\"}\n");
    EXPECT_EQ(full.line(), std::string{hello_refused});
    Peer too_long{generation_->path()};
    // 4,113 bytes with no newline, so the limit is passed before a hello is complete.
    too_long.send(prefix + std::string(4096, 'a'));
    EXPECT_TRUE(too_long.closed());
}

TEST_F(BrokerSocket, AHandleOfAFailedGenerationIsRefused) {
    const auto made = grant();
    // Connected before the failure and left without a hello, so the old generation has an open
    // connection while it is failed.
    Peer open = Peer{generation_->path()};
    static_cast<void>(state().fail_generation(generation_));
    // The failed generation is not reused: a new one is made, and a handle registered under the
    // old one is unknown to it.
    const auto next = ensure_listening(*app_, "m-1");
    ASSERT_TRUE(next);
    EXPECT_NE(next, generation_);
    Peer peer{next->path()};
    peer.send(R"({"v":1,"handle":")" + made.handle + "\"}\n");
    EXPECT_EQ(peer.line(), std::string{hello_refused});
}

// Connects as another user by forking a child that changes its ids, and reads the outcome from the
// exit code: 0 closed without an answer, 3 ids not changed, 4 no connection, 6 answered, 7 timed
// out. Changing ids needs privilege, so the test fails with 3 when run without it.
TEST_F(BrokerSocket, AnotherUsersPeerGetsNoAnswer) {
    const auto made = grant();
    // Open the way to the socket, so that only the broker's own check stands.
    ASSERT_EQ(::chmod((home_ / "data").c_str(), 0755), 0);
    // Connecting needs search permission on each folder of the path and write permission on the
    // socket, so all three modes are widened.
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(generation_->path().c_str(), 0666), 0);
    // The child of a threaded process may only make async-signal-safe calls:
    // another thread may have held the allocator's lock at the fork.
    const std::string hello = R"({"v":1,"handle":")" + made.handle + "\"}\n";
    // Address and hello are built before the fork, so the child does not have to allocate.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, generation_->path().c_str(), sizeof address.sun_path - 1);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        // The broker may close before the hello is even sent.
        if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
        // A broker that neither answers nor closes fails the test, not hangs it.
        const timeval limit{.tv_sec = 60, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char reply[64];
        const auto got = ::read(fd, reply, sizeof reply);
        // The receive limit ran out with the connection still open, which must be told apart from
        // a reset, also a negative result.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ::_exit(7);
        // Closed unread, which may read as a reset rather than the end.
        ::_exit(got <= 0 ? 0 : 6);
    }
    ::close(out[1]);
    int status = 0;
    // The child's read is limited to 60 seconds, which keeps this wait from lasting forever.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(out[0]);
    // The exit code means something only if the child exited by itself; a child killed by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BrokerSocket, RelaysLinesUnderTheGrant) {
    const auto made = grant();
    // An event stream with CRLF line ends answers tools/list.
    platform_.reply("POST", mcp_route,
                    support::FakeReply{.status = 200,
                                       .body = "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\r\n\r\n",
                                       .headers = {{"Content-Type", "text/event-stream; charset=utf-8"}}});
    // Replies are used up in the order queued: the stream for tools/list, this 500 for the
    // notification, the 502 for id 7 and the last one for id 8. A line posted out of turn would
    // shift them all.
    platform_.reply("POST", mcp_route, 500, "");
    platform_.reply("POST", mcp_route, 502, "");
    // The header announces an event stream, in mixed case, but the body is bare JSON between
    // blanks. It still has to reach the peer, trimmed to a single line.
    platform_.reply("POST", mcp_route,
                    support::FakeReply{.status = 200, .body = "\n {\"id\":8} \n", .headers = {{"Content-Type", "Text/Event-Stream"}}});
    auto peer = greeted(made);
    AppBroker broker{*app_};
    peer->send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
    EXPECT_EQ(peer->line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\n");
    // By now tools/list has been answered over this grant, so the wait reports ready within its
    // second.
    EXPECT_EQ(support::run_task(app_->state<rt::Runtime>(), broker.wait_ready("s1", 1s)), GrantWait::ready);
    // A line of blanks gets nothing; a notification answered 500 neither.
    peer->send("   \n");
    peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    // This line has an id, so its failure must be answered. Had the blank line or the notification
    // produced output, the next read would return that instead.
    peer->send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\"}\n");
    EXPECT_EQ(peer->line(), "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32000,\"message\":\"Corvane is unreachable: "
                            "HTTP 502 Bad Gateway\"}}\n");
    peer->send("{\"id\":8}\n");
    EXPECT_EQ(peer->line(), "{\"id\":8}\n");

    const auto sent = mcp_requests();
    // The blank line was not posted; the notification was, though its failure stayed silent.
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer grant-token");
    // Sent because the fixture's default engine is "claude-agent"; a codex grant gets no such
    // header.
    EXPECT_EQ(sent[0].header("x-corvane-tools"), "full");
    EXPECT_EQ(sent[0].header("accept"), "application/json, text/event-stream");
    // The body is the line without its newline.
    EXPECT_EQ(sent[0].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");

    // A revoked grant ends the connection at its next line, unanswered.
    EXPECT_EQ(state().drop_sid("s1"), 1U);
    // The peer sends nothing more here: dropping the grant is enough to end the connection.
    EXPECT_TRUE(peer->closed());
}

// While a value is known, a line that holds none leaves as the engine wrote
// it (a large integer keeps its digits), and one that holds it changes in
// that string alone.
TEST_F(BrokerSocket, ARelayedLineChangesInTheStringsHoldingAKnownValueAlone) {
    // Registered before any line is sent, since the relay can only replace values it already
    // knows.
    local_secrets::hide("zz-relayed-token-0042");
    const auto made = grant();
    platform_.reply("POST", mcp_route, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    platform_.reply("POST", mcp_route, 200, R"({"jsonrpc":"2.0","id":2,"result":{}})");
    auto peer = greeted(made);
    // Each value would change if the line were parsed and written again: the integer has 24 digits
    // and does not fit 64 bits, 1.50 could lose its zero, 1e2 its exponent, and the escapes and
    // the blanks after colons could be normalised.
    const std::string clean =
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"n": 123456789012345678901234, "x": 1.50, "e": 1e2, "s": "\u00e9\/"}})";
    peer->send(clean + "\n");
    EXPECT_EQ(peer->line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
    // The known value shares its string with an escaped slash, so the test also shows that the
    // rest of that string is kept.
    peer->send(R"({"jsonrpc": "2.0", "id": 2, "params": {"n": 1.50, "s": "zz-relayed-token-0042 \/"}})" "\n");
    EXPECT_EQ(peer->line(), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");

    const auto sent = mcp_requests();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].body, clean);
    EXPECT_EQ(sent[1].body, R"({"jsonrpc": "2.0", "id": 2, "params": {"n": 1.50, "s": "[secret hidden] \/"}})");
}

TEST_F(BrokerSocket, ABrowserHandleIsServedByTheBrowserToolServer) {
    add_live_session();
    // A local server needs the session's platform grant, so this has to come before
    // `register_local`.
    static_cast<void>(grant());
    auto registered = state().register_local("s1", LocalServer::browser);
    ASSERT_TRUE(registered) << registered.error();
    // `greeted()` reads nothing but the handle, so the other fields can stay at their defaults.
    Grant browser{.handle = registered->handle};
    // Without the browser tools' state the connection ends unanswered.
    EXPECT_TRUE(greeted(browser)->closed());
    // Adding the state later is enough: the same handle, used on a new connection, is now served.
    browser_app::init(*app_, home_ / "data" / "agents" / "browser_sites.json", nullptr);
    auto peer = greeted(browser);
    peer->send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(peer->line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
    peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    peer->send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"status\"}}\n");
    // The notification gets no reply, so the next line must be the answer to id 2.
    const auto status = nlohmann::ordered_json::parse(peer->line().value());
    EXPECT_EQ(status["id"], 2);
    // The status tool answers at once, with the consent question raised.
    const auto text = status["result"]["content"][0]["text"].get<std::string>();
    // The tool's text is one sentence, a newline, then a JSON object, so it is split at the first
    // newline and only the rest is parsed.
    const auto split = text.find('\n');
    ASSERT_NE(split, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, split), "The person has not answered yet. Wait, then call status; no answer is a no.");
    const auto fields = nlohmann::ordered_json::parse(text.substr(split + 1));
    EXPECT_EQ(fields["consent"], "asked");
    EXPECT_EQ(fields["ask"]["kind"], "consent");
    EXPECT_EQ(fields["steps"], 0);
    // A question still open is a normal result, not a tool error.
    EXPECT_EQ(status["result"]["isError"], false);
    // A revoked grant ends the connection.
    EXPECT_EQ(state().drop_sid("s1"), 2U);
    EXPECT_TRUE(peer->closed());
}

TEST_F(BrokerSocket, AnExpiredGrantIsReMintedAndTheLineRetriedOnce) {
    add_live_session();
    const auto made = grant();
    const std::string grant_route = "/api/corvane/desktop/session/grant";
    // The reply to a renewal. Its server URL points back to the fake platform's MCP route, so the
    // retried line arrives at the same queue of replies.
    const std::string fresh = R"({"status":true,"data":{"ownership_epoch":0,"token":"fresh-token","group":{"name":"Ops"},)"
                              R"("actions":[],"server":{"url":")" + platform_.url(mcp_route) + "\"}}}";
    // The first line uses 401, a renewal and 200; the second uses 401, a renewal and 401 again. A
    // further attempt would add to the four posts and two renewals counted below.
    platform_.reply("POST", mcp_route, 401, "");
    platform_.reply("POST", grant_route, 200, fresh);
    platform_.reply("POST", mcp_route, 200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
    // The next line's retry is refused again: one renewal per line, then the error.
    platform_.reply("POST", mcp_route, 401, "");
    platform_.reply("POST", grant_route, 200, fresh);
    platform_.reply("POST", mcp_route, 401, "");
    auto peer = greeted(made);
    peer->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
    EXPECT_EQ(peer->line(), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})" "\n");
    peer->send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
    // The error carries id 2, so the engine can match it to its request, and the connection has
    // not been closed.
    EXPECT_EQ(peer->line(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Corvane is unreachable: the Corvane grant expired"}})" "\n");

    const auto sent = mcp_requests();
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer grant-token");
    // The retry has to take the token from the renewed record; with the one read at the hello it
    // would be refused again.
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer fresh-token");
    std::vector<support::RecordedRequest> mints;
    for (auto& request : platform_.requests())
        if (request.path() == grant_route) mints.push_back(std::move(request));
    ASSERT_EQ(mints.size(), 2U);
    // Renewals are signed with the person's sign-in token, as the grant's own token is the one
    // that was refused.
    EXPECT_EQ(mints[0].header("Authorization"), "Bearer tok");
    const auto body = nlohmann::ordered_json::parse(mints[0].body);
    EXPECT_EQ(body.at("sid"), "s1");
    EXPECT_EQ(body.at("machine_uid"), "m-1");
    // The renewed token sits under the old handle, so the peer needs no new hello.
    EXPECT_EQ(state().lookup(made.handle)->token, "fresh-token");
    const auto logged = logs_.take_messages();
    // The second renewal counts too, although the line it was made for failed afterwards.
    EXPECT_EQ(std::ranges::count(logged, std::string{"agents: broker re-minted the grant for s1"}), 2);
}

// A renewal may scope the grant anew: the session reports, and its
// brokered calls act under, what the platform granted last.
TEST_F(BrokerSocket, ARenewedGrantsScopeReplacesTheOldOneInTheSession) {
    add_live_session();
    // Copied out of the guarded map so that it can be used after the callback returns, before and
    // after the renewal.
    const auto live = app_->state<SessionsState>().sessions.with([](auto& sessions) { return sessions.at("s1"); });
    using Tools = session::CorvaneToolsState;
    const auto scoped = [](std::string workspace, std::vector<std::string> actions) {
        return Tools{Tools::Brokered{.workspace = std::move(workspace), .actions = std::move(actions),
                                     .server = "corvane", .browser = false, .helper_tools = std::nullopt}};
    };
    // The session starts with the same workspace as the grant, "Ops", so a later "Build" can only
    // come from the renewal.
    live->set_corvane_tools(scoped("Ops", {"read"}));
    const auto made = grant();
    platform_.reply("POST", mcp_route, 401, "");
    platform_.reply("POST", "/api/corvane/desktop/session/grant", 200,
                    R"({"status":true,"data":{"ownership_epoch":0,"token":"fresh-token","group":{"name":"Build"},)"
                    R"("actions":["read","write"],"server":{"url":")" + platform_.url(mcp_route) + "\"}}}");
    platform_.reply("POST", mcp_route, 200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
    auto peer = greeted(made);
    peer->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
    EXPECT_EQ(peer->line(), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})" "\n");

    const auto renewed = state().lookup(made.handle);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->group, "Build");
    EXPECT_EQ(renewed->actions, (std::vector<std::string>{"read", "write"}));
    // The whole value is compared: workspace and actions change, while server, browser and helper
    // tools must stay as they were.
    EXPECT_EQ(live->summary().corvane_tools, scoped("Build", {"read", "write"}));
}

// Revoking has two parts: the grant leaves the registry before `revoke` returns, and the platform
// is told by a post that may arrive later.
TEST_F(BrokerSocket, ARevokedSessionPostsItsRevocationOnce) {
    add_live_session();
    static_cast<void>(grant());
    AppBroker broker{*app_};
    broker.revoke("s1");
    EXPECT_FALSE(state().remote_grant("s1"));
    // Nothing left to revoke: no second post.
    broker.revoke("s1");
    const std::string revoke_route = "/api/corvane/desktop/session/grant/revoke";
    // Fetches the requests anew on each call, so it can be polled while the post is under way.
    const auto posted = [&] {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == revoke_route) out.push_back(std::move(request));
        return out;
    };
    // The post is not finished when `revoke` returns, so the test polls for up to 10 seconds
    // before looking at its content.
    ASSERT_TRUE(support::wait_until([&] { return !posted().empty(); }, 10s));
    const auto sent = posted();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].body, R"({"machine_uid":"m-1","sid":"s1"})");
    // Signed with the person's token; the revoked grant's own token is not used.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
}

TEST_F(BrokerSocket, OnlyClaudeAsksForTheFullTools) {
    // The same path as the relay test with another engine, so the engine name alone decides about
    // the header.
    const auto made = grant("codex");
    platform_.reply("POST", mcp_route, 200, "{\"id\":1}");
    auto peer = greeted(made);
    peer->send("{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(peer->line(), "{\"id\":1}\n");
    // The header must be absent, not empty. `at(0)` throws if nothing was relayed, so the check
    // cannot pass for want of a request.
    EXPECT_EQ(mcp_requests().at(0).header("x-corvane-tools"), std::nullopt);
}

TEST_F(BrokerSocket, ClosingTheGenerationEndsItsConnections) {
    const auto made = grant();
    auto peer = greeted(made);
    // The connection is past its hello and idle, so it must be the generation's closing that ends
    // it, not a line it sent.
    static_cast<void>(state().fail_generation(generation_));
    EXPECT_TRUE(peer->closed());
}

}  // namespace
}  // namespace corvane::agents::broker
