#pragma once

// Session transcripts: one JSON line per journal line, appended to
// "agents/journals/<sid>.jsonl" below the data folder.
// TODO(restart recovery): pruning and checkpoints come with the recovery
// side; this is the writer and reader the session sink needs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/session/port.h"
#include "durable/file_ops.h"

namespace corvane::agents::journal {

[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& data_dir, std::string_view sid);

// An open transcript; closed when dropped. Each outcome of opening and
// appending is reported to the write-warning limiter under the file's name.
class Journal {
public:
    // Creates the journals folder when missing.
    [[nodiscard]] static std::expected<Journal, std::string> open(const std::filesystem::path& data_dir,
                                                                  std::string_view sid,
                                                                  durable::FileOps& ops = durable::system_ops());
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&&) = delete;
    ~Journal();

    // One compact JSON line with its newline, written whole or reported.
    [[nodiscard]] std::expected<void, std::string> append(const JournalLine& line);

private:
    Journal(std::filesystem::path path, int fd, durable::FileOps& ops) : path_{std::move(path)}, fd_{fd}, ops_{&ops} {}
    std::filesystem::path path_;
    int fd_ = -1;
    durable::FileOps* ops_;
};

// The lines numbered above `after`, in file order; lines that do not parse
// are skipped, and a missing or unreadable file gives none.
[[nodiscard]] std::vector<JournalLine> replay_file(const std::filesystem::path& path, std::uint64_t after);

}  // namespace corvane::agents::journal
