// The scrubber's oracle over fixed seeds: random values, chunks, turn ends,
// hand-offs and changes of the values across three sessions; every case
// checked against a naive model (tests/fuzz/scrub_oracle.h). The fuzz
// harness secret_scrubber runs the same driver on the fuzzer's bytes.

#include <gtest/gtest.h>

#include "fuzz/scrub_oracle.h"

namespace corvane::scrub_oracle {
namespace {

constexpr std::uint64_t cases = 400;

TEST(ScrubOracle, NoValueShowsAndNoOtherByteIsLost) {
    for (std::uint64_t seed = 1; seed <= cases; ++seed) {
        SeededChoices choices{seed};
        const auto failure = Case{choices}.run();
        ASSERT_FALSE(failure) << "seed " << seed << ": " << *failure;
    }
}

}  // namespace
}  // namespace corvane::scrub_oracle
