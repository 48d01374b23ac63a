#pragma once

// The page commands that change or end one session, or report something
// about it: close, add a folder, rename, pin, archive, reveal, share a
// result, and a start the page could not make. Each is a task that runs its
// blocking steps (records, the index file, the commit fence) on the
// runtime's blocking pool; the reply is the summary, null, or the sentence
// the page shows.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::journal {
struct Index;
}

namespace corvane::agents::commands {

inline constexpr std::string_view unknown_interrupted = "Unknown interrupted session.";
inline constexpr std::string_view interrupted_stopped = "Interrupted recovery was stopped.";
inline constexpr std::string_view role_own_folder = "a role session runs in its own folder — it takes no repository";
inline constexpr std::string_view agent_own_folder = "an agent session runs in its own folder — it takes no repository";
inline constexpr std::string_view ownership_changed = "agent ownership changed";
inline constexpr std::string_view close_first = "close the session first";
inline constexpr std::string_view folder_gone = "that folder is no longer on this computer";
inline constexpr std::string_view no_file_manager = "could not open the file manager";
inline constexpr std::string_view share_signed_out = "sign in to choose or start an agent account";
inline constexpr std::string_view not_a_page_refusal = "not a start refusal the page may report";
inline constexpr std::string_view agent_not_current = "agent not current here";
inline constexpr std::size_t custom_label_limit = 120;
inline constexpr std::chrono::seconds add_folder_limit{30};

// Closes the session now holding the conversation `sid` started; an
// agent's interrupted session known only to the index is stopped on record.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> agent_session_close(
    framework::App& app, std::string sid);

// Adds a folder recorded through the repository picker to a running
// session, once its engine took the wider folder set. Two adds on one
// session apply in arrival order.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> agent_session_add_folder(
    framework::App& app, std::string sid, std::string path);

// The person's own label (none or blank removes it), at most 120 characters.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> agent_session_rename(
    framework::App& app, std::string sid, std::optional<std::string> label);
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> agent_session_pin(
    framework::App& app, std::string sid, bool pinned);
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> agent_session_archive(
    framework::App& app, std::string sid, bool archived);
// Opens the session's working folder in the file manager, not waited for.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> agent_session_reveal(framework::App& app,
                                                                                           std::string sid);

// The common body of pin and archive; a failed save is logged and the
// change kept in memory.
[[nodiscard]] std::expected<session::SessionSummary, std::string> set_flags(framework::App& app,
                                                                            const std::string& sid,
                                                                            std::optional<bool> pinned,
                                                                            std::optional<bool> archived);
// Sets the entry's label and saves `index` (its lock held by the caller);
// a failed save puts the old label back and answers the save's message.
[[nodiscard]] std::expected<void, std::string> persist_custom_label(journal::Index& index,
                                                                  const std::filesystem::path& path,
                                                                  const std::string& sid,
                                                                  const std::optional<std::string>& label);

// Shares the session's staged work or its commits with the chat that
// invoked it; nothing when there is nothing to share.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> agent_session_share_result(
    framework::App& app, std::string sid, std::string kind);

// One account a page's refusal offers, with its sign-in word.
struct RosterEntry {
    std::string engine;
    std::string account;
    std::string signed_in;
    friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

// A start refusal a page reports, for the supervisor to plan around.
struct PageRefusal {
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    std::uint64_t ownership_epoch = 0;
    supervisor::Reason reason = supervisor::Reason::unknown;
    std::optional<std::vector<RosterEntry>> roster{};
};

// The binding's own account and its backups that pass the one-payer rule,
// each with its sign-in word; none signed out, outside the fence or
// without a binding. Blocking: call it on the blocking pool.
[[nodiscard]] std::optional<std::vector<RosterEntry>> page_refusal_roster(framework::App& app, std::uint64_t group,
                                                                         std::uint64_t agent,
                                                                         std::uint64_t ownership_epoch);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> agent_start_refused(
    framework::App& app, std::uint64_t group, std::uint64_t agent, std::uint64_t ownership_epoch,
    std::string reason);

// What these commands tell the supervisor; the default is the supervisor's
// own note. Tests put recording doubles in its place.
struct SessionNeighbours {
    std::function<bool(framework::App&, const PageRefusal&)> note_page_refusal;
};
[[nodiscard]] SessionNeighbours& session_neighbours(framework::App& app);


}  // namespace corvane::agents::commands
