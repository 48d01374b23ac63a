#pragma once

// The bookkeeping of one-shot jobs on the Gemini engine's tool: the plan
// pause in google/quota.json, during which every Gemini job here waits, and
// the run records in google/runs.json. Both files are written whole under one
// process-wide lock.
// TODO(Google helper): the mail watch's report of the runs (take, the report
// rows) lands with the helper.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agents::gemini_use {

inline constexpr std::size_t runs_kept = 200;

// The data folder, set once by start-up.
class DataDir {
public:
    void set_once(const std::filesystem::path& path) {
        std::lock_guard lock{mutex_};
        if (!path_) path_ = path;
    }
    [[nodiscard]] std::optional<std::filesystem::path> get() const {
        std::lock_guard lock{mutex_};
        return path_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;  // guarded by mutex_
};
[[nodiscard]] DataDir& data_dir();

[[nodiscard]] std::filesystem::path quota_file(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path runs_file(const std::filesystem::path& data_dir);

struct Pause {
    std::string words;
    std::int64_t until = 0;
    std::int64_t since = 0;
};

// An error text read as plan exhaustion.
struct Exhausted {
    std::optional<std::uint64_t> resets_in{};
    std::string words;
};

struct Tokens {
    std::optional<std::uint64_t> input{};
    std::optional<std::uint64_t> output{};
};

struct Run {
    std::string id, purpose, model, effort;
    std::uint64_t seconds = 0;
    std::string outcome, at;
    std::optional<Tokens> tokens{};
    std::string origin;
    std::uint64_t owner = 0;

    [[nodiscard]] static Run make(std::string purpose, std::string model, std::string effort, std::uint64_t seconds,
                                  std::string outcome, std::int64_t now, std::optional<Tokens> tokens,
                                  std::string origin, std::uint64_t owner);
};

[[nodiscard]] std::optional<Exhausted> quota_of(std::string_view text);
[[nodiscard]] std::string quota_words(std::string_view text);
[[nodiscard]] std::optional<std::uint64_t> resets_in(std::string_view text);

// The pause in force at `now`; an ended one is deleted.
[[nodiscard]] std::optional<Pause> paused(const std::filesystem::path& quota_file, std::int64_t now);
// Starts or extends the pause; a pause never gets shorter.
void exhausted(const std::filesystem::path& quota_file, const Exhausted& reading, std::int64_t now);
// Appends the run, keeping the newest 200.
void record(const std::filesystem::path& runs_file, Run run);
// The records as stored; empty when absent or unreadable.
[[nodiscard]] std::vector<Run> load_runs(const std::filesystem::path& runs_file);

// A Gemini session's turn refused for capacity, with the error's texts:
// records the plan pause they name.
void session_refused(const std::vector<std::string>& texts);

}  // namespace corvane::agents::gemini_use
