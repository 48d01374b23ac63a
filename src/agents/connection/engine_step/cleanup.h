#pragma once

// What an engine step leaves on disk and its removal: the step's private
// scratch folder, the transcript and project folder Claude keeps for the
// folder it worked in, the MCP log folders, and the sweep of what earlier
// steps left when the program stopped before cleaning up.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents/connection/engine_step/cache_name/cache_name.h"
#include "agents/connection/engine_step/step_tools.h"

namespace corvane::agents::engine_step {

// Old scratch folders are swept once they are this old.
inline constexpr std::chrono::seconds sweep_age{600};

// Errors ignored throughout.
void remove_server_logs(const std::filesystem::path& log_folder, const std::vector<std::filesystem::path>& folders);
void remove_empty_folders(const std::filesystem::path& transcript);
void sweep(const std::filesystem::path& steps_folder, const std::optional<std::filesystem::path>& claude_dir,
           std::chrono::system_clock::time_point now);

// Transcript of session `session_id` for working folder `folder`.
[[nodiscard]] std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& claude_dir,
                                                                   const std::filesystem::path& folder,
                                                                   std::string_view session_id);

// The step's scratch folder (0700, canonical path). Dropping it closes the
// step's tools at its host and removes the folder.
class Scratch {
public:
    [[nodiscard]] static std::expected<Scratch, std::error_code> make(const std::filesystem::path& parent,
                                                                      const std::string& key);
    Scratch(Scratch&& other) noexcept;
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const std::string& key() const { return key_; }

    // Opens the tools at `host`, which the scratch then closes when dropped.
    [[nodiscard]] std::expected<Json, std::string> serve(std::shared_ptr<StepHost> host,
                                                         const std::vector<Tool>& tools, MsgSender sender);

private:
    Scratch(std::filesystem::path path, std::string key) : path_{std::move(path)}, key_{std::move(key)} {}
    std::filesystem::path path_;
    std::string key_;
    std::shared_ptr<StepHost> host_;
    bool owned_ = true;
};

}  // namespace corvane::agents::engine_step
