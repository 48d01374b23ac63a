#pragma once

// The triage settings the platform returns with an account's report, and
// the process's one triage table: which accounts run a drain, with the
// settings of their next pass, and the last trouble word each account's
// sorting logged.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::watch {

inline constexpr std::size_t most_words_chars = 16'384;

struct Triage {
    std::string words;                // untrimmed; empty only when the platform sorts
    std::optional<std::string> effort{};
    bool server = false;              // the platform sorts this account's mail
    friend bool operator==(const Triage&, const Triage&) = default;
};

// The `triage` object of an account's settings, when it is on and usable.
[[nodiscard]] std::optional<Triage> triage_of(const nlohmann::ordered_json* settings);

struct Queue {
    std::optional<Triage> triage{};  // what the next pass uses
    bool running = false;
};

struct Queues {
    std::map<std::string, Queue, std::less<>> queues{};
    std::map<std::string, std::string, std::less<>> said{};

    // Stores the settings; true when no drain runs for the account yet.
    bool offer(const std::string& account, Triage triage);
    // The settings with the rows while there is work; otherwise the entry
    // goes and nothing is given.
    std::optional<std::pair<Triage, std::vector<nlohmann::ordered_json>>> next(
        std::string_view account, std::vector<nlohmann::ordered_json> rows);
};

struct TriageTable {
    std::mutex mutex;
    std::optional<Queues> queues;  // guarded by mutex; made by the first user
};
[[nodiscard]] TriageTable& triage_table();

// Runs `operation` on the table under its lock. The operation awaits nothing.
template <typename F>
decltype(auto) triage_queues(F&& operation) {
    auto& table = triage_table();
    std::lock_guard lock{table.mutex};
    if (!table.queues) table.queues.emplace();
    return operation(*table.queues);
}

// Records the account's trouble word (none clears it); true when the
// caller should log, because the word is new or changed, or a word was
// cleared.
bool triage_said(std::string_view account, std::optional<std::string_view> word);

}  // namespace corvane::agents::watch
