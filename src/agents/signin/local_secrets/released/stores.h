#pragma once

// The scrubber's process-wide store that the released values share with
// it, and the snapshot of the known values every scan reads. Only the
// scrubber and the released values use them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agents/signin/local_secrets/released/matcher.h"

namespace corvane::agents::local_secrets::released {

// Below this many bytes a value cannot be told from ordinary text: it is
// hidden in its own session's output alone.
inline constexpr std::size_t short_value_bytes = 8;

// Every known value, as one automaton for the text of no session or of a
// session without short values, and one per session that has some. Never
// changed once made: a change of the values makes a new one.
struct Snapshot {
    std::uint64_t generation = 0;
    Matcher every;
    std::map<std::string, Matcher, std::less<>> own;

    [[nodiscard]] const Matcher& of(std::string_view sid) const {
        const auto found = own.find(sid);
        return found == own.end() ? every : found->second;
    }
};

// The current snapshot; a reader keeps it as long as it needs it.
[[nodiscard]] std::shared_ptr<const Snapshot> snapshot();

}  // namespace corvane::agents::local_secrets::released
