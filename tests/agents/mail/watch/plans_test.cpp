// Plans as the platform returns them: which are read and how each is
// refused, each kind carried out against the fake extension with the exact
// tool calls it makes, the result bodies, the failure words and the ledger
// that answers a plan seen before.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gmail_raw.h"
#include "reading/tool_peer.h"
#include "agents/inbox/call/call.h"
#include "agents/mail/watch/plan_ledger.h"
#include "agents/mail/watch/plans.h"
#include "support/core.h"

namespace corvane::agents::watch {
namespace {

using Json = nlohmann::ordered_json;

// Checks each stage of a plan apart from the assembled program. action_of and plans_of turn the
// platform's JSON into an Action or a word of refusal, run_action turns an Action into tool calls
// against a scripted peer, and the outcome ends as a result body and a ledger entry. Most checks
// are tables of cases, each traced by name. The peer's replies are listed in the order of the
// calls they answer, so a change in the order of calls means changing both lists of a case.
constexpr std::string_view plan_account = "0123456789abcdef0123456789abcdef";

Json plan(Json extra) {
    Json out{{"id", 1}, {"account", plan_account}, {"message_ids", {"m1"}}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

// Ids count from m0, so ids(2) is m0 and m1.
Json ids(std::size_t count) {
    Json out = Json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back("m" + std::to_string(i));
    return out;
}

using Read = std::expected<Action, std::string>;
// The word is copied into a std::string because Read's error is one, and a string_view does not
// convert to it implicitly.
Read refused(std::string_view word) { return std::unexpected(std::string{word}); }

TEST(ActionOf, ReadsEachKindAndRefusesTheRest) {
    const std::vector<std::string> m1 = {"m1"};
    // The longest reply text accepted; one more x makes the 2,001 characters that are refused
    // below.
    const std::string text_max(2'000, 'x');
    struct Case {
        std::string what;
        Json plan;
        Read read;
    };
    // Undo is the mirror of the first change: archive removes INBOX and its undo adds it back,
    // likewise UNREAD for mark_read. A label is kept by name with an undo flag, since its id is
    // looked up only when the plan runs. Names and texts keep their outer spaces, as in " Work ",
    // yet a text of spaces alone is refused. A reply takes one message id, while the other kinds
    // take a list that must not be empty or reach 1,001.
    const Case cases[] = {
        {"archive", plan({{"kind", "archive"}}), Modify{.ids = m1, .remove = {"INBOX"}}},
        {"mark_read", plan({{"kind", "mark_read"}}), Modify{.ids = m1, .remove = {"UNREAD"}}},
        {"label", plan({{"kind", "label"}, {"label", " Work "}}), Label{.undo = false, .ids = m1, .name = " Work "}},
        {"reply", plan({{"kind", "reply"}, {"thread_id", "t-1_A"}, {"text", " hi "}}),
         Reply{.id = "m1", .thread = "t-1_A", .text = " hi "}},
        {"reply of 2000", plan({{"kind", "reply"}, {"thread_id", "t"}, {"text", text_max}}),
         Reply{.id = "m1", .thread = "t", .text = text_max}},
        {"undo mark_read", plan({{"kind", "undo"}, {"undo", {{"kind", "mark_read"}}}}), Modify{.ids = m1, .add = {"UNREAD"}}},
        {"undo archive", plan({{"kind", "undo"}, {"undo", {{"kind", "archive"}}}}), Modify{.ids = m1, .add = {"INBOX"}}},
        {"undo label", plan({{"kind", "undo"}, {"undo", {{"kind", "label"}, {"label", "Work"}}}}),
         Label{.undo = true, .ids = m1, .name = "Work"}},
        {"another account", plan({{"kind", "archive"}, {"account", "fedcba9876543210fedcba9876543210"}}),
         refused("bad_args")},
        {"no kind", plan(Json::object()), refused("bad_args")},
        {"unknown kind", plan({{"kind", "delete"}}), refused("bad_args")},
        {"no ids", plan({{"kind", "archive"}, {"message_ids", Json::array()}}), refused("bad_args")},
        {"1001 ids", plan({{"kind", "archive"}, {"message_ids", ids(1'001)}}), refused("bad_args")},
        {"bad id", plan({{"kind", "archive"}, {"message_ids", {"m/1"}}}), refused("bad_args")},
        {"reply to two", plan({{"kind", "reply"}, {"message_ids", ids(2)}, {"thread_id", "t"}, {"text", "hi"}}),
         refused("bad_args")},
        {"thread with a dot", plan({{"kind", "reply"}, {"thread_id", "t.1"}, {"text", "hi"}}), refused("bad_args")},
        {"blank text", plan({{"kind", "reply"}, {"thread_id", "t"}, {"text", "   "}}), refused("bad_args")},
        {"text of 2001", plan({{"kind", "reply"}, {"thread_id", "t"}, {"text", text_max + "x"}}), refused("bad_args")},
        {"undo without undo", plan({{"kind", "undo"}}), refused("bad_args")},
        {"undo of reply", plan({{"kind", "undo"}, {"undo", {{"kind", "reply"}}}}), refused("bad_args")},
        {"label without name", plan({{"kind", "label"}}), refused("bad_args")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(action_of(c.plan, plan_account), c.read);
    }
    // The row for another account changes the plan's side; this changes the caller's, so the two
    // must match each other and not some fixed value.
    EXPECT_EQ(action_of(plan({{"kind", "archive"}}), "fedcba9876543210fedcba9876543210"), refused("bad_args"));
}

TEST(PlansOf, KeepsPlansWithAPositiveWholeId) {
    // Dropped here are zero, a negative, a string, an entry that is no object, and 2.0, which JSON
    // parsing makes a float though its value is whole. The last id is 2^64 - 1, which would not
    // fit a signed 64-bit integer.
    const auto plans = Json::parse(R"([{"id":0},{"id":-3},{"id":"4"},{"id":2.0},{"id":5},"x",
        {"id":18446744073709551615,"kind":"archive"}])");
    const auto read = plans_of(&plans, plan_account);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].id, 5u);
    // A plan with a usable id but bad content is kept with its refusal, so that the platform can
    // be told about it by id.
    EXPECT_EQ(read[0].action, refused("bad_args"));
    EXPECT_EQ(read[1].id, 18446744073709551615u);
    const Json not_array = Json::object();
    EXPECT_TRUE(plans_of(&not_array, plan_account).empty());
    EXPECT_TRUE(plans_of(nullptr, plan_account).empty());
}

TEST(PlanWords, ResultBodiesAndFailureWords) {
    // A default PlanResult is success. Failures and skips both give ok false and differ in the key
    // that holds the word. The machine_uid seen in posted bodies is not added at this stage.
    EXPECT_EQ(result_body(3, PlanResult{}).dump(), R"({"id":3,"ok":true})");
    EXPECT_EQ(result_body(3, failed("system_label")).dump(), R"({"id":3,"ok":false,"error":"system_label"})");
    EXPECT_EQ(result_body(3, std::unexpected(Outcome{OutcomeKind::skipped, "no_reply"})).dump(),
              R"({"id":3,"ok":false,"skipped":"no_reply"})");

    using inbox::PostErrorKind;
    // Different kinds can share a word: gone and conflict both give conflict. The kind other gives
    // refused when a status such as 500 came with it, and unreachable when none did.
    const std::pair<inbox::PostError, std::string_view> posts[] = {
        {{PostErrorKind::unauthorized, ""}, "unauthorized"},
        {{PostErrorKind::not_here, "x (HTTP 403)"}, "refused"},
        {{PostErrorKind::gone, "x (HTTP 410)"}, "conflict"},
        {{PostErrorKind::conflict, "x (HTTP 409)"}, "conflict"},
        {{PostErrorKind::other, "refused (HTTP 500 Internal Server Error)", 500}, "refused"},
        {{PostErrorKind::other, "signed out"}, "unreachable"},
        {{PostErrorKind::unreachable, "could not reach Corvane"}, "unreachable"},
    };
    for (const auto& [error, word] : posts) {
        SCOPED_TRACE(error.message);
        EXPECT_EQ(post_word(error), word);
    }
    // Words not known to the platform's side fall back to call_failed, as spawn_failed and the
    // empty word do.
    const std::pair<std::string_view, std::string_view> reads[] = {
        {"timeout", "timeout"},           {"bad_args", "bad_args"},          {"needs_sign_in", "needs_sign_in"},
        {"account_missing", "needs_sign_in"}, {"not_owner", "not_homed_here"}, {"auth_changed", "not_homed_here"},
        {"not_homed_here", "not_homed_here"}, {"spawn_failed", "call_failed"}, {"", "call_failed"},
    };
    for (const auto& [failure, word] : reads) {
        SCOPED_TRACE(failure);
        EXPECT_EQ(read_word(failure), word);
    }
}

constexpr std::string_view message =
    "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: Lunch\r\n\r\nSee you.\r\n";

// The 7 among the labels is a value of the wrong type that a reply has to put up with. A null
// thread leaves threadId out altogether instead of sending null.
Json raw_answer(std::string_view id = "m1", Json thread = "t1") {
    Json out{{"id", id}, {"labelIds", {"INBOX", 7}}, {"raw", support::gmail_raw(message)}};
    if (!thread.is_null()) out["threadId"] = thread;
    return out;
}

TEST(RunAction, EachKindMakesItsCalls) {
    const Json success{{"status", "success"}};
    const Json labels{{"labels", Json::array({{{"id", "Label_9"}, {"name", "Work"}, {"type", "user"}}})}};
    const Json no_labels{{"labels", Json::array()}};
    struct Case {
        std::string what;
        Action action;
        std::vector<peer::Reply> replies;
        PlanResult result;
        std::vector<std::string> calls;  // each as name and arguments
    };
    const std::vector<std::string> m1 = {"m1"};
    // A reply first reads the raw message and checks it: another id gives call_failed, another
    // thread bad_args, unreadable headers a skip, each before any draft exists. If the answer
    // names no thread, the plan's t1 is used. The subject comes from the metadata read alone, so
    // an empty answer there gives "Re:" although the raw message says Lunch. Sending succeeds even
    // on plain text and fails only on an answer flagged as an error.
    const Reply reply{.id = "m1", .thread = "t1", .text = "Yes"};
    // System labels are refused before any call. Other names are looked up in the list without
    // regard to case, so "work" finds Label_9. A missing label is created when labelling, but its
    // undo succeeds at once, there being nothing to take off. The id of a created label is checked
    // too: "a/b" ends the plan before the modify call.
    const Case cases[] = {
        {"archive", Modify{.ids = m1, .remove = {"INBOX"}}, {peer::answer(success)}, PlanResult{},
         {R"(gmail_batchModify {"messageIds":["m1"],"removeLabelIds":["INBOX"]})"}},
        {"modify refused", Modify{.ids = m1, .add = {"UNREAD"}}, {peer::answer(Json{{"status", "no"}})},
         failed("call_failed"), {R"(gmail_batchModify {"messageIds":["m1"],"addLabelIds":["UNREAD"]})"}},
        {"system label", Label{.ids = m1, .name = "inbox"}, {}, failed("system_label"), {}},
        {"user label", Label{.ids = m1, .name = "work"}, {peer::answer(labels), peer::answer(success)}, PlanResult{},
         {"gmail_listLabels {}", R"(gmail_batchModify {"messageIds":["m1"],"addLabelIds":["Label_9"]})"}},
        {"undo of a missing label", Label{.undo = true, .ids = m1, .name = "Gone"}, {peer::answer(no_labels)},
         PlanResult{}, {"gmail_listLabels {}"}},
        {"new label", Label{.ids = m1, .name = "New"},
         {peer::answer(no_labels), peer::answer(Json{{"id", "Label_10"}}), peer::answer(success)}, PlanResult{},
         {"gmail_listLabels {}", R"(gmail_createLabel {"name":"New"})",
          R"(gmail_batchModify {"messageIds":["m1"],"addLabelIds":["Label_10"]})"}},
        {"new label with a bad id", Label{.ids = m1, .name = "New"},
         {peer::answer(no_labels), peer::answer(Json{{"id", "a/b"}})}, failed("call_failed"),
         {"gmail_listLabels {}", R"(gmail_createLabel {"name":"New"})"}},
        {"reply", reply,
         {peer::answer(raw_answer()), peer::answer(Json{{"subject", "Lunch"}}), peer::answer(Json{{"id", "d1"}}),
          peer::answer(Json{{"id", "s1"}})},
         PlanResult{},
         {R"(gmail_get {"messageId":"m1","format":"raw"})", R"(gmail_get {"messageId":"m1","format":"metadata"})",
          R"(gmail_createDraft {"to":["ann@example.org"],"subject":"Re: Lunch","body":"Yes","threadId":"t1"})",
          R"(gmail_sendDraft {"draftId":"d1"})"}},
        {"reply without thread or subject", reply,
         {peer::answer(raw_answer("m1", nullptr)), peer::answer(Json::object()), peer::answer(Json{{"id", "d1"}}),
          peer::text("sent")},
         PlanResult{},
         {R"(gmail_get {"messageId":"m1","format":"raw"})", R"(gmail_get {"messageId":"m1","format":"metadata"})",
          R"(gmail_createDraft {"to":["ann@example.org"],"subject":"Re:","body":"Yes","threadId":"t1"})",
          R"(gmail_sendDraft {"draftId":"d1"})"}},
        {"reply to another message", reply, {peer::answer(raw_answer("m2"))}, failed("call_failed"),
         {R"(gmail_get {"messageId":"m1","format":"raw"})"}},
        {"reply in another thread", reply, {peer::answer(raw_answer("m1", "t2"))}, failed("bad_args"),
         {R"(gmail_get {"messageId":"m1","format":"raw"})"}},
        {"reply without headers", reply, {peer::answer(Json{{"id", "m1"}, {"raw", 5}})},
         std::unexpected(Outcome{OutcomeKind::skipped, "headers_unreadable"}),
         {R"(gmail_get {"messageId":"m1","format":"raw"})"}},
        {"send fails", reply,
         {peer::answer(raw_answer()), peer::answer(Json{{"subject", "Lunch"}}), peer::answer(Json{{"id", "d1"}}),
          peer::text("boom", true)},
         failed("call_failed"),
         {R"(gmail_get {"messageId":"m1","format":"raw"})", R"(gmail_get {"messageId":"m1","format":"metadata"})",
          R"(gmail_createDraft {"to":["ann@example.org"],"subject":"Re: Lunch","body":"Yes","threadId":"t1"})",
          R"(gmail_sendDraft {"draftId":"d1"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer::ToolPeer tools{c.replies};
        EXPECT_EQ(tools.run(run_action(tools.mcp(), c.action)), c.result);
        // Calls are compared as whole lists of text, so an extra call, a missing one or a changed
        // order of argument keys fails the case.
        std::vector<std::string> calls;
        for (const auto& call : tools.calls())
            calls.push_back(call["name"].get<std::string>() + " " + call["arguments"].dump());
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(RunAction, AReplyToAnAddressReplyTargetRefusesIsSkipped) {
    const std::string noreply = "From: Robot <no-reply@example.org>\r\nSubject: Code\r\n\r\nx\r\n";
    // Only one answer is scripted: the sender's address is enough to skip the reply, so neither
    // the metadata read nor a draft follows.
    peer::ToolPeer tools{{peer::answer(Json{{"id", "m1"}, {"raw", support::gmail_raw(noreply)}})}};
    const auto result = tools.run(run_action(tools.mcp(), Reply{.id = "m1", .thread = "t", .text = "Yes"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, OutcomeKind::skipped);
    EXPECT_EQ(tools.tools_called(), std::vector<std::string>{"gmail_get"});
}

TEST(PlanLedger, KeepsResultsCompactPrivateAndBounded) {
    PlanLedger ledger;
    ledger.mark_running(7, 100);
    // A result can be set for an id that was never marked as running; the entry is then added.
    ledger.set_result(8, 100, PlanResult{});
    ledger.set_result(9, 100, failed("timeout"));
    ledger.set_result(10, 100, std::unexpected(Outcome{OutcomeKind::skipped, "no_reply"}));
    const auto bytes = ledger.to_bytes();
    EXPECT_EQ(bytes,
              R"({"version":1,"plans":[{"id":7,"at":100,"state":"running"},{"id":8,"at":100,"state":"done"},)"
              R"({"id":9,"at":100,"state":"failed","word":"timeout"},{"id":10,"at":100,"state":"skipped","word":"no_reply"}]})");
    const auto back = PlanLedger::parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->plans(), ledger.plans());
    // One bad entry spoils the whole ledger: a state without its needed word, an id of 0 or a
    // repeated id is refused like an unknown version.
    for (const auto* bad : {R"({"version":2,"plans":[]})", R"({"version":1,"plans":[{"id":7,"at":1,"state":"x"}]})",
                            R"({"version":1,"plans":[{"id":7,"at":1,"state":"failed"}]})",
                            R"({"version":1,"plans":[{"id":0,"at":1,"state":"done"}]})",
                            R"({"version":1,"plans":[{"id":7,"at":1,"state":"done"},{"id":7,"at":1,"state":"done"}]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(PlanLedger::parse(bad));
    }

    // A week is 604,800 seconds, so id 1 at 9,395,199 is too old and id 2 at 9,395,200 is just
    // within it. Ids 3 to 1,002 add 1,000 recent results, so id 2 goes as the oldest one over the
    // limit, and 3 comes first.
    const std::int64_t now = 10'000'000;
    PlanLedger full;
    full.set_result(1, now - 7 * 24 * 3600 - 1, PlanResult{});  // older than a week
    full.set_result(2, now - 7 * 24 * 3600, PlanResult{});
    for (std::uint64_t id = 3; id < 1'003; ++id) full.set_result(id, now, PlanResult{});
    full.prune(now);
    ASSERT_EQ(full.plans().size(), plans_most);
    EXPECT_EQ(full.plans().front().id, 3u);

    support::TempDir dir;
    const auto path = plans_file(dir.path(), plan_account);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir.path() / "google" / "watch" / "0123456789abcdef0123456789abcdef.plans.json");
    // A name that is not in the form of a local account id gets no path at all.
    EXPECT_FALSE(plans_file(dir.path(), "Not-Local"));
    // A file not yet there reads as an empty ledger, so an account's first plans can run. A
    // damaged file, tried at the end, is an error instead: read as empty, it would let plans
    // already carried out run again.
    EXPECT_TRUE(read_plans(*path)->plans().empty());
    ASSERT_TRUE(save_plans(*path, ledger, 100).has_value());
    EXPECT_EQ(read_plans(*path)->plans(), ledger.plans());
    EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    support::write_file(*path, "{");
    EXPECT_FALSE(read_plans(*path));
}

}  // namespace
}  // namespace corvane::agents::watch
