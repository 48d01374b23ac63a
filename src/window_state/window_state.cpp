/*
 * Turns bursts of window moves and resizes into single saves, and keeps a backup that start-up can
 * restore from. touch stamps the shared Debounce and spawns save_loop when none is running; the
 * loop then asks next_step whether to sleep, save or end. A save goes to the GUI thread to collect
 * the plugin's bytes, then to the blocking pool to write them and copy the file to its backup. The
 * outcome goes back into Debounce, so a run of failures is logged once. Debounce is reached only
 * through the Saver's lock, which is not held across a co_await. guard runs the reverse path, from
 * backup to main file, through repair_at.
 */
#include "window_state/window_state.h"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flags/flags.h"
#include "log/log.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "text/overloaded.h"
#include "window_state/plugin.h"

namespace corvane::window_state {

namespace {

constexpr std::string_view window_state_log = "corvane::window_state";

// With exceptions turned off, a parse error yields a discarded value, which is not an object.
// Empty or truncated text therefore counts as damaged, and so does valid JSON of another type such
// as [].
bool is_json_object(std::string_view bytes) {
    return nlohmann::ordered_json::parse(bytes, nullptr, false).is_object();
}

// None for a missing file; any other read failure is an error.
std::expected<std::optional<std::string>, durable::IoError> read(const std::filesystem::path& path) {
    auto bytes = durable::read(path);
    // An empty file comes back as an engaged optional holding an empty string, so callers treat it
    // as damaged rather than missing.
    if (bytes) return std::optional<std::string>{std::move(*bytes)};
    if (bytes.error().kind == durable::ErrorKind::not_found) return std::optional<std::string>{};
    return std::unexpected(bytes.error());
}

std::string backup_name(std::string_view name) { return std::string{name} + ".bak"; }

// What the GUI thread answers a save with.
struct Skipped {};
// Carries what the blocking pool needs, gathered on the GUI thread, so the write does not have to
// go back to the application.
struct SaveOrder {
    const WindowStatePlugin* plugin = nullptr;  // registered state: lives as long as the program
    std::filesystem::path folder;
    std::string name;
    std::string bytes;  // the plugin's file
};
using SaveAnswer = std::variant<Skipped, std::string, SaveOrder>;

// The three answers steer save_loop differently: Skipped leaves the failure state alone, a string
// counts as a failed save, and a SaveOrder still has to be written.
SaveAnswer save_on_gui(framework::App& app) {
    framework::Window* main = app.window("main");
    if (main == nullptr) return Skipped{};
    // A minimised or full-screen placement is not the one to come back to.
    if (!main->is_visible() || main->is_minimized() || main->is_fullscreen()) return Skipped{};
    auto* plugin = app.try_state<WindowStatePlugin>();
    if (plugin == nullptr) return std::string{"the window-state plugin is not installed"};
    std::string bytes = plugin->collect(app, all_flags);
    return SaveOrder{
        .plugin = plugin, .folder = plugin->folder(), .name = std::string{plugin->filename()}, .bytes = std::move(bytes)};
}

// The plugin's write and the backup, on the blocking pool: the reason of a
// failure, or none.
std::optional<std::string> write_and_back_up(const SaveOrder& order) {
    // The write comes first, and a failure returns before the backup step, so the previous backup
    // survives it.
    if (auto written = order.plugin->write(order.bytes); !written) return written.error();
    // Only an IoError counts here. A false result, meaning there was no sound file to copy, is not
    // reported as a failure.
    if (auto backed = backup_at(order.folder, order.name); !backed)
        return fmt::format("backup: {}", backed.error().text);
    return std::nullopt;
}

// Ends the loop's claim on the Debounce so that a later touch can spawn a new one; without a Saver
// it does nothing.
void abandon(const framework::App& app) {
    static_cast<void>(with_debounce(app, [](Debounce& debounce) { debounce.abandon(); }));
}

}  // namespace

Step Debounce::next_step(Instant now) {
    if (!first_change || !last_change) {
        first_change.reset();
        last_change.reset();
        // Cleared in the same locked step that finds nothing pending. A concurrent touch either
        // stamps its change before this and the loop sees it, or finds running false and spawns a
        // new loop; no change is lost between the two.
        running = false;
        return Step{.kind = Step::Kind::idle};
    }
    // With the defaults of 1 s and 5 s, changes at 0 s and 0.4 s give min(1.4, 5) = 1.4 s. If they
    // go on until 4.8 s, min(5.8, 5) = 5 s, so a long drag cannot put off the save for ever.
    const Instant deadline = std::min(*last_change + quiet, *first_change + longest);
    if (now >= deadline) {
        // The burst is cleared before the save starts, so a change arriving during the save opens
        // a new burst. running stays true, which keeps touch from spawning a second loop beside
        // this one.
        first_change.reset();
        last_change.reset();
        return Step{.kind = Step::Kind::save};
    }
    return Step{.kind = Step::Kind::wait, .wait = deadline - now};
}

// exchange returns the old flag: false on the first failure, which makes the result true, and true
// on the ones that follow.
bool Debounce::failed() { return !std::exchange(failing, true); }

bool Debounce::succeeded() { return std::exchange(failing, false); }

// failing is kept, so a run of failures that spans two loops is still logged once.
void Debounce::abandon() {
    first_change.reset();
    last_change.reset();
    running = false;
}

void touch(framework::App& app, TouchOptions options) {
    if (options.headless.value_or(headless::flags().headless)) return;
    Saver* saver = app.try_state<Saver>();
    auto* runtime = app.try_state<rt::Runtime>();
    if (saver == nullptr || runtime == nullptr) return;
    const auto now = saver->clock().monotonic_now();
    // The stamps and the running flag change under one lock, so of several touches only the one
    // that finds running false starts a loop.
    const bool was_running = saver->with([now](Debounce& debounce) {
        debounce.last_change = now;
        // Set only by the first change of a burst; moving it on each touch would defeat the
        // longest-wait cap.
        if (!debounce.first_change) debounce.first_change = now;
        return std::exchange(debounce.running, true);
    });
    if (!was_running) rt::tasks_of<window_state::Saver>(*runtime).spawn("window state save", save_loop(app));
}

boost::asio::awaitable<void> save_loop(framework::App& app) {
    for (;;) {
        Saver* saver = app.try_state<Saver>();
        if (saver == nullptr) co_return;
        const auto now = saver->clock().monotonic_now();
        const auto step = with_debounce(app, [now](Debounce& debounce) { return debounce.next_step(now); });
        if (!step || step->kind == Step::Kind::idle) co_return;
        if (step->kind == Step::Kind::wait) {
            // The deadline may have moved during the sleep, so the loop decides again on waking.
            // After a change at 0 s and another at 0.6 s it wakes at 1 s, finds the deadline at
            // 1.6 s and sleeps 0.6 s more.
            co_await saver->clock().sleep(step->wait);
            continue;
        }

        auto [sender, receiver] = rt::oneshot<SaveAnswer>();
        // The closure may outlive the application when the loop is torn
        // down; it holds the framework weakly and answers nothing then.
        framework::run_on_gui([&app, core = app.core(), sender = std::make_shared<rt::OneshotSender<SaveAnswer>>(
                                                            std::move(sender))] {
            // app is captured by reference, so this test has to come before any use of it.
            if (core.expired()) return;
            static_cast<void>(sender->send(save_on_gui(app)));
        });
        auto answer = co_await receiver.receive();
        // Without an answer the loop ends, and it must clear running first; otherwise later
        // touches would think a loop exists and start none.
        if (!answer) {
            abandon(app);
            co_return;
        }

        // A save order is written on the pool; a failure word is the outcome.
        bool skipped = false;
        std::optional<std::string> failure;
        std::optional<SaveOrder> save;
        std::visit(text::overloaded{
                       [&](Skipped&) { skipped = true; },
                       [&](std::string& text) { failure = std::move(text); },
                       [&](SaveOrder& order) { save = std::move(order); },
                   },
                   *answer);
        // The burst was already cleared, so the next round ends the loop unless a new change came
        // in meanwhile.
        if (skipped) continue;
        if (save) {
            auto& runtime = app.state<rt::Runtime>();
            // Named, not a temporary inside the co_await: GCC 12 copies a
            // temporary's strings byte-wise there.
            auto job = [order = std::move(*save)] { return write_and_back_up(order); };
            // An exception leaving the coroutine here would end the loop with running still set,
            // and no later touch would start another.
            try {
                failure = co_await rt::blocking(runtime, std::move(job));
            } catch (const std::exception& error) {
                failure = fmt::format("backup: {}", error.what());
            }
        }

        // Three failures followed by a success give one warning and one info line.
        if (failure) {
            const auto first = with_debounce(app, [](Debounce& debounce) { return debounce.failed(); });
            if (first && *first) log::warn(window_state_log, "window state: save failed: {}", *failure);
        } else {
            const auto again = with_debounce(app, [](Debounce& debounce) { return debounce.succeeded(); });
            if (again && *again) log::info(window_state_log, "window state: saving again");
        }
    }
}

void guard(const std::optional<std::filesystem::path>& folder) {
    if (!folder) {
        log::warn(window_state_log, "window state: repair skipped: {}",
                  "no configuration folder: neither XDG_CONFIG_HOME nor HOME is absolute");
        return;
    }
    auto repaired = repair_at(*folder, file_name);
    // The expected is tested first, then the bool inside it. A false result means nothing was
    // restored and stays silent.
    if (!repaired)
        log::warn(window_state_log, "window state: repair failed: {}", repaired.error().text);
    else if (*repaired)
        log::warn(window_state_log, "window state: restored the placement from its backup");
}

std::expected<bool, durable::IoError> repair_at(const std::filesystem::path& folder, std::string_view name) {
    auto main = read(folder / name);
    if (!main) return std::unexpected(main.error());
    auto backup = read(folder / backup_name(name));
    // Both files are read before either is judged, so an unreadable backup is an error even when
    // the main file is sound.
    if (!backup) return std::unexpected(backup.error());
    if (!*main || !*backup) return false;
    // A main file cut off at {"a": with a backup of {} is restored; a main file of {} is left
    // alone whatever the backup holds.
    if (is_json_object(**main) || !is_json_object(**backup)) return false;
    if (auto written = write_atomic(folder, name, **backup); !written) return std::unexpected(written.error());
    return true;
}

std::expected<bool, durable::IoError> backup_at(const std::filesystem::path& folder, std::string_view name) {
    auto bytes = read(folder / name);
    if (!bytes) return std::unexpected(bytes.error());
    // Judges the bytes read back from disk, so a damaged main file never replaces a sound backup.
    if (!*bytes || !is_json_object(**bytes)) return false;
    if (auto written = write_atomic(folder, backup_name(name), **bytes); !written)
        return std::unexpected(written.error());
    return true;
}

std::expected<void, durable::IoError> write_atomic(const std::filesystem::path& folder, std::string_view name,
                                                   std::string_view bytes) {
    // The configuration folder does not exist before the first save.
    std::error_code error;
    // A folder that already exists is not an error for create_directories, so this can run before
    // each write.
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(durable::IoError::from_errno(error.value()));
    return durable::write_atomic(folder / name, bytes, durable::Private::no);
}

}  // namespace corvane::window_state
