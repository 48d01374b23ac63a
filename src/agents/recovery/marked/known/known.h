#pragma once

// The launch catch-up's facts over the folder record itself, which sits
// above the work tags.

#include <cstdint>
#include <optional>
#include <vector>

#include "agents/recovery/marked/marked.h"

namespace corvane::agents::repos {
struct Repos;
}

namespace corvane::agents::marked {

// Every folder of `registry` (each key's, then the recent ones) counts as
// recorded; `now` is whole seconds since the Unix epoch, none before it.
[[nodiscard]] Known known(const std::vector<journal::IndexEntry>& rows, const repos::Repos& registry,
                          const SidSet& keep, std::optional<std::uint64_t> now);

}  // namespace corvane::agents::marked
