// The answer path's simulation on fixed seeds, each for a fixed number of
// steps; SIM_SEED (one seed, or "first-last") and SIM_STEPS in the
// environment run others. A failing seed prints its schedule, shrunk.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim.h"

namespace corvane::agents::sim {
namespace {

struct Seeds {
    std::vector<std::uint64_t> seeds;
    std::size_t steps = 0;
};

Seeds chosen(std::vector<std::uint64_t> fixed, std::size_t steps) {
    Seeds out{.seeds = std::move(fixed), .steps = steps};
    if (const char* given = std::getenv("SIM_STEPS")) out.steps = std::stoull(given);
    if (const char* given = std::getenv("SIM_SEED")) {
        const std::string text{given};
        const auto dash = text.find('-');
        const auto first = std::stoull(text.substr(0, dash));
        const auto last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
        out.seeds.clear();
        for (auto seed = first; seed <= last; ++seed) out.seeds.push_back(seed);
    }
    return out;
}

void run_seeds(const Seeds& seeds) {
    for (const auto seed : seeds.seeds) {
        const auto schedule = from_seed(seed, seeds.steps);
        const auto failure = run(schedule);
        if (!failure) continue;
        const auto shrunk = shrink(schedule, *failure);
        const auto again = run(shrunk);
        ADD_FAILURE() << "seed " << seed << ", " << seeds.steps << " steps: \"" << failure->invariant
                      << "\" broken after step " << failure->step << ": " << failure->detail << "\nshrunk to "
                      << shrunk.steps.size() << " steps"
                      << (again ? ": \"" + again->invariant + "\": " + again->detail : std::string{}) << "\n"
                      << describe(shrunk);
    }
}

// Seeds that reach a reply held back while its request is offered again,
// a queue over its limit, restart recovery's ceiling, a day's expiry and a
// restart between the queue's write and the outbox's.
// SIM_SCHEDULE in the environment runs one schedule written by hand.
TEST(Simulation, AScheduleByHand) {
    const char* given = std::getenv("SIM_SCHEDULE");
    if (given == nullptr) GTEST_SKIP() << "SIM_SCHEDULE is not set";
    const auto schedule = parse(given);
    ASSERT_TRUE(schedule) << "not a schedule: " << given;
    const auto failure = run(*schedule);
    EXPECT_FALSE(failure) << "\"" << failure->invariant << "\" broken after step " << failure->step << ": "
                          << failure->detail << "\n" << describe(*schedule);
}

TEST(Simulation, FixedSeedsKeepOneAnswerPerRequest) { run_seeds(chosen({1, 2, 3, 4, 5, 6, 7, 8}, 400)); }

}  // namespace
}  // namespace corvane::agents::sim
