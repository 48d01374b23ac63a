// Session records: summaries joined from live sessions and index entries,
// the write-back that saves only on change, and the tallies.

#include <cerrno>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "durable/file_ops.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"
#include "agents/runtime/state/values.h"
#include "json/reader.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/recording_sink.h"

namespace corvane::agents {
namespace {

using session::SessionAnchor;
using session::SessionSummary;
using session::State;

// A plain index row without title, profile or extras. The state goes through state_of, so a test
// can pass a text that is no known state.
journal::IndexEntry entry(std::string sid, std::string state = "running") {
    journal::IndexEntry row;
    row.sid = std::move(sid);
    row.engine = "codex";
    row.cwd = "/w";
    row.anchor = {{"kind", "item"}, {"group", 1}, {"id", 2}};
    row.state = session::state_of(state);
    row.started = 100;
    return row;
}

// Uses the same engine, folder, anchor and start time as entry(), so a test sees differences
// between a row and its live session just where it sets them.
SessionSummary live(std::string sid, SessionAnchor anchor = {SessionAnchor::Item{1, 2}}) {
    SessionSummary s;
    s.sid = std::move(sid);
    s.engine = "codex";
    s.profile = "default";
    s.cwd = "/w";
    s.anchor = std::move(anchor);
    s.state = State::running;
    s.started = 100;
    return s;
}

// A row's lane proof is read with the proof's own reader: one that does
// not read is a session without a proof, and the rest of the row stands.
TEST(SummaryFromEntry, KeepsOnlyALaneProofThatReads) {
    const json::Value proof = json::parse(
        R"({"scope":{"origin":"https://c.example","owner":7,"machine_uid":"m-1"},"host_epoch":1,"lane":"quick",)"
        R"("config_revision":2,"policy":"ask"})").value();
    // Each bad value spoils the proof in another way: wrong type, a required key missing, or an
    // unknown key inside the nested scope.
    struct Case {
        std::string_view name;
        json::Value value;
        bool kept;
    };
    json::Value no_epoch = proof;
    no_epoch.erase("host_epoch");
    json::Value extra = proof;
    extra["scope"]["note"] = 1;
    const Case cases[] = {
        {"a proof", proof, true},
        {"a text", "quick", false},
        {"no host epoch", no_epoch, false},
        {"a scope with another key", extra, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = entry("s1");
        row.set_extra("personal_lane", c.value);
        const auto summary = summary_from_entry(row);
        // A kept proof must equal the input, key for key. A refused one leaves the field empty and
        // does not make the reading of the row fail.
        EXPECT_EQ(summary.personal_lane, c.kept ? std::optional{proof} : std::nullopt);
        EXPECT_EQ(summary.sid, "s1");
    }
}

// Holds one index and one set of live sessions over a temp folder. A test calls make() first with
// the index rows, then add_live() for the sessions that are running, and then the functions under
// test.
class RecordsTest : public ::testing::Test {
protected:
    // The clock comes from agents_, so that is built before state_. No index file is written here;
    // one appears when something is first saved.
    SessionsState& make(std::vector<journal::IndexEntry> rows) {
        journal::Index index;
        index.sessions = std::move(rows);
        agents_ = std::make_unique<AgentsState>(SharedFacts{.data_dir = dir_.path()});
        state_ = std::make_unique<SessionsState>(dir_.path(), agents_->clock(), std::move(index));
        return *state_;
    }
    // The session is stored under its summary's sid and also returned, so a test can go on to
    // change it, for example to mark it busy. It needs the state that make() builds.
    std::shared_ptr<session::Session> add_live(SessionSummary summary) {
        auto object = support::live_session(summary);
        state_->sessions.with([&](auto& map) { map[summary.sid] = object; });
        return object;
    }
    std::filesystem::path index_file() const { return dir_ / "agents/index.json"; }
    // Puts text in the file that no save would write. If it is still there afterwards, nothing was
    // saved; if it is gone, the index was written.
    void mark_file() {
        std::filesystem::create_directories(index_file().parent_path());
        support::write_file(index_file(), "marker");
    }
    json::Value stored_row(std::size_t at = 0) {
        return json::parse(support::read_file(index_file()))->at("sessions").at(at);
    }

    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "test"}};
    support::TempDir dir_;
    std::unique_ptr<AgentsState> agents_;
    // Members are destroyed in reverse order, so this state goes before agents_, whose clock it
    // was given, and both go before the temp folder and the runtime.
    std::unique_ptr<SessionsState> state_;
    context_refresh::RefreshState refresh_;
};

TEST_F(RecordsTest, RecordSavesOnlyWhenTheEntryChanged) {
    auto& state = make({entry("s1")});
    auto summary = live("s1");
    record(state, summary);  // model, extras and state written: a change
    // The row had neither of these extras. The first record adds them with their default values,
    // and that is part of the change that causes the save.
    EXPECT_EQ(stored_row().at("recovery_version"), 0);
    EXPECT_EQ(stored_row().at("continuation_selection_confirmed"), false);

    mark_file();
    // The same summary again leaves the row equal to what it was, so the marker must survive.
    record(state, summary);
    EXPECT_EQ(support::read_file(index_file()), "marker");

    summary.title = "Renamed";
    record(state, summary);
    EXPECT_EQ(stored_row().at("title"), "Renamed");

    // A deleted file is written again though nothing changed.
    std::filesystem::remove(index_file());
    // Comparing rows alone would miss this, as the row in memory still matches the summary. The
    // missing file is a reason of its own to save.
    record(state, summary);
    EXPECT_TRUE(std::filesystem::is_regular_file(index_file()));

    // A sid without an entry saves only after a failed save.
    mark_file();
    record(state, live("unknown"));
    EXPECT_EQ(support::read_file(index_file()), "marker");
    // Stands in for an earlier save that failed. The next record then writes the whole index,
    // though it finds no row for its own sid, and the successful save takes the path off the list.
    journal::index_retry().add(index_file());
    record(state, live("unknown"));
    EXPECT_NE(support::read_file(index_file()), "marker");
    EXPECT_FALSE(journal::index_retry().contains(index_file()));
}

// Every rename fails, as a full or read-only disk would make it.
class FailingRename final : public durable::FileOps {
public:
    // Follows the contract of the system call: -1, with the reason in errno. The other file
    // operations keep their normal behaviour, so a save gets as far as the rename and no further.
    int rename(const std::filesystem::path&, const std::filesystem::path&) override {
        errno = ENOSPC;
        return -1;
    }
};

TEST_F(RecordsTest, AFailedIndexSaveIsRetriedByTheNextRecord) {
    auto& state = make({entry("s1")});
    // A separate index saved to the same path. The failure is noted by path, which is how a later
    // record on the fixture's state can pick it up.
    journal::Index index;
    index.sessions = {entry("s1")};
    FailingRename full_disk;
    const auto failed = index.save(index_file(), full_disk);
    ASSERT_FALSE(failed.has_value());
    // The part after the prefix depends on the system's error text, so it is not compared.
    EXPECT_TRUE(failed.error().starts_with("write agents/index.json: ")) << failed.error();
    EXPECT_TRUE(journal::index_retry().contains(index_file()));
    EXPECT_FALSE(std::filesystem::exists(index_file()));

    // Nothing of the entry changes, yet the pending retry writes the file.
    auto summary = live("s1");
    // The first record fills in the row and would save in any case. The marker and the retry are
    // then set again, so the second record has nothing but the retry to make it write.
    record(state, summary);
    mark_file();
    journal::index_retry().add(index_file());
    record(state, summary);
    EXPECT_EQ(stored_row().at("sid"), "s1");
    EXPECT_FALSE(journal::index_retry().contains(index_file()));
}

TEST_F(RecordsTest, RecordKeepsWhatTheSummaryDoesNotCarry) {
    auto row = entry("s1");
    row.detail = "earlier detail";
    // The live summary built below has none of these values. They can reach the stored row just by
    // being left alone.
    row.stop = json::Value{{"reason", "idle"}, {"value", 5}};
    row.continued_from = json::Value{{"sid", "s0"}, {"memory", "loaded"}};
    row.set_extra("personal_lane", {{"lane", 1}});
    // This extra makes the session a standby one, which protects continued_from in record and
    // hides the session from the lookups at the end.
    row.set_extra("refresh_standby", true);
    row.set_extra("work", "w-1");
    auto& state = make({row});
    // A live session is added so that the lookups below refuse a session that really is running,
    // not one that is merely absent.
    add_live(live("s1"));

    auto summary = live("s1");
    summary.title = "T";
    summary.state = State::exited;
    record(state, summary);
    const auto stored = stored_row();
    EXPECT_EQ(stored.at("detail"), "earlier detail");
    EXPECT_EQ(stored.at("stop"), (json::Value{{"reason", "idle"}, {"value", 5}}));
    EXPECT_EQ(stored.at("personal_lane"), (json::Value{{"lane", 1}}));
    EXPECT_EQ(stored.at("continued_from").at("sid"), "s0");  // standby: not touched
    EXPECT_EQ(stored.at("title"), "T");
    EXPECT_EQ(stored.at("state"), "exited");
    // The summary carries no end time. It is set because the state went from running to exited.
    EXPECT_TRUE(stored.at("ended").is_number_unsigned());
    // Existing extras keep their place; new ones follow.
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    // The last seven keys are the three extras the row came with, in their old order, and the four
    // that record adds. This needs a JSON type that keeps the order of insertion.
    const std::vector<std::string> tail(keys.end() - 7, keys.end());
    EXPECT_THAT(tail, ::testing::ElementsAre("personal_lane", "refresh_standby", "work", "recovery_version",
                                             "runtime_selection", "launch_reason",
                                             "continuation_selection_confirmed"));

    // A standby session is handed out to nobody, even while live.
    EXPECT_FALSE(operation_summary(state, "s1").has_value());
    EXPECT_FALSE(session_summary(state, refresh_, "s1").has_value());
    EXPECT_TRUE(live_summaries(state).empty());
    EXPECT_TRUE(session_list(state, refresh_).empty());
}

// No session is live here, so both summaries come from the index alone. The first row is full of
// values of the wrong kind and the second has values to convert.
TEST_F(RecordsTest, RebuiltSummariesReadTheEntry) {
    auto odd = entry("s1", "paused");
    // A number written as text does not count as a version, so the summary shows 0. In the same
    // way host_handoff must be the boolean true, and 1 gives false.
    odd.set_extra("recovery_version", "2");
    odd.set_extra("host_handoff", 1);
    odd.anchor = "not an anchor";
    auto named = entry("s2", "exited");
    named.profile = "p9";
    named.label = "given";
    named.custom_label = "mine";
    // The version is kept in eight bits: 258 - 256 leaves the 2 expected below.
    named.set_extra("recovery_version", 258);
    named.set_extra("host_handoff", true);
    named.set_extra("worker", {{"parent", 4}, {"index", 2}});
    named.set_extra("launch_reason", "not an object");
    auto& state = make({odd, named});

    const auto first = operation_summary(state, "s1");
    ASSERT_TRUE(first.has_value());
    // The row's state was "paused", which is no known state, and it comes out as failed.
    EXPECT_EQ(first->state, State::failed);
    EXPECT_EQ(first->recovery_version, 0);
    EXPECT_FALSE(first->host_handoff);
    EXPECT_EQ(first->profile, "default");
    // An anchor that cannot be read is replaced by this default, so the row still gives a summary.
    EXPECT_EQ(first->anchor, (SessionAnchor{SessionAnchor::Discuss{0, std::nullopt}}));
    // Without a live session there is nothing to steer, and the summary says so with a reason.
    EXPECT_EQ(first->steering, (session::SteeringCapability{1, false, "session_ended"}));

    const auto second = operation_summary(state, "s2");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->recovery_version, 2);
    EXPECT_TRUE(second->host_handoff);
    EXPECT_EQ(second->profile, "p9");
    // The custom label wins over the given one.
    EXPECT_EQ(second->label, "mine");
    EXPECT_EQ(second->worker, (session::WorkerOf{4, 2, 0}));
    EXPECT_FALSE(second->launch_reason.has_value());
    // Fixes the order of the keys and how empty fields appear. Most are written as null, but the
    // empty launch_reason is left out altogether, and so is the worker's parent epoch of 0.
    EXPECT_EQ(session::to_json(*second).dump(),
              R"({"recovery_version":2,"host_handoff":true,"sid":"s2","engine":"codex","profile":"p9",)"
              R"("agent_provenance":null,"runtime_selection":null,"model":null,"effort":null,"cwd":"/w",)"
              R"("anchor":{"kind":"item","group":1,"id":2},"state":"exited","title":null,"started":100,)"
              R"("pending_permissions":0,"detail":null,"acp_session_id":null,"config_options":null,)"
              R"("available_commands":null,"capabilities":null,)"
              R"("steering":{"version":1,"supported":false,"reason":"session_ended"},)"
              R"("corvane_tools":{"state":"none"},"corvane_tools_ready":false,"usage":null,"additional_dirs":[],)"
              R"("seq":0,"label":"mine","workflow":null,"invocation":null,"pinned":false,"archived":false,)"
              R"("commits":[],"continued_from":null,"continued_in":null,"turn_request":null,)"
              R"("worker":{"parent":4,"index":2}})");
}

TEST_F(RecordsTest, LiveSummariesMergeTheEntry) {
    // The row and its live session disagree on purpose, to show which side wins for each field.
    auto row = entry("s1");
    row.effort = "high";
    row.profile = "p2";
    row.custom_label = "mine";
    row.pinned = true;
    auto& state = make({row, entry("s2")});
    auto with_effort = live("s1");
    with_effort.effort = "low";
    add_live(with_effort);
    add_live(live("s2"));
    add_live(live("s3"));  // no entry

    auto merged = operation_summary(state, "s1");
    ASSERT_TRUE(merged.has_value());
    // The live effort replaces the row's "high". For the profile it is the other way round: the
    // row's p2 wins over the live "default".
    EXPECT_EQ(merged->effort, "low");
    EXPECT_EQ(merged->profile, "p2");
    EXPECT_EQ(merged->label, "mine");
    EXPECT_TRUE(merged->pinned);
    // Neither side has an effort for s2, so none is made up.
    EXPECT_EQ(operation_summary(state, "s2")->effort, std::nullopt);
    EXPECT_TRUE(operation_summary(state, "s3").has_value());
    EXPECT_EQ(live_summaries(state).size(), 3u);
    EXPECT_EQ(cwd_of(state, "s3"), "/w");
    EXPECT_EQ(cwd_of(state, "nowhere"), std::nullopt);
}

TEST_F(RecordsTest, StalePositionsAreCorrected) {
    auto& state = make({entry("a"), entry("b")});
    // Swaps the rows behind the back of the position map, which still says that a is at 0 while it
    // is now at 1.
    state.index.with([](journal::Index& index) { std::swap(index.sessions[0], index.sessions[1]); });
    state.index.with([&](journal::Index& index) {
        // The lookup is given the index that is already held, so it can be called from inside
        // with(). It has to compare the sid at the noted position, or it would return row b here.
        const auto* found = state.index_entry(index, "a");
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->sid, "a");
    });
    EXPECT_EQ(state.index_pos.copy().at("a"), 1u);
    // After the swap a is the last row, so this removes it, and its noted position 1 is now past
    // the end. The lookup must return null and forget the position.
    state.index.with([](journal::Index& index) { index.sessions.pop_back(); });
    state.index.with([&](journal::Index& index) { EXPECT_EQ(state.index_entry(index, "a"), nullptr); });
    EXPECT_FALSE(state.index_pos.copy().contains("a"));
}

// The first number of a tally counts agent sessions and the second all others.
TEST_F(RecordsTest, TalliesSplitAgentSessionsFromOthers) {
    auto& state = make({});
    const SessionAnchor agent{SessionAnchor::Agent{1, 9}};
    support::set_busy(*add_live(live("agent", agent)), true);
    support::set_busy(*add_live(live("item1")), true);
    support::set_busy(*add_live(live("item2")), true);
    add_live(live("idle"));
    auto ended = live("ended");
    ended.state = State::exited;
    // Marked busy although it has exited, so it must be left out of both tallies. That leaves one
    // agent and three others live, 1 + 3 = 4, while busy drops the idle one as well.
    support::set_busy(*add_live(ended), true);
    EXPECT_EQ(busy_tally(state), (SessionTally{1, 2}));
    EXPECT_EQ(live_tally(state), (SessionTally{1, 3}));
    EXPECT_EQ(live_sessions(state), 4u);
}

// Two sessions share the start time 200, so the tie rule decides between them. The older row comes
// first in the index, which shows that the list is sorted and not just copied.
TEST_F(RecordsTest, TheListSortsNewestFirstIndexRowsBeforeUnindexedLive) {
    auto older = entry("old");
    older.started = 50;
    auto same = entry("same-indexed");
    same.started = 200;
    auto& state = make({older, same});
    auto unindexed = live("same-live");
    unindexed.started = 200;
    add_live(unindexed);
    std::vector<std::string> sids;
    for (const auto& summary : session_list(state, refresh_)) sids.push_back(summary.sid);
    EXPECT_THAT(sids, ::testing::ElementsAre("same-indexed", "same-live", "old"));
}

TEST(StateHelpers, WorkerLinks) {
    struct Case {
        std::string_view worker;
        std::optional<WorkerLink> link;
    };
    // The parent must be at least 1 and the index must lie between 1 and 4294967295, the largest
    // 32-bit value; one more is refused and not wrapped to 0. A bad parent_epoch is milder: it
    // reads as 0 and the link stands.
    const Case cases[] = {
        {R"({"parent":4,"index":1,"parent_epoch":3})", WorkerLink{4, 1, 3}},
        {R"({"parent":4,"index":4294967295})", WorkerLink{4, 4294967295u, 0}},
        {R"({"parent":4,"index":2,"parent_epoch":-1})", WorkerLink{4, 2, 0}},
        {R"({"parent":4,"index":0})", std::nullopt},
        {R"({"parent":0,"index":1})", std::nullopt},
        {R"({"parent":-4,"index":1})", std::nullopt},
        {R"({"parent":4,"index":"1"})", std::nullopt},
        {R"({"parent":4,"index":4294967296})", std::nullopt},
        {R"([4,1])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.worker);
        journal::IndexEntry row;
        row.set_extra("worker", *json::parse(c.worker));
        EXPECT_EQ(worker_entry(row), c.link);
    }
    // A row without the extra has no link, the same answer as for a value that does not read.
    EXPECT_EQ(worker_entry(journal::IndexEntry{}), std::nullopt);

}

TEST(StateHelpers, CanonicalFoldersResolveLinks) {
    support::TempDir dir;
    std::filesystem::create_directories(dir / "real/sub");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // The expected path is resolved too, since the temp folder may itself lie behind a link.
    EXPECT_EQ(canonical_dir(dir / "link/sub/../sub"), std::filesystem::canonical(dir / "real/sub"));
    EXPECT_EQ(canonical_dir(dir / "missing").error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// Two callers ask while the capture is held back, then the capture fails. Both must get the same
// fallback, and a later caller must get it too without a new capture.
TEST(StateShellEnv, OneCaptureForAllCallersAndTheFallbackWhenItDies) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"}};
    // Atomic because the capture and the test's own thread both use it. The counter and the
    // promise are captured by reference and declared before shell, so they outlive it.
    std::atomic<int> captures{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    shellenv::LoginShell shell{&runtime, "/home/ada", [&]() -> shellenv::ShellEnv {
                                   // Counted before the wait, so the test can see that the capture
                                   // has begun while it is still blocked.
                                   ++captures;
                                   released.wait();
                                   throw std::runtime_error("capture died");
                               }};
    std::vector<std::future<shellenv::ShellEnv>> answers;
    for (int i = 0; i < 2; ++i)
        answers.push_back(boost::asio::co_spawn(runtime.executor(), shell.shellenv(), boost::asio::use_future));
    // Releasing only after the capture has started makes sure it is this blocked one that both
    // answers come from.
    ASSERT_TRUE(support::wait_until([&] { return captures.load() == 1; }));
    release.set_value();
    const auto first = answers[0].get();
    EXPECT_EQ(answers[1].get(), first);
    // The flag tells callers that these values are a fallback: the home folder given to the
    // constructor and a default shell.
    EXPECT_TRUE(first.is_degraded);
    EXPECT_EQ(first.home, "/home/ada");
    EXPECT_EQ(first.shell, "/bin/zsh");
    auto later = boost::asio::co_spawn(runtime.executor(), shell.shellenv(), boost::asio::use_future);
    EXPECT_EQ(later.get(), first);
    // Still one after the third call, so the fallback is remembered even though the capture threw.
    EXPECT_EQ(captures.load(), 1);
}

}  // namespace
}  // namespace corvane::agents
