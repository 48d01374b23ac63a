/*
 * Finds outside programs on a PATH and words the advice for a missing one. which_in searches the
 * folders in order, and own_path supplies this process's own value. missing_text takes the package
 * from a table compiled into the program, and Reported remembers names so that a repeated report
 * can be held back.
 */
#include "programs/programs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace corvane::programs {

namespace {

struct Row {
    std::string_view program;
    std::string_view package;
};

constexpr Row rows[] = {
#include "programs_table.inc"
};

}  // namespace

std::optional<std::filesystem::path> which_in(std::string_view path_text, std::string_view program) {
    // A slash or a dot name would let the candidate leave the folder being searched.
    if (program.empty() || program.find('/') != std::string_view::npos || program == "." || program == "..")
        return std::nullopt;
    std::size_t begin = 0;
    // For "/a:/b" the entries start at 0 and 3; the end at 5 sets `begin` to 6, which stops the
    // loop.
    while (begin <= path_text.size()) {
        const auto end = std::min(path_text.find(':', begin), path_text.size());
        const auto folder = path_text.substr(begin, end - begin);
        begin = end + 1;
        if (folder.empty()) continue;
        std::filesystem::path candidate{std::string{folder}};
        candidate /= std::string{program};
        struct stat info{};
        // Any one of the three execute bits is enough; whether this user may run the file is not
        // tested.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0)
            return candidate;
    }
    return std::nullopt;
}

std::string own_path() {
    // A PATH that is set but empty stays empty, and which_in then finds nothing.
    const char* path = std::getenv("PATH");
    return path != nullptr ? std::string{path} : std::string{"/bin:/usr/bin"};
}

std::optional<std::string_view> package_of(std::string_view program) {
    const auto* found = std::find_if(std::begin(rows), std::end(rows), [&](const Row& row) { return row.program == program; });
    if (found == std::end(rows)) return std::nullopt;
    return found->package;
}

std::string missing_text(std::string_view needer, std::string_view program) {
    return fmt::format("{} needs {}. Install it with: sudo apt-get install -y {}", needer, program,
                       package_of(program).value_or(program));
}

bool Reported::first(std::string_view program) {
    std::lock_guard lock{mutex_};
    return reported_.emplace(program).second;
}

bool first_report(Reported* reported, std::string_view program) {
    return reported == nullptr || reported->first(program);
}

}  // namespace corvane::programs
