#pragma once

// The single turn of an engine step: what the engine's events mean for the
// step (answer text, tool calls and permissions, the start report, the
// model), and how a failed protocol request and the prompt's reply are read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/connection/acp/acp.h"
#include "agents/connection/engine_step/records.h"

namespace corvane::agents::engine_step {

struct Turn {
    std::string text{};  // answer text held back until the start report passed
    std::vector<Tool> tools{};
    std::optional<std::string> model{};
    std::optional<std::string> session_id{};
    std::optional<std::string> cwd{};
    MsgSender sender;
    bool prompted = false;
    bool confirmed = false;

    // An outcome that ends the step; none to go on. Answers permission
    // requests itself and fires drain markers.
    [[nodiscard]] std::optional<Outcome> see(acp::AcpEvent event);
};

// None when Claude's "system"/"init" message keeps to the step, else the
// reason: "boundary" for anything beyond it, "failed" when the step's own
// server is missing or not connected.
[[nodiscard]] std::optional<std::string> init_ok(const Json& message, const std::vector<Tool>& tools);

// {"input_tokens", "output_tokens"} from the prompt reply's `_meta`.
[[nodiscard]] std::optional<Json> usage_of(const Json& meta);

// The step's failure for a protocol error; "quota" carries its reset time
// when the error names one after `now` (Unix seconds).
[[nodiscard]] Outcome failure(const acp::ProtocolError& error, std::int64_t now);
[[nodiscard]] std::optional<std::string> quota_until(const acp::ProtocolError& error, std::int64_t now);
[[nodiscard]] std::optional<std::int64_t> reset_of(std::string_view text, std::int64_t now);

// RFC 3339 in UTC with the offset "+00:00".
[[nodiscard]] std::optional<std::string> rfc3339(std::int64_t unix_seconds);

// The step session's `_meta`: the Claude boundary without Google servers,
// and "systemPrompt".
[[nodiscard]] Json step_meta(std::string_view system);

}  // namespace corvane::agents::engine_step
