#pragma once

// One-shot helper jobs on the Gemini engine's command-line tool: one JSON
// answer that fits a schema, computed from a task and some data, with no
// tool allowed. These are the pieces of a job: its setting, command line and
// input line, the reading of the tool's stream-json output, and the judging
// of the result into an answer or a failure word.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/connection/acp/acp.h"


namespace corvane::agents::oneshot {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t stderr_cap = 16'384;
inline constexpr std::size_t answer_max = 65'536;
inline constexpr std::chrono::seconds watch_margin{2};
inline constexpr std::chrono::seconds reap_wait{1};
inline constexpr std::chrono::seconds stderr_wait{2};

struct Setting {
    std::string model;
    std::string effort;
    // {"model", "effort"}.
    [[nodiscard]] Json by() const;
};

struct Job {
    Setting setting;
    std::string prompt;  // the task; not blank
    std::string data;    // the material read
    acp::JsonBox schema;
    std::chrono::nanoseconds limit{0};
    std::string purpose;  // "sort", "brief", "ask"
};

// The briefs' setting: the model at effort "low".
[[nodiscard]] Setting fast_setting(std::string model);
// The mail sorting's setting: an asked level is used only when it is the
// default or Gemini's learned catalog lists it for the model.
[[nodiscard]] Setting purpose_setting(const Json& effort_by_model, const std::string& model,
                                      const std::optional<std::string>& asked, const std::string& fallback);

[[nodiscard]] std::filesystem::path schema_path(const std::filesystem::path& scratch);
[[nodiscard]] std::vector<std::string> argv(const Job& job, const std::filesystem::path& scratch);
[[nodiscard]] std::string stdin_line(const Job& job);

// A tool the model reached for that stops the job; none otherwise.
[[nodiscard]] std::optional<std::string> tool_stop(const Json& event);

// The last "result" member seen in the output.
struct Reading {
    std::optional<acp::JsonBox> result{};
    // The tool that stops the job, when the line names one.
    [[nodiscard]] std::optional<std::string> feed(std::string_view line);
};

// The answer object, or a failure word.
using Answer = std::variant<acp::JsonBox, std::string>;
[[nodiscard]] Answer answer(const Json& result, const Json& schema);
[[nodiscard]] bool fits(const Json& candidate, const Json& schema);
[[nodiscard]] std::optional<std::string> error_text(const Json& result);
[[nodiscard]] std::string error_word(std::string_view error);
[[nodiscard]] std::string failure_of(std::string_view stderr_text);

// 1 to 64 ASCII letters, digits, ".", "-" or "_".
[[nodiscard]] bool plain_word(std::string_view text);

}  // namespace corvane::agents::oneshot
