// Crash points of a private job's road: the agent side runs in a real child
// (tests/agents/lanes/lanes_probe.cpp) with an enabled "quick" lane on a
// fake grok, and is killed with SIGKILL before and after each step of its
// first, second, … receipts-file write, then restarted until quiet. Whatever
// the kill, the engine got the prompt at most once, every result posted
// for the job is the same one ("completed" only when the prompt arrived),
// the platform echoed it, and no receipt remains.

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/personal_jobs/lane_road.h"
#include "agents/personal_jobs/records/records.h"
#include "agents/personal_jobs/records/store.h"
#include "support/child.h"
#include "support/core.h"
#include "support/crash_points.h"
#include "support/display_environment.h"

namespace corvane::agents::personal_jobs::testing {
namespace {

// A data folder with the road's lane saved, and grok on its login shell's
// path.
class Seeded {
public:
    Seeded(const std::string& origin, const RoadEngine& engine) : origin_{origin} {
        engine.install(dir.path(), dir.path() / "bin");
        auto store = Store::open(dir.path(), scope());
        EXPECT_TRUE(store.configure(road_config(), 0));
    }

    [[nodiscard]] Scope scope() const { return Scope{origin_, 7, "m-1"}; }
    [[nodiscard]] std::vector<Receipt> receipts() const {
        auto all = Store::open(dir.path(), scope()).receipts();
        EXPECT_TRUE(all) << all.error();
        return all.value_or(std::vector<Receipt>{});
    }

    support::RunResult run(std::vector<std::string> crash = {}) {
        std::vector<std::string> argv{support::built(CORVANE_LANES_PROBE), dir.path().string(), origin_};
        argv.insert(argv.end(), crash.begin(), crash.end());
        return support::run(support::ChildOptions{.argv = argv}, {}, std::chrono::seconds(180));
    }

    support::TempDir dir{"corvane-lanes-crash"};

private:
    std::string origin_;
};

struct Road {
    Road() { platform.serve("m-1"); }
    RoadPlatform platform;
    RoadEngine engine;
    Seeded seeded{platform.origin(), engine};
};

// Whatever the kill: the job's end as a run without one leaves it.
void expect_settled_once(const Road& road) {
    const auto prompts = road.engine.prompts_seen();
    EXPECT_LE(prompts, 1u);
    const auto results = road.platform.results();
    ASSERT_FALSE(results.empty());
    const std::set<Json> finals(results.begin(), results.end());
    EXPECT_EQ(finals.size(), 1u) << results.front().dump();
    if (results.front().at("state") == "completed") {
        EXPECT_EQ(prompts, 1u);
    }
    EXPECT_TRUE(road.platform.echoed());
    EXPECT_TRUE(road.seeded.receipts().empty());
}

TEST(LanesRun, WithoutAKillTheJobRunsOnceAndSettles) {
    Road road;
    const auto run = road.seeded.run();
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    expect_settled_once(road);
    if (HasFailure()) return;
    EXPECT_EQ(road.engine.prompts_seen(), 1u);
    EXPECT_EQ(road.platform.results().front().at("state"), "completed");
}

using Point = support::CrashPoint;

// One test per write step and side, so each kill series has its own time
// limit; each series kills the child at that step of its first, second, …
// receipts write until a run makes fewer writes than that.
class LanesCrashPoints : public ::testing::TestWithParam<Point> {};

TEST_P(LanesCrashPoints, TheJobEndsOnceAcrossAKill) {
    const auto& point = GetParam();
    for (std::size_t cycle = 1;; ++cycle) {
        SCOPED_TRACE("receipts write " + std::to_string(cycle) + ", " + point.when + " " + point.step);
        Road road;
        const auto killed = road.seeded.run({std::to_string(cycle), point.step, point.when});
        if (killed.ok()) {
            // Fewer writes than the cycle: the series is done.
            EXPECT_GT(cycle, 1u);
            break;
        }
        ASSERT_EQ(killed.exit_code, -1) << killed.out;
        EXPECT_EQ(killed.out, "");
        const auto restarted = road.seeded.run();
        ASSERT_TRUE(restarted.ok()) << restarted.out << restarted.err;
        expect_settled_once(road);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, LanesCrashPoints, support::every_crash_point(), support::crash_point_name);

}  // namespace
}  // namespace corvane::agents::personal_jobs::testing
