#pragma once

// A deep-work policy as each engine takes it in a new session: Claude's
// session metadata, Codex's agent role file and configuration entry (after
// the person's own Codex settings were asked), and the usage evidence a
// session records after each turn.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/workload/policy.h"

namespace corvane::durable {
class FileOps;
}

namespace corvane::agents::workload {

// The helper's sub-agent for the `_meta` of Claude's "session/new".
[[nodiscard]] Json claude_meta(const Policy& policy);

// Writes the helper's role file (a fresh "<uuid>.toml", mode 0600) in
// `folder` and makes it the policy's artifact, releasing an earlier one.
// The error is the sentence that ends the start; the policy is unchanged.
[[nodiscard]] std::expected<void, std::string> prepare_codex(Policy& policy, const std::filesystem::path& folder);
[[nodiscard]] std::expected<void, std::string> prepare_codex(Policy& policy, const std::filesystem::path& folder,
                                                             durable::FileOps& ops);

// The Codex configuration text with its "agents" key set to the helper's
// entry, as compact JSON; the error is the sentence that ends the start.
[[nodiscard]] std::expected<std::string, std::string> codex_config(const Policy& policy, std::string_view config);

// Whether the account's Codex settings and those of the working folder and
// every folder above it leave delegation to the helper allowed. A settings
// file that exists but cannot be read or parsed forbids it.
[[nodiscard]] bool codex_allows(const std::filesystem::path& account_config,
                                const std::filesystem::path& working_folder);

// The usage evidence of one "session/prompt" response (JSON null when the
// response could not be turned into JSON).
[[nodiscard]] Json usage_evidence(const Json& response, engines::EngineId engine);

}  // namespace corvane::agents::workload
