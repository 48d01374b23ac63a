// The capacity cache "agents/capacity.json" as start-up loads it. The
// oracle: what loads keeps the ledger's limits, saves, loads back the same
// entries and saves the same bytes again.

#include <cmath>
#include <cstdint>

#include "agents/capacity/capacity.h"
#include "oracle.h"
#include "scratch.h"

namespace {

namespace capacity = corvane::agents::capacity;
using corvane::fuzz::fail;

const corvane::fuzz::Scratch scratch;
// A fixed clock makes a failing input replay the same way, and both loads below judge sample ages
// against the same moment.
constexpr std::int64_t now = 1'700'000'000;

void check_limits(const capacity::Limits& limits, std::string_view text) {
    if (limits.empty() || limits.size() > capacity::max_windows) fail("limits of a size no reading has", text);
    // The finite test is needed beside the range tests: NaN is neither below 0 nor above 100, so
    // it would pass those two.
    for (const auto& [name, window] : limits)
        if (name.empty() || name.size() > 80 || !std::isfinite(window.utilization) || window.utilization < 0 ||
            window.utilization > 100 || window.at <= 0)
            fail("an unusable window loaded", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto path = scratch.fresh_file("agents/capacity.json", text);
    // The result is used without a failure check, so malformed text must also give a ledger that
    // meets every check below; one without entries skips the loop but still makes the round trip.
    const auto loaded = capacity::Ledger::load(path, now);
    if (loaded.entries.size() > capacity::max_entries) fail("more than 18 entries loaded", text);
    for (const auto& [key, entry] : loaded.entries) {
        const auto& snapshot = entry.snapshot;
        if (snapshot.state != capacity::Snapshot::State::not_reported || snapshot.error || snapshot.last_attempt_at || entry.pending)
            fail("an attempt survived loading", text);
        if (snapshot.limits) check_limits(*snapshot.limits, text);
        // This fails in both directions: saved without limits, and limits not marked as saved.
        if (snapshot.saved != snapshot.limits.has_value()) fail("saved without limits", text);
        if (snapshot.history.size() > capacity::max_samples) fail("history past its cap", text);
        for (const auto& sample : snapshot.history) {
            check_limits(sample.limits, text);
            // Both ends are inclusive: a sample at 1'700'000'000 passes, one at 1'700'000'001
            // fails.
            if (sample.at > now || sample.at < now - capacity::history_span) fail("a sample out of its week", text);
        }
    }
    // Within the cap a loaded ledger always encodes: its texts came from the
    // strict reader.
    const auto bytes = loaded.encode();
    if (!bytes) fail("a loaded ledger does not encode", text);
    // Saving goes to the path that held the fuzz input, so the next load reads the ledger's own
    // output.
    if (!loaded.save(path)) fail("a loaded ledger does not save", text);
    const auto again = capacity::Ledger::load(path, now);
    if (again.entries != loaded.entries) fail("the saved ledger loads otherwise", text);
    // Equal entries could still be written differently, so the bytes are compared too.
    if (again.encode() != bytes) fail("the written form is not stable", text);
    return 0;
}
