#pragma once

// The outside programs this program runs for its own work: where one is
// found on a PATH, and the sentence that tells a person which Debian
// package to install when it is missing. The packages are those of
// packaging/programs.txt, the table the package's own fields come from.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane::programs {

// `program` in the first of the folders of `path_text` (a PATH value) that
// holds it as an executable regular file (a link to one counts); none for a
// name with a slash or an empty one. An empty entry names no folder and is
// skipped, where execvp and posix_spawnp would search the current folder: a
// program is never taken from the folder this process happens to work in.
[[nodiscard]] std::optional<std::filesystem::path> which_in(std::string_view path_text, std::string_view program);

// This process's PATH; without one, the folders posix_spawnp searches then.
[[nodiscard]] std::string own_path();

// The Debian package that has `program`; none for a program the table lacks.
[[nodiscard]] std::optional<std::string_view> package_of(std::string_view program);

// "<needer> needs <program>. Install it with: sudo apt-get install -y <package>"
// (the program's own name where the table lacks it).
[[nodiscard]] std::string missing_text(std::string_view needer, std::string_view program);

// Which missing programs a task that runs again and again has reported
// already, so that it says so once in the life of the process.
// Thread-safe; registered once in the application's state.
class Reported {
public:
    // True the first time for `program`.
    [[nodiscard]] bool first(std::string_view program);

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> reported_;  // guarded by mutex_
};

// True when `reported` is none (nothing keeps count) or says first.
[[nodiscard]] bool first_report(Reported* reported, std::string_view program);

}  // namespace corvane::programs
