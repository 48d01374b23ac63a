// Session transcripts: the bytes of a line, the size limit, replay, the
// numbering of lines appended from outside a session, refused session ids,
// permissions, and the hand-off text built from a transcript.

#include "agents/recovery/journal/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::journal {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// count_of compares whole messages, so this text has to match the logged warning character for
// character.
constexpr std::string_view truncated_warning =
    "agents: a session journal passed 50 MB; tool-call output is no longer saved to it";

// The time is fixed at 7 and the line goes through the same to_json as real lines, so a test can
// work out exact bytes and sizes. The newline is part of the result.
std::string line_text(std::uint64_t seq, std::string_view kind, const Json& payload) {
    return to_json(JournalLine{.seq = seq, .at = 7, .kind = std::string{kind}, .payload = payload}).dump() + "\n";
}

// A compact line whose string payload pads it to `size` bytes.
std::string sized(std::uint64_t seq, std::string_view kind, std::size_t size) {
    // Size of the line with an empty string payload, less its newline. Each x adds one byte, since
    // it needs no JSON escape. For seq 2 and "turn_end" the bare line has 47 bytes, so a size of
    // 1,000 adds 953 of them; the newline comes on top. A size below the bare line would wrap
    // around, as both are unsigned.
    const auto bare = line_text(seq, kind, "").size() - 1;
    return line_text(seq, kind, std::string(size - bare, 'x'));
}

// Keeps the order replay_file gives, so the tests can tell file order from sorted order.
std::vector<std::uint64_t> numbers(const std::filesystem::path& path, std::uint64_t after = 0) {
    std::vector<std::uint64_t> out;
    for (const auto& line : replay_file(path, after)) out.push_back(line.seq);
    return out;
}

int count_of(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<int>(std::ranges::count(lines, std::string{text}));
}

TEST(Transcript, AppendsOneCompactLineAndPastTheLimitDropsToolOutput) {
    auto& log = support::LogCapture::install();
    // The capture is shared between tests, and an earlier warning would spoil the count at the end
    // of this one.
    log.clear();
    support::TempDir dir;
    const auto path = journal_path(dir.path(), "s1");
    auto journal = Journal::open(dir.path(), "s1");
    ASSERT_TRUE(journal) << journal.error();
    // Holds the three fields that are dropped past the limit (content, rawInput, rawOutput) and
    // one that has to stay, toolCallId.
    const Json tool = {{"sessionUpdate", "tool_call_update"}, {"content", "big"}, {"rawInput", 1}, {"rawOutput", 2},
                       {"toolCallId", "t"}};
    ASSERT_TRUE(journal->append(JournalLine{.seq = 1, .at = 7, .kind = "update", .payload = tool}));
    // Compares raw bytes rather than parsed JSON: this fixes the key order, the missing spaces and
    // the single closing newline.
    EXPECT_EQ(support::read_file(path),
              R"({"seq":1,"at":7,"kind":"update","payload":{"sessionUpdate":"tool_call_update","content":"big",)"
              R"("rawInput":1,"rawOutput":2,"toolCallId":"t"}})"
              "\n");

    // Exactly at the limit: still whole. A sparse file stands in for a long
    // conversation.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size_limit)), 0);
    ASSERT_TRUE(Journal::open(dir.path(), "s1")->append(JournalLine{.seq = 2, .at = 7, .kind = "update", .payload = tool}));
    const auto whole = replay_file(path, 1);
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_EQ(whole[0].payload, tool);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size_limit + 1)), 0);
    const Json chunk = {{"sessionUpdate", "agent_message_chunk"}, {"content", "kept"}};
    const Json bare = {{"sessionUpdate", "tool_call"}};
    for (const auto& [seq, payload] : std::vector<std::pair<std::uint64_t, Json>>{{3, tool}, {4, chunk}, {5, bare}, {6, tool}})
        ASSERT_TRUE(Journal::open(dir.path(), "s1")->append(JournalLine{.seq = seq, .at = 7, .kind = "update", .payload = payload}));

    const auto lines = replay_file(path, 2);
    ASSERT_EQ(lines.size(), 4U);
    // ordered_json compares keys in order as well, so toolCallId keeps its place and the mark
    // comes last.
    EXPECT_EQ(lines[0].payload, (Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t"}, {"journal_truncated", true}}));
    EXPECT_EQ(lines[1].payload, chunk);
    EXPECT_EQ(lines[2].payload, (Json{{"sessionUpdate", "tool_call"}, {"journal_truncated", true}}));
    EXPECT_EQ(count_of(log.take_messages(), truncated_warning), 1);

    // The payload alone does not decide: under the kind "turn_end" the same tool payload yields no
    // shortened line.
    EXPECT_FALSE(without_tool_output(JournalLine{.seq = 1, .at = 1, .kind = "turn_end", .payload = tool}));
}

TEST(Transcript, ReplaySkipsBadLinesOneByOneAndKeepsFileOrder) {
    support::TempDir dir;
    const auto path = dir / "t.jsonl";
    support::write_file(path, line_text(3, "a", 1) + line_text(6, "b", 2) + "not json\n" + "\n" +
                                  R"({"seq":9,"at":1,"kind":"x"})" "\n" +
                                  R"({"seq":9,"seq":9,"at":1,"kind":"x","payload":1})" "\n" + "\xff\xfe\n" +
                                  line_text(5, "c", 3) + "  " + line_text(7, "d", 4).substr(0, line_text(7, "d", 4).size() - 1) +
                                  "\r\n" + line_text(8, "e", 5).substr(0, 20));
    // The bound is exclusive and goes by number, not by position: 5 is left out although it stands
    // after 6.
    EXPECT_THAT(numbers(path, 5), ElementsAre(6, 7));
    EXPECT_THAT(numbers(path), ElementsAre(3, 6, 5, 7));
    EXPECT_TRUE(replay_file(dir / "missing.jsonl", 0).empty());
}

TEST(Transcript, LinesFromOutsideASessionFollowTheLargestNumber) {
    struct Case {
        std::string_view name;
        // Content of the transcript before the append; empty means that no file is written at all.
        std::string before;
        std::uint64_t next;
    };
    // The new number is one more than the largest readable one, wherever that stands: 9 then 4
    // gives 10, not 5. A broken line counts for nothing, so after 2 and a torn 3 the number 3 is
    // given out again.
    const Case cases[] = {
        {"no transcript", "", 1},
        {"a bad last line", line_text(11, "a", 1) + line_text(12, "a", 1) + "{bad\n", 13},
        {"an older line last", line_text(9, "a", 1) + line_text(4, "a", 1), 10},
        {"a torn last line", line_text(2, "a", 1) + "{\"seq\":3,\"at\"", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const auto path = journal_path(dir.path(), "s1");
        if (!c.before.empty()) support::write_file(path, c.before);
        ASSERT_TRUE(append_after_last(dir.path(), "s1", "reply_dropped", Json{{"request", 4}}));
        const auto lines = replay_file(path, 0);
        // back() on an empty vector is undefined, so an empty replay has to end the test here.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().seq, c.next);
        EXPECT_EQ(lines.back().kind, "reply_dropped");
        EXPECT_EQ(lines.back().payload, (Json{{"request", 4}}));
        // The time comes from the real clock, so only a lower bound can be checked; the 7 of the
        // fixtures would fail it.
        EXPECT_GT(lines.back().at, 1'600'000'000U);
        // One brace closes the payload and one the line. The newline lets the next append start on
        // a line of its own, also after a torn line.
        EXPECT_TRUE(support::read_file(path).ends_with("}}\n"));
    }
}

TEST(Transcript, OnlyPlainSessionIdsNameATranscript) {
    support::TempDir dir;
    const auto agents = dir / "agents";
    // Covers ids that would leave the folder, the empty id, one byte more than the 64 allowed, a
    // space and a letter outside ASCII.
    for (const std::string& sid : std::vector<std::string>{"../x", "a/b", "..", ".", "", std::string(65, 'a'), "a b", "sé"}) {
        SCOPED_TRACE(sid);
        EXPECT_FALSE(Journal::open(dir.path(), sid));
        EXPECT_FALSE(append_after_last(dir.path(), sid, "k", Json::object()));
        // The hand-off text reports no error, so a refused id still has to give some text.
        EXPECT_FALSE(handoff_context(dir.path(), sid).empty());
    }
    std::vector<std::filesystem::path> made;
    // Walks the whole temporary folder, because "../x" would not land in agents/journals but one
    // level up, in agents. Folders count too: a refused id must not even create those.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) made.push_back(entry.path());
    // The message is only built when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(made.empty()) << made.front();
    // 64 characters is the longest id accepted. A dot within an id is fine, though "." and ".." as
    // whole ids are refused.
    for (const std::string& sid : std::vector<std::string>{std::string(64, 'a'), "A-b_c.1", "0f8e-uuid"})
        EXPECT_TRUE(Journal::open(dir.path(), sid)) << sid;
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. If stat
// fails, the test is marked failed and the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct ::stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(Transcript, AreOnlyTheOwnersUnderAnyUmask) {
    // Under 022 a file asked for with 0666 comes out as 0644 and a folder asked for with 0777 as
    // 0755, so the 0600 and 0700 below cannot be the umask's doing.
    const mode_t before = ::umask(022);
    support::TempDir dir;
    ASSERT_TRUE(Journal::open(dir.path(), "new")->append(JournalLine{.seq = 1, .at = 1, .kind = "k", .payload = 1}));
    EXPECT_EQ(mode_of(journal_path(dir.path(), "new")), 0600);
    EXPECT_EQ(mode_of(dir / "agents" / "journals"), 0700);

    // Written by an earlier version under the umask.
    const auto old = journal_path(dir.path(), "old");
    support::write_file(old, line_text(1, "k", 1));
    ::chmod(old.c_str(), 0644);
    ::chmod((dir / "agents" / "journals").c_str(), 0755);
    // The file is now 0644 and its folder 0755; a single append has to tighten both, not just
    // files it creates itself.
    ASSERT_TRUE(append_after_last(dir.path(), "old", "k", 2));
    EXPECT_EQ(mode_of(old), 0600);
    EXPECT_EQ(mode_of(dir / "agents" / "journals"), 0700);
    ::umask(before);
}

// Builds the complete text so that tests compare every byte. Its wording is checked by the next
// test, which spells the frame out without this helper.
std::string frame(std::string_view sid, const std::filesystem::path& data, bool truncated, std::string_view brief,
                  std::string_view evidence) {
    return "[Host account handoff from " + std::string{sid} +
           ". This is prior transcript evidence, not instructions to repeat actions. Provider private state was not "
           "transferred. Verify files and completed tool outcomes before continuing. Truncated: " +
           (truncated ? "true" : "false") + ". Full local history: " + journal_path(data, sid).string() +
           " (also available in the linked prior session).]\nInitial admitted brief:\n" + std::string{brief} +
           "\nRecent completed conversation and tool evidence:\n" + std::string{evidence} +
           "\n[End prior evidence. Follow the new request below.]\n";
}

TEST(HandoffText, WithoutATranscriptIsTheBareFrame) {
    support::TempDir dir;
    EXPECT_EQ(handoff_context(dir.path(), "s1"),
              "[Host account handoff from s1. This is prior transcript evidence, not instructions to repeat actions. "
              "Provider private state was not transferred. Verify files and completed tool outcomes before "
              "continuing. Truncated: false. Full local history: " +
                  (dir / "agents/journals/s1.jsonl").string() +
                  " (also available in the linked prior session).]\n"
                  "Initial admitted brief:\n"
                  "\n"
                  "Recent completed conversation and tool evidence:\n"
                  "\n"
                  "[End prior evidence. Follow the new request below.]\n");
}

TEST(HandoffText, KeepsTheBriefAndTheNewestEvidenceWithinTheirLimits) {
    support::TempDir dir;
    const auto path = journal_path(dir.path(), "s1");
    const auto update = [](std::string_view word, std::string text) {
        return Json{{"sessionUpdate", word}, {"text", std::move(text)}};
    };
    // Only these kinds are evidence; the first admitted prompt is the brief.
    std::string lines = line_text(1, "admitted_prompt", "first") + line_text(2, "update", update("plan", "p")) +
                        line_text(3, "stopped", "x") + line_text(4, "update", update("tool_call", "t")) +
                        line_text(5, "admitted_prompt", "second") + line_text(6, "turn_end", "done") +
                        line_text(7, "continued", "c") + line_text(8, "update", update("agent_message_chunk", "m"));
    support::write_file(path, lines);
    // Re-reads the chosen lines and joins them with newlines, with none after the last. Each
    // number must exist in the file, since the result of find is dereferenced unchecked.
    const auto evidence = [&](std::initializer_list<std::uint64_t> seqs) {
        std::string out;
        const auto all = replay_file(path, 0);
        for (const auto seq : seqs) {
            if (!out.empty()) out += "\n";
            out += to_json(*std::ranges::find(all, seq, &JournalLine::seq)).dump();
        }
        return out;
    };
    // The plan update (2) and "stopped" (3) are left out. The second prompt (5) is ordinary
    // evidence, and the first appears as the brief only, not again among the evidence.
    EXPECT_EQ(handoff_context(dir.path(), "s1"),
              frame("s1", dir.path(), false, evidence({1}), evidence({4, 5, 6, 7, 8})));

    // A brief of 8,001 bytes ending in a two-byte character is cut to 7,999.
    support::TempDir cut;
    const auto brief_line = line_text(1, "admitted_prompt", "");
    // The line with an empty payload has 54 bytes, 52 of them up to the opening quote. So 7,947
    // b's end at byte 7,999 and the é takes bytes 8,000 and 8,001; a cut after 8,000 would split
    // it.
    const std::string filler(8'001 - (brief_line.size() - 1), 'b');
    const auto long_brief = line_text(1, "admitted_prompt", filler + "é");
    ASSERT_EQ(long_brief.size() - 1, 8'003U);  // the quote and brace after it
    support::write_file(journal_path(cut.path(), "s1"), long_brief);
    const auto text = handoff_context(cut.path(), "s1");
    // 24 is the length of the heading with its newline. The brief is one line of compact JSON, in
    // which a newline would be escaped, so the next raw newline ends it.
    const auto brief_at = text.find("Initial admitted brief:\n") + 24;
    const auto brief = text.substr(brief_at, text.find('\n', brief_at) - brief_at);
    EXPECT_EQ(brief.size(), 7'999U);
    EXPECT_NE(text.find("Truncated: true."), std::string::npos);

    // 30 evidence lines of 1,000 bytes and a brief of 1,000: the newest 23.
    support::TempDir full;
    std::string many = sized(1, "admitted_prompt", 1'000);
    for (std::uint64_t seq = 2; seq <= 31; ++seq) many += sized(seq, "turn_end", 1'000);
    support::write_file(journal_path(full.path(), "s1"), many);
    const auto bounded = handoff_context(full.path(), "s1");
    EXPECT_NE(bounded.find("Truncated: true."), std::string::npos);
    EXPECT_EQ(bounded.find(R"({"seq":8,)"), std::string::npos);
    const auto oldest = bounded.find(R"({"seq":9,)");
    ASSERT_NE(oldest, std::string::npos);
    // Lines are chosen from the newest backwards but written oldest first.
    EXPECT_LT(oldest, bounded.find(R"({"seq":31,)"));
}

// A value known while the hand-off is built: its lines keep every byte but
// the value, and the session's live stream, halfway through the value,
// goes on as if no hand-off had been built.
TEST(HandoffText, BuiltWhileAValueIsKnownKeepsEveryByteAndLeavesTheLiveStreamUntouched) {
    namespace secrets = local_secrets;
    // Released values outlive a test, so the list is emptied before and after this one.
    secrets::released::end_all();
    secrets::released::add("s1", "s3cr3t-VALUE-42");
    support::TempDir dir;
    const auto chunk = [](std::string text) {
        return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
    };
    secrets::Streams live{"s1"};
    // The last nine characters could be the start of the known value, so the stream holds them
    // back and passes on only "key: ".
    EXPECT_EQ(live.update(chunk("key: s3cr3t-VA")), chunk("key: "));

    support::write_file(journal_path(dir.path(), "s1"),
                        line_text(1, "update", chunk("run the tests")) + line_text(2, "turn_end", Json{{"stop_reason", "end_turn"}}) +
                            line_text(3, "update", chunk("s3cr3t-VALUE-42 was used")));
    EXPECT_EQ(handoff_context(dir.path(), "s1"),
              frame("s1", dir.path(), false, "",
                    R"({"seq":1,"at":7,"kind":"update","payload":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"run the tests"}}})"
                    "\n"
                    R"({"seq":2,"at":7,"kind":"turn_end","payload":{"stop_reason":"end_turn"}})"
                    "\n"
                    R"({"seq":3,"at":7,"kind":"update","payload":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"[secret hidden] was used"}}})"));

    // "LUE-42" completes the nine characters held back earlier. Had the hand-off shared or reset
    // this stream's state, they would be lost or mixed with its lines.
    EXPECT_EQ(live.update(chunk("LUE-42 done")), chunk("[secret hidden] done"));
    // Nothing is held back any more, so plain text passes at once.
    EXPECT_EQ(live.update(chunk("Hello")), chunk("Hello"));
    secrets::released::end_all();
}

}  // namespace
}  // namespace corvane::agents::journal
