// The scrubber's oracle over fixed seeds: random values, chunks, turn ends,
// hand-offs, relayed JSON lines, kept texts and changes of the values
// across three sessions; every case checked against the rule worked out
// naively (tests/fuzz/scrub_oracle.h). SCRUB_SEED in the environment (one
// seed, or "first-last") runs others. The fuzz harness secret_scrubber runs
// the same driver on the fuzzer's bytes.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fuzz/scrub_oracle.h"

namespace corvane::scrub_oracle {
namespace {

struct Seeds {
    std::uint64_t first = 1;
    std::uint64_t last = 150;
};

Seeds chosen() {
    Seeds out;
    if (const char* given = std::getenv("SCRUB_SEED")) {
        const std::string text{given};
        const auto dash = text.find('-');
        out.first = std::stoull(text.substr(0, dash));
        out.last = dash == std::string::npos ? out.first : std::stoull(text.substr(dash + 1));
    }
    return out;
}

TEST(ScrubOracle, EveryTextShowsWhatTheRuleLetsShow) {
    const auto seeds = chosen();
    const auto began = std::chrono::steady_clock::now();
    std::size_t failed = 0;
    for (auto seed = seeds.first; seed <= seeds.last && failed < 5; ++seed) {
        SeededChoices choices{seed};
        if (const auto failure = Case{choices}.run()) {
            ADD_FAILURE() << "seed " << seed << ": " << *failure;
            ++failed;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    std::printf("seeds %llu-%llu in %.1f s\n", static_cast<unsigned long long>(seeds.first),
                static_cast<unsigned long long>(seeds.last), took.count());
}

}  // namespace
}  // namespace corvane::scrub_oracle
