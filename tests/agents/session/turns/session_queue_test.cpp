// The turn records, the input queue's order, dropping pending work, the
// refusals of prompt intake and the content blocks of a prompt.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/session/turns/turns.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "json/reader.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/recording_sink.h"

namespace corvane::agents::session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using support::RecordingSink;

// Labels: "r7" a request, "r7!" critical, "r7~" a recovery continuation;
// anything else an owner input of that id.
TurnOrigin origin_of(std::string_view label) {
    // A label that is empty or does not begin with 'r' becomes an owner input with the whole label
    // as its id, so a test's owner ids must not begin with 'r'.
    if (label.empty() || label[0] != 'r') return TurnOrigin{TurnOrigin::OwnerInput{std::string{label}}};
    TurnOrigin::Request request;
    // Scanning starts after the 'r' and stops at the first non-digit. For "r17!" end becomes 3,
    // which leaves "17" as the id and "!" as the marks. At least one digit is required, since
    // std::stoull throws on an empty string.
    std::size_t end = 1;
    while (end < label.size() && std::isdigit(static_cast<unsigned char>(label[end]))) ++end;
    request.request = std::stoull(std::string{label.substr(1, end - 1)});
    const auto marks = label.substr(end);
    request.critical = marks.find('!') != std::string_view::npos;
    // The token is built from the request id, so "r7~" carries "t7". The intake tests rely on this
    // when they look a token up or plant one beforehand.
    if (marks.find('~') != std::string_view::npos)
        request.recovery = RecoveryIdentity{.action = 1, .token = "t" + std::to_string(request.request), .stamp = "s"};
    return TurnOrigin{request};
}

// The label is stored as the text of the one content block as well as in the origin, so label_of()
// can read it back and queues can be compared as plain lists of labels.
QueuedInput entry(std::string_view label) {
    return QueuedInput{.content = Json::array({Json{{"type", "text"}, {"text", label}}}), .origin = origin_of(label)};
}

std::string label_of(const QueuedInput& input) {
    return input.content.at(0).at("text").get<std::string>();
}

std::vector<std::string> labels(const Inner& in) {
    std::vector<std::string> out;
    for (const auto& input : in.queue) out.push_back(label_of(input));
    return out;
}

// Entries are placed directly, without enqueue(), so a test can start from any order, including
// ones the ordering rule would not have produced itself.
void fill(Inner& in, const std::vector<std::string>& queue) {
    in.queue.clear();
    for (const auto& label : queue) in.queue.push_back(entry(label));
}

TEST(TurnQueue, CriticalRequestsGoAheadOfOrdinaryInput) {
    struct Case {
        std::vector<std::string> queue;
        HeadPinned pinned;
        std::string arriving;
        std::vector<std::string> expected;
    };
    // An arriving critical request passes over the leading recovery continuations and critical
    // requests, then goes in before the first ordinary entry. In the first row it skips "r1~" and
    // lands before "r2", although "r3!" stands further back. A pinned head is skipped whatever its
    // kind, so "r2", "r3!" puts "r9!" last. Arrivals that are not critical go to the end.
    const Case cases[] = {
        {{"r1~", "r2", "r3!", "d"}, HeadPinned::no, "r9!", {"r1~", "r9!", "r2", "r3!", "d"}},
        {{"r1~", "r3!", "r4!", "r2"}, HeadPinned::no, "r9!", {"r1~", "r3!", "r4!", "r9!", "r2"}},
        {{"r2", "d"}, HeadPinned::no, "r9!", {"r9!", "r2", "d"}},
        // The entry whose admission is being deferred stays first.
        {{"r2", "d"}, HeadPinned::yes, "r9!", {"r2", "r9!", "d"}},
        {{"r2", "r3!"}, HeadPinned::yes, "r9!", {"r2", "r3!", "r9!"}},
        {{"r1~", "r2"}, HeadPinned::yes, "r9!", {"r1~", "r9!", "r2"}},
        {{}, HeadPinned::yes, "r9!", {"r9!"}},
        {{"r3!"}, HeadPinned::no, "r2", {"r3!", "r2"}},
        {{"r1~", "r2"}, HeadPinned::no, "d", {"r1~", "r2", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arriving + " into " + testing::PrintToString(c.queue));
        Inner in;
        fill(in, c.queue);
        enqueue(in, entry(c.arriving), c.pinned);
        EXPECT_EQ(labels(in), c.expected);
    }
}

TEST(TurnQueue, NextRunnableHonoursYieldingAndRetryInstants) {
    // An hour past the clock's zero leaves room for the row whose retry instant lies one second in
    // the past.
    const Instant now{std::chrono::hours(1)};
    struct Case {
        std::vector<std::string> queue;
        std::vector<std::uint64_t> yielding;
        std::vector<std::pair<std::uint64_t, std::chrono::seconds>> retry;  // relative to now
        std::optional<std::string> taken;
        std::vector<std::string> left;
    };
    // The first entry that is neither yielding nor waiting for its retry instant is taken, with
    // recovery continuations skipped in that search. A yielding request still runs when nothing
    // else can, as the lone "r1" shows, but not while its retry instant is ahead. An offset of 0 s
    // already counts as due.
    const Case cases[] = {
        {{}, {}, {}, std::nullopt, {}},
        {{"r1", "a"}, {}, {}, "r1", {"a"}},
        // A recovery continuation is never taken out of turn.
        {{"r1", "r2~", "a"}, {1}, {}, "a", {"r1", "r2~"}},
        {{"r1", "r2", "r3"}, {1}, {{2, 5s}}, "r3", {"r1", "r2"}},
        {{"r1"}, {1}, {}, "r1", {}},
        {{"r1", "r2~"}, {}, {{1, 5s}}, std::nullopt, {"r1", "r2~"}},
        {{"r1", "r2~"}, {1}, {{1, 5s}}, std::nullopt, {"r1", "r2~"}},
        {{"r1"}, {}, {{1, 0s}}, "r1", {}},
        {{"r1", "r2"}, {}, {{1, -1s}}, "r1", {"r2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.queue));
        Inner in;
        fill(in, c.queue);
        in.yielding_requests.insert(c.yielding.begin(), c.yielding.end());
        for (const auto& [id, offset] : c.retry) in.retry_not_before[id] = now + offset;
        const auto taken = next_runnable(in, now);
        // The taken entry is reduced to its label so that an empty result and a wrong entry both
        // show up in one comparison. The check after it proves that the entries passed over keep
        // their order.
        EXPECT_EQ(taken ? std::optional<std::string>{label_of(*taken)} : std::nullopt, c.taken);
        EXPECT_EQ(labels(in), c.left);
    }
}

TEST(TurnQueue, TakesAndRemovesEntriesInQueueOrder) {
    Inner in;
    // "r1" and "r1~" share request id 1, so taking request 1 must remove both, although other
    // entries stand between them. Since "r1~" was the one continuation queued,
    // has_queued_recovery() turns false afterwards.
    fill(in, {"r1", "a", "r2", "r1~", "b"});
    EXPECT_TRUE(has_queued_recovery(in));
    const auto taken = take_request(in, 1);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(label_of(taken[0]), "r1");
    EXPECT_EQ(label_of(taken[1]), "r1~");
    EXPECT_FALSE(has_queued_recovery(in));
    // Removal goes by origin, so the owner input "a" can be dropped without knowing its position,
    // and "r2" and "b" keep their order.
    remove_origin(in, origin_of("a"));
    EXPECT_EQ(labels(in), (std::vector<std::string>{"r2", "b"}));
}

TEST(TurnRecords, OriginAndReplyFormsAreExact) {
    struct Case {
        std::string_view input;
        std::string_view written;  // empty: a read error with `error`
        std::string_view error;
    };
    // Writing normalises what was read: unknown fields vanish, kind comes first, and a null
    // attempt or a false critical is left out. Since the comparison is on dumped text, a change in
    // field order fails here as well.
    const Case origins[] = {
        {R"({"kind":"owner","extra":1})", R"({"kind":"owner"})", ""},
        {R"({"input":"u-1","kind":"owner_input"})", R"({"kind":"owner_input","input":"u-1"})", ""},
        {R"({"kind":"owner_input"})", "", "missing field `input`"},
        {R"({"critical":false,"kind":"request","request":17,"attempt":null})", R"({"kind":"request","request":17})", ""},
        {R"({"kind":"request","request":17,"attempt":"a2","action":3,"recovery":{"action":2,"token":"t","stamp":"s"},"critical":true})",
         R"({"kind":"request","request":17,"attempt":"a2","action":3,"recovery":{"action":2,"token":"t","stamp":"s"},"critical":true})",
         ""},
        {R"({"kind":"request","attempt":"a"})", "", "missing field `request`"},
    };
    for (const auto& c : origins) {
        SCOPED_TRACE(c.input);
        const auto read = read_origin(*json::parse(c.input));
        if (c.written.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
        } else {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(to_json(*read).dump(), c.written);
        }
    }
    EXPECT_FALSE(read_origin(*json::parse(R"({"kind":"person"})")));

    // A null turn is read as absent and so is not written back. An empty text is a value and
    // stays, whereas the reply below that lacks the field altogether is a read error.
    const auto minimal = read_reply(*json::parse(R"({"stop_reason":"failed","text":"","request":4,"turn":null})"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(to_json(*minimal).dump(), R"({"request":4,"text":"","stop_reason":"failed"})");
    // With every optional field filled, this pins the complete field order. context_supplied is
    // written even though it is false, unlike critical in an origin.
    const ReplyFact full{4, 2, "a", false, "hi", "done", "end_turn", "why"};
    EXPECT_EQ(to_json(full).dump(),
              R"({"request":4,"turn":2,"attempt":"a","context_supplied":false,"text":"hi","completion_text":"done","stop_reason":"end_turn","reason":"why"})");
    EXPECT_EQ(read_reply(*json::parse(R"({"request":4,"stop_reason":"x"})")).error().message, "missing field `text`");

    // The journal keeps just the request's id and its critical flag, without the kind. An owner
    // input and a plain owner turn both become null, so the two cannot be told apart by this
    // field.
    EXPECT_EQ(journal_form(origin_of("r17")).dump(), R"({"request":17})");
    EXPECT_EQ(journal_form(origin_of("r17!")).dump(), R"({"request":17,"critical":true})");
    EXPECT_EQ(journal_form(origin_of("a")).dump(), "null");
    EXPECT_EQ(journal_form(TurnOrigin{}).dump(), "null");
}

std::vector<std::string> receipt_labels(const RecordingSink& sink) {
    std::vector<std::string> out;
    // An origin that is not a request is taken to be an owner input here, because its id is read
    // without a check. Receipts are listed in the order the sink got them.
    for (const auto& receipt : sink.receipts()) {
        const auto* request = receipt.origin.request();
        out.push_back((request ? "r" + std::to_string(request->request) : receipt.origin.owner_input()->input) + " " +
                      receipt.word);
    }
    return out;
}

TEST(DropPending, ReceiptsAndRepliesFollowWhyTheWorkIsDropped) {
    struct Case {
        std::string name;
        std::optional<std::string> stop;
        bool cancel_requested;
        std::uint8_t recovery_version;
        bool drop_queued;
        std::vector<std::string> receipts;
        std::vector<std::uint64_t> replies;
        bool queue_left;
    };
    // An update exit tells nobody, even with a cancel requested. A cancel or another stop gives
    // receipts to the dispatched r4 first, then to the queued "a" and r5, but a failed reply goes
    // to r5 alone. A plain failure sends no receipts, and its reply depends on the recovery
    // version: 1 keeps silent, 0 answers r5. At a turn's end the queue is left in place.
    const Case cases[] = {
        {"update exit", "app_update", true, 1, true, {}, {}, false},
        {"cancel", std::nullopt, true, 1, true, {"r4 cancelled", "a cancelled", "r5 cancelled"}, {5}, false},
        {"stop", "idle", false, 1, true, {"r4 cancelled", "a cancelled", "r5 cancelled"}, {5}, false},
        {"failure kept for recovery", std::nullopt, false, 1, true, {}, {}, false},
        {"failure without recovery", std::nullopt, false, 0, true, {}, {5}, false},
        {"turn end", std::nullopt, true, 0, false, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [session, sink] = support::make_session();
        sink->script([&](RecordingSink::Script& script) { script.recovery_version = c.recovery_version; });
        session->inner.with([&](Inner& in) {
            fill(in, {"a", "r5"});
            in.busy = true;
            in.dispatching = origin_of("r4");
            in.cancel_requested = c.cancel_requested;
            if (c.stop) in.stop = StopFact{.reason = *c.stop, .value = std::nullopt};
            // An open permission question is planted in each case because it must be closed
            // whatever the reason, even when the queue stays. Its "cancelled" answer is expected
            // as the first journal line.
            in.pending_permissions["p-1"] = PendingPermission{};
        });
        sink->clear();
        session->drop_pending(c.drop_queued ? DropQueued::yes : DropQueued::no);

        EXPECT_EQ(receipt_labels(*sink), c.receipts);
        std::vector<std::uint64_t> replied;
        for (const auto& reply : sink->replies()) {
            EXPECT_EQ(to_json(reply).dump(), R"({"request":5,"text":"","stop_reason":"failed"})");
            replied.push_back(reply.request);
        }
        EXPECT_EQ(replied, c.replies);
        session->inner.with([&](const Inner& in) {
            EXPECT_EQ(in.queue.empty(), !c.queue_left);
            EXPECT_TRUE(in.pending_permissions.empty());
        });
        const auto lines = sink->lines();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0].kind, "answer");
        EXPECT_EQ(lines[0].payload.dump(), R"({"request_id":"p-1","outcome":"cancelled"})");
        if (!c.replies.empty()) {
            ASSERT_EQ(lines.size(), 2u);
            // The journalled reply differs from the one sent: the text is replaced by its length
            // in chars, so the empty text appears as 0.
            EXPECT_EQ(journal::to_json(lines[1]).at("payload").dump(), R"({"request":5,"chars":0,"stop_reason":"failed"})");
        }
    }
}

// A session that could start a turn at once, but has no connection.
TEST(PromptIntake, RefusalsComeInOrderAndRecordNothing) {
    const std::string quit = "My Corvane is quitting once the working agents finish. Cancel the quit to send this.";
    struct Case {
        std::string name;
        std::function<void(Inner&)> state;
        std::function<void(RecordingSink::Script&)> script;
        std::string label;
        std::string refusal;
        bool accept_asked;
    };
    // The generic parameter lets this one no-op fill both the state slot and the script slot,
    // which take different types.
    const auto none = [](auto&) {};
    // Several rows set up two reasons at once to fix which is reported: exited wins over draining,
    // draining over a steering hold, and a steering hold over the quit hold. Indexing
    // steering_holds with 7 is enough to create the hold that "r7" runs into.
    const Case cases[] = {
        {"exited", [](Inner& in) { in.state = State::exited; in.draining = true; }, none, "a", "session is exited", false},
        {"failed", [](Inner& in) { in.state = State::failed; }, none, "a", "session is failed", false},
        {"replacement", none, [](auto& s) { s.work_enabled = false; }, "a", "The replacement is still preparing.", false},
        {"draining", [](Inner& in) { in.draining = true; in.steering_holds[7]; }, none, "r7", "session is draining", false},
        {"quitting", none, [](auto& s) { s.turns_held = true; }, "a", quit, false},
        {"steering", [](Inner& in) { in.steering_holds[7]; }, [](auto& s) { s.turns_held = true; }, "r7",
         "request is reserved for steering", false},
        {"recovery twice", [](Inner& in) { in.recovery_tokens.insert("t7"); }, none, "r7~",
         "recovery continuation was already queued on this session", false},
        {"store refuses", [](Inner& in) { in.busy = true; }, [](auto& s) { s.accept_input.push_back(std::unexpected(std::string{"the input queue is full"})); },
         "a", "the input queue is full", true},
        // A direct start is refused before the input is recorded.
        {"no connection", none, none, "a", "session is not running", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [session, sink] = support::make_session();
        // waiting is set before the case's own change, so the rows for exited and failed can
        // override it while the others begin from a session ready for a turn.
        session->inner.with([&](Inner& in) {
            in.state = State::waiting;
            c.state(in);
        });
        sink->script(c.script);
        sink->clear();
        const auto offered = Session::prompt_from(session, entry(c.label).content, origin_of(c.label));
        ASSERT_FALSE(offered);
        EXPECT_EQ(offered.error().message, c.refusal);
        const auto ops = sink->ops();
        // A refusal must come before the input is offered to the store, except where the store
        // itself refuses. Counting accept_input separates the two, and the empty journal shows
        // that no prompt was written in either case.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "accept_input"), c.accept_asked ? 1 : 0);
        EXPECT_TRUE(sink->lines().empty());
    }
}

TEST(PromptIntake, QueuesBehindABusyTurnAndKnowsAnInputOnce) {
    auto [session, sink] = support::make_session();
    session->inner.with([](Inner& in) {
        in.state = State::running;
        // With a turn running on "a", accepted prompts have to go to the queue, and offering "a"
        // again has to be recognised from turn_origin, as the queue does not hold it.
        in.busy = true;
        in.turn_origin = origin_of("a");
    });
    sink->clear();
    // The running input and a queued one, each offered again, are not recorded twice.
    ASSERT_TRUE(Session::prompt_from(session, entry("a").content, origin_of("a")));
    ASSERT_TRUE(Session::prompt_from(session, entry("b").content, origin_of("b")));
    ASSERT_TRUE(Session::prompt_from(session, entry("b").content, origin_of("b")));
    ASSERT_TRUE(Session::prompt_from(session, entry("r3!").content, origin_of("r3!")));
    // Known to the durable queue already: success, nothing queued.
    sink->script([](RecordingSink::Script& s) { s.accept_input.push_back(false); });
    ASSERT_TRUE(Session::prompt_from(session, entry("r4").content, origin_of("r4")));

    const auto ops = sink->ops();
    // The three questions to the store are for the first "b", "r3!" and "r4". The repeated "a" and
    // "b" are settled before the store is asked.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "accept_input"), 3);
    session->inner.with([](const Inner& in) { EXPECT_EQ(labels(in), (std::vector<std::string>{"r3!", "b"})); });
    const auto lines = sink->lines();
    // The journal follows arrival, "b" before "r3!", while the queue above has the critical
    // request in front. Both lines say queued, and the owner input's origin is null.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, "prompt");
    EXPECT_EQ(lines[0].payload.dump(), R"({"blocks":[{"type":"text","text":"b"}],"queued":true,"origin":null})");
    EXPECT_EQ(lines[1].payload.dump(),
              R"({"blocks":[{"type":"text","text":"r3!"}],"queued":true,"origin":{"request":3,"critical":true}})");
}

TEST(PromptIntake, RecoveryContinuationReleasesTheHeldQueue) {
    auto [session, sink] = support::make_session();
    session->inner.with([](Inner& in) {
        in.state = State::waiting;
        in.queue_hold = true;
        fill(in, {"a"});
    });
    // Ordinary input may join a held queue, but it neither releases the hold nor starts a turn.
    ASSERT_TRUE(Session::prompt_from(session, entry("b").content, origin_of("b")));
    EXPECT_TRUE(session->inner.with([](const Inner& in) { return in.queue_hold; }));
    // The continuation lifts the hold yet does not jump the queue: it goes in behind "a" and "b",
    // and its token "t5" is remembered.
    ASSERT_TRUE(Session::prompt_from(session, entry("r5~").content, origin_of("r5~")));
    session->inner.with([](const Inner& in) {
        EXPECT_FALSE(in.queue_hold);
        EXPECT_EQ(labels(in), (std::vector<std::string>{"a", "b", "r5~"}));
        EXPECT_TRUE(in.recovery_tokens.contains("t5"));
    });
    EXPECT_TRUE(sink->lines().back().payload.at("queued").get<bool>());
    // The token stays: the same continuation is refused from now on.
    EXPECT_EQ(Session::prompt_from(session, entry("r5~").content, origin_of("r5~")).error().message,
              "recovery continuation was already queued on this session");
}

TEST(PromptIntake, CriticalRequestWaitsBehindTheDeferredFrontEntry) {
    auto [session, sink] = support::make_session();
    session->inner.with([](Inner& in) {
        in.state = State::waiting;
        // A set instant marks the front entry as one whose admission is being deferred; its value
        // does not matter to this test. It makes prompt intake pin "r1", so the critical "r9!"
        // lands second instead of first.
        in.admission_deferred_since = Instant{};
        fill(in, {"r1", "b"});
    });
    ASSERT_TRUE(Session::prompt_from(session, entry("r9!").content, origin_of("r9!")));
    session->inner.with([](const Inner& in) { EXPECT_EQ(labels(in), (std::vector<std::string>{"r1", "r9!", "b"})); });
}

TEST(PromptIntake, QuitHoldQueuesPlatformRequests) {
    auto [session, sink] = support::make_session();
    // The same hold refuses owner input in the refusal table. A platform request is accepted
    // instead and waits in the queue, with busy still false because no turn may start.
    sink->script([](RecordingSink::Script& s) { s.turns_held = true; });
    session->inner.with([](Inner& in) { in.state = State::waiting; });
    ASSERT_TRUE(Session::prompt_from(session, entry("r2").content, origin_of("r2")));
    session->inner.with([](const Inner& in) {
        EXPECT_EQ(labels(in), (std::vector<std::string>{"r2"}));
        EXPECT_FALSE(in.busy);
    });
}

TEST(PromptBlocks, AttachmentsAreEmbeddedOrLinked) {
    support::TempDir folder{"corvane-blocks"};
    // The two sizes sit on either side of the embedding limit: 65,536 bytes are still embedded as
    // text, and one byte more turns the attachment into a link.
    const auto at_limit = folder / "limit.txt";
    support::write_file(at_limit, std::string(65'536, 'x'));
    const auto over = folder / "over.txt";
    support::write_file(over, std::string(65'537, 'x'));
    const auto binary = folder / "bin.dat";
    // The bytes ff and fe are not valid UTF-8, so this small file cannot be embedded as text and
    // is expected as a link despite its size.
    support::write_file(binary, "ok\xff\xfe");
    const auto odd = folder / "a #1?%.txt";
    support::write_file(odd, "odd");
    const auto dir = folder.path().string();
    // The folder is put in unescaped and just the file name is passed in encoded form, so the
    // comparison assumes a temporary path that needs no escaping.
    const auto uri = [&](std::string_view encoded_name) { return "file://" + dir + "/" + std::string{encoded_name}; };

    auto [session, sink] = support::make_session();
    EXPECT_EQ(session->prompt_blocks("", {}).dump(), R"([{"type":"text","text":""}])");

    session->inner.with([](Inner& in) { in.embedded_context = true; });
    // Seven attachments and the leading text make eight blocks, in the order given. The list ends
    // with a file that does not exist, a folder with a trailing slash and the root; none of them
    // can be embedded, but each still gets a link rather than being dropped.
    const auto blocks = session->prompt_blocks("look", {at_limit, over, binary, odd, folder.path() / "gone.txt",
                                                        folder.path() / "", "/"});
    ASSERT_EQ(blocks.size(), 8u);
    EXPECT_EQ(blocks[0].dump(), R"({"type":"text","text":"look"})");
    EXPECT_EQ(blocks[1].at("type"), "resource");
    EXPECT_EQ(blocks[1].at("resource").at("uri"), uri("limit.txt"));
    EXPECT_EQ(blocks[1].at("resource").at("text").get<std::string>().size(), 65'536u);
    EXPECT_EQ(blocks[2].dump(), Json({{"type", "resource_link"}, {"name", "over.txt"}, {"uri", uri("over.txt")}}).dump());
    EXPECT_EQ(blocks[3].at("type"), "resource_link");
    // The file's own name would otherwise end the path at '#' or '?'.
    EXPECT_EQ(blocks[4].dump(),
              Json({{"type", "resource"}, {"resource", {{"uri", uri("a%20%231%3F%25.txt")}, {"text", "odd"}}}}).dump());
    EXPECT_EQ(blocks[5].at("type"), "resource_link");
    // A path that ends in a slash has no last component to serve as a name, so the whole path is
    // shown. The root below follows the same rule.
    EXPECT_EQ(blocks[6].dump(),
              Json({{"type", "resource_link"}, {"name", dir + "/"}, {"uri", "file://" + dir + "/"}}).dump());
    EXPECT_EQ(blocks[7].dump(), R"({"type":"resource_link","name":"/","uri":"file:///"})");

    // Embedding depends on the session's embedded_context flag as well as on the file: the
    // attachment that was embedded above becomes a link once the flag is off.
    session->inner.with([](Inner& in) { in.embedded_context = false; });
    EXPECT_EQ(session->prompt_blocks("x", {at_limit})[1].at("type"), "resource_link");
    // Bytes that are not UTF-8 in a name show as the replacement character.
    const std::filesystem::path latin1 = folder / "caf\xe9.txt";
    EXPECT_EQ(session->prompt_blocks("x", {latin1})[1].at("name"), "caf\xef\xbf\xbd.txt");
    // The URI keeps the original byte as %E9, so the path can be recovered from it even though the
    // displayed name has lost that byte.
    EXPECT_EQ(session->prompt_blocks("x", {latin1})[1].at("uri"), uri("caf%E9.txt"));
}

// A session holding one taken input, as the turn task sees it.
support::TestSession taken(std::string_view label) {
    // busy and dispatching together represent an input that has left the queue but whose turn has
    // not started. The sink is cleared last, so tests see just what follows from that point.
    auto made = support::make_session();
    made.session->inner.with([&](Inner& in) {
        in.state = State::waiting;
        in.busy = true;
        in.dispatching = origin_of(label);
    });
    made.sink->clear();
    return made;
}

std::vector<std::string> journal_of(const RecordingSink& sink, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& line : sink.lines())
        if (line.kind == kind) out.push_back(line.payload.dump());
    return out;
}

TEST(Deferral, JournalsEachNewCauseOnce) {
    auto [session, sink] = taken("a");
    // A line is written when the request or the reason differs from the last one journalled. For
    // r1 the reasons A, A, B, A give three lines, as the return to A is new again, and r2 gives a
    // fourth. Owner inputs are deferred in the same way but leave no line.
    const std::pair<std::string, std::string> deferrals[] = {
        {"a", "A"}, {"a", "A"}, {"r1", "A"}, {"r1", "A"}, {"r1", "B"}, {"r1", "A"}, {"r2", "A"}, {"b", "A"},
    };
    for (const auto& [label, reason] : deferrals) {
        // defer() puts the input back and clears both fields, so each round has to mark its input
        // as taken again.
        session->inner.with([&](Inner& in) {
            in.busy = true;
            in.dispatching = origin_of(label);
        });
        Session::defer(session, entry(label).content, origin_of(label), reason);
        session->inner.with([&](Inner& in) {
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.dispatching);
            EXPECT_EQ(label_of(in.queue.front()), label);
            // The queue is emptied so that the next round's front entry can only be the one it
            // defers itself.
            in.queue.clear();
        });
    }
    EXPECT_EQ(journal_of(*sink, "turn_deferred"),
              (std::vector<std::string>{R"({"request":1,"reason":"A"})", R"({"request":1,"reason":"B"})",
                                        R"({"request":1,"reason":"A"})", R"({"request":2,"reason":"A"})"}));
}

TEST(Deferral, CancelledInputIsStoppedInsteadOfQueued) {
    auto [session, sink] = taken("r4");
    // A cancel that arrives while the input is taken must win over the deferral. Putting r4 back
    // would let a cancelled request run later, so it is journalled as refused, and the flags are
    // cleared for the next input.
    session->inner.with([](Inner& in) { in.cancelling = true; });
    Session::defer(session, entry("r4").content, origin_of("r4"), "later");
    session->inner.with([](const Inner& in) {
        EXPECT_TRUE(in.queue.empty());
        EXPECT_FALSE(in.busy);
        EXPECT_FALSE(in.cancelling);
    });
    EXPECT_TRUE(journal_of(*sink, "turn_deferred").empty());
    EXPECT_EQ(journal_of(*sink, "turn_refused"),
              (std::vector<std::string>{R"({"request":4,"reason":"the request was cancelled before its turn started"})"}));
}

TEST(Deferral, RefusedDeliveryShowsInTheDetailEveryTime) {
    auto [session, sink] = support::make_session();
    session->refuse_delivery(3, "quota");
    // The revision is read after the first refusal, so the check below shows that a second,
    // identical one still raises it by exactly 1. Repeats are thus journalled and announced too,
    // unlike repeated deferrals.
    const auto first = session->inner.with([](const Inner& in) { return in.revision; });
    session->refuse_delivery(3, "quota");
    session->inner.with([&](const Inner& in) {
        EXPECT_EQ(in.detail, "Request was refused \u2014 quota");
        EXPECT_EQ(in.revision, first + 1);
    });
    EXPECT_EQ(journal_of(*sink, "turn_refused").size(), 2u);
    EXPECT_EQ(sink->changes().size(), 2u);
}

TEST(UnstartedTurns, RefusalTellsOnlyWhoIsOwedAnAnswer) {
    struct Case {
        std::string label;
        bool lane;
        std::size_t completions;
        std::size_t refusals;
        std::size_t given_up;  // when given up rather than refused
    };
    // An owner input is owed an answer just when it runs in a lane, and then gets a completion. A
    // request gets a journalled refusal in either form, but a recovery continuation is not
    // reported to the sink as given up.
    const Case cases[] = {
        {"a", false, 0, 0, 0},
        {"a", true, 1, 0, 0},
        {"r2", false, 0, 1, 1},
        {"r2~", false, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + (c.lane ? " in a lane" : ""));
        auto [session, sink] = taken(c.label);
        if (c.lane) sink->script([](RecordingSink::Script& s) { s.personal_lane = personal_jobs::LaneProof{}; });
        // A cancel request and an acknowledgement are planted as leftovers, so the checks at the
        // end prove that giving up clears them along with busy, dispatching and the turn's origin.
        session->inner.with([](Inner& in) {
            in.cancel_requested = true;
            in.turn_ack = TurnAck{.prompt = std::nullopt, .request = 2, .turn = 1};
        });
        Session::give_up_unstarted_turn(session, origin_of(c.label), "no");
        EXPECT_EQ(sink->owner_completions().size(), c.completions);
        if (c.completions != 0) {
            // The completion says that the input was not dispatched and carries the reason in
            // scrubbed form, with no response and completed false.
            EXPECT_EQ(sink->owner_completions()[0],
                      (OwnerCompletion{.outcome = OwnerCompletion::Outcome::not_dispatched, .text = local_secrets::scrubbed("no"), .response = std::nullopt, .completed = false}));
        }
        EXPECT_EQ(journal_of(*sink, "turn_refused").size(), c.refusals);
        EXPECT_EQ(sink->given_up().size(), c.given_up);
        session->inner.with([](const Inner& in) {
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.dispatching);
            EXPECT_FALSE(in.turn_ack);
            EXPECT_FALSE(in.cancel_requested);
            EXPECT_EQ(in.turn_origin, TurnOrigin{});
        });
    }
}

TEST(UnstartedTurns, FailedCancelReceiptHoldsTheQueue) {
    auto [session, sink] = taken("r6");
    // The sink is scripted to fail the cancelled receipt. The attempt is still recorded, which is
    // why "r6 cancelled" shows up in the receipts below.
    sink->script([](RecordingSink::Script& s) {
        s.input_receipt = std::unexpected(ReceiptError{.sentence = "store locked"});
    });
    session->inner.with([](Inner& in) {
        in.cancelling = true;
        in.cancel_requested = true;
    });
    EXPECT_TRUE(Session::stop_cancelled_unstarted_turn(session, origin_of("r6"), TurnAck{.prompt = std::nullopt, .request = 6, .turn = 2}));
    // When the receipt cannot be stored, the cancellation is not finished. The latch keeps the
    // error and the turn's acknowledgement, hold_set notes that the queue hold came from here, and
    // the hold keeps queued input from starting meanwhile.
    session->inner.with([](const Inner& in) {
        EXPECT_TRUE(in.queue_hold);
        EXPECT_EQ(in.detail, "store locked");
        ASSERT_TRUE(in.cancel_latch);
        EXPECT_EQ(in.cancel_latch->message, "store locked");
        EXPECT_EQ(in.cancel_latch->turn_ack, (TurnAck{.prompt = std::nullopt, .request = 6, .turn = 2}));
        EXPECT_TRUE(in.cancel_latch->hold_set);
        // Kept as taken until the latch is settled.
        EXPECT_TRUE(in.busy);
        EXPECT_TRUE(in.dispatching);
    });
    EXPECT_EQ(receipt_labels(*sink), (std::vector<std::string>{"r6 cancelled"}));

    // A final session is left as it is.
    auto [ended, ended_sink] = taken("r7");
    // cancelling is set here too, so the exited state alone explains why busy and cancelling keep
    // their values and nothing is journalled.
    ended->inner.with([](Inner& in) {
        in.state = State::exited;
        in.cancelling = true;
    });
    EXPECT_TRUE(Session::stop_cancelled_unstarted_turn(ended, origin_of("r7"), std::nullopt));
    ended->inner.with([](const Inner& in) {
        EXPECT_TRUE(in.busy);
        EXPECT_TRUE(in.cancelling);
    });
    EXPECT_TRUE(ended_sink->lines().empty());
}

TEST(UnstartedTurns, UnacknowledgedPredispatchIsReportedUntilAcknowledged) {
    auto [session, sink] = taken("r8");
    // A taken input without a turn_ack is reported by its origin. Once the acknowledgement is
    // stored the result is empty, although dispatching has not been touched.
    EXPECT_EQ(session->unacknowledged_predispatch(), origin_of("r8"));
    session->inner.with([](Inner& in) { in.turn_ack = TurnAck{.prompt = std::nullopt, .request = 8, .turn = 1}; });
    EXPECT_FALSE(session->unacknowledged_predispatch());
}

}  // namespace
}  // namespace corvane::agents::session
