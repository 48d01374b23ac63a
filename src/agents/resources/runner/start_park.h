#pragma once

// The start entry's question to resource protection, so that tests can
// answer it in place of the runner.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::resources::runner {

// Resource protection's verdict on a start, where the program's own
// (resources::runner::may_start) is swapped out.
class StartPark {
public:
    virtual ~StartPark() = default;
    // None: the start may go on. For a start that is not automatic the
    // key's park, quarantine and recovery records are cleared and none is
    // returned; an automatic start of a parked key gets the reason.
    [[nodiscard]] virtual std::optional<std::string> may_start(std::string_view key, bool automatic) = 0;
};

}  // namespace corvane::agents::resources::runner
