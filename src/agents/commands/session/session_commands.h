#pragma once

// The page commands on sessions: the list, a session's history, a prompt,
// a permission answer and an option change. Each answers what the page
// gets back, or the sentence the page shows; every refusal names the first
// thing wrong in the command's own order of checks.
//
// Threads: the list, history, cancel and option change are tasks; they run their
// blocking steps (records, transcript, the commit fence) on the runtime's
// blocking pool. The prompt and the permission answer wait for nothing but
// locks and the fence: call them on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/start_request/start_request.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

inline constexpr std::string_view list_unreadable = "The session history could not be read.";
inline constexpr std::string_view invalid_input_id = "The input identity is invalid.";

// The summaries the signed-in person may see, newest first, as a JSON array.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_session_list(
    framework::App& app);
// The transcript lines numbered above `after_seq` (0 when absent).
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_session_history(
    framework::App& app, std::string sid, std::optional<std::uint64_t> after_seq);

// Hands the text and attachments to the session now holding the
// conversation `sid` started (a context refresh's successor, if any) as the
// owner's input `input_id` (a fresh one when none); answers that session's
// summary. Does not wait for the turn.
[[nodiscard]] std::expected<session::SessionSummary, std::string> agent_session_prompt(
    framework::App& app, const std::string& sid, const std::string& text,
    const std::optional<std::vector<Attachment>>& attachments, const std::optional<std::string>& input_id);

// Answers the open request of the session `sid` itself (successors are not
// followed: the question belongs to the session that asked it).
[[nodiscard]] std::expected<session::SessionSummary, std::string> agent_session_permission(
    framework::App& app, const std::string& sid, const std::string& request_id, const std::string& option_id);

// Stops what the session now holding the conversation `sid` started (a
// context refresh's successor, if any) is doing: an ordinary session
// cancels its turn and queue itself, a private lane's session is cancelled
// on the platform first. Answers that session's summary.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> agent_session_cancel(
    framework::App& app, std::string sid);

// Sets one engine option of the session `sid`; answers the engine's new list.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_session_set_option(
    framework::App& app, std::string sid, std::string config_id, nlohmann::ordered_json value);

// Whether `text` is a UUID in one of its standard text forms: hyphenated,
// 32 hex digits, in braces, or as a URN.
[[nodiscard]] bool is_uuid_text(std::string_view text);

}  // namespace corvane::agents::commands
