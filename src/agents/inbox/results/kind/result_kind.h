#pragma once

// The repository fact a finished turn shares, which the session's sink
// carries to the result share.

#include <cstdint>
#include <vector>

#include "agents/disk/gitwatch/git.h"

namespace corvane::agents::results {

// A repository fact of a finished turn to share with the invocation's chat.
struct ResultKind {
    enum class Kind { commit, stage };
    Kind kind = Kind::stage;
    std::vector<gitwatch::Commit> commits;
    std::uint64_t count = 0;  // commits git listed in the turn's range
    friend bool operator==(const ResultKind&, const ResultKind&) = default;
};

}  // namespace corvane::agents::results
