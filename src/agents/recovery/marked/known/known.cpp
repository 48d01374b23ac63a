/*
 * Lets known() take the folder registry itself, by passing its recorded paths to the overload that
 * works on plain paths.
 */
#include "agents/recovery/marked/known/known.h"

#include "agents/disk/repos/repos.h"

namespace corvane::agents::marked {

Known known(const std::vector<journal::IndexEntry>& rows, const repos::Repos& registry, const SidSet& keep,
            std::optional<std::uint64_t> now) {
    return known(rows, registry.recorded_paths(), keep, now);
}

}  // namespace corvane::agents::marked
