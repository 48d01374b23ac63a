/*
 * Drives the pass rules with real probes, one awaited at a time, and hands the collected results
 * to decide.
 */
#include "agents/commands/launch/prepared/account_choice_pass.h"

#include <utility>

namespace corvane::agents::commands {

// The limit itself is excluded: a refresh of exactly six seconds is not fresh.
usage::Fresh probe_freshness(std::chrono::nanoseconds took) {
    return took < fresh_probe_limit ? usage::Fresh::yes : usage::Fresh::no;
}

boost::asio::awaitable<std::optional<usage::LaunchReason>> choose_start_account(Choice choice,
                                                                              CandidateProbe& probe) {
    // Leftover entries would shift the probes against their candidates.
    choice.probed.clear();
    if (pass_runs(choice.bound_headroom, choice.previous_move)) {
        while (pass_continues(choice.probed, choice.candidates.size(), choice.previous_move)) {
            // This reference is held across the await, so `candidates` must not change inside the
            // loop.
            const CapacityAccount& candidate = choice.candidates[choice.probed.size()];
            usage::Headroom headroom = co_await probe.probe(candidate);
            choice.probed.push_back(std::move(headroom));
        }
    }
    co_return decide(choice);
}

}  // namespace corvane::agents::commands
