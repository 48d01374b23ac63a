#pragma once

// Whether the system's program vetting holds an engine CLI back behind a
// security prompt. This platform has no such vetting, so the answers are
// fixed: nothing waits, nothing is blocked.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::agents::engines {

[[nodiscard]] std::vector<std::filesystem::path> waiting_for_prompt(const EngineSpec& engine,
                                                                    const std::filesystem::path& cli);
[[nodiscard]] std::optional<std::string> blocked_sentence(const EngineSpec& engine, const std::filesystem::path& cli,
                                                          std::size_t waiting);
// Logs only when an engine enters or leaves the held-back set.
void note_blocked(const EngineSpec& engine, bool held_back);

}  // namespace corvane::agents::engines
