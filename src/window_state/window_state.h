#pragma once

// Placement of the shell windows across restarts, around the window-state
// plugin: a start-up repair of a damaged file from its backup, and a
// debounced save after the main window moves or resizes that keeps a backup
// of every good save. Nothing here fails its caller; failures are log lines.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "durable/durable.h"
#include "framework/app.h"
#include "rt/clock.h"

namespace corvane::window_state {

inline constexpr std::chrono::seconds quiet_period{1};
inline constexpr std::chrono::seconds longest_wait{5};

struct Step {
    enum class Kind { wait, save, idle };
    Kind kind = Kind::idle;
    std::chrono::nanoseconds wait{};  // for wait

    friend bool operator==(const Step&, const Step&) = default;
};

struct Debounce {
    using Instant = std::chrono::steady_clock::time_point;

    std::optional<Instant> first_change{};  // of the current burst
    std::optional<Instant> last_change{};
    bool running = false;  // a save loop task exists
    bool failing = false;  // the last save attempt failed
    std::chrono::nanoseconds quiet = quiet_period;
    std::chrono::nanoseconds longest = longest_wait;

    // Save once the burst has been quiet for `quiet`, or `longest` after it
    // began; idle (and no longer running) when nothing is pending.
    [[nodiscard]] Step next_step(Instant now);
    // True only on the first failure of a run of failures.
    [[nodiscard]] bool failed();
    // True only on the first success after failures.
    [[nodiscard]] bool succeeded();
    // Drops the pending change and ends the loop.
    void abandon();
};

// Registered once by the setup step. Sleeps and times come from `clock`,
// which outlives it (the system clock unless a test gives one).
class Saver {
public:
    explicit Saver(rt::Clock* clock = nullptr) : clock_{clock != nullptr ? clock : &system_clock_} {}

    [[nodiscard]] rt::Clock& clock() { return *clock_; }

    template <typename F>
    auto with(F&& operation) -> std::invoke_result_t<F, Debounce&> {
        std::lock_guard lock{mutex_};
        return std::forward<F>(operation)(debounce_);
    }

private:
    rt::SystemClock system_clock_;
    rt::Clock* clock_;
    std::mutex mutex_;
    Debounce debounce_;  // guarded by mutex_
};

// Runs `operation` on the Debounce under the saver's lock; none without a
// registered Saver. The operation must not block or throw.
template <typename F>
auto with_debounce(const framework::App& app, F&& operation)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F, Debounce&>>, std::monostate,
                                        std::invoke_result_t<F, Debounce&>>> {
    Saver* saver = app.try_state<Saver>();
    if (saver == nullptr) return std::nullopt;
    if constexpr (std::is_void_v<std::invoke_result_t<F, Debounce&>>) {
        saver->with(std::forward<F>(operation));
        return std::monostate{};
    } else {
        return saver->with(std::forward<F>(operation));
    }
}

struct TouchOptions {
    std::optional<bool> headless{};  // unset: the process's headless switch
};

// One move or resize of the main window: starts the save loop on the
// registered rt::Runtime unless it runs. Nothing in headless mode or
// without a Saver. GUI thread.
void touch(framework::App& app, TouchOptions options = {});

// The debounced save; only touch() starts it.
[[nodiscard]] boost::asio::awaitable<void> save_loop(framework::App& app);

// Start-up repair, before the plugin reads its file: a damaged file (not a
// JSON object) is replaced by a sound backup. `folder` is the configuration
// folder, none when it could not be resolved. Logs; never fails.
void guard(const std::optional<std::filesystem::path>& folder);

// True when the file was restored from "<name>.bak". A missing file is
// never restored, and nothing is written unless the backup is sound.
[[nodiscard]] std::expected<bool, durable::IoError> repair_at(const std::filesystem::path& folder,
                                                              std::string_view name);
// True when the file, being a JSON object, was copied to "<name>.bak".
[[nodiscard]] std::expected<bool, durable::IoError> backup_at(const std::filesystem::path& folder,
                                                              std::string_view name);
[[nodiscard]] std::expected<void, durable::IoError> write_atomic(const std::filesystem::path& folder,
                                                                 std::string_view name, std::string_view bytes);

}  // namespace corvane::window_state
