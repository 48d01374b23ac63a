/*
 * Drives the start of an owned agent from the platform's settings answer down to the values a
 * prepared start uses. The plain tests hand statuses and JSON bodies straight to
 * validate_agent_launch, while the lookup fixture runs lookup_agent_launch as a task against a
 * fake platform and then reads back both its result and the requests that were recorded. Replies
 * have to be registered before the lookup that uses them, and a session has to be set unless being
 * signed out is the point. The custody fixture builds session state from journal rows and compares
 * the chosen folder with what custody_data_dir gives. Workspace 5, agent 9 and owner 7 are shared
 * by the helpers, so a refusal comes from the value that a case changes.
 */
#include "agents/commands/launch/owned/owned_launch.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/checks/start_checks.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/session/records/session.h"
#include "auth/state.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using Json = nlohmann::ordered_json;

// Kept without a query because replies are registered by path and request.path() is compared with
// it; the target actually sent also carries group and id.
constexpr std::string_view settings_path = "/api/corvane/workspace/agent";

// The defaults agree with signed_in() and with the 5 and 9 passed to the lookup, so the untouched
// document is accepted. The id is fixed at 9; a mismatch of agent is made by asking for another
// one.
Json agent_doc(std::uint64_t workspace = 5, std::uint64_t owner = 7) {
    return Json{{"id", 9},
                {"is_owner", true},
                {"owner", {{"id", owner}}},
                {"engine", "codex"},
                {"ownership_epoch", 2},
                {"allow_paid_usage", true},
                {"workspace", {{"id", workspace}}},
                {"home", {{"id", 40}}}};
}

Json reply(Json data) { return Json{{"status", true}, {"data", std::move(data)}}; }

// User 7 is the owner in agent_doc(). Passing nullopt gives a context that has a token but no user
// to compare the owner with.
auth::AuthContext signed_in(std::optional<std::uint64_t> user = 7) {
    return auth::AuthContext{.user_id = user, .api_base = "https://corvane.test", .token = "tok", .generation = 3};
}

// Each row pins which check speaks first: the HTTP status and the status flag, then the presence
// of data, then the workspace, then ownership, then the permission preference. A 404 around a
// perfectly good document is refused for its status, and a document holding just an id is refused
// for its workspace although its owner is missing too.
TEST(OwnedLaunch, ValidationRefusesInItsOrder) {
    const std::string owner_only = "Only this agent’s current owner can start it. Reload Agents.";
    const std::string invalid = "Invalid agent settings response.";
    const std::string moved_workspace = "Agent workspace changed. Reload Agents.";
    const std::string ownership = "Agent ownership changed. Reload Agents.";
    // Both variants start from the accepted document and alter one field, so no earlier check can
    // produce the refusal.
    Json not_owner = agent_doc();
    not_owner["is_owner"] = false;
    Json bad_preference = agent_doc();
    bad_preference["permission_preference"] = "sometimes";
    struct Case {
        const char* name;
        int status;
        Json body;
        std::optional<std::uint64_t> user;
        std::string want;
    };
    const Case cases[] = {
        {"404 with a JSON body", 404, reply(agent_doc()), 7, owner_only},
        {"status false", 200, Json{{"status", false}, {"data", agent_doc()}}, 7, owner_only},
        {"status missing", 200, Json{{"data", agent_doc()}}, 7, owner_only},
        {"no data", 200, Json{{"status", true}}, 7, invalid},
        {"another workspace", 200, reply(agent_doc(6)), 7, moved_workspace},
        {"no workspace id", 200, reply(Json{{"id", 9}}), 7, moved_workspace},
        {"another owner", 200, reply(agent_doc(5, 8)), 7, ownership},
        {"not listed as owner", 200, reply(not_owner), 7, ownership},
        {"unsupported preference", 200, reply(bad_preference), 7,
         "This agent has an unsupported permission preference. Update My Corvane."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_agent_launch(c.status, c.body, signed_in(c.user), 5, 9);
        // Reading error() from a result that holds a value is undefined, so the test has to stop
        // here instead of carrying on.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
    }
    // The document says agent 9 while 10 is asked for, and that mismatch is reported as changed
    // ownership.
    EXPECT_EQ(validate_agent_launch(200, reply(agent_doc()), signed_in(), 5, 10).error(), ownership);

    // A context without a user accepts any owner.
    auto ok = validate_agent_launch(201, reply(agent_doc(5, 8)), signed_in(std::nullopt), 5, 9);
    ASSERT_TRUE(ok) << ok.error();
    // With no user in the context, owner 8 is taken from the document, and the origin is the
    // context's api_base. The status was 201, so success is not limited to 200.
    EXPECT_EQ(ok->agent.key, (profiles::BindingKey{.ownership_epoch = 2, .origin = "https://corvane.test", .owner = 8,
                                                   .group = 5, .agent = 9}));
    EXPECT_EQ(ok->agent.engine, "codex");
    EXPECT_TRUE(ok->agent.allow_paid_usage);
    // The settings are the whole data object without its envelope, including fields such as home
    // that the key does not use.
    EXPECT_EQ(ok->settings, agent_doc(5, 8));
    EXPECT_EQ(ok->auth.token, "tok");
}

// Members are built in declaration order, which matters here: machine_ takes its client from
// runtime_, and the constructor body reads the origin of platform_.
class OwnedLaunchLookup : public ::testing::Test {
protected:
    // The variable is set before the auth state is created, so that configuration paths resolved
    // through it land in the temporary folder. The last argument, 1, replaces a value already in
    // the environment.
    OwnedLaunchLookup() {
        ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
        auto client = auth::sign_in_client(runtime_);
        // GoogleTest's fatal assertions cannot be used in a constructor, so a missing client is
        // raised as an exception, which fails the test.
        if (!client) throw std::runtime_error("no client");
        state_ = std::make_unique<auth::AuthState>(platform_.origin(),
                                                   auth::AuthDeps{.runtime = &runtime_, .client = std::move(*client),
                                                                  .store = [] { return auth::CredsStore::file; }});
    }
    // The sign-in's background refresh runs on the runtime and reads the
    // state: the runtime stops before the members it reads are destroyed.
    ~OwnedLaunchLookup() override { runtime_.shutdown(); }
    // Sets the session directly, with no request to the platform, so the recorded requests stay
    // those of the lookup. User 7 matches the owner in agent_doc().
    void sign_in() { auth::set_session(*state_, auth::Session{.token = "tok", .user = {{"id", 7}}}); }
    // Runs the coroutine to its end and reduces the error to its message, so that cases can
    // compare plain text. No note callback is passed, which leaves answers to machine_.
    std::expected<LaunchLookup, std::string> lookup() {
        auto read = support::run_task(runtime_, lookup_agent_launch(runtime_, *state_, machine_, 5, 9));
        if (!read) return std::unexpected(std::move(read.error().message));
        return std::move(*read);
    }

    support::TempDir config_home_;
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "test"}};
    support::FakePlatform platform_;
    std::unique_ptr<auth::AuthState> state_;
    machine::MachineState machine_{machine::MachineDeps{.client = machine::shared_client(runtime_).value()}};
};

TEST_F(OwnedLaunchLookup, AsksForTheOneAgentUnderTheSignIn) {
    sign_in();
    platform_.reply("GET", std::string{settings_path}, 200, reply(agent_doc()).dump());
    auto result = lookup();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->agent.key.agent, 9u);
    EXPECT_EQ(result->auth.user_id, 7u);
    const auto sent = platform_.requests();
    // Guards the sent[0] reads below, and also shows that one lookup with a valid token costs
    // exactly one request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/corvane/workspace/agent?group=5&id=9");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
}

// Statuses 503, 429 and 408 are settled before the body counts, so an empty body does not turn
// them into an invalid response. A 404 does go on to validation and gets the owner refusal. All
// rows share one fixture, and the 200 and 404 after the 429 still receive their own answers, so an
// earlier throttle does not block a later lookup.
TEST_F(OwnedLaunchLookup, OverloadAndBadBodiesAreTold) {
    sign_in();
    const std::string unreachable{unreachable_settings_text};
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {503, reply(agent_doc()).dump(), unreachable},  // unreachable even with a good body
        {429, "", unreachable},
        {408, "", unreachable},
        {200, "not json", "Invalid agent settings response."},
        {404, reply(agent_doc()).dump(), "Only this agent’s current owner can start it. Reload Agents."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        platform_.reply("GET", std::string{settings_path}, c.status, c.body);
        auto result = lookup();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
    }
}

TEST_F(OwnedLaunchLookup, AnswersGoToTheProgramWideBackOff) {
    sign_in();
    platform_.reply("GET", std::string{settings_path},
                    support::FakeReply{.status = 429, .headers = {{"Retry-After", "7"}}});
    // The refused lookup is needed for its side effect: it hands the 429 and its headers to
    // machine_, which is read next.
    ASSERT_FALSE(lookup());
    const auto left = machine_.throttled_for();
    ASSERT_TRUE(left);
    // The remaining time is given as a range because the clock runs between noting the answer and
    // reading it: 7 seconds at the start, slightly less by now.
    EXPECT_GT(*left, std::chrono::seconds{6});
    EXPECT_LE(*left, std::chrono::seconds{7});

    // A note of the caller's own replaces machine presence's.
    std::vector<int> noted;
    platform_.reply("GET", std::string{settings_path}, 200, reply(agent_doc()).dump());
    // The callback captures a local by reference, which holds because run_task returns after the
    // lookup has finished. The 7 second back-off from above is still running, yet this lookup is
    // sent and succeeds.
    auto told = support::run_task(
        runtime_, lookup_agent_launch(runtime_, *state_, machine_, 5, 9,
                                      [&noted](int status, const net::ResponseHeaders&) { noted.push_back(status); }));
    ASSERT_TRUE(told) << told.error().message;
    // One entry with 200 shows that successful answers are noted as well, not just throttled ones,
    // and once per answer.
    EXPECT_EQ(noted, std::vector<int>{200});
}

TEST_F(OwnedLaunchLookup, AnExpiredTokenIsRefreshedOnce) {
    // The refresh token comes from stored credentials, since the session set by sign_in() holds an
    // access token alone. Without this step there would be nothing to renew with after the 401.
    ASSERT_TRUE(auth::write_stored(state_->creds(), auth::StoredCreds{.refresh_token = "r",
                                                                       .api_base = platform_.origin(),
                                                                       .email = "ada@example.com"}));
    sign_in();
    const Json refreshed{{"status", true}, {"data", {{"access_token", "fresh"}}}};
    // Two replies on one path are used up in order: the first GET gets the 401, and the repeat
    // after the refresh gets the 200.
    platform_.reply("GET", std::string{settings_path}, 401, "")
        .reply("GET", std::string{settings_path}, 200, reply(agent_doc()).dump())
        .reply("POST", "/api/refresh_token", 200, refreshed.dump());
    auto result = lookup();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->auth.token, "fresh");
    // The path filter drops the POST of the refresh, leaving the settings requests in sending
    // order. The pair "tok" then "fresh" proves that the repeat carried the renewed token.
    std::vector<std::string> tokens;
    for (const auto& request : platform_.requests())
        if (request.path() == settings_path) tokens.push_back(request.header("Authorization").value_or(""));
    EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer tok", "Bearer fresh"}));

    // A second 401 still refuses.
    const std::string unauthorized = Json{{"status", false}, {"error", "expired"}}.dump();
    // Here the repeat is answered with 401 too. The lookup does not refresh again but passes that
    // answer to validation, which gives the owner refusal, not the unreachable text.
    platform_.reply("GET", std::string{settings_path}, 401, unauthorized)
        .reply("GET", std::string{settings_path}, 401, unauthorized)
        .reply("POST", "/api/refresh_token", 200, refreshed.dump());
    auto refused = lookup();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only this agent’s current owner can start it. Reload Agents.");
}

// There is no sign_in() call here, so the lookup ends at the missing context; the empty request
// list shows it stops before reaching the platform.
TEST_F(OwnedLaunchLookup, SignedOutSendsNothing) {
    auto result = lookup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), auth::to_message(auth::ContextError::signed_out));
    EXPECT_TRUE(platform_.requests().empty());
}

TEST(OwnedLaunch, ValueStepsOfThePreparedStart) {
    EXPECT_EQ(start_session_id("given"), "given");
    const auto fresh = start_session_id(std::nullopt);
    // A generated id has the textual UUID form of 36 characters. Index 14 follows eight digits, a
    // dash, four digits and another dash, which is where the version digit stands, so '4' means a
    // random UUID.
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(fresh[14], '4');
    EXPECT_NE(fresh, start_session_id(std::nullopt));

    const auto& claude = engines::spec(engines::EngineId::claude);
    // A hint that is passed in wins. Without one, claude has its own login command, while gemini
    // falls back to the install hint of its spec.
    EXPECT_EQ(sign_in_hint(std::nullopt, claude), "Open Terminal and run `claude auth login`");
    const auto& gemini = engines::spec(engines::EngineId::gemini);
    EXPECT_EQ(sign_in_hint(std::nullopt, gemini), gemini.install_hint);
    EXPECT_EQ(sign_in_hint("mine", claude), "mine");

    using model_selection::Selection;
    // To count as pinned, a selection needs the source "pin" and must agree on both following
    // values. The same model under the source "fixed" fails, and so does comparing two absent
    // values when there is no selection at all.
    const std::optional<Selection> pin = Selection::fixed("pin", "m", std::nullopt);
    EXPECT_TRUE(pinned_selection(pin, "m", std::nullopt));
    EXPECT_FALSE(pinned_selection(pin, "m", "high"));
    EXPECT_FALSE(pinned_selection(pin, std::nullopt, std::nullopt));
    EXPECT_FALSE(pinned_selection(Selection::fixed("fixed", "m", std::nullopt), "m", std::nullopt));
    EXPECT_FALSE(pinned_selection(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(capacity_selection(Selection::fixed("capacity", "m", std::nullopt)));
    EXPECT_FALSE(capacity_selection(pin));

    // An error from the earlier step comes through with its text intact, and with this pin a good
    // configuration is returned unchanged.
    EXPECT_EQ(deep_work_config(std::unexpected(std::string{"no tools"}), pin).error(), "no tools");
    EXPECT_EQ(deep_work_config(std::string{"{}"}, pin).value(), "{}");
}

// Sessions are declared after the agents state whose clock they are built with, so they are
// destroyed first.
class CustodyDir : public ::testing::Test {
protected:
    // The custody folder over fresh states whose index holds `rows`.
    std::optional<std::filesystem::path> custody_of(const std::optional<AgentLaunch>& agent_launch,
                                                    const session::AgentProvenance& provenance,
                                                    const session::SessionAnchor& anchor,
                                                    std::vector<journal::IndexEntry> rows) {
        journal::Index index;
        index.sessions = std::move(rows);
        state_ = std::make_unique<AgentsState>(SharedFacts{.data_dir = dir_.path()});
        sessions_ = std::make_unique<SessionsState>(dir_.path(), state_->clock(), std::move(index));
        return launch_custody_dir(agent_launch, provenance, anchor, *sessions_);
    }
    // Origin and owner agree with provenance_, and group and agent with anchor_, so a test can
    // change one side at a time.
    static AgentLaunch launch() {
        AgentLaunch out;
        out.agent.key = profiles::BindingKey{.origin = "https://corvane.test", .owner = 7, .group = 5, .agent = 9};
        return out;
    }
    // Describes an exited session of the fixture's own agent and provenance. What a caller varies
    // is the working directory and the extra fields, the two things that decide whether the row
    // counts.
    journal::IndexEntry entry(std::string cwd, Json extra = Json::object()) const {
        journal::IndexEntry e;
        e.sid = "old";
        e.engine = "codex";
        e.cwd = std::move(cwd);
        e.anchor = session::to_json(anchor_);
        e.state = session::State::exited;
        e.agent_provenance = session::to_json(provenance_);
        e.extra = std::move(extra);
        return e;
    }

    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    support::TempDir dir_;
    std::unique_ptr<AgentsState> state_;
    std::unique_ptr<SessionsState> sessions_;
    session::SessionAnchor anchor_{session::SessionAnchor::Agent{.group = 5, .agent = 9}};
    session::AgentProvenance provenance_{.ownership_epoch = 0, .origin = "https://corvane.test", .owner = 7};
};

TEST_F(CustodyDir, LegacyLayoutOnlyWhileTheAgentStillRunsInIt) {
    const auto workdir = agent_workdir(dir_.path(), 5, 9).string();
    const auto custody = custody_data_dir(dir_.path(), provenance_, KeepLegacy::no);
    // If both folders were equal, the comparisons below could not tell the legacy layout from the
    // new one.
    EXPECT_NE(custody, dir_.path());

    EXPECT_EQ(custody_of(launch(), provenance_, anchor_, {}), custody);
    // An earlier session that ran in the agent's workdir under the data folder keeps the data
    // folder itself as custody. An index without rows or a row from elsewhere does not, nor does a
    // row marked refresh_standby.
    EXPECT_EQ(custody_of(launch(), provenance_, anchor_, {entry(workdir)}), dir_.path());
    EXPECT_EQ(custody_of(launch(), provenance_, anchor_, {entry("/elsewhere")}), custody);
    EXPECT_EQ(custody_of(launch(), provenance_, anchor_, {entry(workdir, Json{{"refresh_standby", true}})}),
              custody);
    // The row belongs to agent 9, so it does not hold the legacy layout for agent 10, even though
    // its directory would match.
    const session::SessionAnchor other{session::SessionAnchor::Agent{.group = 5, .agent = 10}};
    EXPECT_EQ(custody_of(launch(), provenance_, other, {entry(workdir)}),
              custody_data_dir(dir_.path(), provenance_, KeepLegacy::no));

    // The row was written under epoch 0. With epoch 4 the provenance differs, and the earlier
    // owner's session no longer keeps the legacy folder.
    auto later = provenance_;
    later.ownership_epoch = 4;
    EXPECT_EQ(custody_of(launch(), later, anchor_, {entry(workdir)}),
              custody_data_dir(dir_.path(), later, KeepLegacy::no));
    // Without an agent launch there is no custody folder at all, as opposed to a default one.
    EXPECT_FALSE(custody_of(std::nullopt, provenance_, anchor_, {}));
}

}  // namespace
}  // namespace corvane::agents::commands
