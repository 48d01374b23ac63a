#pragma once

// The assistant window's shared state and its settings file
// "assistant.json". The window is offered only where the platform has one;
// this build has none, so `available` is always false, yet the file is read
// and the state registered for the readers of `available`.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rt/clock.h"
#include "rt/mutex.h"

namespace corvane::framework {
class App;
}

namespace corvane::assistant {

inline constexpr std::string_view window_label = "assistant";
inline constexpr std::string_view page = "redezidid/assistant.html";
inline constexpr std::string_view file_name = "assistant.json";
inline constexpr std::string_view not_available = "the assistant window is not available in this build";
inline constexpr std::chrono::milliseconds save_debounce{500};
inline constexpr std::string_view default_shortcut = "Alt+Space";

// The record of the settings file, in the file's order.
struct Prefs {
    std::optional<double> x{};  // x and y are both present or both absent
    std::optional<double> y{};
    double h = 780;
    double narrow_w = 440;
    double wide_w = 1060;
    bool wide = false;
    bool on_top = false;
    std::string shortcut{default_shortcut};  // always in the normal form
    double shift = 0;

    friend bool operator==(const Prefs&, const Prefs&) = default;
};

// The file's text: bad keys take their own defaults, a file the strict
// reader refuses (or no object) gives all defaults. Pure.
[[nodiscard]] Prefs read_prefs(std::string_view text);
// Pretty with two spaces, the record's order, floats with a fraction, no
// trailing newline; the JSON writer's error when the text cannot be made.
[[nodiscard]] std::expected<std::string, std::string> prefs_text(const Prefs& prefs);

struct ItemRef {
    std::uint64_t id = 0;
    std::uint64_t workspace = 0;
    std::string title{};
    friend bool operator==(const ItemRef&, const ItemRef&) = default;
};
struct MailRef {
    std::string account{};
    std::string message{};
    std::string subject{};
    std::string from{};
    friend bool operator==(const MailRef&, const MailRef&) = default;
};
// A reference another window hands the assistant: a work item or a mail.
using Ref = std::variant<ItemRef, MailRef>;

// One event held for the assistant page until it has loaded. The payload
// is shared so this header needs no JSON definitions.
struct Delivery {
    std::string event;
    std::shared_ptr<const nlohmann::ordered_json> payload;
};

struct AssistantState {
    AssistantState(std::optional<std::filesystem::path> file, Prefs prefs, bool available, rt::Clock* clock);
    AssistantState(const AssistantState&) = delete;
    AssistantState& operator=(const AssistantState&) = delete;

    const std::optional<std::filesystem::path> file;  // none: nothing is ever saved
    std::mutex prefs_mutex;
    Prefs prefs;  // guarded by prefs_mutex
    std::mutex refs_mutex;
    std::deque<Ref> refs;  // guarded by refs_mutex; oldest first, at most 8
    std::mutex shortcut_error_mutex;
    std::optional<std::string> shortcut_error;  // guarded by shortcut_error_mutex; nothing here sets it
    rt::AsyncMutex build_lock;
    std::atomic<std::uint64_t> save_gen{0};
    std::mutex pending_mutex;
    std::deque<Delivery> pending;  // guarded by pending_mutex; at most 16
    std::atomic<std::uint64_t> pointer_gen{0};
    const bool available;
    std::atomic<bool> ready{false};

    // Times the debounced save: the setup's clock, else the computer's.
    [[nodiscard]] rt::Clock& save_clock() { return clock != nullptr ? *clock : system_clock; }
    rt::Clock* const clock;
    rt::SystemClock system_clock;
    // One save of the file at a time: every save shares its temporary file.
    std::mutex save_mutex;
};

// Whether a platform offers the window at all; never on this one, and no
// parameter changes it.
inline constexpr bool platform_offers_window = false;

struct InitParams {
    rt::Clock* clock = nullptr;  // outlives the application
    bool embedded_document = false;  // the main window shows the embedded app document
    std::string asset_root{};  // resource path of the embedded bundle
};

// Reads the settings file of `data_folder` (none: nothing is read or saved)
// and registers AssistantState. Writes nothing. GUI thread, once at start-up.
void init(framework::App& app, std::optional<std::filesystem::path> data_folder, InitParams params = {});

// True when some entry equals `page` without its leading "/" characters;
// walks the entries in order and stops at the first match.
[[nodiscard]] bool bundle_has(std::span<const std::string> entries, std::string_view page);
// Every asset path under the resource path `asset_root`, without a leading
// "/", in the bundle's order.
[[nodiscard]] std::vector<std::string> bundle_entries(std::string_view asset_root);

// True only with the state registered and available.
[[nodiscard]] bool is_available(const framework::App& app);

enum class Debounce : bool { no, yes };

// Schedules a save of Prefs and returns at once: a debounced one waits
// 500 ms and is dropped when another persist came meanwhile; an immediate
// one always writes. Requires the registered state and rt::Runtime.
void persist(framework::App& app, Debounce debounce);

// Writes the file now on the calling thread (the blocking pool); failures
// are logged and leave Prefs as it is.
void save_now(framework::App& app);

}  // namespace corvane::assistant
