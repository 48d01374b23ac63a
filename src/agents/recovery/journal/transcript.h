#pragma once

// Session transcripts: one JSON line per journal line, appended to
// "agents/journals/<sid>.jsonl" below the data folder. Transcripts hold whole
// conversations, so the folder is kept at 0700 and every transcript at 0600.
// Lines are only ever appended, each with one write on an append-only
// descriptor; a line cut short by a crash is ended before the next one, so it
// never swallows it.
//
// Every call blocks on file I/O: run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/recovery/journal/line.h"
#include "durable/file_ops.h"

namespace corvane::agents::journal {

// Past this size a transcript no longer keeps tool-call output.
inline constexpr std::uint64_t size_limit = 50'000'000;

// Pure: the data folder, "agents/journals" and "<sid>.jsonl".
[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& data_dir, std::string_view sid);

// An open transcript; closed when dropped. Each outcome of opening and
// appending is reported to the write-warning limiter under the file's name.
class Journal {
public:
    // Refuses a sid that is not a plain name. Creates the journals folder
    // when missing and the transcript on first use, narrowing both to the
    // owner.
    [[nodiscard]] static std::expected<Journal, std::string> open(const std::filesystem::path& data_dir,
                                                                  std::string_view sid,
                                                                  durable::FileOps& ops = durable::system_ops());
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&&) = delete;
    ~Journal();

    // One compact JSON line with its newline, in one write. Past the size
    // limit a tool-call line loses its tool output first (logged once per
    // transcript and run). The caller has hidden the secrets already.
    [[nodiscard]] std::expected<void, std::string> append(const JournalLine& line);

private:
    Journal(std::filesystem::path path, int fd, durable::FileOps& ops) : path_{std::move(path)}, fd_{fd}, ops_{&ops} {}
    std::filesystem::path path_;
    int fd_ = -1;
    durable::FileOps* ops_;
};

// The copy of a "tool_call" or "tool_call_update" line without `content`,
// `rawInput` and `rawOutput`, marked `journal_truncated`; none for any other
// line.
[[nodiscard]] std::optional<JournalLine> without_tool_output(const JournalLine& line);

// The lines numbered above `after`, in file order; lines that do not read as
// a whole line (a torn one among them) are skipped one by one, and a missing
// or unreadable file gives none.
[[nodiscard]] std::vector<JournalLine> replay_file(const std::filesystem::path& path, std::uint64_t after);
// A session's transcript by its id; nothing for an id that is not a plain
// name, so no id can make a reader open a file elsewhere.
[[nodiscard]] std::vector<JournalLine> replay_session(const std::filesystem::path& data_dir, std::string_view sid,
                                                      std::uint64_t after);
// The same over a transcript's bytes.
[[nodiscard]] std::vector<JournalLine> replay_text(std::string_view text, std::uint64_t after);

// For a session with no live numbering: one line numbered after the largest
// number in its transcript (1 in an empty one), stamped now, its payload's
// secrets hidden.
[[nodiscard]] std::expected<void, std::string> append_after_last(const std::filesystem::path& data_dir,
                                                                 std::string_view sid, std::string kind,
                                                                 nlohmann::ordered_json payload,
                                                                 durable::FileOps& ops = durable::system_ops());

// Whole seconds since the Unix epoch; 0 while the clock reads before it.
[[nodiscard]] std::uint64_t now_secs();

// The text a successor conversation starts from: the predecessor's first
// admitted prompt as its brief (at most 8,000 bytes) and its newest
// conversation and tool evidence (24,000 bytes with the brief), framed as
// evidence rather than instructions. Never fails: without a readable
// transcript the frame holds an empty brief and no evidence.
inline constexpr std::size_t brief_limit = 8'000;
inline constexpr std::size_t handoff_budget = 24'000;
[[nodiscard]] std::string handoff_context(const std::filesystem::path& data_dir, std::string_view sid);

}  // namespace corvane::agents::journal
