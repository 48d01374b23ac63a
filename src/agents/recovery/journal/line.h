#pragma once

// One numbered transcript line of a session, as the session journals it and
// the transcript stores it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::agents::journal {

struct JournalLine {
    std::uint64_t seq = 0;
    std::uint64_t at = 0;  // whole seconds since the Unix epoch
    std::string kind;
    nlohmann::ordered_json payload;
    friend bool operator==(const JournalLine&, const JournalLine&) = default;
};
// {"seq","at","kind","payload"} in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const JournalLine& line);
// None unless `value` is an object with all four members of their types.
[[nodiscard]] std::optional<JournalLine> read_line(const nlohmann::ordered_json& value);

}  // namespace corvane::agents::journal
