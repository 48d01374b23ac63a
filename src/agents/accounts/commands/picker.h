#pragma once

// The desktop's native file dialog, parented to the calling window, and the
// page command that offers it. Nobody waits on the person: the dialog is
// made on the GUI thread and answers through a one-shot channel.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents {
class AgentsState;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents::commands {

// Whole seconds since the Unix epoch on the agent side's clock, 0 before it:
// the stamp of a recorded folder.
[[nodiscard]] std::uint64_t record_now(const rt::Clock& clock);
[[nodiscard]] std::uint64_t record_now(const AgentsState& state);

enum class PickKind : std::uint8_t { folder, files };

// One folder, or any number of files; empty when the person closed the
// dialog. Browser views are hidden while it is open.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> pick_native(
    framework::App& app, std::string window, PickKind kind);

// Remembers a checked folder first among the recent folders; its canonical
// form. Blocking: run it on the blocking pool.
[[nodiscard]] std::expected<std::filesystem::path, std::string> record_folder(framework::App& app,
                                                                             const std::filesystem::path& folder);

// `kind` "files" or "folder": the chosen files as they are, or the chosen
// folder checked and recorded.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_pick_files(
    framework::App& app, std::string window, std::string kind);

}  // namespace corvane::agents::commands
