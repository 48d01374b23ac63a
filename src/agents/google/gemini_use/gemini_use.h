#pragma once

// The bookkeeping of one-shot jobs on the Gemini engine's tool: the plan
// pause in google/quota.json, during which every Gemini job here waits, and
// the run records in google/runs.json. Both files are written whole under one
// process-wide lock. The mail watch's account report takes the runs of its
// sign-in and removes them once the platform has them.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "text/words.h"

namespace corvane::agents::gemini_use {

inline constexpr std::size_t runs_kept = 200;
// The most runs one report carries.
inline constexpr std::size_t runs_per_report = 50;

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

    // The report's row: {"until" (RFC 3339, Z), "words", "engine":"gemini"}.
    [[nodiscard]] nlohmann::ordered_json report() const;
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

// A run's end: an answer, or the failure it counts as.
enum class Outcome : std::uint8_t { ok, quota, timeout, failed };

inline constexpr auto outcome_words = text::words<Outcome>({
    {Outcome::ok, "ok"},
    {Outcome::quota, "quota"},
    {Outcome::timeout, "timeout"},
    {Outcome::failed, "failed"},
});

// The word as the runs file holds it; one outside the table is kept as read.
[[nodiscard]] inline text::OpenWord<Outcome> outcome_of(std::string_view word) {
    return text::OpenWord<Outcome>::of(word, outcome_words);
}

struct Run {
    std::string id, purpose, model, effort;
    std::uint64_t seconds = 0;
    text::OpenWord<Outcome> outcome;  // one outside the table is kept as read
    std::string at;
    std::optional<Tokens> tokens{};
    std::string origin;
    std::uint64_t owner = 0;

    [[nodiscard]] static Run make(std::string purpose, std::string model, std::string effort, std::uint64_t seconds,
                                  Outcome outcome, std::int64_t now, std::optional<Tokens> tokens,
                                  std::string origin, std::uint64_t owner);
    // The report's row: no id, origin or owner.
    [[nodiscard]] nlohmann::ordered_json row() const;
};

// The runs file's records, oldest first.
using Runs = std::deque<Run>;

// The run ids taken by reports not yet finished; in memory only.
struct InFlight {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;  // guarded by mutex
};
[[nodiscard]] InFlight& in_flight();

// The runs one report carries. Dropping it releases them, and they are
// offered again; `done` removes them from the file first.
class Taken {
public:
    Taken(std::filesystem::path runs_file, std::vector<std::string> ids, std::vector<nlohmann::ordered_json> rows);
    Taken(Taken&& other) noexcept;
    Taken& operator=(Taken&& other) noexcept;
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken();

    [[nodiscard]] const std::vector<std::string>& ids() const { return ids_; }
    [[nodiscard]] const std::vector<nlohmann::ordered_json>& rows() const { return rows_; }
    // The platform has the report: its runs leave the file (runs recorded
    // meanwhile stay), then the ids are released.
    void done() &&;

private:
    void release();

    std::filesystem::path runs_file_;
    std::vector<std::string> ids_;
    std::vector<nlohmann::ordered_json> rows_;
};

// The oldest runs of the sign-in that no other report holds, at most
// `runs_per_report`; the file is not changed.
[[nodiscard]] Taken take(const std::filesystem::path& runs_file, std::string_view origin, std::uint64_t owner);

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
// Writes the runs file whole; a failure is logged.
void save(const std::filesystem::path& runs_file, const Runs& runs);

// The files' readers: none for anything but such a record.
[[nodiscard]] std::optional<Runs> parse_runs(std::string_view bytes);
[[nodiscard]] std::optional<Pause> parse_pause(std::string_view bytes);

// A Gemini session's turn refused for capacity, with the error's texts:
// records the plan pause they name.
void session_refused(const std::vector<std::string>& texts);

}  // namespace corvane::agents::gemini_use
