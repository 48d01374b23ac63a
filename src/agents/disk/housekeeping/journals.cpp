/*
 * Decides which session leftovers on disk may go and deletes them, adding each outcome to a Tally.
 * Orphans and rollouts are aged by lstat modification time against a cutoff, while transcripts are
 * picked by the index itself. Both journal prunes delete through remove_journal; rollouts and
 * runtimes are removed in place. note_index_load leaves a hold file that prune_orphans tests
 * first, so a bad index stops that prune only if it was noted beforehand. protected_codex_sessions
 * builds a set of ids in the form prune_codex_rollouts looks for in file names.
 */
#include "agents/disk/housekeeping/journals.h"

#include <sys/stat.h>

#include <algorithm>

#include "agents/disk/housekeeping/build_output.h"
#include "agents/disk/housekeeping/listing.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/recovery/journal/transcript.h"
#include "durable/durable.h"
#include "log/log.h"
#include "text/utf8.h"

namespace corvane::agents::housekeeping {

namespace {

constexpr std::string_view journals_log = "corvane::agents::housekeeping";

// Uses lstat so that a symlink is reported as a link and fails the regular-file and directory
// tests of the callers. Any failure gives nullopt, not just a missing path.
std::optional<struct stat> entry_stat(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// Refuses ids that could lead a path out of the journals folder or name a hidden file: "a/b",
// "..", ".x" and the empty id all fail.
bool plain_id(std::string_view sid) {
    return !sid.empty() && !sid.starts_with('.') && sid.find('/') == std::string_view::npos &&
           sid.find('\\') == std::string_view::npos;
}

// Clamps at 0 where the unsigned subtraction would wrap. With now = 1000 and age = 172800 the
// cutoff is 0, no modification time is below it, and nothing counts as old.
std::uint64_t cutoff(std::uint64_t now, std::uint64_t age) { return now >= age ? now - age : 0; }

}  // namespace

// Only the existence of this file matters to prune_orphans; its text is for people who find it.
std::filesystem::path hold_path(const std::filesystem::path& data_dir) {
    return data_dir / "agents" / "orphan-cleanup-held";
}

// Lists only entries that could be a session's journal. Links, folders, names that are not UTF-8
// and other suffixes are left out, which also keeps them out of reach of prune_orphans.
std::vector<JournalFile> journal_files(const std::filesystem::path& data_dir) {
    std::vector<JournalFile> files;
    list(data_dir / "agents" / "journals", [&](const std::filesystem::path& path) {
        const auto info = entry_stat(path);
        if (!info || !S_ISREG(info->st_mode)) return;
        const auto name = path.filename().string();
        if (!text::valid_utf8(name) || !name.ends_with(".jsonl")) return;
        // The suffix is 6 characters, so "abc.jsonl" gives "abc" and a bare ".jsonl" gives an
        // empty id, which plain_id then refuses.
        const auto sid = name.substr(0, name.size() - 6);
        // A time before 1970 would wrap to a huge value in the unsigned cast below, so such a file
        // is skipped.
        if (!plain_id(sid) || info->st_mtim.tv_sec < 0) return;
        files.push_back({.sid = sid,
                         .modified = static_cast<std::uint64_t>(info->st_mtim.tv_sec),
                         .bytes = static_cast<std::uint64_t>(info->st_size)});
    });
    return files;
}

// Puts the orphan hold in place when the index cannot be relied on to name every journal. Without
// it, rows lost with the index would make their journals look like orphans.
void note_index_load(const std::filesystem::path& data_dir, journal::IndexLoad status) {
    using journal::IndexLoad;
    if (status == IndexLoad::loaded) return;
    // No index and no journals is simply a fresh data folder. No index beside existing journals
    // does lead to the hold.
    if (status == IndexLoad::absent && journal_files(data_dir).empty()) return;
    if (status == IndexLoad::unreadable) {
        const auto index = data_dir / "agents" / "index.json";
        const auto kept = durable::with_suffix(index, ".unreadable");
        // An earlier copy is not overwritten, so the first unreadable index is the one preserved.
        // A failed copy is only logged, and the hold is still written.
        if (!entry_stat(kept)) {
            auto bytes = durable::read(index);
            auto copied = bytes ? durable::save(kept, *bytes, durable::Private::yes)
                                : std::expected<void, durable::IoError>{std::unexpected(bytes.error())};
            if (!copied)
                log::warn(journals_log, "agents: could not keep a copy of the unreadable index: {}",
                          durable::to_message(copied.error()));
        }
    }
    if (auto written = durable::save(hold_path(data_dir), hold_text, durable::Private::yes); !written)
        log::warn(journals_log, "agents: could not record the orphan-cleanup hold: {}", durable::to_message(written.error()));
    log::warn(journals_log,
              "agents: the session index did not load; orphan-journal cleanup is held until agents/orphan-cleanup-held "
              "is removed");
}

// Returns true when the journal is gone, or would be on a dry run, and counts the outcome in tally
// either way. The id is checked again here because it becomes part of a path that gets deleted.
bool remove_journal(const std::filesystem::path& data_dir, std::string_view sid, bool dry_run, Tally& tally) {
    if (!plain_id(sid) || sid == "..") {
        tally.failed += 1;
        return false;
    }
    const auto path = journal::journal_path(data_dir, sid);
    const auto info = entry_stat(path);
    // Anything but a regular file counts as 0 bytes, including a journal that is already missing.
    const std::uint64_t size = info && S_ISREG(info->st_mode) ? static_cast<std::uint64_t>(info->st_size) : 0;
    if (dry_run) {
        tally.removed += 1;
        tally.bytes += size;
        return true;
    }
    std::error_code error;
    const bool removed = std::filesystem::remove(path, error);
    // filesystem::remove reports a missing file as false without an error. That still counts as
    // removed, so prune_transcripts can mark the row, but it adds no bytes.
    if (!error) {
        tally.removed += 1;
        if (removed) tally.bytes += size;
        return true;
    }
    log::warn(journals_log, "agents: cleanup could not delete a session journal: {}", error.message());
    tally.failed += 1;
    return false;
}

Tally prune_transcripts(const std::filesystem::path& data_dir, journal::Index& index, const std::set<std::string>& live,
                        const std::set<std::string>& queued, std::uint64_t now, bool dry_run) {
    Tally tally;
    for (const auto& sid : index.prunable_journals(now, transcript_age, live, queued)) {
        // The row is marked only after a real deletion. A dry run or a failure leaves the index as
        // it was.
        if (!remove_journal(data_dir, sid, dry_run, tally) || dry_run) continue;
        const auto row = std::find_if(index.sessions.begin(), index.sessions.end(),
                                      [&](const journal::IndexEntry& entry) { return entry.sid == sid; });
        if (row != index.sessions.end()) row->journal_pruned = true;
    }
    return tally;
}

Tally prune_orphans(const std::filesystem::path& data_dir, const journal::Index& index,
                    const std::set<std::string>& queued, std::uint64_t now, bool dry_run) {
    // The single kept stands for the hold itself, not for the number of journals it protects.
    if (entry_stat(hold_path(data_dir))) return Tally{.kept = 1};
    // These views point into index.sessions, so the index must not change while the set is in use.
    std::set<std::string_view> named;
    for (const auto& entry : index.sessions) named.insert(entry.sid);
    const auto before = cutoff(now, orphan_age);
    Tally tally;
    for (const auto& file : journal_files(data_dir)) {
        // A file goes only if no row names it, it is not queued and it is strictly older than the
        // cutoff; one modified exactly at the cutoff stays.
        if (named.contains(file.sid) || queued.contains(file.sid) || file.modified >= before) continue;
        remove_journal(data_dir, file.sid, dry_run, tally);
    }
    return tally;
}

// Protection covers whole threads: one pinned, kept, live or queued row protects the Codex ids of
// all rows in its thread. If a thread has rows 2 and 5 and only 5 is pinned, the ids of both are
// returned. The holding row may belong to another engine.
std::set<std::string> protected_codex_sessions(const journal::Index& index, const std::set<std::string>& live,
                                               const std::set<std::string>& queued) {
    std::set<std::string> kept;
    for (const auto& thread : index.threads()) {
        const bool held = std::any_of(thread.begin(), thread.end(), [&](std::size_t at) {
            const auto& entry = index.sessions[at];
            return entry.pinned || entry.kept || live.contains(entry.sid) || queued.contains(entry.sid);
        });
        if (!held) continue;
        for (const auto at : thread) {
            const auto& entry = index.sessions[at];
            if (entry.engine == engines::wire_name(engines::EngineId::codex) && entry.acp_session_id)
                kept.insert(*entry.acp_session_id);
        }
    }
    return kept;
}

// Walks the sessions folder of each Codex account folder and deletes .jsonl files older than the
// cutoff whose names contain no protected id.
Tally prune_codex_rollouts(const std::filesystem::path& profiles_dir, const std::vector<std::filesystem::path>& codex_homes,
                           const std::set<std::string>& protected_sessions, std::uint64_t now, bool dry_run) {
    const auto before = cutoff(now, rollout_age);
    // Both sides of the comparison below are resolved, so a home reached through a link still
    // matches its account folder. A path that cannot be resolved is compared as given.
    const auto resolved = [](const std::filesystem::path& path) {
        std::error_code error;
        auto canonical = std::filesystem::canonical(path, error);
        return error ? path : canonical;
    };
    std::vector<std::filesystem::path> homes;
    for (const auto& home : codex_homes) homes.push_back(resolved(home));
    Tally tally;
    list(profiles_dir / engines::wire_name(engines::EngineId::codex), [&](const std::filesystem::path& account) {
        const auto info = entry_stat(account);
        if (!info || !S_ISDIR(info->st_mode)) return;
        // An account folder listed in codex_homes is skipped whole, whatever the age of its
        // rollouts.
        if (std::find(homes.begin(), homes.end(), resolved(account)) != homes.end()) return;
        std::vector<std::filesystem::path> stack{account / "sessions"};
        while (!stack.empty()) {
            // The folder is moved out before the pop because the visitor pushes subfolders onto
            // the same stack, which may reallocate it.
            const auto folder = std::move(stack.back());
            stack.pop_back();
            list(folder, [&](const std::filesystem::path& path) {
                const auto entry = entry_stat(path);
                if (!entry) {
                    // Unknown is never old: a rollout that cannot be read stays.
                    if (path.extension() == ".jsonl") tally.kept += 1;
                    return;
                }
                // The type comes from lstat, so a link to a folder is not descended into and the
                // walk cannot loop through one.
                if (S_ISDIR(entry->st_mode)) {
                    stack.push_back(path);
                    return;
                }
                if (!S_ISREG(entry->st_mode) || path.extension() != ".jsonl") return;
                if (entry->st_mtim.tv_sec < 0) {
                    tally.kept += 1;
                    return;
                }
                if (static_cast<std::uint64_t>(entry->st_mtim.tv_sec) >= before) return;
                const auto name = text::lossy_utf8(path.filename().native());
                // The id is matched anywhere in the file name. Empty ids are skipped because
                // find("") matches each name and would protect every rollout.
                if (std::any_of(protected_sessions.begin(), protected_sessions.end(),
                                [&](const std::string& id) { return !id.empty() && name.find(id) != std::string::npos; })) {
                    tally.kept += 1;
                    return;
                }
                const auto size = static_cast<std::uint64_t>(entry->st_size);
                if (dry_run) {
                    tally.removed += 1;
                    tally.bytes += size;
                    return;
                }
                std::error_code error;
                std::filesystem::remove(path, error);
                if (!error) {
                    tally.removed += 1;
                    tally.bytes += size;
                } else {
                    log::warn(journals_log, "agents: cleanup could not delete an old Codex rollout: {}", error.message());
                    tally.failed += 1;
                }
            });
        }
    });
    return tally;
}

// Compares neither version nor age: each real folder under the gemini adapter folder goes unless
// its name starts with a dot.
Tally prune_old_adapter_versions(const std::filesystem::path& adapters_dir, bool dry_run) {
    Tally tally;
    list(adapters_dir / engines::wire_name(engines::EngineId::gemini), [&](const std::filesystem::path& path) {
        const auto info = entry_stat(path);
        if (!info || !S_ISDIR(info->st_mode)) return;
        if (text::lossy_utf8(path.filename().native()).starts_with('.')) return;
        // Measured first, since nothing is left to measure after remove_all. If the removal fails
        // partway, none of these bytes are counted.
        const auto size = measure_until(path, std::nullopt).bytes;
        if (dry_run) {
            tally.removed += 1;
            tally.bytes += size;
            return;
        }
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (!error) {
            tally.removed += 1;
            tally.bytes += size;
        } else {
            log::warn(journals_log, "agents: could not remove an old Google runtime version: {}", error.message());
            tally.failed += 1;
        }
    });
    return tally;
}

}  // namespace corvane::agents::housekeeping
