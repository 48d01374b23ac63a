/*
 * Feeds advertised option lists to a `Catalogs` object and checks which it accepts and what it
 * reads back. A source is captured first and handed over later with the list; a change of owner,
 * account settings or engine in between makes it stale. Lists are also ordered by receipt number
 * within their scope of engine and profile. Accepted ones show up through `catalog_for` and its
 * JSON, and a wipe returns the scope to `unknown`. The last test covers helpers that work on
 * readiness rows.
 */
#include "agents/engines/options/catalogs.h"

#include <gtest/gtest.h>

#include "agents/engines/readiness.h"
#include "agents/session/records/session.h"
#include "rt/clock.h"

namespace corvane::agents::options {
namespace {

constexpr std::uint64_t started = 1'700'000'000;
constexpr std::uint64_t user = 42;
const std::string origin = "https://corvane.example";

// An advertised list: a model option and, when `efforts` is not empty, a
// reasoning-effort option offering them.
Json list_for(std::string_view model, std::vector<std::string> efforts) {
    // The first level given is also the current one, which is why `front()` is read only after the
    // check for an empty list.
    Json list = Json::array();
    list.push_back({{"id", "model"}, {"currentValue", model}, {"options", Json::array({{{"value", model}}})}});
    if (!efforts.empty()) {
        Json choices = Json::array();
        for (const auto& level : efforts) choices.push_back({{"value", level}});
        list.push_back({{"id", "effort"}, {"category", "thought_level"}, {"currentValue", efforts.front()},
                        {"options", choices}});
    }
    return list;
}

class CatalogsTest : public ::testing::Test {
protected:
    // Signs a user in before each test, since a source captured without an owner is refused later.
    // This leaves the owner generation at 1, the number at the end of the epoch texts.
    CatalogsTest() { catalogs.set_owner(origin, user); }

    OptionsObservation seen(std::uint64_t receipt, Json list = list_for("gpt-5", {"low", "high"})) {
        return session::observation_at(receipt, std::move(list), clock.wall_now());
    }
    // Nothing back means the list was accepted, and then it has changed the catalogs and raised
    // the receipt floor, so the order of calls within a test matters.
    std::optional<std::string> refusal(const CatalogSource& source, const OptionsObservation& observation) {
        auto taken = catalogs.observe(source, "s1", observation, std::nullopt);
        if (taken) return std::nullopt;
        return std::string{to_message(taken.error())};
    }

    rt::ManualClock clock;
    Catalogs catalogs = Catalogs::make(origin, started);
};

// The first two cases fix the order of the checks. A null list from a source whose owner has
// changed says `no list`, not `sign-in changed`; a source captured while signed out says `no
// established owner`, although a sign-in followed.
TEST_F(CatalogsTest, RefusesStaleOrOlderListsInOrderAndChangesNothing) {
    struct Case {
        std::string name;
        std::function<CatalogSource(Catalogs&)> prepare;  // gives the source, then changes the catalogs
        Json list;
        std::string refusal;
    };
    const Case cases[] = {
        {"null list, even from a stale source",
         [](Catalogs& c) {
             auto source = c.capture("codex", "default");
             c.set_owner("https://elsewhere.example", 7);
             return source;
         },
         nullptr, "no list"},
        {"started while signed out, refused after a sign-in",
         [](Catalogs& c) {
             c.set_owner(origin, std::nullopt);
             auto source = c.capture("codex", "default");
             c.set_owner(origin, user);
             return source;
         },
         list_for("gpt-5", {}), "no established owner"},
        {"signed out and in again as the same user",
         [](Catalogs& c) {
             // The owner is 42 before and after, so comparing owners would miss this; the two
             // changes in between are what make the source stale.
             auto source = c.capture("codex", "default");
             c.set_owner(origin, std::nullopt);
             c.set_owner(origin, user);
             return source;
         },
         list_for("gpt-5", {}), "sign-in changed"},
        {"another origin",
         [](Catalogs& c) {
             auto source = c.capture("codex", "default");
             c.set_owner("https://other.example", user);
             return source;
         },
         list_for("gpt-5", {}), "sign-in changed"},
        {"signed out now",
         [](Catalogs& c) {
             auto source = c.capture("codex", "default");
             c.set_owner(origin, std::nullopt);
             return source;
         },
         list_for("gpt-5", {}), "sign-in changed"},
        {"account settings saved",
         [](Catalogs& c) {
             auto source = c.capture("codex", "default");
             c.invalidate("codex", "default");
             return source;
         },
         list_for("gpt-5", {}), "account changed"},
        {"engine reinstalled",
         [](Catalogs& c) {
             auto source = c.capture("codex", "default");
             c.invalidate_engine("codex");
             return source;
         },
         list_for("gpt-5", {}), "account changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = Catalogs::make(origin, started);
        fresh.set_owner(origin, user);
        catalogs = std::move(fresh);
        const auto source = c.prepare(catalogs);
        // Taken after `prepare`, which changes the catalogs itself, so the comparison below covers
        // the refused call alone.
        const auto before = catalogs.catalog_for("codex", "default");
        const auto revision = catalogs.revision();
        EXPECT_EQ(refusal(source, seen(9, c.list)), c.refusal);
        EXPECT_EQ(catalogs.revision(), revision);
        EXPECT_EQ(catalogs.catalog_for("codex", "default"), before);
    }
}

TEST_F(CatalogsTest, ReceiptOrderDecidesBetweenListsOfOneScope) {
    const auto source = catalogs.capture("codex", "default");
    // A scope never seen counts as having accepted receipt 0.
    EXPECT_EQ(refusal(source, seen(0)), "older than an accepted observation");
    EXPECT_EQ(catalogs.slot("codex", "default"), nullptr);
    // 7 is accepted and becomes the floor; 5 lies below it and a second 7 only equals it, so both
    // are refused; 8 passes. A receipt must be strictly greater than the last accepted one.
    EXPECT_EQ(refusal(source, seen(7)), std::nullopt);
    EXPECT_EQ(refusal(source, seen(5)), "older than an accepted observation");
    EXPECT_EQ(refusal(source, seen(7)), "older than an accepted observation");
    EXPECT_EQ(refusal(source, seen(8)), std::nullopt);
    ASSERT_NE(catalogs.slot("codex", "default"), nullptr);
    EXPECT_EQ(catalogs.slot("codex", "default")->accepted, 8U);
    // A wipe keeps the receipt floor, so an old list cannot come back.
    catalogs.tombstone(Catalogs::key("codex", "default"));
    EXPECT_EQ(refusal(source, seen(8)), "older than an accepted observation");
}

TEST_F(CatalogsTest, EngineWipeLeavesOtherEnginesAndShowsInTheReadOut) {
    const auto codex = catalogs.capture("codex", "work");
    const auto claude = catalogs.capture("claude-agent", "default");
    ASSERT_TRUE(catalogs.observe(codex, "s1", seen(1), std::nullopt));
    ASSERT_TRUE(catalogs.observe(claude, "s2", seen(2, list_for("opus", {"high"})), std::nullopt));

    catalogs.invalidate_engine("codex");

    // The revision counter is shared between scopes: the codex list makes it 1, the claude-agent
    // list 2 and the wipe 3, which the wiped scope now shows. Its credential generation ends in
    // 1.0, against 0.0 for the engine left alone, while the epoch stays because the owner is the
    // same.
    EXPECT_EQ(to_json(catalogs.catalog_for("codex", "work")).dump(),
              R"({"version":1,"scope":{"origin":"https://corvane.example","owner":42,"engine":"codex",)"
              R"("profile":"work","credential_generation":"1700000000-1.0"},"epoch":"1700000000-1","revision":3,)"
              R"("state":"unknown","observed_at":null,"source_sid":null,"config_options":null,"effort_by_model":{}})");
    // Receipt 3 would be new enough, but the source dates from before the wipe. The claude-agent
    // source further down still works without a new capture.
    EXPECT_EQ(refusal(codex, seen(3)), "account changed");
    const auto read = catalogs.catalog_for("claude-agent", "default");
    EXPECT_EQ(read.state, ModelCatalog::State::last_advertised);
    EXPECT_EQ(read.scope.credential_generation, "1700000000-0.0");
    EXPECT_EQ(refusal(claude, seen(4, list_for("opus", {"high"}))), std::nullopt);
}

TEST_F(CatalogsTest, ReadOutOfAnAcceptedList) {
    const auto source = catalogs.capture("claude-agent", "default");
    // The manual clock starts at 1700000000, so five seconds later the read-out has 1700000005 in
    // `observed_at`.
    clock.advance(std::chrono::seconds{5});
    ASSERT_TRUE(catalogs.observe(source, "s9", seen(1, list_for("sonnet", {"low"})), std::nullopt));
    // `effort_by_model` is worked out from the list: the model's current value, sonnet, is the key
    // and the levels of the effort option are its values.
    EXPECT_EQ(to_json(catalogs.catalog_for("claude-agent", "default")).dump(),
              R"({"version":1,"scope":{"origin":"https://corvane.example","owner":42,"engine":"claude-agent",)"
              R"("profile":"default","credential_generation":"1700000000-0.0"},"epoch":"1700000000-1","revision":1,)"
              R"("state":"last_advertised","observed_at":1700000005,"source_sid":"s9","config_options":)"
              R"([{"id":"model","currentValue":"sonnet","options":[{"value":"sonnet"}]},{"id":"effort",)"
              R"("category":"thought_level","currentValue":"low","options":[{"value":"low"}]}],)"
              R"("effort_by_model":{"sonnet":["low"]}})");
    // Signed out, the data is wiped and the owner reads null.
    EXPECT_TRUE(catalogs.set_owner(origin, std::nullopt));
    const auto out = to_json(catalogs.catalog_for("claude-agent", "default"));
    EXPECT_EQ(out["state"], "unknown");
    EXPECT_TRUE(out["scope"]["owner"].is_null());
    EXPECT_EQ(out["epoch"], "1700000000-2");
}

// Levels are merged across lists: the second list has no effort option and leaves gpt-5 with low
// and high, the third adds a-mini beside it.
TEST_F(CatalogsTest, EffortLevelsAccumulatePerModelUntilAWipe) {
    const auto source = catalogs.capture("codex", "default");
    ASSERT_TRUE(catalogs.observe(source, "s1", seen(1, list_for("gpt-5", {"low", "high"})), std::nullopt));
    ASSERT_TRUE(catalogs.observe(source, "s1", seen(2, list_for("gpt-5", {})), std::nullopt));
    ASSERT_TRUE(catalogs.observe(source, "s1", seen(3, list_for("a-mini", {"minimal"})), std::nullopt));
    const EffortMap expected{{"a-mini", {"minimal"}}, {"gpt-5", {"low", "high"}}};
    EXPECT_EQ(catalogs.catalog_for("codex", "default").effort_by_model, expected);
    // a-mini comes first although it was learned last: models are written in name order, not in
    // order of arrival.
    EXPECT_EQ(to_json(catalogs.catalog_for("codex", "default"))["effort_by_model"].dump(),
              R"({"a-mini":["minimal"],"gpt-5":["low","high"]})");

    catalogs.invalidate("codex", "default");
    // The old source is stale after `invalidate`, so a new one is captured. Only medium remains
    // afterwards, which shows that low and high went with the wipe.
    const auto renewed = catalogs.capture("codex", "default");
    ASSERT_TRUE(catalogs.observe(renewed, "s2", seen(4, list_for("gpt-5", {"medium"})), std::nullopt));
    EXPECT_EQ(catalogs.catalog_for("codex", "default").effort_by_model, (EffortMap{{"gpt-5", {"medium"}}}));
}

TEST_F(CatalogsTest, IdentityChangeWipesTheScopeOnlyWhenOneWasNoted) {
    const Identity first{.state = engines::SignedIn::State::yes,
                         .method = "oauth",
                         .email = "a@example.com",
                         .provider_host = std::nullopt};
    auto second = first;
    second.email = "b@example.com";

    const auto source = catalogs.capture("codex", "default");
    ASSERT_TRUE(catalogs.observe(source, "s1", seen(1), std::nullopt));
    // With no identity noted before there is nothing to differ from, so the list already there
    // stays. The next call differs, by its email alone, so it wipes the scope and keeps the new
    // identity in the slot for later comparisons.
    EXPECT_FALSE(catalogs.note_identity("codex", "default", first));
    EXPECT_EQ(catalogs.catalog_for("codex", "default").state, ModelCatalog::State::last_advertised);
    EXPECT_TRUE(catalogs.note_identity("codex", "default", second));
    EXPECT_EQ(catalogs.catalog_for("codex", "default").state, ModelCatalog::State::unknown);
    EXPECT_EQ(catalogs.slot("codex", "default")->identity, second);
    EXPECT_EQ(refusal(source, seen(2)), "account changed");
    EXPECT_FALSE(catalogs.note_identity("codex", "default", second));

    // An observation's identity replaces the noted one; none leaves it.
    const auto renewed = catalogs.capture("codex", "default");
    ASSERT_TRUE(catalogs.observe(renewed, "s2", seen(3), std::nullopt));
    EXPECT_EQ(catalogs.slot("codex", "default")->identity, second);
    ASSERT_TRUE(catalogs.observe(renewed, "s2", seen(4), first));
    EXPECT_EQ(catalogs.slot("codex", "default")->identity, first);
}

TEST_F(CatalogsTest, UnchangedOwnerKeepsEveryCatalog) {
    const auto source = catalogs.capture("gemini", "default");
    ASSERT_TRUE(catalogs.observe(source, "s1", seen(1), std::nullopt));
    // Setting the same origin and user again is no change: it returns false, the generation stays
    // at the 1 left by the fixture, and the list survives.
    EXPECT_FALSE(catalogs.set_owner(origin, user));
    EXPECT_EQ(catalogs.owner_generation(), 1U);
    EXPECT_EQ(catalogs.catalog_for("gemini", "default").state, ModelCatalog::State::last_advertised);
    EXPECT_EQ(catalogs.catalog_for("gemini", "absent").revision, 0U);
}

TEST(AccountRows, IdentityAndStalledCarry) {
    engines::ProfileReadiness previous;
    previous.id = "work";
    // No method here, so `identity_of` falls back on the account's, chatgpt; further down, api_key
    // set on the sign-in itself takes precedence over it.
    previous.signed_in = {.state = engines::SignedIn::State::yes, .method = std::nullopt};
    previous.billing = engines::Billing::subscription;
    previous.account = engines::Account{.email = "a@example.com", .plan = "pro", .method = "chatgpt", .account_id = {},
                                        .organization_id = {}, .organization_name = {}, .observed_at = 10,
                                        .provider_host = "api.example"};
    previous.provider = engines::Provider{};

    EXPECT_EQ(identity_of(previous), (Identity{.state = engines::SignedIn::State::yes,
                                               .method = "chatgpt",
                                               .email = "a@example.com",
                                               .provider_host = "api.example"}));
    auto with_method = previous;
    with_method.signed_in.method = "api_key";
    EXPECT_EQ(identity_of(with_method).method, "api_key");
    engines::ProfileReadiness bare;
    EXPECT_EQ(identity_of(bare),
              (Identity{.state = engines::SignedIn::State::unknown, .method = {}, .email = {}, .provider_host = {}}));

    struct Case {
        std::string state;
        bool with_previous;
        bool carried;
    };
    // Account, provider and billing are carried only if the new row is stalled and a previous one
    // exists. An unknown state carries nothing even with a previous row, and a null pointer is
    // accepted, leaving billing unknown.
    for (const auto& c : {Case{"stalled", true, true}, Case{"stalled", false, false}, Case{"unknown", true, false}}) {
        SCOPED_TRACE(c.state + (c.with_previous ? " with previous" : ""));
        engines::ProfileReadiness row;
        row.id = "work";
        row.signed_in.state = engines::signed_in_state_words.from_word(c.state).value();
        stalled_carry(row, c.with_previous ? &previous : nullptr);
        EXPECT_EQ(row.account.has_value(), c.carried);
        EXPECT_EQ(row.provider.has_value(), c.carried);
        EXPECT_EQ(row.billing, c.carried ? engines::Billing::subscription : engines::Billing::unknown);
    }
}

}  // namespace
}  // namespace corvane::agents::options
