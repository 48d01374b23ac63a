// Crash points: the queue runs in a real child that is killed with SIGKILL
// just before or after each write step of enqueue, take and acknowledge; a
// restarted child repeats the unanswered call.

#include <gtest/gtest.h>

#include "agents/queue/refresh_store/refresh_store.h"
#include "support/child.h"
#include "support/core.h"

namespace corvane::agents::refresh_store {
namespace {

struct Call {
    std::string op;
    std::string state_after;  // the input's state once the call is on disk
};

const std::vector<Call> calls = {
    {"accept", "queued"},
    {"take", "dispatched"},
    {"result", "awaiting_reply"},
    {"acknowledge", "awaiting_reply"},
    {"settle", "completed"},
};

support::RunResult probe(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{support::built(CORVANE_REFRESH_STORE_PROBE), dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(support::ChildOptions{.argv = argv});
}

// The one input's state and whether its acknowledgement is recorded; none
// when the queue holds no input.
std::optional<std::pair<std::string, bool>> saved(const std::filesystem::path& dir) {
    auto loaded = read_file(dir / "agents" / "context_refresh.json");
    EXPECT_FALSE(loaded.freeze);
    EXPECT_LE(loaded.data.inputs.size(), 1u);
    if (loaded.data.inputs.empty()) return std::nullopt;
    const auto& in = loaded.data.inputs[0];
    return std::pair{std::string{in.state.word(input_state_words)}, in.acknowledged_turn.has_value()};
}

// One test per call, so that each kill series has its own time limit.
class QueueCrashPoints : public ::testing::TestWithParam<std::size_t> {};

TEST_P(QueueCrashPoints, EveryInputExactlyOnceAcrossAKill) {
    const std::vector<std::string> steps = {"open", "write", "fsync", "rename", "flush_folder"};
    const std::size_t k = GetParam();
    for (const auto& step : steps) {
        for (const std::string when : {"before", "after"}) {
            SCOPED_TRACE(calls[k].op + " " + when + " " + step);
            support::TempDir dir;
            for (std::size_t i = 0; i < k; ++i) ASSERT_TRUE(probe(dir.path(), {calls[i].op}).ok());
            const auto before = saved(dir.path());
            auto killed = probe(dir.path(), {calls[k].op, step, when});
            EXPECT_EQ(killed.exit_code, -1);
            EXPECT_EQ(killed.out, "");
            const bool on_disk = step == "flush_folder" || (step == "rename" && when == "after");
            const auto after_kill = saved(dir.path());
            if (!on_disk) {
                EXPECT_EQ(after_kill, before);
            } else {
                ASSERT_TRUE(after_kill);
                EXPECT_EQ(after_kill->first, calls[k].state_after);
            }

            auto repeated = probe(dir.path(), {calls[k].op});
            ASSERT_TRUE(repeated.ok());
            std::string expected = "ok\n";
            if (calls[k].op == "accept") expected = on_disk ? "false\n" : "true\n";
            if (calls[k].op == "take" && on_disk)
                expected = "error: This input was already dispatched; its outcome requires reconciliation.\n";
            EXPECT_EQ(repeated.out, expected);
            const auto final_state = saved(dir.path());
            ASSERT_TRUE(final_state);
            EXPECT_EQ(final_state->first, calls[k].state_after);
            EXPECT_EQ(final_state->second, k >= 3);
            // Later calls still find the input once and move it on.
            for (std::size_t i = k + 1; i < calls.size(); ++i) ASSERT_EQ(probe(dir.path(), {calls[i].op}).out, "ok\n");
            EXPECT_EQ(saved(dir.path())->first, "completed");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, QueueCrashPoints, ::testing::Range<std::size_t>(0, calls.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return calls[info.param].op; });

}  // namespace
}  // namespace corvane::agents::refresh_store
