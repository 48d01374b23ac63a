#pragma once

// A private folder for harnesses whose reader takes a path, in memory when
// the machine has /dev/shm, removed when the run ends normally. A run that
// may end otherwise (afl-fuzz ends its harness with SIGKILL) names a base
// folder of its own in CORVANE_FUZZ_SCRATCH and removes that itself.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "oracle.h"

namespace corvane::fuzz {

class Scratch {
public:
    Scratch() {
        const char* given = ::getenv("CORVANE_FUZZ_SCRATCH");
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        if (given != nullptr && *given != '\0') base = given;
        std::string pattern = (base / "corvane-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("no scratch folder");
        folder_ = pattern;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    // Empties the folder, then writes `bytes` to `relative` inside it.
    std::filesystem::path fresh_file(const std::filesystem::path& relative, std::string_view bytes) const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator{folder_}) std::filesystem::remove_all(entry, ignored);
        const auto path = folder_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out{path, std::ios::binary};
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) fail("the scratch file could not be written");
        return path;
    }

private:
    std::filesystem::path folder_;
};

}  // namespace corvane::fuzz
