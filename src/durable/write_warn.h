#pragma once

// The per-file write-warning limiter: a file's first failed write is
// reported, then at most one failure every 60 s, and one recovery after the
// next success. Files are told apart by their last path component, so two
// folders' "state.json" share one note.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::agents::write_warn {

enum class Decision { silent, report_failure, report_recovery };
enum class Outcome { failed, succeeded };

inline constexpr std::int64_t window_seconds = 60;

// The path's last component, or "a file" when it has none.
[[nodiscard]] std::string key_of(const std::filesystem::path& path);

// The limiter itself; `now` is whole seconds since the Unix epoch. The
// process uses one instance (process_limiter()); tests make their own.
// Thread-safe.
class Limiter {
public:
    constexpr Limiter() = default;
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    [[nodiscard]] Decision decide(std::string_view key, Outcome outcome, std::int64_t now);

    // Decide, then log the warning when it is to be reported.
    void failed(const std::filesystem::path& path, std::string_view error_kind, std::int64_t now);
    void succeeded(const std::filesystem::path& path, std::int64_t now);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::int64_t>> noted_;  // guarded by mutex_; few keys
    // Mirrors !noted_.empty() so the common success needs no lock.
    std::atomic<bool> any_noted_{false};
};

// The one limiter of the process: a failure is rate-limited across every
// caller that writes a file of the same name.
[[nodiscard]] Limiter& process_limiter();

// The process limiter at the current wall-clock second.
[[nodiscard]] Decision decide(const std::filesystem::path& path, Outcome outcome);
// `error_kind` is the kind's name, such as "PermissionDenied" or "Other".
void failed(const std::filesystem::path& path, std::string_view error_kind);
void succeeded(const std::filesystem::path& path);

}  // namespace corvane::agents::write_warn
