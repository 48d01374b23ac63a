#include "assistant/state.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "assistant/shortcut.h"
#include "durable/durable.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"

namespace corvane::assistant {

namespace {

constexpr std::string_view state_log = "corvane::assistant";
constexpr double coordinate_bound = 100000;

struct Bounds {
    double low;
    double high;
};
constexpr Bounds height_bounds{480, 10000};
constexpr Bounds narrow_bounds{380, 10000};
constexpr Bounds wide_bounds{760, 10000};
constexpr Bounds shift_bounds{0, 10000};

const json::Value* member(const json::Value& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<double> number(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<bool> boolean(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

double clamped(const json::Value& object, std::string_view key, Bounds bounds, double fallback) {
    const auto value = number(object, key);
    if (!value) return fallback;
    return std::clamp(*value, bounds.low, bounds.high);
}

bool on_screen_coordinate(std::optional<double> value) {
    return value && std::isfinite(*value) && *value >= -coordinate_bound && *value <= coordinate_bound;
}

json::Value coordinate(std::optional<double> value) { return value ? json::Value(*value) : json::Value(nullptr); }

// Read in one go, without the retries of the durable reader: a file that
// cannot be read now gives the defaults.
std::optional<std::string> whole_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

void collect_entries(const std::string& folder, const std::string& relative, std::vector<std::string>& out) {
    char** children = g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (children == nullptr) return;
    for (char** child = children; *child != nullptr; ++child) {
        std::string name{*child};
        if (name.ends_with('/')) {
            collect_entries(folder + name, relative + name, out);
        } else {
            out.push_back(relative + name);
        }
    }
    g_strfreev(children);
}

}  // namespace

AssistantState::AssistantState(std::optional<std::filesystem::path> file_path, Prefs read, bool is_available,
                               rt::Clock* injected_clock)
    : file{std::move(file_path)}, prefs{std::move(read)}, available{is_available}, clock{injected_clock} {}

Prefs read_prefs(std::string_view text) {
    Prefs prefs;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return prefs;
    const json::Value& object = *parsed;
    const auto x = number(object, "x");
    const auto y = number(object, "y");
    if (on_screen_coordinate(x) && on_screen_coordinate(y)) {
        prefs.x = x;
        prefs.y = y;
    }
    prefs.h = clamped(object, "h", height_bounds, prefs.h);
    prefs.narrow_w = clamped(object, "narrow_w", narrow_bounds, prefs.narrow_w);
    prefs.wide_w = clamped(object, "wide_w", wide_bounds, prefs.wide_w);
    prefs.wide = boolean(object, "wide").value_or(false);
    prefs.on_top = boolean(object, "on_top").value_or(false);
    if (const json::Value* shortcut = member(object, "shortcut"); shortcut != nullptr && shortcut->is_string()) {
        if (auto normal = normalize_accelerator(shortcut->get_ref<const std::string&>())) prefs.shortcut = *normal;
    }
    prefs.shift = clamped(object, "shift", shift_bounds, prefs.shift);
    return prefs;
}

std::expected<std::string, std::string> prefs_text(const Prefs& prefs) {
    json::Value object = json::Value::object();
    object["x"] = coordinate(prefs.x);
    object["y"] = coordinate(prefs.y);
    object["h"] = prefs.h;
    object["narrow_w"] = prefs.narrow_w;
    object["wide_w"] = prefs.wide_w;
    object["wide"] = prefs.wide;
    object["on_top"] = prefs.on_top;
    object["shortcut"] = prefs.shortcut;
    object["shift"] = prefs.shift;
    try {
        return object.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string{error.what()});  // a shortcut that is not UTF-8
    }
}

void init(framework::App& app, std::optional<std::filesystem::path> data_folder, InitParams params) {
    // The platform first: where it offers no window the bundle is not even looked at.
    const bool available = platform_offers_window && params.embedded_document &&
                           bundle_has(bundle_entries(params.asset_root), page);
    std::optional<std::filesystem::path> file;
    if (data_folder) file = *data_folder / file_name;
    Prefs prefs;
    if (file) {
        if (auto text = whole_file(*file)) prefs = read_prefs(*text);
    }
    app.manage<AssistantState>(std::move(file), std::move(prefs), available, params.clock);
}

bool bundle_has(std::span<const std::string> entries, std::string_view wanted) {
    while (wanted.starts_with('/')) wanted.remove_prefix(1);
    return std::ranges::find(entries, wanted) != entries.end();
}

std::vector<std::string> bundle_entries(std::string_view asset_root) {
    std::string root{asset_root};
    while (root.ends_with('/')) root.pop_back();
    std::vector<std::string> entries;
    collect_entries(root + "/", "", entries);
    return entries;
}

bool is_available(const framework::App& app) {
    const auto* state = app.try_state<AssistantState>();
    return state != nullptr && state->available;
}

void persist(framework::App& app, Debounce debounce) {
    auto& state = app.state<AssistantState>();
    const std::uint64_t gen = ++state.save_gen;
    // The wait is counted from this call, not from when the task first runs.
    const auto due = state.save_clock().monotonic_now() + save_debounce;
    auto& runtime = app.state<rt::Runtime>();
    rt::tasks_of<assistant::AssistantState>(runtime).spawn(
        "assistant.persist",
        [](framework::App& app, AssistantState& state, rt::Runtime& runtime, std::uint64_t gen, Debounce debounce,
           std::chrono::steady_clock::time_point due) -> rt::asio::awaitable<void> {
            if (debounce == Debounce::yes) {
                rt::Clock& clock = state.save_clock();
                co_await clock.sleep(due - clock.monotonic_now());
                if (state.save_gen.load() != gen) co_return;  // a later persist saves instead
            }
            co_await rt::blocking(runtime, [&app] { save_now(app); });
        }(app, state, runtime, gen, debounce, due));
}

void save_now(framework::App& app) {
    auto& state = app.state<AssistantState>();
    if (!state.file) return;
    // The copy is taken after the wait, so the last save to run writes the newest record.
    std::lock_guard saving{state.save_mutex};
    std::expected<std::string, std::string> text;
    {
        std::lock_guard lock{state.prefs_mutex};
        text = prefs_text(state.prefs);
    }
    if (!text) {
        log::warn(state_log, "assistant: its place could not be written: {}", text.error());
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(state.file->parent_path(), ignored);
    if (auto written = durable::write_atomic(*state.file, *text, durable::Private::no); !written)
        log::warn(state_log, "assistant: its place could not be saved: {}", durable::to_message(written.error()));
}

}  // namespace corvane::assistant
