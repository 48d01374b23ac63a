#pragma once

// Clean-up of what finished sessions leave in the data folder: transcripts
// of long-finished threads, transcripts no index row names, old Codex
// rollouts and old Google runtime versions; and the hold on orphan clean-up
// after an index that did not load cleanly.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/disk/housekeeping/tally.h"
#include "agents/recovery/journal/journal.h"

namespace corvane::agents::housekeeping {

inline constexpr std::uint64_t transcript_age = 2'592'000;  // 30 days
inline constexpr std::uint64_t orphan_age = 172'800;        // 48 hours
inline constexpr std::uint64_t rollout_age = 2'592'000;
inline constexpr std::string_view hold_text = "The session index did not load; orphan journals are kept.\n";

struct JournalFile {
    std::string sid;
    std::uint64_t modified = 0;
    std::uint64_t bytes = 0;
};

[[nodiscard]] std::filesystem::path hold_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::vector<JournalFile> journal_files(const std::filesystem::path& data_dir);

void note_index_load(const std::filesystem::path& data_dir, journal::IndexLoad status);
// The caller holds the index lock and saves the index afterwards.
[[nodiscard]] Tally prune_transcripts(const std::filesystem::path& data_dir, journal::Index& index,
                                      const std::set<std::string>& live, const std::set<std::string>& queued,
                                      std::uint64_t now, bool dry_run);
[[nodiscard]] Tally prune_orphans(const std::filesystem::path& data_dir, const journal::Index& index,
                                  const std::set<std::string>& queued, std::uint64_t now, bool dry_run);
bool remove_journal(const std::filesystem::path& data_dir, std::string_view sid, bool dry_run, Tally& tally);
[[nodiscard]] std::set<std::string> protected_codex_sessions(const journal::Index& index,
                                                             const std::set<std::string>& live,
                                                             const std::set<std::string>& queued);
[[nodiscard]] Tally prune_codex_rollouts(const std::filesystem::path& profiles_dir,
                                         const std::vector<std::filesystem::path>& codex_homes,
                                         const std::set<std::string>& protected_sessions, std::uint64_t now,
                                         bool dry_run);
[[nodiscard]] Tally prune_old_adapter_versions(const std::filesystem::path& adapters_dir, bool dry_run);

}  // namespace corvane::agents::housekeeping
