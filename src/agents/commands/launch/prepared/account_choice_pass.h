#pragma once

// The capacity account choice's probing pass: candidates probed one after
// another, so a healthy first backup costs one limits refresh.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/prepared/account_choice.h"

namespace corvane::agents::commands {

// How the start probes one candidate. The implementation gives unknown for
// a candidate whose model does not resolve, whose engine is unknown or
// that admission refuses now, before or after its limits refresh, without
// holding a lock across the refresh.
class CandidateProbe {
public:
    virtual ~CandidateProbe() = default;
    [[nodiscard]] virtual boost::asio::awaitable<usage::Headroom> probe(const CapacityAccount& candidate) = 0;
};

// A probed figure counts as fresh only when the limits refresh was quick.
inline constexpr std::chrono::seconds fresh_probe_limit{6};
[[nodiscard]] usage::Fresh probe_freshness(std::chrono::nanoseconds took);

// Probes as the pass rules say and decides; `choice.probed` is filled.
[[nodiscard]] boost::asio::awaitable<std::optional<usage::LaunchReason>> choose_start_account(Choice choice,
                                                                                            CandidateProbe& probe);

}  // namespace corvane::agents::commands
