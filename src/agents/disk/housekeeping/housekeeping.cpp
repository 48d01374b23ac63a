/*
 * Runs the cleanup pass over the agents' data, build folders and leftovers, and logs one summary
 * line for it. `run` first copies what is still in use (live sessions, queued sessions, recorded
 * repositories), then calls the steps in a fixed order, each filling its own slot of
 * `PassReport::tallies`. The transcript step comes before the others because it may change the
 * session index that later steps read. `floor_wipe` is a shorter path that empties only the shared
 * build folder.
 */
#include "agents/disk/housekeeping/housekeeping.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/disk/disk.h"
#include "agents/disk/housekeeping/build_output.h"
#include "agents/disk/housekeeping/journals.h"
#include "agents/disk/housekeeping/shared_folders.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/recovery/journal/journal.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/disk/reclaim/pass.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/disk/sweep/apply/apply.h"
#include "agents/inbox/inbox_state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "framework/app.h"
#include "log/log.h"
#include "programs/programs.h"

namespace corvane::agents::housekeeping {

namespace {

constexpr std::string_view log_target = "corvane::agents::housekeeping";
constexpr std::uint64_t mb = 1'000'000;
// Ages are in seconds, the unit of `now_seconds`: a stray build folder must be untouched for two
// days on a daily pass, but only six hours when the disk is low.
constexpr std::uint64_t daily_stray_age = 172'800;
constexpr std::uint64_t low_disk_stray_age = 21'600;
constexpr std::uint64_t active_window = 86'400;

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 reads as 0, since the negative count would turn into a huge unsigned
    // time.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A failed reading stays empty rather than 0. `shared_limit` answers an empty one with its fixed
// cap, while 0 free bytes would cut the limit to 40 % of the folder's own size.
std::optional<std::uint64_t> free_of(const std::filesystem::path& data_dir) {
    const auto reading = disk::read(data_dir);
    return reading ? std::optional{reading->free_bytes} : std::nullopt;
}

std::string mb_text(const std::optional<std::uint64_t>& bytes) {
    return bytes ? fmt::format("{} MB", *bytes / mb) : std::string{"unread"};
}

sweep::Readers readers_of(const framework::App& app) {
    const auto* readers = app.try_state<sweep::Readers>();
    return readers != nullptr ? *readers : sweep::Readers{};
}

}  // namespace

bool dry_run_switch() {
    const char* value = std::getenv("REDEZIDID_HOUSEKEEPING_DRY_RUN");
    // Only the exact text "1" turns the dry run on; with "true" or "yes" the pass deletes.
    return value != nullptr && std::string_view{value} == "1";
}

std::string summary(const PassReport& report) {
    std::uint64_t total = 0;
    std::string steps;
    // Labels and tallies are matched by position alone, so a new step in `run` needs its label at
    // the same index.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto& tally = report.tallies[i];
        // Bytes are summed before the division, so the total can exceed the steps as printed: two
        // steps of 600,000 bytes show 0 MB each and 1 MB in all.
        total += tally.bytes;
        if (i > 0) steps += "; ";
        steps += fmt::format("{} {} ({} MB)", labels[i], tally.removed, tally.bytes / mb);
        if (tally.kept != 0) steps += fmt::format(", {} kept (in use or held)", tally.kept);
        if (tally.failed != 0) steps += fmt::format(", {} failed", tally.failed);
    }
    return fmt::format("{} MB in all{}; volume free {} before, {} after; {}", total / mb,
                       report.dry_run ? " (dry run, nothing deleted)" : "", mb_text(report.before), mb_text(report.after),
                       steps);
}

bool run(framework::App& app, bool low_disk) {
    // False means only that another pass was running. A pass that went through returns true even
    // when some of its steps counted failures.
    if (!RunningGuard::take()) {
        log::info(log_target, "agents: cleanup pass already running; {}",
                  low_disk ? "this low-disk trigger is skipped; the next low reading retries at the trigger's own cadence"
                           : "this daily pass is skipped");
        return false;
    }
    // Built only after `take` succeeded, so a refused call never creates a guard.
    const RunningGuard running;
    const auto& shared_folders = app.state<SharedFolders>();
    auto& sessions = app.state<SessionsState>();
    const bool dry_run = dry_run_switch();
    // Read once, so every step measures age against the same moment however long the pass takes.
    const auto now = now_seconds();
    const auto& data_dir = sessions.data_dir();
    const bool release_app = shared_folders.release_app();

    // Read before anything is deleted; it also serves as the free space from which the shared
    // folder's limit is worked out.
    PassReport report{.before = free_of(data_dir), .dry_run = dry_run};

    // The agent side's locks one at a time, each only while its collection
    // is copied.
    const auto live = sessions.sessions.with([](const auto& sessions) {
        std::set<std::string> ids;
        for (const auto& [sid, session] : sessions) ids.insert(sid);
        return ids;
    });
    // Sessions with work waiting come from two places, the context refresh store and the outbox.
    // The pruning steps receive them next to the live ones.
    std::set<std::string> queued;
    for (auto& sid : app.state<context_refresh::RefreshState>().with_store(
             [](const auto& store) { return store.data().sids(); }))
        queued.insert(sid);
    app.state<inbox::InboxState>().outbox.with([&queued](const outbox::Outbox& outbox) {
        for (const auto& entry : outbox.entries) {
            // The entry is const JSON: indexing a key that is absent is undefined there, and `get`
            // throws on a value that is no string, so both are tested first.
            if (entry.item.is_object() && entry.item.contains("sid") && entry.item["sid"].is_string())
                queued.insert(entry.item["sid"].get<std::string>());
        }
    });
    auto recorded = app.state<repos::ReposState>().repos.with([](const repos::Repos& repos) { return repos.recorded_paths(); });
    // `unique` drops only equal neighbours, hence the sort. A repository recorded twice would
    // otherwise have its worktrees searched and counted twice.
    std::sort(recorded.begin(), recorded.end());
    recorded.erase(std::unique(recorded.begin(), recorded.end()), recorded.end());
    const auto codex_homes = app.state<profiles::ProfilesState>().profiles.with(
        [](const profiles::Profiles& profiles) { return profiles.adopted_codex_dirs(); });

    bool pruned = false;
    // Pruning, saving and the choice of protected sessions share one hold on the index, so they
    // all see the same sessions. Orphans are looked for after transcripts are pruned, against the
    // index as it then stands.
    const auto protected_sessions = sessions.index.with([&](journal::Index& index) {
        report.tallies[0] = prune_transcripts(data_dir, index, live, queued, now, dry_run);
        pruned = report.tallies[0].removed > 0 && !dry_run;
        if (pruned) {
            // A failed save is only logged, and the pass goes on with the index in memory.
            if (auto saved = index.save(sessions.index_path()); !saved)
                log::warn(log_target, "agents: index save failed: {}", saved.error());
        }
        report.tallies[1] = prune_orphans(data_dir, index, queued, now, dry_run);
        return protected_codex_sessions(index, live, queued);
    });
    // Sent once the index is released, and only when transcripts were really removed.
    if (pruned) emit_sessions(app);

    if (const auto shared = shared_target_dir(shared_folders.home(), release_app))
        report.tallies[2] = clean_shared_target(*shared, report.before, low_disk, dry_run);
    report.tallies[3] = clean_targets(stray_targets(recorded), now, low_disk ? low_disk_stray_age : daily_stray_age,
                                      dry_run, std::nullopt);
    report.tallies[4] = prune_codex_rollouts(data_dir / "agents" / "profiles", codex_homes, protected_sessions, now, dry_run);
    report.tallies[5] = prune_old_adapter_versions(data_dir / "adapters", dry_run);
    // One reading of open files and processes serves the sweep and the
    // reclaim alike.
    sweep::PassListings listings{readers_of(app), {.reported = app.try_state<programs::Reported>()}};
    // In other builds slots 6 and 7 keep their empty tallies, so the summary still lists both
    // steps, with zeros.
    if (release_app) {
        const auto swept = sweep::apply::run(now, dry_run, sweep::apply::default_folders(), listings);
        report.tallies[6] = swept.leftovers;
        report.tallies[7] = swept.processes;
    }
    // On a clock below one day this gives 0 instead of wrapping round to a start far in the
    // future.
    const auto since = now >= active_window ? now - active_window : 0;
    const std::vector<std::string> live_ids{live.begin(), live.end()};
    // The index is taken a second time here, so the active folders come from what the pruning
    // left.
    const auto active =
        sessions.index.with([&](const journal::Index& index) { return reclaim::active_folders(index.sessions, live_ids, since); });
    report.tallies[8] = reclaim::run(app, recorded, active, now, dry_run, release_app, listings);
    report.after = free_of(data_dir);

    auto text = summary(report);
    if (!release_app) text += "; shared folders skipped (not the release app)";
    log::info(log_target, "agents: cleanup pass ({}) {}", low_disk ? "low disk" : "daily", text);
    return true;
}

Tally floor_wipe(const SharedFolders& folders, std::uint64_t free) {
    const auto shared = shared_target_dir(folders.home(), folders.release_app());
    if (!shared) return {};
    const bool dry_run = dry_run_switch();
    // Passing true for low disk bypasses the size limit: whatever the folder holds is deleted,
    // unless its locks are refused and it counts as kept.
    const auto tally = clean_shared_target(*shared, free, true, dry_run);
    log::info(log_target, "agents: disk floor: shared Rust build folder {} {} bytes, {} kept (held), {} failed",
              dry_run ? "would free" : "freed", tally.bytes, tally.kept, tally.failed);
    return tally;
}

}  // namespace corvane::agents::housekeeping
