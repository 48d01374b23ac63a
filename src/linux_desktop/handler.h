#pragma once

// What an AppImage needs on a Linux desktop: a desktop entry that makes it
// the handler of the corvane: link scheme, and the removal of the unpacked
// copies that entry's unpack-and-run start leaves in the shared temporary
// folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::linux_desktop {

inline constexpr std::string_view handler_entry_name = "my-corvane-handler.desktop";
inline constexpr std::string_view scheme_mime_type = "x-scheme-handler/corvane";
inline constexpr std::string_view extraction_prefix = "appimage_extracted_";

// $XDG_DATA_HOME/applications when that is set, valid UTF-8 and not empty;
// else $HOME/.local/share/applications when HOME is set and valid UTF-8;
// else none.
[[nodiscard]] std::optional<std::filesystem::path> applications_dir();

enum class EntryError { control_character };

// The Exec argument as the Exec value holds it (before the entry's string
// escapes): the path between double quotes, with a backslash before every
// ", $, \ and `, and every % written %% so the desktop expands no field code
// from it. A path holding a control character is refused: it could end the
// line and add keys of its own.
[[nodiscard]] std::expected<std::string, EntryError> quoted_exec_path(std::string_view path);

// The whole handler entry for the AppImage at `path`, each line ended by a
// line feed, values in the entry's string escapes (a backslash written as
// two).
[[nodiscard]] std::expected<std::string, EntryError> handler_entry(std::string_view path);

// Writes the handler entry (replacing any earlier one), then runs
// `xdg-mime default my-corvane-handler.desktop x-scheme-handler/corvane` and
// `update-desktop-database <applications dir>` and waits for each; a tool
// that is missing or fails is skipped. The failure text is for the log.
// Blocks the calling thread.
[[nodiscard]] std::expected<void, std::string> register_appimage_handler(const std::filesystem::path& appimage);

// Unpacked copies of earlier AppImages in `temp_dir`, in listing order: real
// folders (never symbolic links) owned by this user, named with the prefix
// (valid UTF-8), other than `running` (compared component by component),
// and holding the program as a regular file reached without following a
// link.
[[nodiscard]] std::vector<std::filesystem::path> stale_extractions(const std::filesystem::path& temp_dir,
                                                                   const std::filesystem::path& running);

// With $APPDIR set, removes every stale copy in the temporary folder ($TMPDIR,
// else /tmp), each logged; a failure is logged and the next one is tried.
// Removal never follows a symbolic link. Blocking pool.
void prune_stale_extractions();

}  // namespace corvane::linux_desktop
