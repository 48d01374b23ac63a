/*
 * Loads and saves the resource settings and holds the two process-wide switches that decide
 * whether protection may act. A load runs from durable::read through parse to a Settings value,
 * and falls back to defaults when either step fails. load_local also hands the file's enforce
 * value to the local switch, while the remote one changes only through its own setters. Saving
 * goes through save_json, which takes any JSON value and a name for its error texts.
 */
#include "agents/resources/model/settings/settings.h"

#include <atomic>
#include <system_error>

#include <nlohmann/json.hpp>

#include "durable/durable.h"
#include "flags/flags.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"
#include "text/words.h"

namespace corvane::agents::resources::settings {

namespace {

constexpr std::string_view log_target = "corvane::agents::resources";

// Both start on, so enforcement_on answers true until a setter has turned one off.
std::atomic<bool> LOCAL_ENFORCE{true};
std::atomic<bool> REMOTE_ENFORCE{true};

constexpr auto mode_words = text::words<Mode>({{Mode::personal, "personal"}, {Mode::dedicated, "dedicated"}});

// One table serves both parse and save, so a new member of Settings needs a line here to reach the
// file and come back from it.
constexpr json::Fields settings_fields{
    json::field<&Settings::version>("version", json::Presence::optional),
    json::enum_field<&Settings::mode, mode_words>("mode", json::Presence::optional),
    json::field<&Settings::enforce>("enforce", json::Presence::optional),
};

std::expected<Settings, std::string> parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    auto settings = settings_fields.read<Settings>(*value, "struct Settings");
    if (!settings) return std::unexpected(std::move(settings.error().message));
    return *settings;
}

void log_local(bool now) {
    log::info(log_target, "{}",
              now ? "resources: the local switch allows resource protection"
                  : "resources: the local switch turned resource protection off");
}

}  // namespace

Settings Settings::load(const std::filesystem::path& path) {
    auto text = durable::read(path);
    if (!text) {
        // No file yet is an ordinary state and stays out of the log; the other read errors are
        // warned about, though the result is the same defaults.
        if (text.error().kind == durable::ErrorKind::not_found) return Settings{};
        log::warn(log_target, "agents: resources.json unreadable ({})", durable::to_message(text.error()));
        return Settings{};
    }
    auto settings = parse(*text);
    if (!settings) {
        log::warn(log_target, "agents: resources.json unreadable ({}); using Personal Computer", settings.error());
        return Settings{};
    }
    return *settings;
}

std::expected<void, std::string> Settings::save(const std::filesystem::path& path) const {
    return save_json(path, settings_fields.write(*this), "resources.json");
}

Settings load_local(const std::filesystem::path& data_dir) { return load_local(data_dir, headless::flags().headless); }

Settings load_local(const std::filesystem::path& data_dir, bool headless) {
    auto settings = Settings::load(data_dir / "agents" / "resources.json");
    // The switch follows the file in headless runs too. The mode override below touches only the
    // returned value, and nothing is written back here.
    set_local_enforce(settings.enforce);
    if (headless) settings.mode = Mode::dedicated;
    return settings;
}

// Two separate atomic reads, not one snapshot: a switch flipped between them may or may not be
// seen by this call.
bool enforcement_on() { return LOCAL_ENFORCE.load() && REMOTE_ENFORCE.load(); }

bool local_enforce() { return LOCAL_ENFORCE.load(); }

void set_local_enforce(bool enforce) {
    // exchange stores and answers the old value in one step, so when two threads turn the switch
    // off together, only one sees true and logs.
    if (LOCAL_ENFORCE.exchange(enforce) != enforce) log_local(enforce);
}

void set_remote_enforce(std::optional<bool> enforce) {
    // No word counts as on, so it also lifts an earlier off: after false, an empty value stores
    // true, finds the old value different and logs the return.
    const bool now = enforce.value_or(true);
    if (swap_remote_enforce(now) != now)
        log::info(log_target, "{}",
                  now ? "resources: Corvane allows resource protection again"
                      : "resources: Corvane turned resource protection off");
}

bool swap_remote_enforce(bool enforce) { return REMOTE_ENFORCE.exchange(enforce); }

// Indents by two spaces; ordered_json keeps insertion order, so members appear in the order they
// were written into the value.
std::string pretty(const nlohmann::ordered_json& value) { return value.dump(2); }

std::expected<void, std::string> save_json(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                                           std::string_view name) {
    // A bare file name has no parent to create. With the error_code overload a failure comes back
    // as text instead of an exception, and a folder that already exists is no error.
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected("create the agents directory: " + error.message());
    }
    std::string bytes;
    // dump throws on a string that isn't valid UTF-8. The whole text is built before the write
    // starts, so such a failure leaves the file on disk untouched.
    try {
        bytes = pretty(value);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string{error.what()});
    }
    if (auto written = durable::write_atomic(path, bytes, durable::Private::no); !written)
        return std::unexpected(fmt::format("write agents/{}: {}", name, durable::to_message(written.error())));
    return {};
}

}  // namespace corvane::agents::resources::settings

namespace corvane::agents::resources {

// Here rather than beside the other words: the settings file writes it,
// and the model links the settings, not the other way round.
std::string_view word(Mode mode) { return settings::mode_words.to_word(mode); }

}  // namespace corvane::agents::resources
