// desktop.agents in a real web view: the prime, the fences against answers
// and events arriving out of order, the session list, and safe-retry sends.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_page.h"
#include "support/display.h"

namespace corvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Json json_of(std::string_view text) { return Json::parse(text); }

// JWT-shaped tokens naming users 7 and 8 (the signature is never read).
constexpr std::string_view ada = "eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjd9.sig";
constexpr std::string_view bob = "eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjh9.sig";
// The window is opened with this origin, and the provenance rows in the sign-in test repeat it, so
// a row there differs from the signed-in user by its owner alone.
constexpr std::string_view api = "https://api.corvane.example";

// Handed to `start` for every test in this fixture. A test scripts a command's behaviour through
// `answers_` and reads back what the page sent through `calls_of`.
const std::vector<std::string> agent_commands = {
    "agent_engines",       "agent_session_list",  "agent_session_prompt", "agent_session_close",
    "agent_binding_list",  "agent_binding_set",   "agent_engine_login",   "agent_session_continue",
    "agent_engine_install", "agent_startup_state",
};

// Fixture for driving the page from both sides: scripts run in the web view, while the test plays
// the native side by emitting events and settling held calls. Holding calls lets a test choose the
// order in which answers and events arrive.
class AgentsBridgeTest : public ShellPageTest {
protected:
    // Set the answers for the prime before calling this, because the page loads and starts asking
    // in here. The listeners are added after "ready", so an event dispatched earlier is not
    // reported. A missing detail is reported as null because JSON has no undefined.
    framework::Window& open_main() {
        start(test_pages, agent_commands);
        auto& window = open("main", "probe.html", api);
        await("main", "ready");
        window.evaluate_script(R"(
          ['agent-sessions', 'agent-engines', 'agent-bindings'].forEach(function (topic) {
            window.addEventListener('corvane-desktop:' + topic, function (event) {
              report('event:' + topic, event.detail === undefined ? null : event.detail);
            });
          });
        )");
        return window;
    }

    // Settles the nth held call of `command` (in arrival order of all held calls).
    Held& held(std::string_view command, std::size_t nth = 0) {
        // `nth` drops only when the command matches, since `&&` skips the decrement otherwise.
        // Settled calls stay in `held_` and keep their index, so a test numbers the calls of one
        // command from its start: after call 0 is answered, the next is still 1.
        for (auto& call : held_)
            if (call.command == command && nth-- == 0) return call;
        throw std::runtime_error(fmt::format("no held {}", command));
    }
    // Counts settled calls too, so `n` is the running total for the test, not the number still
    // open. Call it before `held`, which throws at once when the call has not arrived yet.
    void wait_held_of(std::string_view command, std::size_t n) {
        if (!support::pump_until([&] {
                std::size_t found = 0;
                for (const auto& call : held_) found += call.command == command ? 1 : 0;
                return found >= n;
            }))
            throw std::runtime_error(fmt::format("fewer than {} held {}", n, command));
    }
    // Keeps the order of the rows, so an `ElementsAre` on the result checks the sorting of the
    // list as well as its content.
    std::vector<std::string> sids(const Json& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.at("sid").get<std::string>());
        return out;
    }
};

// With the engines call refused, `ready` still resolves, but to false, and the bridge stays partly
// installed.
TEST_F(AgentsBridgeTest, ARefusedPrimeInstallsNothingMore) {
    answers_["agent_engines"] = Answer{.ok = false, .value = "Command agent_engines not allowed by ACL"};
    auto& window = open_main();
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.ready"), json_of(R"({"ok":true,"value":false})"));
    // `prompt` and the anchor kinds exist even without a successful prime; `refreshCapacity`
    // appears only after one, as the next test confirms with its own `typeof` check.
    EXPECT_EQ(eval(window, "[typeof __CORVANE_DESKTOP__.agents.prompt, typeof __CORVANE_DESKTOP__.agents.refreshCapacity,"
                           " __CORVANE_DESKTOP__.agents.anchorKinds.length]"),
              json_of(R"(["function","undefined",5])"));
    // A snapshot that would normally fill the list must leave it null and raise no page event, as
    // the bridge does not follow agent events after a refusal.
    app_->emit("agent:sessions", json_of(R"([{"sid":"s1","started":1}])"));
    EXPECT_EQ(eval(window, "__CORVANE_DESKTOP__.agents.getSessions()"), nullptr);
    EXPECT_EQ(count("main", "event:agent-sessions"), 0u);
    // The prime asks for engines first and stops there, so the session list is never requested.
    EXPECT_TRUE(calls_of("agent_session_list").empty());
}

TEST_F(AgentsBridgeTest, ListReadsNeverUndoNewerSnapshotsOrChanges) {
    answers_["agent_engines"] = Answer{.value = json_of("[]")};
    // This holds the prime's own list read as well, so `ready` cannot settle until call 0 is
    // answered below. Later reads are held too and take indexes 1, 2 and 3.
    answers_["agent_session_list"] = Answer{.hold = true};
    auto& window = open_main();
    wait_held_of("agent_session_list", 1);
    held("agent_session_list").reply.resolve(json_of("[]"));
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.ready"), json_of(R"({"ok":true,"value":true})"));
    EXPECT_EQ(eval(window, "typeof __CORVANE_DESKTOP__.agents.refreshCapacity"), "function");

    // Two reads answered newest first, with a change arriving meanwhile.
    window.evaluate_script("settle('older', __CORVANE_DESKTOP__.agents.list()); "
                           "settle('newer', __CORVANE_DESKTOP__.agents.list())");
    // Three is the prime's read plus the two just started: index 1 is "older", index 2 is "newer".
    wait_held_of("agent_session_list", 3);
    app_->emit("agent:session-changes", json_of(R"([{"sid":"s3","started":3}])"));
    // Wait until the page has applied the change before answering a read; otherwise the answer
    // could land first and the test would no longer cover the overlap.
    await("main", "event:agent-sessions");
    held("agent_session_list", 2).reply.resolve(json_of(R"([{"sid":"s1","started":1},{"sid":"s2","started":2}])"));
    const Json newer = await("main", "newer");
    // s3 is missing from the answer but stays, because its change arrived after the read began.
    // The merged rows are sorted by `started`, newest first: 3, 2, 1.
    EXPECT_THAT(sids(newer.at("value")), ElementsAre("s3", "s2", "s1"));
    // This read began before the one already applied, so its s9 is dropped. Its promise still
    // resolves, with the current list instead of its own answer.
    held("agent_session_list", 1).reply.resolve(json_of(R"([{"sid":"s9","started":9}])"));
    EXPECT_THAT(sids(await("main", "older").at("value")), ElementsAre("s3", "s2", "s1"));

    // A snapshot that removed s1 wins over a read started before it.
    window.evaluate_script("settle('before-snapshot', __CORVANE_DESKTOP__.agents.list())");
    wait_held_of("agent_session_list", 4);
    // A snapshot replaces the whole list, so s3 goes as well as s1. The late answer still names s1
    // and must not bring it back.
    app_->emit("agent:sessions", json_of(R"([{"sid":"s2","started":2}])"));
    held("agent_session_list", 3).reply.resolve(json_of(R"([{"sid":"s1","started":1},{"sid":"s2","started":2}])"));
    EXPECT_THAT(sids(await("main", "before-snapshot").at("value")), ElementsAre("s2"));
    EXPECT_THAT(sids(eval(window, "__CORVANE_DESKTOP__.agents.getSessions()")), ElementsAre("s2"));
}

// Identity, capacity and model catalog are each fenced by their own revision. A catalog is also
// tied to an epoch, and a new epoch is accepted through a fresh read, not from an event.
TEST_F(AgentsBridgeTest, EngineFactsKeepTheNewestRevisionAndOneCatalogReread) {
    answers_["auth_get_token"] = Answer{.value = Json(ada)};
    answers_["agent_engines"] = Answer{.value = json_of(R"([{"id":"codex","identity_revision":2,"model_catalog_revision":1,
        "account":"new@example.com","signed_in":true,
        "profiles":[{"id":"default","account":"new@example.com","signed_in":true,"capacity":{"revision":5,"left":10},
                     "model_catalog":{"epoch":"e1","revision":1,"models":["a"]}}]}])")};
    auto& window = open_main();
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.ready"), json_of(R"({"ok":true,"value":true})"));

    // A late event from before the sign-in's newest facts.
    answers_["agent_engines"] = Answer{.hold = true};
    // Identity revision 1 is below the stored 2 and capacity revision 3 below 5, so both old
    // values lose. The catalog has the same epoch and revision, so it gives no cause for a
    // re-read.
    app_->emit("agent:engines", json_of(R"([{"id":"codex","identity_revision":1,"model_catalog_revision":1,
        "account":"old@example.com","signed_in":false,
        "profiles":[{"id":"default","account":"old@example.com","signed_in":false,"capacity":{"revision":3,"left":99},
                     "model_catalog":{"epoch":"e1","revision":1,"models":["a"]}}]}])"));
    const Json row = eval(window, "__CORVANE_DESKTOP__.agents.getEngines()[0]");
    EXPECT_EQ(row.at("account"), "new@example.com");
    EXPECT_EQ(row.at("signed_in"), true);
    EXPECT_EQ(row.at("identity_revision"), 2);
    EXPECT_EQ(row.at("profiles")[0].at("capacity"), json_of(R"({"revision":5,"left":10})"));

    // Events naming another catalog epoch ask for exactly one re-read and
    // publish no catalog of their own.
    const std::string other_epoch = R"([{"id":"codex","model_catalog_revision":2,
        "profiles":[{"id":"default","model_catalog":{"epoch":"e2","revision":1,"models":["b"]}}]}])";
    app_->emit("agent:engines", json_of(other_epoch));
    app_->emit("agent:engines", json_of(other_epoch));
    // The prime's engines call was answered directly and not held, so the first held one is the
    // re-read.
    wait_held_of("agent_engines", 1);
    // While the re-read is open the old catalog stays in place; the event's own "e2" models are
    // not shown.
    EXPECT_EQ(eval(window, "__CORVANE_DESKTOP__.agents.getEngines()[0].profiles[0].model_catalog.epoch"), "e1");
    // Two calls in total: the prime and one re-read shared by both events.
    EXPECT_EQ(calls_of("agent_engines").size(), 2u);
    held("agent_engines").reply.resolve(json_of(other_epoch));
    EXPECT_TRUE(support::pump_until([&] {
        return eval(window, "__CORVANE_DESKTOP__.agents.getEngines()[0].profiles[0].model_catalog.epoch") == "e2";
    }));

    // Another person signs in: no catalog survives.
    app_->emit("auth:changed", Json(bob));
    EXPECT_TRUE(support::pump_until([&] {
        return eval(window, "__CORVANE_DESKTOP__.agents.getEngines()[0].profiles[0].model_catalog") == nullptr;
    }));
}

TEST_F(AgentsBridgeTest, FencesRefuseAnswersOfAnotherSignIn) {
    answers_["auth_get_token"] = Answer{.value = Json(ada)};
    answers_["agent_engines"] = Answer{.value = json_of("[]")};
    // Owner 7 matches the first token and owner 9 does not, so "theirs" is filtered out. "shared"
    // has no provenance and is shown to whoever is signed in.
    answers_["agent_session_list"] = Answer{.value = json_of(R"([
        {"sid":"mine","started":2,"anchor":{"kind":"agent","group":1},"agent_provenance":{"owner":7,"origin":"https://api.corvane.example"}},
        {"sid":"theirs","started":1,"anchor":{"kind":"persona","persona":"my-agent","group":1},"agent_provenance":{"owner":9,"origin":"https://api.corvane.example"}},
        {"sid":"shared","started":0,"anchor":{"kind":"item","group":1}}])")};
    auto& window = open_main();
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.ready"), json_of(R"({"ok":true,"value":true})"));
    EXPECT_THAT(sids(eval(window, "__CORVANE_DESKTOP__.agents.getSessions()")), ElementsAre("mine", "shared"));

    answers_["agent_session_close"] = Answer{.value = json_of(
        R"({"sid":"theirs","anchor":{"kind":"agent"},"agent_provenance":{"owner":9,"origin":"https://api.corvane.example"}})")};
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.close('theirs')"),
              json_of(R"({"ok":false,"value":"This conversation belongs to a different sign-in."})"));

    answers_["agent_session_close"] = Answer{.hold = true};
    answers_["agent_binding_list"] = Answer{.hold = true};
    window.evaluate_script("settle('close', __CORVANE_DESKTOP__.agents.close('mine')); "
                           "settle('bindings', __CORVANE_DESKTOP__.agents.getAgentBindings(1))");
    // Both calls must be under way before the sign-in changes, or they would start under the new
    // user and the fence would not be tested.
    wait_held_of("agent_binding_list", 1);
    wait_held_of("agent_session_close", 1);
    app_->emit("auth:changed", Json(bob));
    // The bindings event shows that the page has handled the new sign-in. Answering earlier could
    // let the calls finish under the old one.
    EXPECT_TRUE(support::pump_until([&] { return count("main", "event:agent-bindings") >= 1; }));
    // Both native calls succeed, yet both promises must reject, because the user who asked is no
    // longer the one signed in.
    held("agent_session_close").reply.resolve(nullptr);
    held("agent_binding_list").reply.resolve(json_of("[]"));
    EXPECT_EQ(await("main", "close"), json_of(R"({"ok":false,"value":"Your sign-in changed. Open the conversation again."})"));
    EXPECT_EQ(await("main", "bindings"), json_of(R"({"ok":false,"value":"sign-in changed — reload Agents and try again"})"));
    // The other person's list holds none of the first one's private rows.
    EXPECT_THAT(sids(eval(window, "__CORVANE_DESKTOP__.agents.getSessions()")), ElementsAre("shared"));
    EXPECT_THAT(eval(window, "window.__logs.join('\\n')").get<std::string>(),
                HasSubstr("[my-corvane] agents close failed:"));
}

TEST_F(AgentsBridgeTest, ARepeatedPromptIsSentOnceAndRetriedUnderItsInputId) {
    answers_["auth_get_token"] = Answer{.value = Json(ada)};
    answers_["agent_engines"] = Answer{.value = json_of("[]")};
    // The `continued_from` link marks s2 as the successor of s1, which lets a retry addressed to
    // s2 be matched with a send that failed on s1.
    answers_["agent_session_list"] =
        Answer{.value = json_of(R"([{"sid":"s2","started":2,"host_handoff":true,"continued_from":{"sid":"s1"}}])")};
    answers_["agent_session_prompt"] = Answer{.hold = true};
    auto& window = open_main();
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.ready"), json_of(R"({"ok":true,"value":true})"));

    // Two equal prompts made while the first is open return the very same promise, so one native
    // call serves both.
    window.evaluate_script(R"(
      var a = __CORVANE_DESKTOP__.agents;
      var first = a.prompt('s1', 'hello', [{path: '/tmp/x'}]);
      var again = a.prompt('s1', 'hello', [{path: '/tmp/x'}]);
      report('same', first === again);
      settle('first', first);
    )");
    EXPECT_EQ(await("main", "same"), true);
    wait_held_of("agent_session_prompt", 1);
    // The prompt is the only command held in this test, so the last held call is the one just
    // sent.
    held_.back().reply.reject("connection lost");
    EXPECT_EQ(await("main", "first"), json_of(R"({"ok":false,"value":"connection lost"})"));
    const Json sent = json_of(calls_of("agent_session_prompt")[0]);
    EXPECT_EQ(sent.at("attachments"), json_of(R"([{"path":"/tmp/x"}])"));
    const std::string input_id = sent.at("inputId").get<std::string>();

    // The same message to the session it was handed over to is the same send.
    window.evaluate_script("settle('retry', __CORVANE_DESKTOP__.agents.prompt('s2', 'hello', [{path: '/tmp/x'}]))");
    wait_held_of("agent_session_prompt", 2);
    held("agent_session_prompt", 1).reply.resolve(json_of(R"({"queued":true})"));
    EXPECT_EQ(await("main", "retry"), json_of(R"({"ok":true,"value":{"queued":true}})"));
    // The failed send keeps its input id for the retry, although the target is now s2. The next
    // check makes sure the call really goes to s2.
    EXPECT_EQ(json_of(calls_of("agent_session_prompt")[1]).at("inputId"), input_id);
    EXPECT_EQ(json_of(calls_of("agent_session_prompt")[1]).at("sid"), "s2");

    window.evaluate_script("settle('fresh', __CORVANE_DESKTOP__.agents.prompt('s1', 'hello', [{path: '/tmp/x'}]))");
    wait_held_of("agent_session_prompt", 3);
    held("agent_session_prompt", 2).reply.resolve(nullptr);
    await("main", "fresh");
    // Once the retry succeeded the id was released, so the same text to s1 counts as a new
    // message.
    EXPECT_NE(json_of(calls_of("agent_session_prompt")[2]).at("inputId"), input_id);

    // Sixty-four failed sends wait for their retry; a sixty-fifth is refused.
    answers_["agent_session_prompt"] = Answer{.ok = false, .value = "offline"};
    // Each text differs, since equal ones would share a single send. The `catch` lets
    // `Promise.all` resolve despite the failures, so the extra prompt starts after all 64 have
    // failed.
    window.evaluate_script(R"(
      var sends = [];
      for (var i = 0; i < 64; i++) sends.push(__CORVANE_DESKTOP__.agents.prompt('s1', 'm' + i, null).catch(function () {}));
      settle('64', Promise.all(sends).then(function () { return __CORVANE_DESKTOP__.agents.prompt('s1', 'one more', null); }));
    )");
    EXPECT_EQ(await("main", "64"),
              json_of(R"({"ok":false,"value":"Resolve the pending sends in this window before sending more."})"));
    // Three earlier calls plus 64 failed ones make 67; the refused prompt never reaches the native
    // side.
    EXPECT_EQ(calls_of("agent_session_prompt").size(), 3u + 64u);
}

TEST_F(AgentsBridgeTest, MembersSendTheArgumentsTheirCallersMean) {
    answers_["agent_engines"] = Answer{.value = json_of("[]")};
    answers_["agent_session_list"] = Answer{.value = json_of("[]")};
    auto& window = open_main();
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.ready"), json_of(R"({"ok":true,"value":true})"));
    // The prime has already called `agent_engines`, so the check below compares with this count
    // instead of zero.
    const auto before = calls_of("agent_engines").size();
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.refreshCapacity({engine: 'codex'})"),
              json_of(R"({"ok":false,"value":"capacity refresh requires both engine and profile"})"));
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.agents.setAgentBinding(1, 2, 'codex', 'p', 'x', 3)"),
              json_of(R"({"ok":false,"value":"Backups must be a list; omit them to keep the saved backups."})"));
    // Both bad calls are rejected inside the page, before any command is sent.
    EXPECT_EQ(calls_of("agent_engines").size(), before);
    EXPECT_TRUE(calls_of("agent_binding_set").empty());

    // "sent" is reported only if all five calls resolve; a single rejection would leave the await
    // below without its report.
    window.evaluate_script(R"(
      var a = __CORVANE_DESKTOP__.agents;
      Promise.all([
        a.setAgentBinding(1, 2, 'codex', 'p', undefined, 3),
        a.setAgentBinding('1', '2', 'codex', 'p', [], null, ['m']),
        a.engineLogin('codex', 'default', undefined, {email: 'a@example.com', reauthenticate: 'yes'}),
        a.continueSession('s1', 'default', {allowPaidUsage: true}),
        a.refreshCapacity({engine: 'codex', profile: 'p', force: true})
      ]).then(function () { report('sent', true); });
    )");
    await("main", "sent");
    // The expected text fixes key order and absent keys. Undefined backups leave `fallbacks` out,
    // which keeps the saved ones, while an empty list is sent as such. The string ids '1' and '2'
    // become numbers, and a null epoch is sent as null.
    EXPECT_THAT(calls_of("agent_binding_set"),
                ElementsAre(R"({"group":1,"agent":2,"engine":"codex","profile":"p","ownershipEpoch":3})",
                            R"({"group":1,"agent":2,"engine":"codex","profile":"p","ownershipEpoch":null,"fallbacks":[],"capacityModels":["m"]})"));
    // For a login, the profile 'default' is sent as null, and the string 'yes' does not count as
    // true for `reauthenticate`.
    EXPECT_THAT(calls_of("agent_engine_login"),
                ElementsAre(R"({"engine":"codex","profile":null,"mode":null,"email":"a@example.com","reauthenticate":false})"));
    // Here 'default' is passed on unchanged, unlike in the login call.
    EXPECT_THAT(calls_of("agent_session_continue"),
                ElementsAre(R"({"sid":"s1","profile":"default","allowPaidUsage":true})"));
    EXPECT_EQ(calls_of("agent_engines").back(), R"({"usageOnly":true,"force":true,"engine":"codex","profile":"p"})");
}

}  // namespace
}  // namespace corvane::test
