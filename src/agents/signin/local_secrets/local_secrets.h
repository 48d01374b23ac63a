#pragma once

// The secret scrubber: every known secret value (the long-lived tokens read
// or stored during the run, and the secrets every session fetched) is
// replaced by "[secret hidden]" wherever the program shows, stores or sends
// an agent's output, also when a value arrives split across the chunks of
// a streamed answer. The known values are process-wide and every text is
// scrubbed with all of them: a value one session fetched is hidden in any
// session's output, and code without a session (an adapter's error tail)
// scrubs alike. Every entry point is thread-safe and never fails: with no
// values it returns its input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/signin/local_secrets/scrubbed.h"

namespace corvane::agents::local_secrets {

inline constexpr std::string_view hidden_text = "[secret hidden]";

// Adds a value hidden in every session's output for the rest of the run;
// an empty value or one already known is ignored.
void hide(std::string_view value);

// Every session's released values and the hidden ones, longest first
// (equal lengths keep their order).
[[nodiscard]] std::vector<std::string> known_values();
[[nodiscard]] std::vector<std::string> hidden_values();
// A number that changes whenever the set of known values changes (a value
// hidden, a session's released values added or forgotten): text scrubbed
// under another number may hold a value known now.
[[nodiscard]] std::uint64_t known_generation();

// Keeps a session's released values and held streams while its output is
// still being handed on: a grant that ends meanwhile forgets them only when
// the session's last hold goes.
class OutputHold {
public:
    explicit OutputHold(std::string sid);
    OutputHold(OutputHold&& other) noexcept : sid_{std::exchange(other.sid_, std::nullopt)} {}
    OutputHold& operator=(OutputHold&&) = delete;
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;
    ~OutputHold();

private:
    std::optional<std::string> sid_;  // none once moved from
};

// `text` with every occurrence of each value (in the given order, empty
// ones skipped) replaced.
[[nodiscard]] std::string scrub_with(const std::vector<std::string>& values, std::string_view text);
// Every string inside `value` scrubbed in place; member names are kept.
void walk(const std::vector<std::string>& values, nlohmann::ordered_json& value);

// A copy of a journal line's value (of session `sid`, kind `kind`) with
// every known value hidden. An "update" chunk of the agent's message or
// thoughts that ends with what could be the start of a value keeps that end
// back until the next chunk of its stream shows whether it is one; a
// "turn_end" drops what was kept back and marks the line with "held_text".
// Chunks of one stream must come in order, each once.
[[nodiscard]] nlohmann::ordered_json scrub_line(std::string_view sid, std::string_view kind,
                                                const nlohmann::ordered_json& value);
// A JSON text scrubbed and written back compact (plain text when it is not
// JSON); unchanged byte for byte when no value is known.
[[nodiscard]] std::string scrub_json_text(std::string_view text);
[[nodiscard]] std::string scrub(std::string_view text);
void scrub_strings(nlohmann::ordered_json& value);

// Steps of scrub_line.
// The longest end of `text` (at a character boundary) that is a proper
// beginning of a released value.
[[nodiscard]] std::size_t held_tail(const std::vector<std::string>& released, std::string_view text);
// How much of the end of `text` to keep back for the hidden values, given
// the last bytes already passed on (`tail`); a token's vendor prefix alone
// is passed on.
[[nodiscard]] std::size_t hidden_tail(const std::vector<std::string>& hidden, std::string_view tail,
                                      std::string_view text);
// Completes a hidden token whose prefix (or part of it) was passed on at
// the end of `tail`.
[[nodiscard]] std::string finish_behind(const std::vector<std::string>& hidden, std::string_view tail,
                                        std::string text);
// The last at most 13 bytes of `text`, starting at a character boundary.
[[nodiscard]] std::string last_chars(std::string_view text);

}  // namespace corvane::agents::local_secrets
