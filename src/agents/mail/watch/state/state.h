#pragma once

// What the mail watch takes of the program beyond the app: its file seam,
// its clock, its budgets, the data folder and the headless switch. Setup
// registers it; where it is not registered the watch uses the system's
// calls, the computer's clock and the budgets below, and keeps nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::durable {
class FileOps;
}
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents::watch {

struct Budgets {
    std::chrono::milliseconds sort_post{300'000};
    std::chrono::milliseconds triage_post{20'000};
    std::chrono::seconds triage_job{150};
};

struct WatchState {
    durable::FileOps* ops = nullptr;  // the system's when null; outlives the state
    rt::Clock* clock = nullptr;       // the computer's when null; outlives the state
    Budgets budgets{};
    // The agent side's data folder, which holds the watch's records and the
    // Gemini quota; none: nothing is read or kept.
    std::optional<std::filesystem::path> data_dir{};
    bool headless = false;  // no account is watched
};

[[nodiscard]] durable::FileOps& ops_of(framework::App& app);
[[nodiscard]] rt::Clock& clock_of(framework::App& app);
[[nodiscard]] Budgets budgets_of(framework::App& app);
[[nodiscard]] std::optional<std::filesystem::path> data_dir_of(framework::App& app);
[[nodiscard]] bool headless_of(framework::App& app);
// Whole seconds since the Unix epoch on the watch's clock.
[[nodiscard]] std::int64_t unix_now(framework::App& app);

}  // namespace corvane::agents::watch
