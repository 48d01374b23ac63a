#pragma once

// What a brief's model run reads and answers, per task: the data text made
// of the kept read, the schema its answer must meet, and the result object
// its answer becomes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/connection/oneshot/job.h"
#include "agents/mail/watch/brief/ask/ask.h"

namespace corvane::agents::brief {

inline constexpr std::size_t most_points = 5;
inline constexpr std::size_t most_docs = 3;
inline constexpr std::size_t most_doc_points = 3;

// {"type": "array", "items": {"type": "string"}, "maxItems": most}.
[[nodiscard]] nlohmann::ordered_json string_list(std::size_t most);
// "brief" and "ask" have their own schemas; every other word the reply's.
[[nodiscard]] nlohmann::ordered_json schema_for(std::string_view task);
// The kept read as text, then the suggested reply (reply tasks) or the
// question ("ask").
[[nodiscard]] std::string data_for(const Ask& ask, const nlohmann::ordered_json& kept);
// {"by", then "brief", "answer" or "body"}; none when the answer lacks what
// the task needs.
[[nodiscard]] std::optional<nlohmann::ordered_json> answer_of(std::string_view task,
                                                              const nlohmann::ordered_json& answer,
                                                              const oneshot::Setting& setting);

}  // namespace corvane::agents::brief
