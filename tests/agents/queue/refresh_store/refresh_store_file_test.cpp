// The queue file: byte form, reading rules, identity, digest, loading and
// the whole-file writer through the fault seam.

#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "agents/queue/refresh_store/refresh_store.h"
#include "refresh_store_test_support.h"
#include "support/core.h"

namespace corvane::agents::refresh_store {
namespace {

using namespace testing;

// These exact bytes serve twice: as what encode must give for an empty Data, and as the old
// content that a failed write must leave in place.
constexpr std::string_view empty_queue = R"({"version":1,"operations":[],"inputs":[]})";

// Leaves the optional fields unset so that the byte test can show how they are written. The id is
// the form input_id gives for this origin: number 7, attempt a1, action 0 and no recovery token.
// The digest is a plain marker, which reading does not check against the blocks.
Input sample_input() {
    Input in;
    in.id = "request:7:a1:0:";
    in.sid = "s1";
    in.source = AgentProvenance{2, "https://x", 5};
    in.blocks = text("hi");
    in.origin = request(7, "a1");
    in.state = InputState::queued;
    in.digest = "d";
    return in;
}

Operation sample_operation() {
    Operation op;
    op.operation = "op1";
    op.source_sid = "s1";
    op.target_sid = "s2";
    op.group = 3;
    op.agent = 9;
    op.source = AgentProvenance{2, "https://x", 5};
    op.phase = Phase::preparing;
    return op;
}

// Pins the key order and the two ways an absent value is written. Fields such as custody_sid and
// rebind are written as null, but reply, refusal and notice_owed are left out until they hold
// something, as the first input shows against the second.
TEST(QueueRecords, WriteTheirExactCompactBytes) {
    EXPECT_EQ(encode(Data{}), std::string{empty_queue});
    EXPECT_EQ(empty_queue.size(), 41u);

    Data data;
    data.operations.push_back(sample_operation());
    data.inputs.push_back(sample_input());
    // Shares its id with the input before it: encoding and decoding keep both, so neither looks
    // for duplicate ids.
    Input full = sample_input();
    full.cancel_pending = true;
    full.cancellation = Cancellation{"s0", 4};
    full.cancel_retry_at = 60;
    full.interrupted = true;
    full.acknowledged_turn = 3;
    full.rebind = Rebind{"s0", "s1", 3};
    full.custody_sid = "s9";
    full.blocks = text("é");
    full.reply = reply_for(7);
    full.reconcile_attempts = 2;
    full.refusal = "no";
    full.unsent_refusals = 1;
    full.held_live = true;
    full.notice_owed = true;
    data.inputs.push_back(full);
    EXPECT_EQ(*encode(data),
              R"({"version":1,"operations":[{"recovery":false,"operation":"op1","source_sid":"s1","target_sid":"s2",)"
              R"("group":3,"agent":9,"source":{"ownership_epoch":2,"origin":"https://x","owner":5},"binding":null,)"
              R"("phase":"preparing","expires":0,"retry_at":0,"checkpoint":null,"final_seq":null,"detail":null}],)"
              R"("inputs":[{"cancel_pending":false,"cancellation":null,"cancel_retry_at":0,"interrupted":false,)"
              R"("acknowledged_turn":null,"rebind":null,"id":"request:7:a1:0:","sid":"s1","custody_sid":null,)"
              R"("source":{"ownership_epoch":2,"origin":"https://x","owner":5},"blocks":[{"type":"text","text":"hi"}],)"
              R"("origin":{"kind":"request","request":7,"attempt":"a1"},"state":"queued","digest":"d",)"
              R"("reconcile_attempts":0,"unsent_refusals":0,"held_live":false},)"
              R"({"cancel_pending":true,"cancellation":{"sid":"s0","turn":4},"cancel_retry_at":60,"interrupted":true,)"
              R"("acknowledged_turn":3,"rebind":{"source_sid":"s0","target_sid":"s1","turn":3},"id":"request:7:a1:0:",)"
              R"("sid":"s1","custody_sid":"s9","source":{"ownership_epoch":2,"origin":"https://x","owner":5},)"
              R"("blocks":[{"type":"text","text":"é"}],"origin":{"kind":"request","request":7,"attempt":"a1"},)"
              R"("state":"queued","digest":"d","reply":{"request":7,"text":"done","stop_reason":"end_turn"},)"
              R"("reconcile_attempts":2,"refusal":"no","unsent_refusals":1,"held_live":true,"notice_owed":true}]})");
    auto back = decode(*encode(data));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
}

// Every word the store writes is a value of its table; a word of a newer
// build, or of a person's edit, reads as no value and is written back as read.
TEST(QueueRecords, StateAndPhaseWordsKeepTheirBytes) {
    // The near misses matter: Queued differs from a known word only in case and prepared only in
    // its ending, so matching is exact.
    struct Case {
        std::string_view word;
        bool known;
    };
    const Case states[] = {
        {"queued", true},    {"dispatched", true}, {"awaiting_reply", true}, {"uncertain", true},
        {"completed", true}, {"returned", true},   {"parked", true},         {"cancelled", true},
        {"held", false},     {"", false},          {"Queued", false},
    };
    const Case phases[] = {
        {"preparing", true}, {"waiting", true},    {"switching", true}, {"recovering", true},  {"promoted", true},
        {"complete", true},  {"cancelling", true}, {"cancelled", true}, {"unsupported", true}, {"failed", true},
        {"blocked", true},   {"prepared", false},  {"", false},
    };
    Data data;
    for (const auto& c : states) {
        SCOPED_TRACE(c.word);
        Input in = sample_input();
        in.state = input_state_of(c.word);
        EXPECT_EQ(in.state.known().has_value(), c.known);
        EXPECT_NE(encode(in)->find(fmt::format(R"("state":"{}",)", c.word)), std::string::npos);
        data.inputs.push_back(std::move(in));
    }
    for (const auto& c : phases) {
        SCOPED_TRACE(c.word);
        Operation op = sample_operation();
        op.phase = phase_of(c.word);
        EXPECT_EQ(op.phase.known().has_value(), c.known);
        EXPECT_NE(encode(op)->find(fmt::format(R"("phase":"{}",)", c.word)), std::string::npos);
        data.operations.push_back(std::move(op));
    }
    const auto bytes = *encode(data);
    const auto back = decode(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
    // Encoding once more compares spelling: record equality alone would not prove that an unknown
    // word returns to the file unchanged.
    EXPECT_EQ(encode(*back), bytes);
}

// Origins and replies are stored inside input records, so their JSON is part of the file's form.
// The short request and reply rows have filled partners, which show that unset fields are left out
// here, not written as null.
TEST(QueueRecords, EmbeddedRecordsKeepTheirKeyOrderAndLeftOutKeys) {
    TurnOrigin::Request full;
    full.request = 7;
    full.attempt = "a";
    full.action = 2;
    full.recovery = session::RecoveryIdentity{4, "tok", "st"};
    full.critical = true;
    ReplyFact reply = reply_for(7);
    reply.turn = 1;
    reply.attempt = "a";
    // Set to false rather than left unset: the row for the plain reply has no such key while this
    // one writes false, so the two stay distinct.
    reply.context_supplied = false;
    reply.completion_text = "c";
    reply.reason = "r";
    struct Case {
        Json value;
        std::string_view bytes;
    };
    const Case cases[] = {
        {session::to_json(TurnOrigin{}), R"({"kind":"owner"})"},
        {session::to_json(owner_input("abc")), R"({"kind":"owner_input","input":"abc"})"},
        {session::to_json(request(7)), R"({"kind":"request","request":7})"},
        {session::to_json(TurnOrigin{full}),
         R"({"kind":"request","request":7,"attempt":"a","action":2,"recovery":{"action":4,"token":"tok","stamp":"st"},"critical":true})"},
        {session::to_json(reply_for(7)), R"({"request":7,"text":"done","stop_reason":"end_turn"})"},
        {session::to_json(reply),
         R"({"request":7,"turn":1,"attempt":"a","context_supplied":false,"text":"done","completion_text":"c","stop_reason":"end_turn","reason":"r"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.value.dump(), c.bytes);
    }
    // Rows 3 and 5, counted from zero, are the filled request and the filled reply; moving rows in
    // the table means changing these indexes.
    EXPECT_EQ(*session::read_origin(json::parse(cases[3].bytes).value()), TurnOrigin{full});
    EXPECT_EQ(*session::read_reply(json::parse(cases[5].bytes).value()), reply);
}

std::string nested(std::size_t levels) {
    std::string inner;
    for (std::size_t i = 0; i < levels; ++i) inner += '[';
    for (std::size_t i = 0; i < levels; ++i) inner += ']';
    return inner;
}

// The binding text goes in raw, so it must be valid JSON. It sits three levels deep: the file
// object, the operations array and the operation object. Keys missing here, such as recovery,
// checkpoint and ownership_epoch, are ones a file may lack.
std::string with_operation(std::string_view binding) {
    return fmt::format(
        R"({{"version":1,"operations":[{{"operation":"o","source_sid":"a","target_sid":"b","group":1,"agent":2,)"
        R"("source":{{"origin":"x","owner":1}},"binding":{},"phase":"waiting","expires":0,"retry_at":0}}],"inputs":[]}})",
        binding);
}

// The extra text follows the state value directly, so it must be empty or start with a comma.
std::string with_input(std::string_view extra) {
    return fmt::format(
        R"({{"version":1,"operations":[],"inputs":[{{"id":"owner:1","sid":"s","source":{{"origin":"x","owner":1}},)"
        R"("blocks":[],"origin":{{"kind":"owner_input","input":"1"}},"state":"odd"{}}}]}})",
        extra);
}

// One bad field makes decode refuse the whole file; no record is dropped or repaired to save the
// rest.
TEST(QueueRecords, ReadingRulesDecideTheWholeFile) {
    struct Case {
        std::string name;
        std::string bytes;
        bool parses;
    };
    // Depth counts from the file object: 3 levels around the binding plus nested(124) is 127 and
    // parses, while nested(125) reaches 128 and does not. The counter rows straddle the largest
    // 32-bit unsigned value, 4294967295, so one more is refused rather than wrapped to 0. Null is
    // accepted field by field: custody_sid may be null, held_live may not.
    const Case cases[] = {
        {"empty queue", std::string{empty_queue}, true},
        {"white space around", " \t\r\n" + std::string{empty_queue} + "\n", true},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string{empty_queue}, false},
        {"unknown keys skipped", with_input(R"(,"later":{"x":[1]})"), true},
        {"duplicate key", with_input(R"(,"state":"queued")"), false},
        {"missing required key", R"({"version":1,"operations":[]})", false},
        {"binding null is a value", with_operation("null"), true},
        {"127 levels inside binding", with_operation(nested(124)), true},
        {"128th level inside binding", with_operation(nested(125)), false},
        {"counter at its top", with_input(R"(,"reconcile_attempts":4294967295)"), true},
        {"counter out of range", with_input(R"(,"reconcile_attempts":4294967296)"), false},
        {"negative number", with_input(R"(,"cancel_retry_at":-1)"), false},
        {"fraction", with_input(R"(,"cancel_retry_at":1.5)"), false},
        {"null where none is allowed", with_input(R"(,"held_live":null)"), false},
        {"null reply and refusal", with_input(R"(,"reply":null,"refusal":null,"custody_sid":null)"), true},
        {"state word not validated", with_input(""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = decode(c.bytes);
        EXPECT_EQ(data.has_value(), c.parses) << (data ? "" : data.error().message);
    }
    // An operation without binding does not parse.
    std::string no_binding = with_operation("null");
    // The 15 characters are the key, its value and the comma, so what remains is still well-formed
    // JSON and the refusal can only come from the missing key. Were the text not found, replace
    // would throw on npos.
    no_binding.replace(no_binding.find(R"("binding":null,)"), 15, "");
    EXPECT_FALSE(decode(no_binding));
    // Defaults, and a null reply reads as none and stays left out.
    auto defaults = decode(with_input(R"(,"reply":null)"));
    ASSERT_TRUE(defaults);
    const auto& in = defaults->inputs.at(0);
    EXPECT_FALSE(in.cancel_pending || in.interrupted || in.held_live);
    EXPECT_EQ(in.reconcile_attempts + in.unsent_refusals, 0u);
    EXPECT_EQ(in.digest, "");
    EXPECT_EQ(in.state.word(input_state_words), "odd");
    EXPECT_FALSE(in.reply);
    // Searching the whole text works because the state here is odd; a word such as awaiting_reply
    // would match too.
    EXPECT_EQ(encode(*defaults)->find("reply"), std::string::npos);
}

// A request's id joins its number, attempt, action and recovery token, with legacy, 0 and nothing
// standing in for the unset ones. The recovery's own action, 1, does not show: the 3 is the
// request's. A plain owner turn has no identity, so the result is empty.
TEST(InputIdentity, FollowsTheOrigin) {
    TurnOrigin::Request full;
    full.request = 7;
    full.attempt = "a2";
    full.action = 3;
    full.recovery = session::RecoveryIdentity{1, "tok", "st"};
    EXPECT_EQ(input_id(request(7)), "request:7:legacy:0:");
    EXPECT_EQ(input_id(TurnOrigin{full}), "request:7:a2:3:tok");
    EXPECT_EQ(input_id(owner_input("abc")), "owner:abc");
    EXPECT_EQ(input_id(TurnOrigin{}), std::nullopt);
}

// The literal digest guards saved files: accept compares a stored digest with that of a repeat, so
// hashing another form of the same content would make a repeat look like an identity reused with
// different content.
TEST(InputDigest, HashesTheCompactBlocksAndOrigin) {
    EXPECT_EQ(fingerprint(text("hi"), owner_input("abc")),
              "f688a7fdd55ff63c0f0703c89539dc7cffa4fee1d539988836708017dc83a39c");
    EXPECT_NE(fingerprint(text("hi"), owner_input("abd")), fingerprint(text("hi"), owner_input("abc")));
    // No blocks: the empty inner array; text that is not UTF-8: the digest of nothing.
    EXPECT_EQ(fingerprint({}, TurnOrigin{}).size(), 64u);
    EXPECT_EQ(fingerprint(text("\xff"), TurnOrigin{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The epoch is lifted out of the source to the top level; the source's origin and owner, and the
// phase, are not sent.
TEST(OperationWire, KeysInOrderWithNumbers) {
    auto op = sample_operation();
    EXPECT_EQ(op.wire("m1", "prepare").dump(),
              R"({"machine_uid":"m1","action":"prepare","operation":"op1","source_sid":"s1","target_sid":"s2",)"
              R"("group":3,"agent":9,"ownership_epoch":2})");
}

// Takes one path through three states in turn. Only an absent file counts as a healthy empty
// queue; something present but not readable as a queue sets freeze, so that the empty Data is not
// mistaken for the file's real content.
TEST(QueueFile, LoadsWhatIsThereAndNeverTouchesAnUnusableFile) {
    support::TempDir dir;
    const auto path = dir / "agents" / "context_refresh.json";
    auto missing = read_file(path);
    EXPECT_TRUE(missing.missing);
    EXPECT_FALSE(missing.freeze);
    EXPECT_EQ(missing.data, Data{});

    std::filesystem::create_directories(path);  // a folder where the file should be
    auto folder = read_file(path);
    EXPECT_FALSE(folder.missing);
    EXPECT_EQ(folder.freeze, FreezeCause::unreadable);
    EXPECT_EQ(folder.bytes, 0u);
    std::filesystem::remove(path);

    const std::string version_two = R"({"version":2,"operations":[],"inputs":[]})";
    support::write_file(path, version_two);
    auto later = read_file(path);
    EXPECT_EQ(later.freeze, FreezeCause::unreadable);
    EXPECT_EQ(later.bytes, version_two.size());
    EXPECT_EQ(later.data, Data{});
    EXPECT_EQ(support::read_file(path), version_two);
}

// Missing parent folders are made, the bytes go to context_refresh.tmp beside the target, and a
// rename puts them in place, so neither a temporary nor a backup file remains. A path with no file
// name is refused.
TEST(QueueFile, WritesWholeThroughATemporarySibling) {
    support::TempDir dir;
    const auto path = dir / "new" / "deeper" / "context_refresh.json";
    ASSERT_TRUE(atomic_write(path, empty_queue));
    EXPECT_EQ(support::read_file(path), empty_queue);
    EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "context_refresh.tmp"));
    EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "context_refresh.json.bak"));
    EXPECT_EQ(atomic_write("/", empty_queue).error().message, "The refresh queue path is invalid.");

    // The temporary file is created private.
    FailingOps ops;
    // A failed rename leaves the temporary file behind, which gives the test a chance to look at
    // its mode; after a success it has been renamed away.
    ops.fail = Step::rename;
    ASSERT_FALSE(atomic_write(path, "x", ops));
    struct stat info {};
    ASSERT_EQ(::stat((path.parent_path() / "context_refresh.tmp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(QueueFile, EveryStoppedStepLeavesTheOldOrTheNewQueue) {
    struct Case {
        Step step;
        int error_number;
        std::string_view message;
        bool disk_full;
        bool replaced;
    };
    // Rows follow the order of a write. Up to and including the rename, a failure leaves the old
    // queue; the folder flush comes after it, so the new queue is already in place and replaced is
    // true. ENOSPC and EDQUOT count as a full disk, EIO does not, even at the same fsync step.
    const Case cases[] = {
        {Step::create_dirs, EIO, "The refresh queue directory could not be created.", false, false},
        {Step::open, EIO, "The durable input queue could not be written.", false, false},
        {Step::write, ENOSPC, "The durable input queue could not be flushed.", true, false},
        {Step::write, EDQUOT, "The durable input queue could not be flushed.", true, false},
        {Step::fsync, ENOSPC, "The durable input queue could not be flushed.", true, false},
        {Step::fsync, EIO, "The durable input queue could not be flushed.", false, false},
        {Step::rename, EIO, "The durable input queue could not be saved.", false, false},
        {Step::flush_folder, EIO, "The durable input queue directory could not be flushed.", false, true},
    };
    Data next;
    next.inputs.push_back(sample_input());
    const auto new_bytes = *encode(next);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        support::TempDir dir;
        const auto path = dir / "context_refresh.json";
        ASSERT_TRUE(atomic_write(path, empty_queue));
        FailingOps ops;
        ops.fail = c.step;
        ops.error_number = c.error_number;
        auto written = atomic_write(path, new_bytes, ops);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), (WriteFailure{std::string{c.message}, c.disk_full, c.replaced}));
        auto loaded = read_file(path);
        EXPECT_FALSE(loaded.freeze);
        EXPECT_EQ(loaded.data, c.replaced ? next : Data{});
    }
}

// The store's limit holds back new input, not reading: a file that grew past it must still load,
// or its saved inputs would be out of reach.
TEST(QueueFile, LoadsAFileOverTheWriteLimit) {
    support::TempDir dir;
    const auto path = dir / "context_refresh.json";
    Data big;
    Input in = sample_input();
    in.blocks = text(std::string(1 << 20, 'x'));
    for (int i = 0; i < 40; ++i) {
        in.id = fmt::format("owner:{}", i);
        big.inputs.push_back(in);
    }
    const auto bytes = *encode(big);
    // Each text is 1 MiB, so 40 of them are 41,943,040 bytes and the JSON around them puts the
    // file above that.
    ASSERT_GT(bytes.size(), 40u << 20);
    support::write_file(path, bytes);
    auto loaded = read_file(path);
    EXPECT_FALSE(loaded.freeze);
    EXPECT_EQ(loaded.bytes, bytes.size());
    EXPECT_EQ(loaded.data.inputs.size(), 40u);
}

}  // namespace
}  // namespace corvane::agents::refresh_store
