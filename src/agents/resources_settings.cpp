#include "agents/resources_settings.h"

#include <expected>
#include <string>

#include "durable/durable.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::resources::settings {

namespace {

constexpr std::string_view log_target = "corvane::agents::resources";

std::expected<Settings, std::string> parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    auto object = json::ObjectReader::of(*value, "struct Settings");
    if (!object) return std::unexpected(object.error().message);
    Settings settings;
    auto version = object->optional<std::uint32_t>("version");
    if (!version) return std::unexpected(version.error().message);
    if (*version) settings.version = **version;
    auto mode = object->optional<std::string>("mode");
    if (!mode) return std::unexpected(mode.error().message);
    if (*mode) {
        if (**mode == "personal") {
            settings.mode = Mode::personal;
        } else if (**mode == "dedicated") {
            settings.mode = Mode::dedicated;
        } else {
            return std::unexpected(json::unknown_variant(**mode, {"personal", "dedicated"}).message);
        }
    }
    auto enforce = object->optional<bool>("enforce");
    if (!enforce) return std::unexpected(enforce.error().message);
    if (*enforce) settings.enforce = **enforce;
    return settings;
}

}  // namespace

Settings Settings::load(const std::filesystem::path& path) {
    auto text = durable::read(path);
    if (!text) {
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

}  // namespace corvane::agents::resources::settings
