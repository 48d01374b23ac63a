/*
 * Turns the results of file writes into a few log lines. The path is reduced to a key, decide()
 * checks that key against the noted failures under the lock, and the caller logs once the lock is
 * released. A note holds the time of the last reported failure and stays until a success with the
 * same key removes it.
 */
#include "durable/write_warn.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"

namespace corvane::agents::write_warn {

namespace {

constexpr std::string_view target = "corvane::agents::write_warn";

constinit Limiter process_instance;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string key_of(const std::filesystem::path& path) {
    // "state/" names the folder "state" just as "state" does.
    std::filesystem::path name = path.filename();
    if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
    // "/", "." and "a/.." all end up under this one key and so share a note.
    if (name.empty() || name == "." || name == "..") return "a file";
    return name.string();
}

Decision Limiter::decide(std::string_view key, Outcome outcome, std::int64_t now) {
    if (outcome == Outcome::succeeded && !any_noted_.load(std::memory_order_acquire)) return Decision::silent;
    std::lock_guard lock{mutex_};
    const auto found = std::ranges::find(noted_, key, &std::pair<std::string, std::int64_t>::first);
    if (outcome == Outcome::succeeded) {
        if (found == noted_.end()) return Decision::silent;
        // Dropping the note also ends the quiet period: a failure at 100, a success at 110 and a
        // failure at 115 are all reported.
        noted_.erase(found);
        // Other keys may still be noted, so the flag is recomputed rather than cleared. It is
        // stored only under the mutex, which keeps it in step with the list.
        any_noted_.store(!noted_.empty(), std::memory_order_release);
        return Decision::report_recovery;
    }
    if (found == noted_.end()) {
        noted_.emplace_back(std::string{key}, now);
        any_noted_.store(true, std::memory_order_release);
        return Decision::report_failure;
    }
    // A note from the future (the wall clock was set back) does not count as
    // "within the last 60 s"; otherwise failures would stay silent until the
    // clock caught up again.
    if (now >= found->second && now - found->second < window_seconds) return Decision::silent;
    // Only a reported failure moves the time. With failures at 100, 130, 159 and 160, the middle
    // two are silent and the last is reported; if silent ones counted, a steadily failing file
    // would never be reported again.
    found->second = now;
    return Decision::report_failure;
}

void Limiter::failed(const std::filesystem::path& path, std::string_view error_kind, std::int64_t now) {
    const std::string key = key_of(path);
    if (decide(key, Outcome::failed, now) == Decision::report_failure)
        log::warn(target, "agents: {} could not be saved ({})", key, error_kind);
}

void Limiter::succeeded(const std::filesystem::path& path, std::int64_t now) {
    if (!any_noted_.load(std::memory_order_acquire)) return;  // the usual case: no name to build
    const std::string key = key_of(path);
    // The note may have gone since the check above; decide() looks again under the lock, so of two
    // simultaneous successes just one reports the recovery.
    if (decide(key, Outcome::succeeded, now) == Decision::report_recovery)
        log::warn(target, "agents: {} is being saved again", key);
}

Limiter& process_limiter() { return process_instance; }

Decision decide(const std::filesystem::path& path, Outcome outcome) {
    return process_instance.decide(key_of(path), outcome, unix_now());
}

void failed(const std::filesystem::path& path, std::string_view error_kind) {
    process_instance.failed(path, error_kind, unix_now());
}

void succeeded(const std::filesystem::path& path) { process_instance.succeeded(path, unix_now()); }

}  // namespace corvane::agents::write_warn
