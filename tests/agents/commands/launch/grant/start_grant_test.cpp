/*
 * Runs start_grant to completion on a real runtime against a fake platform, a recording broker and
 * a recording refusal list, then checks the outcome, the requests sent and what was registered or
 * noted. The fixture signs in, start builds a request for an anchor and run carries it through.
 * Replies are queued before each run. Requests and registrations pile up within a test, so later
 * steps compare with counts taken earlier. The last test calls tool_entry directly, without the
 * platform.
 */
#include "agents/commands/launch/grant/start_grant.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/grant/grant_replies.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/recording_broker.h"
#include "support/recording_refusals.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using model_selection::FailureKind;
using session::SessionAnchor;

// Throws on failure because it is called from a member initialiser, and a gtest ASSERT works only
// in a function returning void.
net::HttpClient shared(rt::Runtime& runtime) {
    auto client = machine::shared_client(runtime);
    if (!client) throw std::runtime_error("no client");
    return std::move(*client);
}

class StartGrant : public ::testing::Test {
protected:
    // The config folder must point at the temporary one before the sign-in state is built, so that
    // credentials kept in the file store stay out of the real user's folder.
    StartGrant() {
        ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
        auto client = auth::sign_in_client(runtime_);
        if (!client) throw std::runtime_error("no client");
        auth_ = std::make_unique<auth::AuthState>(
            platform_.origin(),
            auth::AuthDeps{.runtime = &runtime_,
                           .client = std::move(*client),
                           .store = [] { return auth::CredsStore::file; }});
        // This access token is the one the Authorization checks look for. No refresh token comes
        // with it, so the expiry test has to store one itself.
        auth::set_session(*auth_, auth::Session{.token = "tok", .user = {{"id", 7}}});
    }
    // The sign-in's background refresh runs on the runtime and reads the
    // state: the runtime stops before the members it reads are destroyed.
    ~StartGrant() override { runtime_.shutdown(); }
    // Builds the smallest request: no Google servers, no injection block and no configuration of
    // its own, which tests add as needed. The refusal context gets an agent id only from an Agent
    // anchor, so discuss and persona starts leave it empty.
    GrantStart start(SessionAnchor anchor) {
        GrantStart start;
        start.subject.sid = "s-1";
        start.subject.anchor = std::move(anchor);
        start.subject.engine = "codex";
        start.refusal = {.notes = &notes_, .agent = std::nullopt, .engine = "codex", .account = std::nullopt};
        if (const auto* agent = std::get_if<SessionAnchor::Agent>(&start.subject.anchor.kind))
            start.refusal.agent = agent->agent;
        return start;
    }
    // Blocks the test thread until the task ends, so everything the start recorded can be read
    // straight after it returns.
    std::expected<GrantOutcome, model_selection::StartFailure> run(GrantStart start) {
        return support::run_task(runtime_, start_grant(runtime_, *auth_, machine_, broker_, std::move(start)));
    }

    // Members are built in this order and destroyed in reverse. The runtime must stay above
    // machine_, whose initialiser passes it to shared(), and the config folder outlives everything
    // that may use it.
    support::TempDir config_home_;
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "test"}};
    support::FakePlatform platform_;
    // Held by pointer because it is built in the constructor body, after the environment is set
    // and the client is known to exist.
    std::unique_ptr<auth::AuthState> auth_;
    machine::MachineState machine_{machine::MachineDeps{.machine_uid = "m-1", .client = shared(runtime_)}};
    support::RecordingBroker broker_;
    support::RecordingRefusals notes_;
};

// The two anchors follow opposite rules: an agent's start fails when its grant fails, while a
// discuss start goes on without the tools.
const SessionAnchor agent_anchor{SessionAnchor::Agent{4, 9}};
const SessionAnchor discuss_anchor{SessionAnchor::Discuss{4, std::nullopt}};

TEST_F(StartGrant, AGrantIsRegisteredAndItsEntriesListed) {
    platform_.reply("POST", grant_route, 200, good_reply);
    // Without a source epoch the request leaves ownership_epoch out, as checked at the end, and
    // the 0 in the reply is not held against the start.
    broker_.source_epoch = std::nullopt;
    auto grant_start = start(agent_anchor);
    grant_start.google_servers = {{{"name", "google"}}};
    auto outcome = run(std::move(grant_start));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(outcome->minted);

    ASSERT_EQ(broker_.registered.size(), 1U);
    const auto& handle = broker_.registered[0];
    EXPECT_EQ(handle.sid, "s-1");
    EXPECT_EQ(handle.grant.token, "gt");
    EXPECT_EQ(handle.server_name, "corvane");
    EXPECT_EQ(handle.id.size(), 32U);
    // The order is fixed: the brokered entry, then the workspace secrets, then the caller's Google
    // servers, here 1 + 1 + 1 = 3.
    ASSERT_EQ(outcome->servers.size(), 3U);
    EXPECT_EQ(outcome->servers[0], handle.entry);
    EXPECT_EQ(outcome->servers[1]["name"], "secrets");
    EXPECT_EQ(outcome->servers[2]["name"], "google");
    // The session's tools are the grant's: its workspace, actions and server.
    EXPECT_EQ(session::to_json(outcome->tools).dump(),
              R"({"state":"brokered","workspace":"g1","actions":["read"],"server":"corvane"})");
    // An ordinary session has no helper list at all, which differs from the empty list a helper
    // without Google servers gets.
    EXPECT_FALSE(std::get<session::CorvaneToolsState::Brokered>(outcome->tools.state).helper_tools);

    const auto sent = platform_.requests();
    // The whole start costs one platform request.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    const auto body = nlohmann::ordered_json::parse(sent[0].body);
    EXPECT_EQ(body["machine_uid"], "m-1");
    EXPECT_EQ(body["agent_type_follow_version"], 1);
    EXPECT_FALSE(body.contains("ownership_epoch"));
}

// A launch that names Google accounts makes the session a helper whose
// boundary is its Google servers, none when it has none.
TEST_F(StartGrant, AHelpersGrantCarriesItsGoogleServerNames) {
    // The empty list is the edge case: helper_tools must then hold an empty list and not be unset,
    // since an unset optional never equals an empty vector.
    for (const auto& servers : {std::vector<session::Json>{}, std::vector<session::Json>{{{"name", "Work"}}, {{"name", "home"}}}}) {
        platform_.reply("POST", grant_route, 200, good_reply);
        auto grant_start = start(agent_anchor);
        grant_start.google_servers = servers;
        grant_start.google_helper = true;
        auto outcome = run(std::move(grant_start));
        ASSERT_TRUE(outcome) << outcome.error().text();
        std::vector<std::string> names;
        for (const auto& server : servers) names.push_back(server["name"].get<std::string>());
        EXPECT_EQ(std::get<session::CorvaneToolsState::Brokered>(outcome->tools.state).helper_tools, names);
        EXPECT_EQ(session::HelperBoundary::of(engines::EngineId::claude, outcome->tools),
                  (session::HelperBoundary{"corvane", names}));
    }
}

TEST_F(StartGrant, AnAgentStartIsRefusedOnAFailedGrant) {
    const std::string lead = "This agent cannot start until scoped Corvane tools are available — ";
    struct Case {
        int status;
        std::string body;
        // Epoch the broker reports for the source. It goes out in the request and is compared with
        // the one in the reply.
        std::optional<std::uint64_t> epoch_sent;
        std::string text;
        FailureKind kind;
        std::size_t notes;
    };
    // The empty 503 body falls back to the generic text and, being transient, adds no note. The
    // last row has a good HTTP reply, but its epoch 0 differs from the 3 that was sent, so the
    // start is refused all the same.
    const std::vector<Case> cases{
        {503, "", std::nullopt, lead + "grant refused (HTTP 503)", FailureKind::transient, 0},
        {403, R"({"status":false,"error":"asleep","refusal":"sleeping"})", std::nullopt, lead + "asleep (HTTP 403)",
         FailureKind::plain, 1},
        {200, good_reply, 3, lead + "agent ownership changed while minting", FailureKind::plain, 1},
    };
    for (const auto& c : cases) {
        platform_.reply("POST", grant_route, c.status, c.body);
        broker_.source_epoch = c.epoch_sent;
        // The recorder belongs to the fixture and would otherwise carry the notes of the row
        // before into this count.
        notes_.refusals.clear();
        auto outcome = run(start(agent_anchor));
        ASSERT_FALSE(outcome) << c.text;
        EXPECT_EQ(outcome.error().text(), c.text);
        EXPECT_EQ(outcome.error().kind(), c.kind) << c.text;
        EXPECT_EQ(notes_.refusals.size(), c.notes) << c.text;
        // Holds for the epoch mismatch too: a good reply that is then turned down leaves no handle
        // in the broker.
        EXPECT_TRUE(broker_.registered.empty()) << c.text;
    }
    // These two checks read what the last row left behind, so that row has to stay last: the
    // mismatch is noted as unknown, and its request carried epoch 3.
    EXPECT_EQ(notes_.refusals.back().reason, supervisor::Reason::unknown);
    const auto last = nlohmann::ordered_json::parse(platform_.requests().back().body);
    EXPECT_EQ(last["ownership_epoch"], 3);

    // The private agent needs its tools too; a local failure asks nothing of the platform.
    broker_.listening = false;
    // The rows above already sent requests, so the check is that this number does not grow.
    const auto before = platform_.requests().size();
    auto mine = run(start(SessionAnchor{SessionAnchor::Persona{4, "my-agent"}}));
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().text(), lead + "the local broker socket is unavailable");
    EXPECT_EQ(platform_.requests().size(), before);
}

TEST_F(StartGrant, AnAdHocSessionStartsUnbrokered) {
    auto& logs = support::LogCapture::install();
    // Clears earlier lines so that they cannot satisfy the search below.
    logs.clear();
    platform_.reply("POST", grant_route, 403, R"({"status":false,"error":"no tools"})");
    auto outcome = run(start(discuss_anchor));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_FALSE(outcome->minted);
    EXPECT_TRUE(outcome->servers.empty());
    // The platform's refusal is kept in the tools state, so the session can tell why it has no
    // tools even though its start succeeded.
    EXPECT_EQ(outcome->tools,
              (session::CorvaneToolsState{session::CorvaneToolsState::Unavailable{"no tools (HTTP 403)"}}));
    EXPECT_TRUE(broker_.registered.empty());
    EXPECT_TRUE(notes_.refusals.empty());
    const auto messages = logs.take_messages();
    EXPECT_NE(std::ranges::find(messages, "agents: s-1 starts without brokered Corvane tools (no tools (HTTP 403))"),
              messages.end());

    // An engine configuration that would shadow the entry asks for no grant.
    auto blocked = start(discuss_anchor);
    // Any text here stops the request before it is sent. The start still succeeds, unminted, and
    // the request count stays the same.
    blocked.injection_block = "your own corvane entry wins";
    const auto before = platform_.requests().size();
    auto unasked = run(std::move(blocked));
    ASSERT_TRUE(unasked);
    EXPECT_FALSE(unasked->minted);
    EXPECT_EQ(platform_.requests().size(), before);

    // A failed workspace-secrets entry only drops that entry.
    platform_.reply("POST", grant_route, 200, good_reply);
    broker_.local_error = "no secrets";
    auto without_secrets = run(start(discuss_anchor));
    ASSERT_TRUE(without_secrets);
    // Of the usual two entries only the brokered one is left: 2 - 1 = 1.
    EXPECT_EQ(without_secrets->servers.size(), 1U);
}

TEST_F(StartGrant, AnExpiredTokenIsRefreshedOnce) {
    // The refresh needs a stored refresh token, and the fixture signs in without one. The stored
    // origin is the fake platform's, where the refresh request is then answered.
    ASSERT_TRUE(auth::write_stored(auth_->creds(),
                                   auth::StoredCreds{.refresh_token = "r1", .api_base = platform_.origin(), .email = {}}));
    // Replies for one route are used up in the order they were queued, so the grant route answers
    // 401 first and 200 after the refresh.
    platform_.reply("POST", grant_route, 401, R"({"status":false,"error":"expired"})");
    platform_.reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"tok2"}})");
    platform_.reply("POST", grant_route, 200, good_reply);
    auto outcome = run(start(agent_anchor));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(outcome->minted);
    const auto sent = platform_.requests();
    ASSERT_EQ(sent.size(), 3U);
    // The third request is the repeated grant, and it must carry the new token, not the expired
    // one.
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer tok2");

    // Still refused after the refresh: the platform's answer is the refusal.
    platform_.reply("POST", grant_route, 401, R"({"status":false,"error":"expired"})");
    platform_.reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"tok3"}})");
    platform_.reply("POST", grant_route, 401, R"({"status":false,"error":"still unauthorized after refresh"})");
    auto refused = run(start(agent_anchor));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "This agent cannot start until scoped Corvane tools are available — "
                                      "still unauthorized after refresh (HTTP 401)");
    // Three requests from the first start and three from this one: grant, refresh, grant. A second
    // 401 leads to no further refresh.
    EXPECT_EQ(platform_.requests().size(), 6U);
}

TEST_F(StartGrant, AnOwnedCodexSessionCarriesItsServersInItsConfiguration) {
    platform_.reply("POST", grant_route, 200, good_reply);
    auto owned = start(agent_anchor);
    // With own_config the servers travel in codex_config, and the outcome's own list stays empty
    // so that they are not given twice.
    owned.own_config = true;
    owned.has_own_entry = true;
    owned.subject.server_name = "corvane_session_s1";
    auto outcome = run(std::move(owned));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(outcome->servers.empty());
    // Brokered under the session's own server name, which its calls carry.
    const auto* tools = std::get_if<session::CorvaneToolsState::Brokered>(&outcome->tools.state);
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(tools->server, "corvane_session_s1");
    EXPECT_EQ(outcome->codex_config, "[own]");
    EXPECT_EQ(broker_.codex_servers.size(), 2U);  // brokered and workspace secrets

    // A configuration that cannot be built refuses the start and revokes its grant.
    platform_.reply("POST", grant_route, 200, good_reply);
    // The failure comes after the grant was minted, so the start has to take the grant back before
    // it reports the error.
    broker_.codex_error = "could not build the Codex broker configuration: bad";
    auto failing = start(agent_anchor);
    failing.own_config = true;
    auto refused = run(std::move(failing));
    ASSERT_FALSE(refused);
    // The broker's text comes through unchanged, without the lead sentence that a failed grant
    // gets.
    EXPECT_EQ(refused.error().text(), "could not build the Codex broker configuration: bad");
    // Exactly one revocation: the successful start above kept its grant.
    EXPECT_EQ(broker_.revoked, std::vector<std::string>{"s-1"});
}

TEST_F(StartGrant, ToolEntryOfEachKindOfStart) {
    support::TempDir dir{"tool-entry"};
    const auto config = dir.path() / "config.toml";
    const std::optional<engines::CorvaneTools> tools;

    // A person's session asks the broker whether the engine's configuration shadows the entry.
    broker_.injection_block = "shadowed";
    auto ad_hoc = tool_entry(broker_, "s-1", false, engines::EngineId::codex, config, tools);
    ASSERT_TRUE(ad_hoc);
    EXPECT_EQ(ad_hoc->injection_block, "shadowed");
    EXPECT_FALSE(ad_hoc->own_config);

    // Owned tools on an engine that takes its servers over the protocol.
    auto claude = tool_entry(broker_, "s-1", true, engines::EngineId::claude, config, tools);
    ASSERT_TRUE(claude);
    EXPECT_FALSE(claude->own_config);
    EXPECT_EQ(claude->injection_block, std::nullopt);

    // Owned Codex: the account's configuration says whether the entry is there already.
    auto fresh = tool_entry(broker_, "s-1", true, engines::EngineId::codex, config, tools);
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_TRUE(fresh->own_config);
    EXPECT_FALSE(fresh->has_own_entry);
    EXPECT_EQ(fresh->server_name, "corvane-s-1");
    support::write_file(config, "[mcp_servers.corvane]\ncommand = \"x\"\n");
    EXPECT_TRUE(tool_entry(broker_, "s-1", true, engines::EngineId::codex, config, tools)->has_own_entry);
    // The string is never closed, so the file is not valid TOML. That refuses the start instead of
    // passing for a file without the entry, and the failure is plain, not transient.
    support::write_file(config, "mcp_servers = \"unfinished\n");
    auto broken = tool_entry(broker_, "s-1", true, engines::EngineId::codex, config, tools);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), FailureKind::plain);
}

}  // namespace
}  // namespace corvane::agents::commands
