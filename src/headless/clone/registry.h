#pragma once

// The copies record, "headless/repositories.json" in the data folder: every
// repository copy a copy order made or found at its destination, per
// platform sign-in (API origin and user id). Read whole and written whole,
// compactly, private to the person; it holds no secret and no version.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/disk/repos/repos.h"
#include "headless/clone/repository/repository.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::headless::clone {

inline constexpr std::string_view registry_file = "repositories.json";
// Where a file that did not read or parse is kept before a rewrite.
inline constexpr std::string_view unreadable_suffix = ".unreadable";

struct Entry {
    std::string origin;      // the sign-in's API origin
    std::uint64_t owner = 0; // its platform user id
    std::string repository;  // "owner/name"
    std::filesystem::path path;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Registry {
    std::vector<Entry> copies;  // oldest first

    enum class Found { missing, read, unreadable };
    struct Read;

    // The file's registry; empty when it is missing, unreadable or malformed.
    [[nodiscard]] static Registry load(const std::filesystem::path& path);
    // The same, telling which of the three it was.
    [[nodiscard]] static Read read(const std::filesystem::path& path);
    // {"copies":[{"origin","owner","repository","path"},...]}: every entry
    // key required, other keys ignored; none for anything else.
    [[nodiscard]] static std::optional<Registry> parse(std::string_view bytes);
    // Compact JSON, no final newline; paths must be UTF-8.
    [[nodiscard]] std::string serialized() const;

    // The entries of this sign-in whose folder still exists (links
    // followed), in order.
    [[nodiscard]] std::vector<Entry> held(std::string_view origin, std::uint64_t owner) const;
};

struct Registry::Read {
    Registry registry;
    Found found = Found::missing;
};

// The file's path, or none without a data folder.
[[nodiscard]] std::optional<std::filesystem::path> registry_path(framework::App& app);

// Records a finished copy for the context's origin and user id: entries
// whose folder is gone and the older entry of the same sign-in and
// repository go, the new one comes last. Nothing without a user id; a
// folder whose path is not UTF-8 is not recorded, and a file that did not
// read or parse is kept beside as ".unreadable" first. One record at a
// time in the process; failures are logged, never returned.
void record(framework::App& app, const auth::AuthContext& context, const Repository& repository,
            const std::filesystem::path& folder);
// The same on a given file.
void record_at(const std::filesystem::path& file, const auth::AuthContext& context, const Repository& repository,
               const std::filesystem::path& folder);

}  // namespace corvane::headless::clone
