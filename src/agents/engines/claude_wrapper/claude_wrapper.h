#pragma once

// The small /bin/sh program written in front of the Claude Code that the
// Claude adapter install carries. It hands every command to Claude Code
// untouched, except `auth status`, which it runs while holding Claude Code's
// own token-refresh lock folder: a status check must not start a token
// refresh of its own, since a refresh token is single-use.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "durable/file_ops.h"

namespace corvane::agents::claude_wrapper {

// The script for the real executable at `real` (quoted inside).
[[nodiscard]] std::string text(std::string_view real);

enum class Failure { missing, path, io };
struct EnsureError {
    Failure failure;
    std::string io_text;  // io only: the file system's error
};
// The failure word kept by prepare(): "missing", "path" or "io".
[[nodiscard]] std::string_view word(Failure failure);

// "claude-wrapper/claude" in the adapter install folder.
[[nodiscard]] std::filesystem::path wrapper_path(const std::filesystem::path& adapter_dir);

// Makes the wrapper what it should be: rewritten atomically (0700 file in a
// 0700 folder) only when its content or modes differ; removed when the
// carried executable is gone. Blocking file I/O.
[[nodiscard]] std::expected<std::filesystem::path, EnsureError> ensure(const std::filesystem::path& adapter_dir,
                                                                       durable::FileOps& ops = durable::system_ops());

// ensure(), logging each change of outcome once for the process (the first
// success is not logged). Safe from several tasks at once.
void prepare(const std::filesystem::path& adapter_dir, durable::FileOps& ops = durable::system_ops());

// The wrapper when it is a regular file, otherwise the carried executable.
[[nodiscard]] std::filesystem::path program(const std::filesystem::path& adapter_dir);

}  // namespace corvane::agents::claude_wrapper
