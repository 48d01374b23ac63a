#pragma once

// Outside programs run to their end under a time-out, with everything they
// wrote captured. Neither operation reads the output while the child runs
// nor interprets it: callers decide what the text and the exit mean.
//
// Every child leads its own process group, and a run that is dropped or
// times out kills that group, so nothing a probe started outlives it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/probe_output.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::engines {

struct ProbeCommand {
    std::chrono::nanoseconds timeout;
    std::string program;  // a path, or a name looked up on the given PATH
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};  // the child's whole environment
    std::optional<std::filesystem::path> cwd{};
    // How long a group run keeps collecting its killed child.
    std::chrono::nanoseconds collect_after_kill = std::chrono::seconds(5);
};

// Standard input from the null device; both pipes drained together. Errors:
// "spawn {program}: {system error}", "{program}: {system error}" when the
// wait failed, "{program} timed out after {N}s" (the child killed).
[[nodiscard]] boost::asio::awaitable<ProbeOutput> run_probe(ProbeCommand command, rt::Clock& clock);
[[nodiscard]] boost::asio::awaitable<ProbeOutput> run_probe(ProbeCommand command);

// The same for work that starts further processes: at the time-out the
// whole group gets SIGKILL and is collected for at most `collect_after_kill`
// more; then "{program} timed out after {N}s; it and everything it started
// were stopped".
[[nodiscard]] boost::asio::awaitable<ProbeOutput> run_probe_group(ProbeCommand command, rt::Clock& clock);
[[nodiscard]] boost::asio::awaitable<ProbeOutput> run_probe_group(ProbeCommand command);

}  // namespace corvane::agents::engines
