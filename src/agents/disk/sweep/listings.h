#pragma once

// The two whole-computer listings that clean-up reads before it deletes or
// stops anything: every path some process holds open (lsof) and every
// process (ps). Both cost more the more the computer runs, so a
// housekeeping pass reads each once and all its steps share that reading
// (PassListings, in apply/apply.h).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::agents::sweep {

// Absolute paths as lsof prints them, ordered component by component, so a
// folder is followed directly by everything beneath it.
using OpenFiles = std::set<std::filesystem::path>;

struct Proc {
    std::string command{};
    std::uint64_t etime = 0;  // seconds
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::uint32_t uid = 0;
    friend bool operator==(const Proc&, const Proc&) = default;
};

// Where the listings come from; an empty reader runs the real program.
// Tests whose subject is not clean-up answer them with fixed listings.
struct Readers {
    std::function<std::optional<OpenFiles>()> open_files{};
    std::function<std::optional<std::vector<Proc>>()> processes{};
};

}  // namespace corvane::agents::sweep
