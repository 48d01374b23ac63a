#pragma once

// Fixed housekeeping listings for tests whose subject is not what clean-up
// removes: every folder held open and this process alone running, so a pass
// removes and stops nothing and runs no whole-computer lsof or ps (whose
// cost grows with every test running beside it).

#include <unistd.h>

#include <optional>
#include <vector>

#include "agents/disk/sweep/listings.h"

namespace corvane::support {

inline agents::sweep::Readers fixed_listings() {
    return {.open_files = [] { return std::optional<agents::sweep::OpenFiles>{{"/"}}; },
            .processes = [] {
                return std::optional{std::vector<agents::sweep::Proc>{
                    {.command = "test", .pid = ::getpid(), .ppid = ::getppid(), .uid = ::geteuid()}}};
            }};
}

}  // namespace corvane::support
