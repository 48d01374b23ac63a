/*
 * Runs sessions through a page sink and compares the two places a journalled line can end up: the
 * transcript file under the data directory and the updates captured for the pages. A typical test
 * builds a sink from a setup, starts a session on it with an item or agent anchor, journals a line
 * and then reads both sides. Whether a line is shown depends on the anchor, the provenance, the
 * current sign-in, the commit fence and a standby flag. The transcript is expected to keep the
 * line even when the pages get nothing, so an absence on one side is usually paired with a
 * presence on the other.
 */
#include "agents/commands/sink/sink.h"

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/commands/sink/commands_sink_fixture.h"
#include "agents/disk/disk.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/tools.h"
#include "auth/state.h"
#include "framework/app.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::agents::commands::testing {
namespace {

using session::AgentProvenance;
using session::SessionAnchor;
using ::testing::HasSubstr;

const SessionAnchor item_anchor{.kind = SessionAnchor::Item{.group = 1, .id = 2}};
const SessionAnchor agent_anchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
// Matches a sign-in as user 7 on the fixture's own origin, so a test breaks the match by changing
// the sign-in or one field.
const AgentProvenance owner_7{.ownership_epoch = 3, .origin = api, .owner = 7};

// Knows one secret, as the secrets store would once it was granted.
Json hide_secret(const std::string&, const std::string&, const Json& value) {
    // Working on the serialized text reaches strings at any depth without walking the tree. The
    // replacement holds no quote or backslash, so the result still parses.
    auto text = value.dump();
    // Each round searches from the start again, and the loop ends because the replacement does not
    // contain the searched text. The 10 is the length of `sk-live-42`.
    for (std::size_t at; (at = text.find("sk-live-42")) != std::string::npos;) text.replace(at, 10, "[secret hidden]");
    return Json::parse(text);
}

// A missing file reads as empty text, so a check for a line fails with a plain mismatch. A check
// that something is absent would pass on it, so such a check needs a positive one beside it.
std::string transcript_of(const std::filesystem::path& data_dir, const std::string& sid) {
    const auto path = journal::journal_path(data_dir, sid);
    return std::filesystem::exists(path) ? support::read_file(path) : std::string{};
}

TEST_F(WebViewSinkTest, AnItemSessionsLineReachesTranscriptAndPagesScrubbed) {
    auto session = start(sink(SinkSetup{.scrub = hide_secret}), item_anchor);
    session->journal("tool", {{"output", "key sk-live-42 printed"}});

    const auto tools = updates_of("tool");
    ASSERT_EQ(tools.size(), 1u);
    const auto& shown = tools[0];
    // The number and the time cannot be known in advance, so both are read from the update and put
    // into the expected text below.
    const auto seq = shown.at("seq").get<std::uint64_t>();
    const auto at = shown.at("at").get<std::uint64_t>();
    // Comparing the whole dump pins the key order, the null provenance and the absence of extra
    // keys, which checks on single fields would miss.
    EXPECT_EQ(shown.dump(), fmt::format(R"({{"sid":"s1","seq":{},"at":{},"kind":"tool",)"
                                        R"("payload":{{"output":"key [secret hidden] printed"}},)"
                                        R"("agent_provenance":null,"private_to_owner":false}})",
                                        seq, at));

    const auto path = journal::journal_path(data_dir(), "s1");
    // Replay starts after the given number: with seq 4 it is asked for what follows 3, so the
    // first line returned is the one just shown.
    const auto lines = journal::replay_file(path, seq - 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].payload, (Json{{"output", "key [secret hidden] printed"}}));
    EXPECT_THAT(support::read_file(path), ::testing::Not(HasSubstr("sk-live-42")));
    // Every line the session numbered is in the transcript, in order.
    std::uint64_t expected = 1;
    for (const auto& line : journal::replay_file(path, 0)) EXPECT_EQ(line.seq, expected++);
}

// The pump's stream decides what a chunk shows; the sink hands that on as
// it is, and scrubs the rest of the line.
TEST_F(WebViewSinkTest, AReleasedValueSplitAcrossChunksReachesNeitherTranscriptNorPages) {
    // This takes neither a session nor an app, so it is run before and after the streams to keep
    // released values from carrying over between tests.
    local_secrets::released::end_all();
    // The value is remembered under `s1`, the same id the pump below is built with.
    local_secrets::SecretsState{data_dir() / "agents" / "secrets"}.remember("s1", "sk-live-42");
    auto session = start(sink(), item_anchor);
    const auto chunk = [](const char* text) {
        return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
    };
    local_secrets::Streams pump{"s1"};
    // The end of this chunk, `sk-li`, could be the beginning of the value, so only `the key is `
    // comes out. The next chunk completes `sk-live-42` and comes out as `[secret hidden], keep
    // it`. Both must pass through the same pump in this order.
    session->journal("update", pump.update(chunk("the key is sk-li")));
    session->journal("update", pump.update(chunk("ve-42, keep it")));
    local_secrets::released::end_all();

    std::vector<std::string> shown;
    for (const auto& update : updates_of("update"))
        shown.push_back(update.at("payload").at("content").at("text").get<std::string>());
    EXPECT_EQ(shown, (std::vector<std::string>{"the key is ", "[secret hidden], keep it"}));
    const auto transcript = transcript_of(data_dir(), "s1");
    EXPECT_THAT(transcript, HasSubstr("[secret hidden], keep it"));
    // Looks for the first half alone, because a leaked `sk-li` would not match a search for the
    // whole value.
    EXPECT_THAT(transcript, ::testing::Not(HasSubstr("sk-li")));
}

TEST_F(WebViewSinkTest, AnAgentSessionWithoutProvenanceIsJournalledAndNeverShown) {
    sign_in(7);
    // The anchor names an agent, but no provenance is given, so there is no owner to compare with
    // user 7. Being signed in is therefore not enough for the line to be shown.
    auto session = start(sink(SinkSetup{.recovery_version = 1}), agent_anchor);
    session->journal("tool", {{"output", "x"}});
    EXPECT_THAT(transcript_of(data_dir(), "s1"), HasSubstr(R"("kind":"tool")"));
    EXPECT_TRUE(updates().empty());
}

TEST_F(WebViewSinkTest, PrivateLinesReachOnlyTheOwnersCurrentSignIn) {
    // Differs from `owner_7` in the origin alone: the same user number on another origin is a
    // different owner.
    const AgentProvenance elsewhere{.ownership_epoch = 3, .origin = "https://other.test", .owner = 7};
    struct Case {
        const char* name;
        std::optional<std::uint64_t> user;  // none: signed out
        AgentProvenance provenance;
    };
    const Case refused[] = {{"signed out", std::nullopt, owner_7},
                            {"another user", 8, owner_7},
                            {"another API origin", 7, elsewhere}};
    int n = 0;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        if (c.user)
            sign_in(*c.user);
        else
            auth::set_session(auth(), std::nullopt);
        // Each case gets its own id (`r0`, `r1`, `r2`) and so its own transcript; with a shared
        // one, the line of an earlier case would satisfy the check.
        const std::string sid = "r" + std::to_string(n++);
        auto session = start(sink(SinkSetup{.agent_provenance = c.provenance, .recovery_version = 1}), agent_anchor,
                             c.provenance, sid);
        // Drops what the start logged, so the check below covers the journal call alone. A refusal
        // for the wrong sign-in is expected to be silent, unlike a fence that timed out.
        logs.clear();
        session->journal("tool", {{"output", "x"}});
        EXPECT_THAT(transcript_of(data_dir(), sid), HasSubstr(R"("kind":"tool")"));
        EXPECT_THAT(logs.take_messages(), ::testing::IsEmpty());
    }
    // Checked over all refused cases together, and without a kind, so lines journalled by the
    // starts count too.
    EXPECT_TRUE(updates().empty());

    // The owner sees the next line of such a session, marked private.
    sign_in(7);
    auto mine = start(sink(SinkSetup{.agent_provenance = owner_7, .recovery_version = 1}), agent_anchor, owner_7, "m");
    mine->journal("tool", {{"output", "mine"}});
    // A private line may reach the pages after `journal` has returned, hence the wait; the item
    // session's line above is read directly.
    ASSERT_TRUE(support::wait_until([&] { return !updates_of("tool").empty(); }));
    const auto shown = updates_of("tool").at(0);
    EXPECT_EQ(shown.at("sid"), "m");
    EXPECT_EQ(shown.at("agent_provenance").dump(), R"({"ownership_epoch":3,"origin":"https://corvane.test","owner":7})");
    EXPECT_EQ(shown.at("private_to_owner"), true);

}

TEST_F(WebViewSinkTest, ALineJournalledInsideTheCommitFenceIsShownAtOnce) {
    // Started while signed out, so no earlier line is still on its way.
    auto session = start(sink(SinkSetup{.agent_provenance = owner_7, .recovery_version = 1}), agent_anchor, owner_7);
    sign_in(7);
    auto context = auth().context();
    ASSERT_TRUE(context);
    // Not left waiting for the lock its own caller holds.
    auto inside = auth().fenced(*context, 1s, [&]() -> std::expected<std::size_t, std::string> {
        session->journal("inside", Json::object());
        // Counted while the fence is still held, so a result of 1 means the update came out before
        // the lock was given up. A refused fence would return an error and fail the comparison as
        // well.
        return updates_of("inside").size();
    });
    EXPECT_EQ(inside, 1u);
}

TEST_F(WebViewSinkTest, APrivateLineWaitsForTheCommitLockNoLongerThanItsLimit) {
    sign_in(7);
    // The 200ms limit runs out while the holder below still has the lock, since the holder lets go
    // only when told to.
    auto session = start(sink(SinkSetup{.agent_provenance = owner_7, .recovery_version = 1, .fence_wait = 200ms}),
                         agent_anchor, owner_7);
    // Private lines are shown in order: once this one is, none of the start's
    // is still waiting, so the only line to meet the held lock is the tool's.
    session->journal("settled", Json::object());
    ASSERT_TRUE(support::wait_until([&] { return !updates_of("settled").empty(); }));

    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder{[&] {
        auto context = auth().context();
        ASSERT_TRUE(context);
        static_cast<void>(auth().fenced(*context, 1s, [&]() -> std::expected<void, std::string> {
            // Set from inside the fenced call, so once the test sees it, the lock is certainly
            // taken.
            held = true;
            while (!release) std::this_thread::yield();
            return {};
        }));
    }};
    ASSERT_TRUE(support::wait_until([&] { return held.load(); }));
    logs.clear();
    session->journal("tool", {{"output", "x"}});
    const std::string warning = "agents: emit agent:update failed: another change is being committed — try again";
    const bool warned = support::wait_until([&] {
        for (const auto& line : logs.take())
            if (line.message == warning && line.level == log::Level::warn) return true;
        return false;
    });
    // The outcome is kept in `warned` and judged only after the join, so a missing warning cannot
    // leave the holder thread running.
    release = true;
    holder.join();
    EXPECT_TRUE(warned);
    // The start's own updates may still arrive; the line itself is never shown.
    EXPECT_TRUE(updates_of("tool").empty());
    EXPECT_THAT(transcript_of(data_dir(), "s1"), HasSubstr(R"("kind":"tool")"));
}

TEST_F(WebViewSinkTest, AStandbySuccessorJournalsButShowsNothingUntilActivated) {
    const context_refresh::Launch launch{};
    auto session = start(sink(SinkSetup{.refresh = launch}), item_anchor);
    session->journal("tool", {{"n", 1}});
    EXPECT_TRUE(updates().empty());
    // The flag is reached through a pointer, so setting it here takes effect in the running sink
    // although `launch` itself is const.
    launch.activated->store(true);
    session->journal("tool", {{"n", 2}});
    const auto shown = updates_of("tool");
    // Exactly one update: activation does not bring back the line with n 1, which stays in the
    // transcript only.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].at("payload"), (Json{{"n", 2}}));
    const auto path = journal::journal_path(data_dir(), "s1");
    EXPECT_THAT(support::read_file(path), HasSubstr(R"("payload":{"n":1})"));
}

TEST_F(WebViewSinkTest, ATranscriptThatCannotBeWrittenStillShowsTheLine) {
    // A plain file stands where the data folder should be, so nothing can be created beneath it,
    // whatever rights the test runs with.
    const auto blocked = data_dir() / "not-a-folder";
    std::filesystem::create_directories(data_dir());
    support::write_file(blocked, "file");
    logs.clear();
    auto session = start(sink(SinkSetup{.data_dir = blocked}), item_anchor);
    session->journal("tool", {{"n", 1}});
    EXPECT_EQ(updates_of("tool").size(), 1u);
    bool noted = false;
    bool warned = false;
    for (const auto& line : logs.take()) {
        // The flags add up over all messages, so neither the order of the two nor other lines
        // between them matter.
        noted = noted || (line.level == log::Level::info && line.message.starts_with("agents: journal s1: "));
        warned = warned || (line.level == log::Level::warn &&
                            line.message.starts_with("agents: s1.jsonl could not be saved ("));
    }
    EXPECT_TRUE(noted);
    EXPECT_TRUE(warned);
}

// The notice a session puts before its next turn is the disk state's, and
// none while the free-space watch has not started.
TEST_F(WebViewSinkTest, TheDiskNoticeIsTheDiskStatesOnceItIsThere) {
    // One sink serves all three reads, which shows that it looks up the disk state on each call
    // and not once when built.
    auto page_sink = sink();
    EXPECT_EQ(page_sink->disk_notice(), std::nullopt);
    app_->manage<disk::DiskState>();
    auto& disk = app_->state<disk::DiskState>();
    EXPECT_EQ(page_sink->disk_notice(), std::nullopt);
    const disk::Reading low{.free_bytes = 80'000'000'000, .total_bytes = 2'000'000'000'000};
    // The notice carries only a generation and a level; the free and total bytes in its text come
    // from the latest reading, so both have to be set.
    disk.set_latest(disk::Latest{.reading = low, .thresholds = disk::thresholds_for(low.total_bytes)});
    disk.set_notice(disk::Notice{.generation = 2, .level = disk::NoticeLevel::clean});
    EXPECT_EQ(page_sink->disk_notice(),
              (session::DiskNotice{.generation = 2, .text = disk::notice_text(low.free_bytes, low.total_bytes)}));
}

}  // namespace
}  // namespace corvane::agents::commands::testing
