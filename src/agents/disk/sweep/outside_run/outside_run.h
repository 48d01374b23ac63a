#pragma once

// Blocking runs of the small outside programs that disk care reads (git,
// lsof, ps): found on this program's own PATH, started with this program's
// environment plus a few variables, never as a process-group leader.
// Standard input is the null device; standard output is captured on a
// reader thread; standard error is discarded.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::agents::outside_run {

struct Run {
    std::string program;
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};  // added to this program's own
};

struct Output {
    std::optional<int> code;  // none when a signal ended the child
    std::string out;
    [[nodiscard]] bool success() const { return code && *code == 0; }
};

// Runs to its end, or kills the child with SIGKILL once `limit` passes
// (polled every 10 ms); none when it could not start or ran past the limit,
// and its output is then dropped. Throws std::system_error when the reader
// thread cannot be created.
[[nodiscard]] std::optional<Output> output_within(const Run& run, std::optional<std::chrono::nanoseconds> limit);

}  // namespace corvane::agents::outside_run
