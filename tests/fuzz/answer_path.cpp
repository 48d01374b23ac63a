// The answer path's simulation with its schedule taken from the input: the
// first byte picks the queue's size limit, then each three bytes are one
// step (its kind, and two numbers that pick a session, a request or a
// mode). The oracle is the simulation's own: a request gets at most one
// distinct answer, every request still offered ends with one, no edit is
// refused once the faults stop and nothing stays owed after the drain.
// Inputs are cut to 64 steps, so one run stays well under a second.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "oracle.h"
#include "sim.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Each run's data folders go under the fuzz run's scratch base, which
    // the run removes even when afl-fuzz ends a harness with SIGKILL.
    if (const char* scratch = std::getenv("CORVANE_FUZZ_SCRATCH"); scratch != nullptr && *scratch != '\0')
        ::setenv("TMPDIR", scratch, 1);
    corvane::agents::sim::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sim = corvane::agents::sim;
    constexpr std::size_t most = 1 + 3 * 64;
    auto schedule = sim::from_bytes(std::span<const std::uint8_t>{data, size < most ? size : most});
    if (const auto failure = sim::run(schedule))
        corvane::fuzz::fail(failure->invariant, sim::describe(schedule) + failure->detail);
    return 0;
}
