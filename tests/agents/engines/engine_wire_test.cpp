// Readiness rows beyond their JSON: debug texts, the forget filter, the
// engine lookup and fresh-start check, probes in listing order and the
// remote sign-in fingerprint.

#include <gtest/gtest.h>

#include <memory>

#include "agents/engines/launch.h"
#include "agents/engines/account_probe/wire.h"
#include "agents/engines/commands/start_readiness.h"
#include "agents/accounts/profiles/profiles.h"
#include "json/reader.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::engines {
namespace {

namespace asio = boost::asio;

// Builds engine readiness rows in memory and checks the text, labelling, filtering, lookup and
// ordering applied to them. The account and engine helpers make the rows, engine also fills the
// row-level fields from its accounts, and ids reduces a row to its account ids so that removal and
// order show in one comparison. The coroutine tests run on a runtime with one worker and take
// their order from notifications, not from time. The parse helper dereferences its result
// unchecked, so it suits only literals known to be valid JSON.
Json parse(std::string_view text) { return *json::parse(text); }

// The state must be a word that signed_in_state_words knows, because value() throws on an unknown
// one. The label starts equal to the id, which lets the label test see it being replaced.
ProfileReadiness account(std::string id, std::string state = "yes") {
    ProfileReadiness row;
    row.id = std::move(id);
    row.label = row.id;
    row.signed_in = SignedIn{signed_in_state_words.from_word(state).value(), std::nullopt};
    return row;
}

// The mirror call has to come after the profiles are set, since it fills row-level fields such as
// signed_in from them. The forget test later reads that copy.
EngineReadiness engine(EngineId id, std::string label, std::vector<ProfileReadiness> accounts) {
    EngineReadiness row;
    row.id = id;
    row.label = std::move(label);
    row.profiles = std::move(accounts);
    mirror_default_profile(row);
    return row;
}

std::vector<std::string> ids(const EngineReadiness& row) {
    std::vector<std::string> out;
    for (const auto& account : row.profiles) out.push_back(account.id);
    return out;
}

TEST(RowDebugTexts, WrittenByHand) {
    const std::pair<Billing, std::string_view> billings[] = {
        {Billing::subscription, "Subscription"},
        {Billing::api_key, "ApiKey"},
        {Billing::unknown, "Unknown"},
        {Billing::third_party, "ThirdParty"},
    };
    for (const auto& [billing, text] : billings) EXPECT_EQ(debug_text(billing), text);

    // The second case covers escaping: the quote in 1"2 and the backslash in the path each gain a
    // backslash, the newline becomes \n, and the lone byte FF, which is not valid UTF-8, becomes
    // the three bytes EF BF BD.
    const std::pair<AdapterState, std::string_view> adapters[] = {
        {AdapterState{AdapterState::Installed{"0.99.1", "/data/adapters/claude-agent/0.99.1/dist/index.js"}},
         R"(Installed { version: "0.99.1", entry: "/data/adapters/claude-agent/0.99.1/dist/index.js" })"},
        {AdapterState{AdapterState::Installed{"1\"2", "/odd\\dir\n/\xff"}},
         "Installed { version: \"1\\\"2\", entry: \"/odd\\\\dir\\n/\xEF\xBF\xBD\" }"},
        {AdapterState{AdapterState::Stale{"0.70.0", "0.76.0"}}, R"(Stale { installed: "0.70.0", pinned: "0.76.0" })"},
        {AdapterState{AdapterState::Missing{}}, "Missing"},
        {AdapterState{AdapterState::NotRequired{}}, "NotRequired"},
    };
    for (const auto& [adapter, text] : adapters) {
        SCOPED_TRACE(text);
        EXPECT_EQ(debug_text(adapter), text);
    }
}

TEST(RowSerialForms, AbsentValuesAreNullAndEmptyListsStay) {
    const auto row = engine_row(spec(EngineId::gemini), shellenv::ShellEnv{},
                                Tools{.adapter = AdapterState{AdapterState::NotRequired{}}}, {});
    // The whole string is compared, so key order counts as well as values. The raw strings need
    // the j delimiter because the label ends in a parenthesis followed by a quote, which would
    // close a plain raw string early.
    EXPECT_EQ(to_json(std::vector{row}).dump(),
              R"j([{"shared_default":null,"identity_revision":0,"id":"gemini","label":"Gemini (Antigravity)",)j"
              R"j("cli":null,"cli_installer":null,"cli_blocked":null,"bundled_cli":null,"profiles":[],)j"
              R"j("signed_in":{"state":"no","method":null},"adapter":{"state":"not_required"},"node":null,)j"
              R"j("corvane_tools":{"state":"unknown"},"billing":"unknown","account":null,"limits":null,)j"
              R"j("capabilities":null,"fix":"Add an account in AI capacity to get started.","can_login":false,)j"
              R"j("profile_login":true,"profile_rename_default":true,"profile_labels_revision":0,)j"
              R"j("profile_continue":true,"profile_fallback":true,"profile_adopt":true,"profile_provider":false,)j"
              R"j("effort_option":null,"login_in_app":true,"profile_token":false,"model_catalog_revision":0,)j"
              R"j("login_state":null,"capacity_supported":false,"multi_account":false,"node_required":false,)j"
              R"j("cli_built_in":false,"degraded_path":false,"searched":[],"workflow_commands":false}])j");
    EXPECT_EQ(to_json(std::vector<EngineReadiness>{}).dump(), "[]");
}

TEST(RowOperations, LabelFilterAsksTheAccountsOwnEngine) {
    support::TempDir data;
    profiles::Profiles registry;
    // The default label is set for Codex alone, so Claude's default account below must show the
    // built-in "Default" and not "Home".
    registry.default_labels["codex"] = "Home";
    const auto work = registry.add(data.path(), "codex", "Work");
    ASSERT_TRUE(work);
    std::vector<EngineReadiness> rows = {
        engine(EngineId::claude, "claude", {account("default"), account(work->id)}),
        engine(EngineId::codex, "codex", {account(work->id), account("default"), account("stray")}),
    };
    // One call both renames and drops. Codex goes from three accounts to two: "stray" is
    // registered nowhere and goes, while "default" stays although it was not added to the
    // registry. The remaining accounts keep their order.
    registry.apply_labels(rows);
    // Registered for Codex only, so Claude's row of that id goes.
    EXPECT_EQ(ids(rows[0]), std::vector<std::string>{"default"});
    EXPECT_EQ(rows[0].profiles[0].label, "Default");
    ASSERT_EQ(ids(rows[1]), (std::vector<std::string>{work->id, "default"}));
    EXPECT_EQ(rows[1].profiles[0].label, "Work");
    EXPECT_EQ(rows[1].profiles[1].label, "Home");
}

TEST(RowOperations, DisplayCommandLines) {
    // The empty argument must come out as '' or the shell would lose it. In it's, the quoting
    // closes, adds an escaped quote and opens again.
    const Command command{"/opt/my tools/claude", {"--print", "", "--model=opus", "it's"}};
    EXPECT_EQ(render_command_with_env_for(command, Bare::no, {}),
              R"('/opt/my tools/claude' --print '' --model=opus 'it'\''s')");
    // Only the value of a variable is quoted. With quotes around the whole word, a shell would
    // take it for a program name and not for an assignment.
    EXPECT_EQ(render_command_with_env_for(Command{"/usr/local/bin/claude", {"-p"}}, Bare::yes,
                                          {{"CLAUDE_CONFIG_DIR", "/a b"}, {"X", "1"}}),
              "CLAUDE_CONFIG_DIR='/a b' X=1 claude -p");
}

TEST(RowOperations, ForgetFilterTouchesOnlyItsEngine) {
    // Account id "A" occurs under both engines, so matching on the id alone would also strip the
    // Codex row. Claude has two rows, which shows that the filter does not stop at the first one.
    std::vector<EngineReadiness> rows = {
        engine(EngineId::claude, "first", {account("A", "no"), account("default"), account("B")}),
        engine(EngineId::codex, "other", {account("default"), account("A")}),
        engine(EngineId::claude, "second", {account("A", "no")}),
    };
    forget_account_rows(rows, EngineId::claude, "A");
    EXPECT_EQ(ids(rows[0]), (std::vector<std::string>{"default", "B"}));
    // The mirror follows the new first account.
    EXPECT_EQ(rows[0].signed_in.state, SignedIn::State::yes);
    EXPECT_EQ(ids(rows[1]), (std::vector<std::string>{"default", "A"}));
    // With its last account gone, the row falls back to signed out and gets the same fix text as
    // an engine without accounts.
    EXPECT_TRUE(ids(rows[2]).empty());
    EXPECT_EQ(rows[2].signed_in.state, SignedIn::State::no);
    EXPECT_EQ(rows[2].fix, "Add an account in AI capacity to get started.");
}

TEST(RowOperations, EngineLookupTakesTheFirstRow) {
    std::vector<EngineReadiness> rows = {engine(EngineId::codex, "codex one", {}),
                                         engine(EngineId::claude, "claude", {}),
                                         engine(EngineId::codex, "codex two", {})};
    EXPECT_EQ(take_engine_row(rows, EngineId::codex)->label, "codex one");
    EXPECT_EQ(take_engine_row(rows, EngineId::grok), std::nullopt);
}

// Hands out the same rows on each refresh. rows_ is a member, so co_return copies it and a second
// call still finds it filled.
class ScriptedRefresh : public commands::EngineRefresh {
public:
    explicit ScriptedRefresh(std::vector<EngineReadiness> rows) : rows_{std::move(rows)} {}
    asio::awaitable<std::vector<EngineReadiness>> refresh_engines() override {
        // Counted inside the coroutine body, which starts only when awaited, so calls tells how
        // many refreshes really ran.
        ++calls;
        co_return rows_;
    }
    int calls = 0;

private:
    std::vector<EngineReadiness> rows_;
};

TEST(RowOperations, FreshStartCheckRefreshesEveryTime) {
    rt::Runtime runtime{{.workers = 1, .blocking_threads = 1}};
    ScriptedRefresh refresh{{engine(EngineId::claude, "fresh", {account("default")})}};
    auto row = support::run_task(runtime, commands::fresh_start_readiness(refresh, EngineId::claude));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->label, "fresh");
    // An engine that is not in the list still costs a refresh, so the count reaches 2. An answer
    // kept from the first call would leave it at 1.
    auto none = support::run_task(runtime, commands::fresh_start_readiness(refresh, EngineId::codex));
    EXPECT_EQ(none.error(), "could not confirm the selected AI Engine account before starting");
    EXPECT_EQ(refresh.calls, 2);
}

// Probe i waits until probe i+1 has finished, so they finish last to first.
asio::awaitable<ProfileReadiness> chained(std::string id, rt::Notify* wait, rt::Notify* done,
                                          std::vector<std::string>* finished) {
    // The last probe gets a null wait and so starts the chain.
    if (wait != nullptr) co_await wait->notified();
    // The id is copied here, before the return moves it away, and it is recorded before the next
    // probe is woken, so the list follows the order of the wake-ups. The list has no lock, so the
    // test relies on its single worker.
    finished->push_back(id);
    done->notify_one();
    co_return account(std::move(id));
}

TEST(RowOperations, ProbeResultsComeBackInListingOrder) {
    rt::Runtime runtime{{.workers = 1, .blocking_threads = 1}};
    // The probes hold raw pointers to these objects, so the vector must outlive the run. Through
    // unique_ptr, the addresses stay put while the vector grows.
    std::vector<std::unique_ptr<rt::Notify>> done;
    for (int i = 0; i < 3; ++i) done.push_back(std::make_unique<rt::Notify>());
    std::vector<std::string> finished;
    std::vector<asio::awaitable<ProfileReadiness>> probes;
    probes.push_back(chained("a", done[1].get(), done[0].get(), &finished));
    probes.push_back(chained("b", done[2].get(), done[1].get(), &finished));
    probes.push_back(chained("c", nullptr, done[2].get(), &finished));
    // The probes must overlap. Awaited one by one, "a" would wait forever for "b", which would not
    // have started yet.
    const auto rows = support::run_task(runtime, in_listing_order(std::move(probes)));
    EXPECT_EQ(finished, (std::vector<std::string>{"c", "b", "a"}));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "a");
    EXPECT_EQ(rows[1].id, "b");
    EXPECT_EQ(rows[2].id, "c");
    EXPECT_TRUE(support::run_task(runtime, in_listing_order({})).empty());
}

TEST(RemoteSignIn, FingerprintAsksForOneBeatPerChange) {
    std::map<EngineId, Json> states = {{EngineId::codex, parse(R"({"state":"waiting","signed_in":false})")},
                                       {EngineId::claude, parse(R"({"state":"idle","signed_in":false})")}};
    // Captures states by reference, so the later change to the Codex state shows in the next
    // fingerprint without a new function.
    const auto value = [&](EngineId id) { return states.at(id); };
    const std::vector<std::pair<EngineId, std::string>> recorded = {{EngineId::codex, "p2"},
                                                                    {EngineId::claude, "default"}};
    const std::vector<std::pair<EngineId, std::string>> reordered = {recorded[1], recorded[0]};

    // The lines come out in a fixed order, Claude before Codex although Codex was recorded first,
    // and are joined by a newline with none at the end. With nothing recorded there is no text at
    // all, not an empty one.
    const auto text = remote_sign_in_fingerprint(recorded, value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "claude-agent:default:{\"state\":\"idle\",\"signed_in\":false}\n"
                     "codex:p2:{\"state\":\"waiting\",\"signed_in\":false}");
    EXPECT_EQ(remote_sign_in_fingerprint({}, value), std::nullopt);

    SignInFingerprint seen;
    EXPECT_TRUE(seen.changed(*text));  // the first publication always beats
    // Reordering the recorded sign-ins gives the same text, so it is not a change. After the state
    // moves to "done", one call reports the change and the next one, in the other order, does not.
    EXPECT_FALSE(seen.changed(*remote_sign_in_fingerprint(reordered, value)));
    states[EngineId::codex] = parse(R"({"state":"done","signed_in":false})");
    EXPECT_TRUE(seen.changed(*remote_sign_in_fingerprint(reordered, value)));
    EXPECT_FALSE(seen.changed(*remote_sign_in_fingerprint(recorded, value)));
}

}  // namespace
}  // namespace corvane::agents::engines
