#pragma once

// The count of what a stop of marked work signalled, on its own: the
// session keeps it with its end while the stops themselves sit far above.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::marked {

// How many processes a stop signalled (a dry run: would have), by kind.
struct Stopped {
    std::uint64_t count = 0;
    std::map<std::string, std::uint64_t> kinds{};
    friend bool operator==(const Stopped&, const Stopped&) = default;
};
// {"count","kinds"}, the kinds in byte order.
[[nodiscard]] nlohmann::ordered_json to_json(const Stopped& stopped);

}  // namespace corvane::agents::marked
