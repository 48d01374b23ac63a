#pragma once

// The pinned release of the Google Workspace extension and its copies: the
// extension folder (google/ext/0.0.8), downloaded once and checked before
// anything is unpacked; per account the account copy, where it signs in,
// and the direct copy, where unattended runs work; and the command line of
// such a run. Failures are short words the callers pass on or map.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/process/process.h"

namespace corvane::rt {
class Runtime;
}

namespace corvane::agents::shellenv {
struct ShellEnv;
}

namespace corvane::agents::google {

inline constexpr std::string_view ext_version = "0.0.8";
inline constexpr std::string_view release_tag = "v0.0.8";
inline constexpr std::string_view archive_name = "linux.google-workspace-extension.tar.gz";
inline constexpr std::size_t archive_limit = 16'777'216;
inline constexpr std::chrono::seconds download_timeout{120};
inline constexpr std::string_view manifest_file = "gemini-extension.json";
inline constexpr std::string_view entry_script = "dist/index.js";
// What every helper process is told: keep its sign-in in files, which
// tools are off, and (direct runs and sessions) a browser that opens nothing.
inline constexpr std::string_view file_storage_variable = "GEMINI_CLI_WORKSPACE_FORCE_FILE_STORAGE";
inline constexpr std::string_view switches_variable = "WORKSPACE_FEATURE_OVERRIDES";
inline constexpr std::string_view browser_variable = "BROWSER";
inline constexpr std::string_view no_browser = "www-browser";

inline constexpr std::string_view unavailable = "extension_unavailable";
inline constexpr std::string_view digest_mismatch =
    "google: the extension archive did not match its pinned sha256; nothing was unpacked";

// Where the archive comes from and the SHA-256 it must have (64 lower-case
// hexadecimal characters).
struct Release {
    std::string url;
    std::string sha256;
    friend bool operator==(const Release&, const Release&) = default;
};
// The program's own: the published archive of the pinned tag. Its digest is
// not pinned yet, so a real install refuses every archive until it is.
[[nodiscard]] const Release& pinned_release();

// The switches that keep the extension's chat, write and download tools off.
inline constexpr std::array<std::string_view, 25> default_switches{
    "chat.read:off",
    "chat.write:off",
    "docs.create:off",
    "docs.writeText:off",
    "docs.replaceText:off",
    "docs.formatText:off",
    "drive.createFolder:off",
    "drive.moveFile:off",
    "drive.trashFile:off",
    "drive.renameFile:off",
    "calendar.createEvent:off",
    "calendar.updateEvent:off",
    "calendar.respondToEvent:off",
    "calendar.deleteEvent:off",
    "gmail.modify:off",
    "gmail.batchModify:off",
    "gmail.modifyThread:off",
    "gmail.createDraft:off",
    "gmail.sendDraft:off",
    "gmail.createLabel:off",
    "gmail.send:off",
    "gmail.downloadAttachment:off",
    "drive.downloadFile:off",
    "slides.getImages:off",
    "slides.getSlideThumbnail:off",
};
// The entries above joined with ",".
[[nodiscard]] const std::string& default_switch_list();
// The default list with the write feature's entries ("gmail.write",
// "docs.write", "drive.write", "calendar.write") taken out; none for any
// other text.
[[nodiscard]] std::optional<std::string> overrides_on(std::string_view feature);

[[nodiscard]] std::filesystem::path ext_dir(const std::filesystem::path& data_dir);
// None when `local` is not a valid local name.
[[nodiscard]] std::optional<std::filesystem::path> account_dir(const std::filesystem::path& data_dir,
                                                               std::string_view local);
[[nodiscard]] std::optional<std::filesystem::path> direct_dir(const std::filesystem::path& data_dir,
                                                              std::string_view local);
[[nodiscard]] std::optional<std::filesystem::path> watch_file(const std::filesystem::path& data_dir,
                                                              std::string_view local);

// Both the manifest and the entry script are regular files (links to one
// count).
[[nodiscard]] bool copy_present(const std::filesystem::path& folder);

// The extension folder, installing it first when it is not complete.
// Installs run one at a time in the process; one that waited finds the
// first one's folder and sends nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure_extension(
    rt::Runtime& runtime, std::filesystem::path data_dir, Release release);

// Blocking. Nothing is unpacked before the size, the digest and the listing
// pass; `dest` is replaced only by a complete, plain, checked unpack.
[[nodiscard]] std::expected<void, std::string> install_archive(const std::filesystem::path& archive,
                                                               std::string_view sha256,
                                                               const std::filesystem::path& dest);

// Blocking. Regular files (with their permission bits) and folders; links
// and other kinds are skipped.
[[nodiscard]] std::expected<void, std::error_code> copy_tree(const std::filesystem::path& source,
                                                             const std::filesystem::path& target);
// Blocking. A fresh copy of the extension folder at `target` (0700, its
// parent too); a message when it cannot be made, and then no target.
[[nodiscard]] std::expected<void, std::string> install_copy(const std::filesystem::path& source,
                                                            const std::filesystem::path& target);

// "/usr/bin/tar" when it is there, else "/bin/tar".
[[nodiscard]] std::string tar();
[[nodiscard]] std::optional<std::filesystem::path> node_of(const shellenv::ShellEnv& env);

// The run of the extension in `folder`: its entry script under `node`, in a
// cleared environment of `env` and the extension's three variables, with
// piped input and output and no error output. The caller ends the group.
[[nodiscard]] process::Command direct_command(const std::filesystem::path& node, const std::filesystem::path& folder,
                                              const std::vector<std::pair<std::string, std::string>>& env,
                                              std::string_view switches);

}  // namespace corvane::agents::google
