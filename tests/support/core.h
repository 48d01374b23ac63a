#pragma once

// Small helpers every test binary may use: temporary folders and bounded
// waits on a condition (tests never sleep to wait for an event).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::support {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object is destroyed.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "corvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// Polls `done` until it answers true or `limit` passes; answers whether it
// became true. The poll interval is short; this is a bound, not a budget.
[[nodiscard]] bool wait_until(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// A shell script only its owner may run: "#!/bin/sh", a new line, `body`.
void write_script(const std::filesystem::path& path, std::string_view body);
// A fake program at `path` that first appends "`name` <its arguments>" to
// `log`, then runs `body`: tests count calls instead of timing them.
void write_logged_script(const std::filesystem::path& path, std::string_view name, std::string_view body,
                         const std::filesystem::path& log);
// The lines of `path`; none when it does not exist.
[[nodiscard]] std::vector<std::string> read_lines(const std::filesystem::path& path);

// The project's source folder (CORVANE_SOURCE_DIR, set by CTest).
[[nodiscard]] std::filesystem::path source_dir();
[[nodiscard]] std::filesystem::path binary_dir();
// A file the build made, by its path under the build folder. Tests name
// their helper programs this way, so no compile line carries the clone's
// own path and the compiler cache serves every clone.
[[nodiscard]] std::string built(std::string_view under_build);

}  // namespace corvane::support
