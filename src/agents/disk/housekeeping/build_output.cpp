/*
 * Finds Cargo build folders, decides whether they may go, and empties them while holding Cargo's
 * lock files. `clean_targets` judges stray folders by age and then removes them, while
 * `clean_shared_target` judges one folder by size and leaves it in place. Both measure first, then
 * call `try_lock`, then `wipe`, and the `CargoLocks` value must stay alive for the whole wipe.
 * Entries are examined with lstat, so a symbolic link is treated as itself and never as the folder
 * it points to.
 */
#include "agents/disk/housekeeping/build_output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "agents/engines/support_text/support_text.h"
#include "agents/disk/housekeeping/listing.h"
#include "log/log.h"
#include "text/utf8.h"

namespace corvane::agents::housekeeping {

namespace {

constexpr std::string_view log_target = "corvane::agents::housekeeping";
constexpr std::string_view cachedir_signature = "Signature: 8a477f597d28d172789f06886806bc55";
constexpr std::uint64_t shared_cap = 30'000'000'000;

// Any failure gives nothing, including an entry that vanished after it was listed; the walks then
// skip that entry.
std::optional<struct stat> lstat_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

bool is_dir_itself(const std::filesystem::path& path) {
    const auto info = lstat_of(path);
    return info && S_ISDIR(info->st_mode);
}

// Compares whole path components, so "/t/debug2" is not inside "/t/debug", while a folder is
// inside itself. Nothing is resolved on disk, so both paths must be built from the same root.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

// The exchange leaves the source without descriptors, so its destructor closes nothing and each
// descriptor has one owner.
CargoLocks::CargoLocks(CargoLocks&& other) noexcept
    : files_{std::exchange(other.files_, {})}, paths_{std::exchange(other.paths_, {})} {}

CargoLocks& CargoLocks::operator=(CargoLocks&& other) noexcept {
    // Without this test a self-assignment would close the locks it is meant to keep.
    if (this != &other) {
        for (const int fd : files_) ::close(fd);
        files_ = std::exchange(other.files_, {});
        paths_ = std::exchange(other.paths_, {});
    }
    return *this;
}

CargoLocks::~CargoLocks() {
    for (const int fd : files_) ::close(fd);
}

// ".cargo-lock" and ".cargo-build-lock" match; "Cargo.lock", the dependency file, does not.
bool is_cargo_lock_name(const std::filesystem::path& name) {
    const auto text = text::lossy_utf8(name.native());
    return text.size() >= 7 && text.starts_with(".cargo-") && text.ends_with("lock");
}

bool is_cargo_target(const std::filesystem::path& path) {
    if (!is_dir_itself(path) || path.filename() != "target") return false;
    const auto tag = engines::read_text(path / "CACHEDIR.TAG");
    // The signature is 43 bytes long, 11 for "Signature: " and 32 hex digits, so a tag of 42 bytes
    // or fewer cannot hold it.
    if (!tag || tag->size() <= 42 || !tag->starts_with(cachedir_signature)) return false;
    // Other tools write the same cache tag, so the name and tag are not enough: a rustc info file
    // or a Cargo lock file must be there as well. The lock search walks folders and comes last.
    const auto info = lstat_of(path / ".rustc_info.json");
    if (info && S_ISREG(info->st_mode)) return true;
    return !cargo_lock_files(path).empty();
}

std::vector<std::filesystem::path> cargo_lock_files(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> found;
    std::vector<std::pair<std::filesystem::path, int>> stack{{path, 0}};
    while (!stack.empty()) {
        // Taken off the stack before listing, because the callback pushes onto that same stack and
        // could move its elements.
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        list(folder, [&](const std::filesystem::path& entry) {
            const auto info = lstat_of(entry);
            if (!info) return;
            if (S_ISDIR(info->st_mode)) {
                // The start is depth 0, and folders down to depth 2 are listed. That covers
                // target/debug/.cargo-lock and, for a cross build,
                // target/<triple>/debug/.cargo-lock.
                if (depth <= 1) stack.emplace_back(entry, depth + 1);
            } else if (S_ISREG(info->st_mode) && is_cargo_lock_name(entry.filename())) {
                found.push_back(entry);
            }
        });
    }
    return found;
}

// A folder without lock files succeeds with an empty set, which is not the same as the empty
// optional that means a lock was refused.
std::optional<CargoLocks> try_lock(const std::filesystem::path& target) {
    CargoLocks locks;
    for (auto& path : cargo_lock_files(target)) {
        // O_NOFOLLOW refuses a link put in place of the lock file since the listing. O_CLOEXEC
        // keeps the descriptor out of started programs, where it would hold the lock after it is
        // closed here.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return std::nullopt;  // the locks taken so far go with `locks`
        // Stored before flock is tried, so a refusal closes this descriptor too. The path is added
        // only after success, so `paths()` names locks that are really held.
        locks.files_.push_back(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
        locks.paths_.push_back(std::move(path));
    }
    return locks;
}

std::vector<std::filesystem::path> worktrees_of(const std::filesystem::path& repository) {
    std::vector<std::filesystem::path> found;
    list(repository / ".worktrees", [&](const std::filesystem::path& entry) {
        if (is_dir_itself(entry)) found.push_back(entry);
    });
    list(repository / ".corvane", [&](const std::filesystem::path& entry) {
        if (is_dir_itself(entry) && is_dir_itself(entry / "worktree")) found.push_back(entry / "worktree");
    });
    return found;
}

std::vector<std::filesystem::path> targets_in(const std::vector<std::filesystem::path>& roots) {
    std::vector<std::filesystem::path> found;
    for (const auto& root : roots) {
        std::vector<std::pair<std::filesystem::path, int>> stack{{root, 0}};
        while (!stack.empty()) {
            auto [folder, depth] = std::move(stack.back());
            stack.pop_back();
            list(folder, [&](const std::filesystem::path& entry) {
                if (!is_dir_itself(entry)) return;
                const auto name = text::lossy_utf8(entry.filename().native());
                if (name.starts_with('.') || name == "node_modules") return;
                if (is_cargo_target(entry)) {
                    // A build folder that is found is not searched further. With folders entered
                    // down to depth 2, root/a/b/target is still found, but root/a/b/c/target is
                    // not.
                    found.push_back(entry);
                } else if (depth <= 1) {
                    stack.emplace_back(entry, depth + 1);
                }
            });
        }
    }
    return found;
}

// Searches the worktrees only; the target folder directly in the repository is not a candidate.
std::vector<std::filesystem::path> stray_targets(const std::vector<std::filesystem::path>& repositories) {
    std::vector<std::filesystem::path> found;
    for (const auto& repository : repositories) {
        auto more = targets_in(worktrees_of(repository));
        found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return found;
}

Measure measure_until(const std::filesystem::path& path, Deadline deadline) {
    Measure measure;
    std::vector<std::filesystem::path> stack{path};
    std::uint64_t taken = 0;
    while (!stack.empty()) {
        // The first clock reading comes at entry 256, so a smaller tree is measured to the end
        // even after the deadline. Without a deadline the result is always complete.
        if (deadline && ++taken % 256 == 0 && std::chrono::steady_clock::now() >= *deadline) {
            measure.complete = false;
            return measure;
        }
        auto entry = std::move(stack.back());
        stack.pop_back();
        const auto info = lstat_of(entry);
        if (!info) continue;
        // A time before 1970 is negative and would become a huge unsigned number, making the
        // folder look brand new.
        if (info->st_mtim.tv_sec > 0)
            measure.newest = std::max(measure.newest, static_cast<std::uint64_t>(info->st_mtim.tv_sec));
        if (S_ISDIR(info->st_mode)) {
            list(entry, [&](const std::filesystem::path& child) { stack.push_back(child); });
        } else {
            measure.bytes += static_cast<std::uint64_t>(info->st_size);
        }
    }
    return measure;
}

void wipe(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& held, Tally& tally) {
    std::error_code error;
    std::filesystem::directory_iterator it{folder, error};
    if (error) return;
    // The names are collected before anything is deleted, so the iterator never walks a folder
    // that is changing under it.
    std::vector<std::filesystem::path> entries;
    for (; it != std::filesystem::directory_iterator{}; it.increment(error)) {
        if (error) break;
        entries.push_back(it->path());
    }
    const auto is_held = [&](const std::filesystem::path& path) {
        return std::find(held.begin(), held.end(), path) != held.end();
    };
    for (const auto& entry : entries) {
        // A held lock file must keep its name: once deleted, a new Cargo run could create and lock
        // another file of that name while this clean-up still works here.
        if (is_held(entry)) continue;
        const auto info = lstat_of(entry);
        if (!info) continue;
        if (S_ISDIR(info->st_mode)) {
            // A folder with a held lock somewhere below cannot go as a whole, so it is emptied
            // around that lock.
            if (std::any_of(held.begin(), held.end(), [&](const auto& lock) { return inside(lock, entry); })) {
                wipe(entry, held, tally);
                continue;
            }
            // This search starts at the entry, so it reaches deeper than the one `try_lock` made
            // from the top, and it sees locks created since. A lock not held here may belong to a
            // running build.
            const auto locks = cargo_lock_files(entry);
            if (std::any_of(locks.begin(), locks.end(), [&](const auto& lock) { return !is_held(lock); })) {
                tally.kept += 1;
                continue;
            }
            // Measured beforehand, as nothing is left to measure later. If the removal stops
            // halfway, the entry counts as failed and adds no bytes.
            const auto size = measure_until(entry, std::nullopt).bytes;
            std::error_code removed;
            std::filesystem::remove_all(entry, removed);
            if (!removed) {
                tally.bytes += size;
            } else {
                log::warn(log_target, "agents: cleanup could not delete part of a Rust build folder: {}", removed.message());
                tally.failed += 1;
            }
        } else {
            if (is_cargo_lock_name(entry.filename())) continue;
            std::error_code removed;
            std::filesystem::remove(entry, removed);
            if (!removed) {
                tally.bytes += static_cast<std::uint64_t>(info->st_size);
            } else {
                log::warn(log_target, "agents: cleanup could not delete part of a Rust build folder: {}", removed.message());
                tally.failed += 1;
            }
        }
    }
}

Tally clean_targets(std::vector<std::filesystem::path> targets, std::uint64_t now, std::uint64_t min_age, bool dry_run,
                    Deadline deadline) {
    // With `now` 1,000,000 and `min_age` 172,800 the cutoff is 827,200: a newest time of 827,200
    // stays, 827,199 may go. A clock smaller than the age gives 0, and then every folder stays.
    const std::uint64_t cutoff = now >= min_age ? now - min_age : 0;
    Tally tally;
    for (const auto& target : targets) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            tally.kept += 1;
            continue;
        }
        const auto measure = measure_until(target, deadline);
        // A walk cut short may have missed a newer file, so its newest time cannot prove the
        // folder old.
        if (!measure.complete) {
            tally.kept += 1;
            continue;
        }
        if (measure.newest >= cutoff) continue;
        auto locks = try_lock(target);
        if (!locks) {
            tally.kept += 1;
            continue;
        }
        tally.removed += 1;
        // Comes after the locks are taken, so a dry run also reports folders in use as kept.
        if (dry_run) {
            tally.bytes += measure.bytes;
            continue;
        }
        wipe(target, locks->paths(), tally);
        // A lock file that was not held during the wipe means a build has started here since, and
        // the folder is left to it.
        const auto now_present = cargo_lock_files(target);
        const bool unchanged = std::all_of(now_present.begin(), now_present.end(), [&](const auto& lock) {
            return std::find(locks->paths().begin(), locks->paths().end(), lock) != locks->paths().end();
        });
        locks.reset();
        if (!unchanged) continue;
        std::error_code error;
        std::filesystem::remove_all(target, error);
        if (error)
            log::warn(log_target, "agents: cleanup emptied a stray Rust build folder but could not remove it: {}",
                      error.message());
    }
    return tally;
}

std::optional<std::filesystem::path> shared_target_dir(const std::filesystem::path& home, bool release_app) {
    if (!release_app) return std::nullopt;
    return std::filesystem::path{text::lossy_utf8(home.native()) + "/.cache/com.harbrook.redezidid/cargo-target"};
}

// The folder's own size is added because emptying it would free that much, so the limit does not
// shrink as the folder grows. With 50 GB free and 10 GB used it is 24 GB; with 100 and 20, 48 GB
// is cut to the cap. Dividing before multiplying keeps a saturated sum from overflowing.
std::uint64_t shared_limit(std::uint64_t size, std::optional<std::uint64_t> free) {
    if (!free) return shared_cap;
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(*free, size, &sum)) sum = std::numeric_limits<std::uint64_t>::max();
    return std::min(sum / 100 * 40, shared_cap);
}

Tally clean_shared_target(const std::filesystem::path& path, std::optional<std::uint64_t> free, bool low_disk,
                          bool dry_run) {
    const auto size = measure_until(path, std::nullopt).bytes;
    const bool too_big = size > shared_limit(size, free);
    // A missing folder measures 0 and gives an empty tally. At 25 GB with 20 GB free the limit is
    // 18 GB, so the folder is emptied even on a daily pass.
    if (size == 0 || (!low_disk && !too_big)) return {};
    auto locks = try_lock(path);
    if (!locks) return Tally{.kept = 1};
    if (dry_run) return Tally{.removed = 1, .bytes = size};
    Tally tally;
    wipe(path, locks->paths(), tally);
    // `wipe` counts bytes, kept and failed entries but never `removed`; the 1 stands for the
    // folder having been emptied.
    tally.removed = 1;
    return tally;
}

}  // namespace corvane::agents::housekeeping
