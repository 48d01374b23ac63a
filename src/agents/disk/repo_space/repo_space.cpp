/*
 * Measures or cleans up the disk use of one repository's working copies for an order. An order
 * starts in repository_orders, whose begin_ function parses the name, finds the folder and either
 * refuses at once or hands a closure to spawn. The closure gathers open files, active session
 * folders and recorded folders afresh, since reclaim judges each copy against them. Usage takes
 * the newest copies first and only measures; cleaning takes the oldest first, plans, reads the
 * open files again and then deletes. Usage checks the sign-in once before it answers, cleaning
 * before each step that deletes.
 */
#include "agents/disk/repo_space/repo_space.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <variant>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/disk/disk.h"
#include "agents/disk/housekeeping/build_output.h"
#include "agents/disk/housekeeping/shared_folders.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/recovery/journal/journal.h"
#include <boost/asio/awaitable.hpp>
#include "agents/orders/owners.h"
#include "agents/orders/worker.h"
#include "agents/runtime/state/task_group.h"
#include "framework/app.h"
#include "headless/clone/names.h"
#include "headless/clone/order.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/utf8.h"

namespace corvane::agents::repo_space {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using orders::Answer;
constexpr std::string_view log_target = "corvane::agents::repo_space";
// Decimal megabytes, for log lines only. The division truncates, so 1,999,999 bytes are logged as
// 1 MB.
constexpr std::uint64_t mb = 1'000'000;
constexpr std::uint64_t day = 86'400;
constexpr std::uint64_t build_idle = 3'600;

// Seconds since the epoch. A clock set before 1970 gives 0, because a negative count cast to
// unsigned would become a huge time and make everything look long unused.
std::uint64_t wall_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Answer refused(std::string word) { return Answer{.ok = false, .result = std::nullopt, .error = std::move(word)}; }

// The repository orders begin off the async workers: their folder lookups
// read folders, and a copy's join waits for the sign-in fence.
asio::awaitable<std::optional<Answer>> repository_orders(framework::App& app, std::uint64_t id, orders::OrderKind kind,
                                                         orders::Repository repository, bool by,
                                                         auth::AuthContext context) {
    // Both begin functions share one signature, so a single call serves either. The lambda may
    // capture by reference because this coroutine's frame, which holds the captured values, lives
    // until the awaited call is done.
    if (kind == orders::OrderKind::repo_usage || kind == orders::OrderKind::repo_clean) {
        const auto begin = kind == orders::OrderKind::repo_usage ? begin_usage : begin_clean;
        co_return co_await rt::blocking(app.state<rt::Runtime>(), [&] {
            return begin(app, id, repository.repository, repository.group, by, context);
        });
    }
    // Usage and clean have returned above, so whatever is not a clone here is a kind this module
    // cannot run.
    if (kind != orders::OrderKind::repo_clone) co_return Answer::failed(orders::not_in_this_build);
    auto begun = co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        return headless::clone::begin(app, id, repository.repository, repository.group, by, std::move(context));
    });
    // An Answer held in the variant is final and goes back at once. Otherwise nullopt tells the
    // caller that the answer comes later, the same convention begin_usage and begin_clean follow.
    if (auto* now = std::get_if<Answer>(&begun)) co_return std::move(*now);
    co_return std::nullopt;
}

// Compares whole path components, not characters, so "/w/copy2" is not beneath "/w/copy" although
// the text starts the same. A path equal to the root counts as beneath it. Nothing is normalised
// or looked up on disk, so both paths must be spelled the same way.
bool at_or_beneath(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // The end test has to come first: a path shorter than the root runs out of components, and
        // its end iterator must not be dereferenced.
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// File names may hold bytes that are not UTF-8, which JSON text cannot carry, so the conversion is
// lossy. The result is for display and may not lead back to the same folder.
std::string text_of(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

asio::awaitable<void> answer_task(framework::App& app, std::uint64_t id, orders::OrderKind kind,
                                  std::function<Answer()> work) {
    // Declared outside the try so that the await on answer_later comes after it: a coroutine
    // cannot await inside a catch handler, and the order needs its answer on both ways out.
    Answer answer;
    try {
        answer = co_await rt::blocking(app.state<rt::Runtime>(), std::move(work));
    } catch (const std::exception&) {
        answer = Answer::failed("the read stopped part way");
    }
    log::info(log_target, "agents: {} order {} answered {}", orders::order_kind_words.to_word(kind), id,
              answer.ok ? std::string{"done"} : answer.error.value_or("failed"));
    co_await orders::answer_later(app, id, kind, std::move(answer));
}

}  // namespace

void spawn(framework::App& app, std::uint64_t id, orders::OrderKind kind, std::function<Answer()> work) {
    // The task owns `work` and outlives this call, so whatever the closure captures by reference
    // must live as long as the task. The closures built in this module copy everything but `app`.
    agents::task_group(app.state<rt::Runtime>())
        .spawn(fmt::format("agents: {} order {}", orders::order_kind_words.to_word(kind), id),
               answer_task(app, id, kind, std::move(work)));
}

// Returns indexes into `keys`, not the keys, so a caller can use them on a parallel vector. Equal
// keys keep their input order because the sort is stable. With keys {5, 9, 5} and limit 2, oldest
// first gives {0, 2} and newest first gives {1, 0}. A limit above the number of keys returns all
// of them.
std::vector<std::size_t> pick(const std::vector<std::uint64_t>& keys, std::size_t limit, bool oldest_first) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return oldest_first ? keys[a] < keys[b] : keys[a] > keys[b];
    });
    order.resize(std::min(limit, order.size()));
    return order;
}

// Lists the repository's copies cheaply and reads only the picked ones in full. `count` covers the
// listed copies with a known time, so it can exceed `worktrees`: with 70 such copies at most 64
// are read, yet count stays 70. Callers use the difference to report what was not looked at.
std::optional<CopiesReading> read_copies(const std::filesystem::path& folder, bool oldest_first) {
    const auto listing = reclaim::list_repo(folder);
    if (!listing) return std::nullopt;
    std::vector<std::uint64_t> times;
    std::vector<const reclaim::Listed*> entries;
    // Starts at 1, leaving the first listed entry out of both the count and the picking.
    for (std::size_t i = 1; i < listing->listed.size(); ++i) {
        if (const auto time = reclaim::touched(listing->listed[i])) {
            times.push_back(*time);
            // `times` and `entries` grow together, so an index from pick fits both. The pointers
            // stay valid because the listing is const and outlives the loop below.
            entries.push_back(&listing->listed[i]);
        }
    }
    CopiesReading reading{.main = listing->main_folder, .count = times.size()};
    for (const auto at : pick(times, most_copies, oldest_first)) {
        auto worktree = reclaim::read_worktree(listing->main_folder, *entries[at], false);
        // A copy that cannot be read, or that turns out to be the main folder, is left out here
        // but remains in `count`.
        if (worktree && worktree->path != listing->main_folder) reading.worktrees.push_back(std::move(*worktree));
    }
    return reading;
}

// Adds up what was measured even when a measurement was cut short, so with `complete` false the
// total is only a part. One incomplete path is enough to clear the flag for the whole sum.
Sizes sizes(const std::vector<std::filesystem::path>& paths, reclaim::Deadline deadline) {
    Sizes total;
    for (const auto& path : paths) {
        const auto measure = housekeeping::measure_until(path, deadline);
        total.bytes += measure.bytes;
        total.complete = total.complete && measure.complete;
    }
    return total;
}

std::optional<UsageReading> read_usage(const std::filesystem::path& folder, const std::optional<sweep::OpenFiles>& open,
                                       const std::vector<std::filesystem::path>& active,
                                       const std::vector<std::filesystem::path>& recorded, std::uint64_t now,
                                       reclaim::Deadline deadline) {
    const auto copies = read_copies(folder, false);
    if (!copies) return std::nullopt;
    // Without a reading of open files the copies are judged as if nothing were open. That verdict
    // alone could call a copy unused, so the loop below overrides it.
    const reclaim::Context context{.open = open.value_or(sweep::OpenFiles{}),
                                   .active = active,
                                   .recorded = recorded,
                                   .now = now,
                                   .standing = std::nullopt,
                                   .on_request = true};
    UsageReading reading{.count = copies->count};
    for (const auto& copy : copies->worktrees) {
        const auto verdict = reclaim::judge(copy, context);
        Seen seen;
        // A copy counts as unused only if the rules let it go and the open files were known. If
        // they were not, a removable copy is held as status_unknown, while a copy kept for another
        // reason keeps that reason.
        seen.held = !verdict.remove || !open;
        seen.reason = !verdict.remove ? verdict.keep_reason
                      : open          ? verdict.keep_reason
                                      : reclaim::KeepReason::status_unknown;
        const auto measure = housekeeping::measure_until(copy.path, deadline);
        seen.bytes = measure.bytes;
        // Build bytes are the build folders found in the copy plus the strip candidates from its
        // status. Those candidates are relative to the copy, hence the join; a copy without a
        // status contributes only its build folders.
        auto build = housekeeping::targets_in({copy.path});
        if (copy.status) {
            for (const auto& relative : reclaim::strip_candidates(*copy.status).paths) build.push_back(copy.path / relative);
        }
        const auto built = sizes(build, deadline);
        seen.build_bytes = built.bytes;
        if (!measure.complete || !built.complete) reading.partial = true;
        reading.seen.push_back(seen);
    }
    const auto in_folder = sizes(housekeeping::targets_in({copies->main}), deadline);
    reading.folder_build_bytes = in_folder.bytes;
    // Cannot wrap, since `seen` has at most one entry for each counted copy. With 70 counted and
    // 62 read, 8 are unread and the whole reading is marked partial.
    reading.unread = reading.count - reading.seen.size();
    if (!in_folder.complete || reading.unread != 0) reading.partial = true;
    return reading;
}

// Folders that live sessions, or sessions in the journal index since a day ago, are working in.
// The live ids are copied out first, so the access to the session table has ended before the index
// is opened.
std::vector<std::filesystem::path> active_now(framework::App& app, std::uint64_t now) {
    auto& state = app.state<SessionsState>();
    const auto live = state.sessions.with([](const auto& sessions) {
        std::vector<std::string> ids;
        for (const auto& [sid, session] : sessions) ids.push_back(sid);
        return ids;
    });
    // Guards the unsigned subtraction: with a clock less than a day past the epoch the window
    // simply starts at 0.
    const auto since = now >= day ? now - day : 0;
    return state.index.with(
        [&](const journal::Index& index) { return reclaim::active_folders(index.sessions, live, since); });
}

// Copies the paths out of the shared state first and makes them canonical afterwards, so that work
// is done outside the `with` call.
std::vector<std::filesystem::path> recorded_now(framework::App& app) {
    const auto paths =
        app.state<repos::ReposState>().repos.with([](const repos::Repos& repos) { return repos.recorded_paths(); });
    return reclaim::canonical_all(paths);
}

bool current(framework::App& app, const auth::AuthContext& context) {
    auto& auth = app.state<auth::AuthState>();
    // The callback does nothing and succeeds, so an error can only come from the fence itself. The
    // result describes this moment, which is why long work asks again before each further step.
    const auto checked = auth.fenced(context, auth::fence_wait, [] { return std::expected<void, std::string>{}; });
    return checked.has_value();
}

// Several reasons share one word in the answer. Each word returned here must also be among those
// set to 0 in usage_answer_with, where the counter is read as a number before it is raised.
std::string_view word_of(reclaim::KeepReason reason) {
    using K = reclaim::KeepReason;
    switch (reason) {
        case K::main_worktree:
        case K::protected_branch:
        case K::locked:
        case K::recorded_folder: return "protected";
        case K::own_layout: return "home";
        case K::operation: return "busy";
        case K::open_files: return "open";
        case K::session_folder: return "active";
        case K::status_unknown: return "unread";
        case K::unsaved_changes: return "dirty";
        case K::recently_used: return "recent";
        case K::unpushed: return "unpushed";
    }
    // Reached only by a value outside the enumerators; it is then reported like an unknown status.
    return "unread";
}

Json usage_answer_with(const UsageJob& job, const UsageReading& reading, const std::optional<SharedBuild>& shared,
                       std::uint64_t seconds, std::size_t candidates, bool without_path) {
    // Each word starts at 0, so the answer has the same keys whatever was found. It is also needed
    // for the counting below: a missing key would be created as null, and reading null as a number
    // throws.
    Json held = Json::object();
    for (const auto* word : {"open", "active", "dirty", "unpushed", "protected", "home", "busy", "recent", "unread"})
        held[word] = 0;
    std::uint64_t unused = 0, bytes = 0, unused_bytes = 0, in_copies = 0;
    for (const auto& seen : reading.seen) {
        bytes += seen.bytes;
        in_copies += seen.build_bytes;
        if (seen.held) {
            auto& slot = held[std::string{word_of(seen.reason)}];
            slot = slot.get<std::uint64_t>() + 1;
        } else {
            ++unused;
            unused_bytes += seen.bytes;
        }
    }
    // Copies that were counted but not read join those whose status was unknown.
    held["unread"] = held["unread"].get<std::uint64_t>() + reading.unread;
    Json copies = Json::object();
    copies["count"] = reading.count;
    copies["read"] = reading.seen.size();
    // Everything not shown to be unused counts as in use, unread copies included. With 70 copies,
    // 62 read and 20 of them unused, in_use is 50: 42 held and 8 unread, which is also the sum of
    // the `held` counters.
    copies["in_use"] = reading.count >= unused ? reading.count - unused : 0;
    copies["unused"] = unused;
    copies["bytes"] = bytes;
    copies["unused_bytes"] = unused_bytes;
    copies["held"] = std::move(held);
    Json build = Json::object();
    build["bytes"] = in_copies + reading.folder_build_bytes;
    build["in_copies"] = in_copies;
    build["in_folder"] = reading.folder_build_bytes;
    Json answer = Json::object();
    answer["repository"] = fmt::format("{}/{}", job.owner, job.name);
    answer["path"] = without_path ? std::string{} : text_of(job.folder);
    answer["source"] = job.own_copy ? "copied" : "own";
    answer["copies"] = std::move(copies);
    answer["build"] = std::move(build);
    answer["shared_build"] = shared ? Json{{"bytes", shared->bytes}, {"cap", shared->cap}} : Json(nullptr);
    Json list = Json::array();
    for (std::size_t i = 0; i < candidates && i < job.others.size(); ++i) list.push_back(text_of(job.others[i]));
    answer["candidates"] = std::move(list);
    answer["partial"] = reading.partial;
    answer["seconds"] = seconds;
    return answer;
}

// Tries all candidates, then one fewer each time. With three others it builds answers with 3, 2, 1
// and 0 candidates; if even the last is too long, it drops the path as well and returns that form
// without measuring it.
Json usage_answer(const UsageJob& job, const UsageReading& reading, const std::optional<SharedBuild>& shared,
                  std::uint64_t seconds) {
    for (std::size_t n = job.others.size();; --n) {
        auto answer = usage_answer_with(job, reading, shared, seconds, n);
        // Measures the compact form, in bytes. The replace handler keeps dump from throwing on
        // text that is not valid UTF-8.
        if (answer.dump(-1, ' ', false, Json::error_handler_t::replace).size() < answer_bound) return answer;
        // Must return at 0, because the loop has no condition of its own and another decrement
        // would wrap the unsigned counter.
        if (n == 0) return usage_answer_with(job, reading, shared, seconds, 0, true);
    }
}

Answer usage_work(framework::App& app, const UsageJob& job, const auth::AuthContext& context) {
    const auto started = std::chrono::steady_clock::now();
    const auto now = wall_seconds();
    const auto open = reclaim::open_paths();
    const auto active = active_now(app, now);
    const auto recorded = recorded_now(app);
    // Counted from the start of the work, so the time spent on open files and sessions comes out
    // of the same 90 seconds. The shared build folder is measured last, against whatever is left.
    const auto deadline = started + usage_deadline;
    auto reading = read_usage(job.folder, open, active, recorded, now, deadline);
    if (!reading) return refused("no_folder");
    std::optional<SharedBuild> shared;
    const auto& shared_folders = app.state<housekeeping::SharedFolders>();
    if (const auto dir = housekeeping::shared_target_dir(shared_folders.home(), shared_folders.release_app())) {
        const auto measure = housekeeping::measure_until(*dir, deadline);
        if (!measure.complete) reading->partial = true;
        const auto volume = disk::read(job.folder);
        // The cap depends on the folder's present size and on the free space of the volume holding
        // the repository. If that volume cannot be read, the cap is worked out without a free
        // space figure.
        shared = SharedBuild{.bytes = measure.bytes,
                             .cap = housekeeping::shared_limit(measure.bytes,
                                                               volume ? std::optional{volume->free_bytes} : std::nullopt)};
    }
    // Measuring can take long enough for the sign-in to change, so the check stands directly
    // before the answer is built and the finished reading is dropped if it fails.
    if (!current(app, context)) return refused("auth_changed");
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    return Answer::success(usage_answer(job, *reading, shared, seconds));
}

std::optional<Answer> begin_usage(framework::App& app, std::uint64_t id, std::string_view repository,
                                  std::optional<std::uint64_t> group, bool by_present, const auth::AuthContext& context) {
    const auto parsed = headless::clone::parse_repository(repository);
    if (!parsed) return refused(parsed.error());
    const auto choice = headless::clone::folder_for(app, *parsed, group, by_present, context);
    if (!choice) return refused(std::string{choice.error()});
    UsageJob job{.folder = choice->folder,
                 .own_copy = choice->own_copy,
                 .others = choice->others,
                 .owner = parsed->owner,
                 .name = parsed->name};
    // The job and the sign-in context are copied into the closure, because the references passed
    // to this function may be gone by the time the work runs.
    spawn(app, id, orders::OrderKind::repo_usage, [&app, job = std::move(job), context] { return usage_work(app, job, context); });
    return std::nullopt;
}

// Deletes what the rules let go, then cleans build output in the copies that stay and in the main
// folder. An error can come after copies were already removed, if the sign-in changes midway; the
// counts then appear only in the log.
std::expected<CleanSummary, std::string> clean_repo(const std::filesystem::path& folder, const sweep::OpenFiles& open,
                                                    const std::vector<std::filesystem::path>& active,
                                                    const std::vector<std::filesystem::path>& recorded, std::uint64_t now,
                                                    reclaim::Deadline deadline, framework::App& app,
                                                    const auth::AuthContext& context) {
    auto copies = read_copies(folder, true);
    if (!copies) return std::unexpected(std::string{"no_folder"});
    const reclaim::Context context_of_judge{.open = open,
                                            .active = active,
                                            .recorded = recorded,
                                            .now = now,
                                            .standing = std::nullopt,
                                            .on_request = true};
    struct Judged {
        std::filesystem::path path;
        reclaim::Verdict verdict;
        bool build_ok = false;
    };
    std::vector<Judged> judged;
    for (const auto& copy : copies->worktrees) {
        // Decided apart from the verdict: a copy kept for unsaved changes may still lose its build
        // output. It must not be locked, busy or open, and no active folder may lie at or beneath
        // it.
        const bool build_ok = !copy.locked && !copy.busy && !sweep::in_use(copy.path, open) &&
                              std::none_of(active.begin(), active.end(),
                                           [&](const auto& dir) { return at_or_beneath(dir, copy.path); });
        judged.push_back({copy.path, reclaim::judge(copy, context_of_judge), build_ok});
    }
    // Takes the worktrees away, so `judged` has to be filled before this line. `main` and `count`
    // are untouched and are still used below.
    const auto plan = reclaim::plan_until(std::move(copies->worktrees), context_of_judge, deadline);
    // Judging and planning take time, and a file may have been opened meanwhile. The second
    // reading decides what may be touched; without it the cleaning ends before anything is
    // deleted.
    const auto second = reclaim::open_paths();
    if (!second) return std::unexpected(std::string{"cannot_check_open_files"});

    CleanSummary summary;
    housekeeping::Tally tally;
    std::unordered_set<std::string> removed;
    const auto passed = [&deadline] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    for (const auto& action : plan.actions) {
        if (passed()) {
            // Goes on through the plan after the deadline instead of leaving the loop, so that
            // each removal not reached is counted in `more`. Strip actions not reached are passed
            // over without a count.
            if (action.verdict.remove) summary.more += 1;
            continue;
        }
        if (!current(app, context)) {
            log::info(log_target, "agents: clean up on request stopped for a changed sign-in: removed {} working copies, {} MB",
                      tally.removed, tally.bytes / mb);
            return std::unexpected(std::string{"auth_changed"});
        }
        if (sweep::in_use(action.worktree.path, *second)) continue;
        // Only removals need this test that the copy still matches what was read. A copy skipped
        // here or above gets no count of its own and ends up in `in_use`.
        if (action.verdict.remove && !reclaim::still_as_read(action.worktree)) continue;
        const auto bytes_before = tally.bytes;
        const auto removed_before = tally.removed;
        reclaim::apply(action, tally);
        // The tally runs across all actions, so one action's share is the difference. If it goes
        // from 500 to 800 bytes, this action freed 300.
        const auto delta = tally.bytes - bytes_before;
        if (!action.verdict.remove) {
            summary.stripped_bytes += delta;
        } else if (tally.removed > removed_before) {
            // Recorded only when the tally shows a removal. A copy whose removal did not succeed
            // therefore stays a candidate for build cleaning below.
            removed.insert(action.worktree.path.string());
            summary.removed_bytes += delta;
        }
    }
    std::vector<std::filesystem::path> remaining;
    for (const auto& entry : judged) {
        std::error_code error;
        // Uses the earlier `build_ok` together with the second reading of open files. The
        // error_code overload makes a folder that cannot be examined count as absent instead of
        // throwing.
        if (entry.build_ok && !removed.contains(entry.path.string()) && !sweep::in_use(entry.path, *second) &&
            std::filesystem::is_directory(entry.path, error))
            remaining.push_back(entry.path);
    }
    std::uint64_t build_failed = 0;
    // Sign-in and deadline are asked again here and once more before the main folder, since each
    // cleaning can take a while. A step that is skipped leaves its byte count at 0.
    if (current(app, context) && !passed()) {
        const auto cleaned = housekeeping::clean_targets(housekeeping::targets_in(remaining), now, build_idle, false, deadline);
        summary.build_bytes = cleaned.bytes;
        build_failed += cleaned.failed;
    }
    if (current(app, context) && !passed()) {
        const auto cleaned =
            housekeeping::clean_targets(housekeeping::targets_in({copies->main}), now, build_idle, false, deadline);
        summary.folder_build_bytes = cleaned.bytes;
        build_failed += cleaned.failed;
    }
    for (const auto& entry : judged) {
        // Copies meant for removal are not kept on account of changes or commits, even if the
        // removal did not happen, so they stay out of these two counts.
        if (removed.contains(entry.path.string()) || entry.verdict.remove) continue;
        if (entry.verdict.keep_reason == reclaim::KeepReason::unsaved_changes) summary.dirty += 1;
        if (entry.verdict.keep_reason == reclaim::KeepReason::unpushed) summary.unpushed += 1;
    }
    summary.removed = tally.removed;
    const auto accounted = summary.dirty + summary.unpushed + summary.removed + summary.more;
    // The remainder, not a count of its own: it takes in open, recent and protected copies, those
    // beyond the reading limit and removals that did not happen. With 70 copies, 10 removed, 3
    // dirty, 2 unpushed and 5 more, it is 50. The comparison keeps the unsigned result from
    // wrapping.
    summary.in_use = copies->count > accounted ? copies->count - accounted : 0;
    summary.failed = tally.failed + build_failed;
    return summary;
}

Json clean_answer(const CleanSummary& summary, std::uint64_t freed) {
    Json answer = Json::object();
    answer["removed"] = summary.removed;
    answer["removed_bytes"] = summary.removed_bytes;
    answer["stripped_bytes"] = summary.stripped_bytes;
    answer["build_bytes"] = summary.build_bytes;
    answer["folder_build_bytes"] = summary.folder_build_bytes;
    answer["kept"] = Json{{"in_use", summary.in_use}, {"dirty", summary.dirty}, {"unpushed", summary.unpushed}};
    answer["more"] = summary.more;
    answer["failed"] = summary.failed;
    answer["freed_bytes"] = freed;
    return answer;
}

Answer clean_work(framework::App& app, const std::filesystem::path& folder, const auth::AuthContext& context,
                  std::uint64_t id) {
    const auto started = std::chrono::steady_clock::now();
    // The guard object is made only after take has succeeded, so a refused second cleaning creates
    // none. It then stays in scope for all the returns below.
    if (!housekeeping::RunningGuard::take()) return refused("cleanup_running");
    const housekeeping::RunningGuard running;
    const auto open = reclaim::open_paths();
    // Stricter than usage, which goes on without the open files and reports copies as held. Here
    // files would be deleted, so the order is refused.
    if (!open) return refused("cannot_check_open_files");
    if (!current(app, context)) return refused("auth_changed");
    const auto now = wall_seconds();
    const auto active = active_now(app, now);
    const auto recorded = recorded_now(app);
    const auto before = disk::read(folder);
    auto summary = clean_repo(folder, *open, active, recorded, now, started + clean_deadline, app, context);
    if (!summary) return refused(std::move(summary.error()));
    const auto after = disk::read(folder);
    // The change in free space on the whole volume, which other programs also move, so it can
    // differ from the byte sums in the summary. If either reading failed or free space did not
    // grow, it is 0 rather than a wrapped number.
    const std::uint64_t freed = before && after && after->free_bytes > before->free_bytes
                                    ? after->free_bytes - before->free_bytes
                                    : 0;
    log::info(log_target, "agents: clean up on request: removed {} working copies, kept {}, {} MB (order {})",
              summary->removed, summary->in_use + summary->dirty + summary->unpushed,
              (summary->removed_bytes + summary->stripped_bytes + summary->build_bytes + summary->folder_build_bytes) / mb,
              id);
    return Answer::success(clean_answer(*summary, freed));
}

std::optional<Answer> begin_clean(framework::App& app, std::uint64_t id, std::string_view repository,
                                  std::optional<std::uint64_t> group, bool by_present, const auth::AuthContext& context) {
    const auto parsed = headless::clone::parse_repository(repository);
    if (!parsed) return refused(parsed.error());
    const char* reclaim_switch = std::getenv("REDEZIDID_RECLAIM_WORKTREES");
    // Only the exact value "1" switches cleaning on outside the release app; "true" does not. The
    // null test comes first because a string_view must not be built from a null pointer.
    const bool switched_on = reclaim_switch != nullptr && std::string_view{reclaim_switch} == "1";
    if (!app.state<housekeeping::SharedFolders>().release_app() && !switched_on) return refused("not_release_app");
    const auto choice = headless::clone::folder_for(app, *parsed, group, by_present, context);
    if (!choice) return refused(std::string{choice.error()});
    spawn(app, id, orders::OrderKind::repo_clean, [&app, folder = choice->folder, context, id] { return clean_work(app, folder, context, id); });
    return std::nullopt;
}

void install_repository_orders(framework::App& app) { orders::order_owners(app).repository = repository_orders; }

}  // namespace corvane::agents::repo_space
