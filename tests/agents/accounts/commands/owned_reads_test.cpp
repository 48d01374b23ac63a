// The owned-agents reader, its direct read from the platform and the
// shared read of the list commands, against the fake platform.

#include "agents/accounts/commands/owned_reads.h"

#include "accounts_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "auth/refresh.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/recording_entry.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using Json = nlohmann::ordered_json;

// Builds one valid owned row: owner 7, engine codex. Each key in extra replaces the whole value
// under the same key, since update does not merge nested objects; row(1, {{"owner",
// Json::object()}}) therefore ends with an owner that has no id.
Json row(std::uint64_t id, Json extra = Json::object()) {
    Json out{{"id", id}, {"is_owner", true}, {"owner", {{"id", 7}}}, {"engine", "codex"}};
    out.update(extra);
    return out;
}
// Wraps rows in the success envelope. Cases about the envelope itself spell it out by hand, so a
// refusal there cannot come from a row.
Json listing(Json rows) { return Json{{"status", true}, {"data", {{"agents", std::move(rows)}}}}; }

// The reader is called on plain JSON here, with no platform or sign-in. A refusal replaces the
// result as a whole, so good rows beside a bad one are not handed out.
TEST(OwnedAgents, RefusesTheWholeListForOneBadOwnedRow) {
    struct Case {
        const char* name;
        Json reply;
        std::uint64_t group;
        std::string want;
    };
    // Each case breaks one rule and leaves the rest valid, so the sentence shows which check
    // answered. An id has to be a positive whole number: 0, "1", -1 and 1.5 all fail. Two rows
    // that are valid alone can still fail together, by sharing id 1 or by naming owners 7 and 8.
    // Preferences are matched by case, so "Ask" is not "ask".
    const Case cases[] = {
        {"group 0", listing(Json::array()), 0, "could not verify this workspace’s agents"},
        {"status false", Json{{"status", false}, {"data", {{"agents", Json::array()}}}}, 5,
         "could not verify this workspace’s agents"},
        {"status missing", Json{{"data", {{"agents", Json::array()}}}}, 5, "could not verify this workspace’s agents"},
        {"agents not a list", Json{{"status", true}, {"data", {{"agents", Json::object()}}}}, 5,
         "invalid agent list response"},
        {"id 0", listing(Json::array({row(0)})), 5, "invalid owned agent id"},
        {"id as text", listing(Json::array({row(1, {{"id", "1"}})})), 5, "invalid owned agent id"},
        {"negative id", listing(Json::array({row(1, {{"id", -1}})})), 5, "invalid owned agent id"},
        {"fractional id", listing(Json::array({row(1, {{"id", 1.5}})})), 5, "invalid owned agent id"},
        {"no owner", listing(Json::array({row(1, {{"owner", Json::object()}})})), 5, "invalid agent owner"},
        {"duplicate id", listing(Json::array({row(1), row(1)})), 5, "inconsistent agent ownership response"},
        {"two owners", listing(Json::array({row(1), row(2, {{"owner", {{"id", 8}}}})})), 5,
         "inconsistent agent ownership response"},
        {"preference in another case", listing(Json::array({row(1, {{"permission_preference", "Ask"}})})), 5,
         "This agent has an unsupported permission preference. Update My Corvane."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = owned_agents(c.reply, "https://corvane.test", c.group);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
    }
}

// Follows good rows from the reply to both outputs of the reader: the returned agents and the
// notes it sends through callbacks while it goes down the list.
TEST(OwnedAgents, ReadsOwnedRowsAndTellsTheHeadlessSide) {
    // The second row has id 0, which would refuse the list if the row counted as owned. It is
    // passed over because is_owner has to be the boolean true, not a text.
    const Json rows = Json::array({
        Json{{"is_owner", false}},  // skipped without a check
        Json{{"is_owner", "yes"}, {"id", 0}},
        row(3, {{"name", "Scout"}, {"ownership_epoch", 4}, {"allow_paid_usage", true}, {"sleeping", true},
                {"persona", {{"workdir", "repository"}}}}),
        row(4, {{"engine", "claude-agent"}, {"persona", {{"slug", "helper"}}}, {"allow_paid_usage", true},
                {"permission_preference", "full"}}),
        row(5, {{"engine", "claude-agent"}, {"google_accounts", Json::array()}, {"setup_required", true}}),
        row(6, {{"persona", {{"slug", "helper"}}}, {"allow_paid_usage", true}, {"permission_preference", ""}}),
    });
    support::CallLog log;
    // The notes write to a log held by reference, in call order, so the test can check both their
    // text and their sequence.
    OwnedNotes notes{
        .preference = [&](std::uint64_t group, std::uint64_t agent, std::string_view text) {
            log.add(fmt::format("preference {} {} '{}'", group, agent, text));
        },
        .name = [&](const profiles::BindingKey& key, std::string_view name) {
            log.add(fmt::format("name {} '{}'", key.agent, name));
        }};
    auto result = owned_agents(listing(rows), "https://corvane.test", 5, notes);
    ASSERT_TRUE(result) << result.error();
    // Six rows less the two that are not owned leave four, so index 0 is agent 3 and index 3 is
    // agent 6.
    ASSERT_EQ(result->size(), 4u);
    const auto& scout = (*result)[0];
    // The key joins three sources: epoch, owner and agent id come from the row, origin and group
    // from the arguments.
    EXPECT_EQ(scout.key, (profiles::BindingKey{.ownership_epoch = 4, .origin = "https://corvane.test", .owner = 7,
                                               .group = 5, .agent = 3}));
    EXPECT_TRUE(scout.repository_workdir);
    EXPECT_TRUE(scout.allow_paid_usage);
    EXPECT_TRUE(scout.sleeping);
    // A row without a preference gives an empty value on this engine, not a default such as ask.
    EXPECT_FALSE(scout.permission_preference);
    // A Claude helper asks and never runs on paid usage, whatever its row says.
    EXPECT_EQ((*result)[1].permission_preference, permission_preference::PermissionPreference::ask);
    EXPECT_FALSE((*result)[1].allow_paid_usage);
    // Agent 5 has no persona slug but carries an empty google_accounts list, and it is held to ask
    // as well.
    EXPECT_EQ((*result)[2].permission_preference, permission_preference::PermissionPreference::ask);
    EXPECT_TRUE((*result)[2].setup_required);
    // A missing ownership_epoch reads as 0 and is not refused.
    EXPECT_EQ((*result)[2].key.ownership_epoch, 0u);
    // The same helper row on another engine keeps its own values.
    EXPECT_TRUE((*result)[3].allow_paid_usage);
    // An empty preference text counts as no preference, while an unknown word refuses the list.
    EXPECT_FALSE((*result)[3].permission_preference);
    // Each owned row gives its preference first and its name second, with '' for what is missing.
    // Agent 4 is noted as 'ask' although its row says "full", so the note carries the settled
    // value. The rows that are not owned leave no trace.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"preference 5 3 ''", "name 3 'Scout'", "preference 5 4 'ask'",
                                                     "name 4 ''", "preference 5 5 'ask'", "name 5 ''",
                                                     "preference 5 6 ''", "name 6 ''"}));

    // A failing row is noted before it is refused; the notes of earlier rows stay.
    support::CallLog failed;
    notes.preference = [&](std::uint64_t, std::uint64_t agent, std::string_view text) {
        failed.add(fmt::format("{} '{}'", agent, text));
    };
    // Either callback may be left empty; the reader then skips that note and goes on.
    notes.name = {};
    // Agent 1 is valid and comes first, so its note is already out when agent 2 makes the reader
    // refuse. Whoever takes the notes must expect some from a list that is refused later.
    auto refused = owned_agents(listing(Json::array({row(1), row(2, {{"permission_preference", "sometimes"}})})),
                                "https://corvane.test", 5, notes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(failed.lines(), (std::vector<std::string>{"1 ''", "2 'sometimes'"}));
    // No agents is a valid answer, distinct from a refusal.
    EXPECT_TRUE(owned_agents(listing(Json::array()), "https://corvane.test", 5).value().empty());
}

// Offers the two ways to read group 5: lookup goes to the platform on each call, while shared may
// answer from an earlier or running read.
class OwnedReadsTest : public AccountsFixture {
protected:
    std::expected<OwnedRead, std::string> lookup() { return run(lookup_owned_agents(*app, 5)); }
    std::expected<OwnedRead, std::string> shared() { return run(shared_owned_agents(*app, 5)); }
};

// Covers one good direct read from sign-in to parsed agents, then the sentences for replies that
// cannot be used.
TEST_F(OwnedReadsTest, ReadsTheGroupUnderTheSignIn) {
    sign_in();
    support::CallLog log;
    // The hook is set on the app's neighbours, not passed to the call, so this also shows that the
    // app overload connects it to the reader.
    account_neighbours(*app).note_name = [&](const profiles::BindingKey& key, std::string_view name) {
        log.add(fmt::format("{} {}", key.agent, name));
    };
    platform.reply("GET", std::string{list_path}, 200, listing(Json::array({row(3, {{"name", " Scout "}})})).dump());
    auto result = lookup();
    ASSERT_TRUE(result) << result.error();
    // The result pairs the sign-in used for the request with the agents, so a caller can go on
    // with the token that the list was read under.
    EXPECT_EQ(result->first.token, "tok");
    ASSERT_EQ(result->second.size(), 1u);
    EXPECT_EQ(result->second[0].key.origin, platform.origin());
    // The two spaces before Scout are one from the format and one from the name itself: the name
    // is passed on untrimmed.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"3  Scout "});
    const auto sent = platform.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/corvane/workspace/agents?group=5");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");

    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // The body is parsed before the HTTP status is judged: a 500 with HTML is an invalid list, a
    // 500 with JSON is a failed check of ownership. The 403 carries a listing that would pass with
    // 200, so the status alone is enough to refuse.
    const Case cases[] = {
        {500, Json{{"status", false}}.dump(), "could not verify agent ownership — refresh your sign-in and retry"},
        {500, "<html>oops</html>", "invalid agent list response"},
        {200, "<html>oops</html>", "invalid agent list response"},
        {403, listing(Json::array()).dump(), "could not verify agent ownership — refresh your sign-in and retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        platform.reply("GET", std::string{list_path}, c.status, c.body);
        auto refused = lookup();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.want);
    }
    // Called without the helper because that is fixed to group 5. Group 0 gets a sentence of its
    // own here, not the one owned_agents gives for it.
    EXPECT_EQ(support::run_task(app->state<rt::Runtime>(), lookup_owned_agents(*app, 0)).error(), "invalid workspace");
}

// Two rounds against the same stored refresh token: in the first the retry succeeds, in the second
// the retry meets another 401.
TEST_F(OwnedReadsTest, AnExpiredTokenIsRefreshedOnceThenRefuses) {
    // The refresh needs a stored refresh token, and its api_base names the fake platform so that
    // the POST arrives there.
    ASSERT_TRUE(auth::write_stored(auth().creds(), auth::StoredCreds{.refresh_token = "r",
                                                                      .api_base = platform.origin(),
                                                                      .email = "ada@example.com"}));
    sign_in();
    const Json refreshed{{"status", true}, {"data", {{"access_token", "fresh"}}}};
    // Replies are matched by method and path and used in order within a path. The POST is
    // therefore answered between the two GETs although it is added last.
    platform.reply("GET", std::string{list_path}, 401, "")
        .reply("GET", std::string{list_path}, 200, listing(Json::array({row(3)})).dump())
        .reply("POST", "/api/refresh_token", 200, refreshed.dump());
    auto result = lookup();
    ASSERT_TRUE(result) << result.error();
    // The returned sign-in holds the refreshed token, not the one the first request was sent with.
    EXPECT_EQ(result->first.token, "fresh");

    platform.reply("GET", std::string{list_path}, 401, "{}")
        .reply("GET", std::string{list_path}, 401, "{}")
        .reply("POST", "/api/refresh_token", 200, refreshed.dump());
    auto refused = lookup();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "could not verify agent ownership — refresh your sign-in and retry");
    // Two list reads in each round make 4. A further retry after the second 401 would raise the
    // count.
    EXPECT_EQ(asked(), 4u);
}

TEST_F(OwnedReadsTest, SignedOutOrUnreachableSendsNothingOrSaysSo) {
    // Both readers check the sign-in before they send, which the empty request list confirms.
    EXPECT_EQ(lookup().error(), "sign in to choose or start an agent account");
    EXPECT_EQ(shared().error(), "sign in to choose or start an agent account");
    EXPECT_TRUE(platform.requests().empty());

    sign_in();
    // A machine state made from default deps stands for a computer that cannot reach the platform.
    // The sign-in is good, so the sentence speaks of the connection and does not ask the person to
    // sign in.
    machine::MachineState offline{machine::MachineDeps{}};
    auto result = support::run_task(app->state<rt::Runtime>(), lookup_owned_agents(app->state<rt::Runtime>(), auth(), offline, 5, {}));
    EXPECT_EQ(result.error(), "could not reach Corvane to verify agent ownership");
}

TEST_F(OwnedReadsTest, SharedReadsMakeOneRequestPerWindow) {
    sign_in();
    // A default reply answers as many reads as come, so the request count, not a lack of replies,
    // shows how often the platform was asked.
    platform.set_default_reply(support::FakeReply{.status = 200, .body = listing(Json::array({row(3)})).dump()});
    auto& runtime = app->state<rt::Runtime>();
    // Both reads are started before either is waited for, so the second has to join the first or
    // take its result. Awaiting them one by one would test only the kept value.
    auto first = support::start(runtime, shared_owned_agents(*app, 5));
    auto second = support::start(runtime, shared_owned_agents(*app, 5));
    // The limit is in real time, apart from the test clock, and turns a hang into a failure before
    // get could block.
    ASSERT_EQ(first.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(asked(), 1u);

    // At 14 seconds the first answer still serves, and at 16 it does not, so the window closes
    // between the two. Staying off the exact edge keeps the test free of it.
    clock.advance(std::chrono::seconds{14});
    ASSERT_TRUE(shared());
    EXPECT_EQ(asked(), 1u);
    clock.advance(std::chrono::seconds{2});
    ASSERT_TRUE(shared());
    EXPECT_EQ(asked(), 2u);

    // A failure is answered, and the stale value is neither kept nor given.
    clock.advance(std::chrono::seconds{16});
    // The queued reply goes before the default one and is used once, so the next read succeeds
    // again.
    platform.reply("GET", std::string{list_path}, 500, "{}");
    EXPECT_EQ(shared().error(), "could not verify agent ownership — refresh your sign-in and retry");
    // The clock has not moved since the failure. A kept failure would be given again here; a new
    // request, the fourth, shows that it was not kept.
    ASSERT_TRUE(shared());
    EXPECT_EQ(asked(), 4u);

    // A new sign-in generation asks again at once.
    sign_in("other");
    // The read just before is still fresh by the clock, so the fifth request comes from the change
    // of sign-in alone. Without this, one account could be shown the agents of another.
    ASSERT_TRUE(shared());
    EXPECT_EQ(asked(), 5u);
    EXPECT_EQ(platform.requests().back().header("Authorization"), "Bearer other");
}

}  // namespace
}  // namespace corvane::agents::commands
