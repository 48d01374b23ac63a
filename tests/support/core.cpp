/*
 * Gives tests a folder that deletes itself, a bounded poll, and whole-file reads and writes. The
 * script writers build on write_file, and read_lines can read back the log that a logged script
 * appends to. Folder lookups prefer the environment over the compiled-in values.
 */
#include "support/core.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::support {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it gets one try even with a zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_script(const std::filesystem::path& path, std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string{body});
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void write_logged_script(const std::filesystem::path& path, std::string_view name, std::string_view body,
                         const std::filesystem::path& log) {
    // `$*` joins the arguments with spaces: name "git" called with a and b logs "git a b". `body`
    // runs last, so its exit status is the script's.
    write_script(path, "echo \"" + std::string{name} + " $*\" >> " + log.native() + "\n" + std::string{body});
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(path)) return lines;
    std::istringstream text{read_file(path)};
    // A final '\n' adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

namespace {
std::filesystem::path env_dir(const char* name, const char* fallback) {
    // A variable set to the empty string counts as unset.
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::filesystem::path{value} : std::filesystem::path{fallback};
}
}  // namespace

std::filesystem::path source_dir() { return env_dir("CORVANE_SOURCE_DIR", CORVANE_SUPPORT_SOURCE_DIR); }
std::filesystem::path binary_dir() { return env_dir("CORVANE_BINARY_DIR", CORVANE_SUPPORT_BINARY_DIR); }
std::string built(std::string_view under_build) { return (binary_dir() / under_build).string(); }

}  // namespace corvane::support
