// Crash points of the person's cancel: a live agent session holds two
// queued inputs when a failed write freezes the input queue, and the person
// cancels. The cancel runs in a real child that is killed with SIGKILL
// before and after each write step of every queue write it makes, and the
// answered cancel's child is killed too, before anything else could heal the
// queue. The agent side is then started again over the same folder and run
// until quiet. An input whose cancellation is on disk never runs again, and
// a cancel is answered only once every cancellation is on disk.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "agents/queue/refresh_store/refresh_store.h"
#include "support/child.h"
#include "support/core.h"
#include "support/crash_points.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"

namespace corvane::agents::commands {
namespace {

using States = std::map<std::string, std::string>;

constexpr std::int64_t restarted_at = 1'800'000'000;

bool open(const std::string& state) {
    return state == "queued" || state == "dispatched" || state == "uncertain" || state == "awaiting_reply";
}

class Folder {
public:
    // The cancel; with a crash point it should die there.
    support::RunResult cancel(std::vector<std::string> crash = {}) {
        std::vector<std::string> argv{support::built(CORVANE_CANCEL_PROBE), dir.path().string(),
                                      platform.origin()};
        argv.insert(argv.end(), crash.begin(), crash.end());
        return support::run(support::ChildOptions{.argv = argv}, {}, std::chrono::seconds(60));
    }
    // The agent side started again, run until quiet.
    support::RunResult restart() {
        return support::run(support::ChildOptions{.argv = {support::built(CORVANE_RECOVERY_PROBE), dir.path().string(),
                                                           platform.origin(), std::to_string(restarted_at)}},
                            {}, std::chrono::seconds(120));
    }

    // The saved state of each input, by input id.
    States saved() const {
        auto loaded = refresh_store::read_file(dir.path() / "agents" / "context_refresh.json");
        EXPECT_FALSE(loaded.freeze);
        States out;
        for (const auto& in : loaded.data.inputs)
            out[in.origin.owner_input()->input] = in.state.word(refresh_store::input_state_words);
        return out;
    }
    // Whether any operation still stands to hand the session's inputs on.
    bool handing_on() const {
        const auto loaded = refresh_store::read_file(dir.path() / "agents" / "context_refresh.json");
        for (const auto& op : loaded.data.operations)
            if (!op.is_closed()) return true;
        return false;
    }

    support::FakePlatform platform;
    support::TempDir dir{"corvane-cancel-crash"};
};

// After the restart, no input whose cancellation was saved may be open, nor
// may anything be left to hand it to another session.
void expect_cancelled_stay_cancelled(Folder& folder, const std::set<std::string>& cancelled) {
    const auto restarted = folder.restart();
    ASSERT_TRUE(restarted.ok()) << restarted.out << restarted.err;
    const auto after = folder.saved();
    for (const auto& id : cancelled) {
        SCOPED_TRACE(id);
        const auto found = after.find(id);
        if (found != after.end()) {
            EXPECT_FALSE(open(found->second)) << found->second;
        }
    }
    if (cancelled.size() == 2) {
        EXPECT_FALSE(folder.handing_on());
    }
}

std::set<std::string> cancelled_in(const States& states) {
    std::set<std::string> out;
    for (const auto& [id, state] : states)
        if (state == "cancelled") out.insert(id);
    return out;
}

TEST(CancelRun, WithoutAKillTheCancellationIsSavedBeforeTheAnswer) {
    Folder folder;
    const auto run = folder.cancel();
    ASSERT_EQ(run.exit_code, -1) << run.out << run.err;
    ASSERT_TRUE(run.out.starts_with("answered ")) << run.out << run.err;
    EXPECT_EQ(folder.saved(), (States{{"in-1", "cancelled"}, {"in-2", "cancelled"}}));
    expect_cancelled_stay_cancelled(folder, {"in-1", "in-2"});
}

using Point = support::CrashPoint;

// One test per write step and side; each series kills the child at that
// step of the cancel's first, second, … queue write until the cancel is
// answered before the write the series has reached.
class CancelCrashPoints : public ::testing::TestWithParam<Point> {};

TEST_P(CancelCrashPoints, ASavedCancellationSurvivesTheKill) {
    const auto& point = GetParam();
    for (std::size_t cycle = 1;; ++cycle) {
        SCOPED_TRACE("queue write " + std::to_string(cycle) + ", " + point.when + " " + point.step);
        Folder folder;
        const auto killed = folder.cancel({std::to_string(cycle), point.step, point.when});
        ASSERT_EQ(killed.exit_code, -1) << killed.out << killed.err;
        const auto before = folder.saved();
        const bool answered = killed.out.starts_with("answered ");
        if (answered) {
            EXPECT_EQ(before, (States{{"in-1", "cancelled"}, {"in-2", "cancelled"}}));
        }
        const auto cancelled = cancelled_in(before);
        if (!cancelled.empty()) expect_cancelled_stay_cancelled(folder, cancelled);
        if (HasFailure() || answered) {
            EXPECT_GT(cycle, 1u) << "the cancel made no queue write";
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, CancelCrashPoints, support::every_crash_point(), support::crash_point_name);

}  // namespace
}  // namespace corvane::agents::commands
