#pragma once

// The computer's time zone as the limit rules read it: reset texts without
// a zone and the retry time a person reads.

#include <cstdint>
#include <string>

namespace corvane::agents::usage {

// `at` (Unix seconds) in the computer's zone as "Mar 5 at 3:07 PM +01:00".
[[nodiscard]] std::string local_time_text(std::int64_t at);

}  // namespace corvane::agents::usage
