/*
 * Moves the accounts registry between memory and its JSON file. `load` uses `parse` twice, first
 * as the validity test that `durable::load_or_restore` applies to the bytes and then to build the
 * result, so both follow the same rules. `save` writes the shape that `parse` accepts, and a
 * change to one needs the matching change in the other. `find` and `ensure_dir` serve callers that
 * need one account or its folder.
 */
#include "agents/profiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "durable/durable.h"
#include "json/reader.h"

namespace corvane::agents::profiles {

namespace {

// All or nothing: one malformed row, such as one without `config_dir`, rejects the whole text. A
// missing `by_engine`, or one that is no object, is passed over instead and leaves the map empty.
// The stored `version` is not read, so the result carries the default.
std::optional<Profiles> parse(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Profiles registry;
    if (auto engines = parsed->find("by_engine"); engines != parsed->end() && engines->is_object()) {
        for (const auto& [engine, list] : engines->items()) {
            if (!list.is_array()) return std::nullopt;
            for (const auto& row : list) {
                auto reader = json::ObjectReader::of(row);
                if (!reader) return std::nullopt;
                auto id = reader->required<std::string>("id");
                auto label = reader->optional<std::string>("label");
                auto dir = reader->required<std::string>("config_dir");
                auto adopted = reader->optional<bool>("adopted");
                if (!id || !label || !dir || !adopted) return std::nullopt;
                // An account without a label shows its id. The engine's entry is created by its
                // first row, so an engine with an empty list gets no entry in the map.
                registry.by_engine[engine].push_back(
                    Profile{*id, label->value_or(*id), std::filesystem::path{*dir}, adopted->value_or(false)});
            }
        }
    }
    if (auto conversions = parsed->find("default_conversions"); conversions != parsed->end()) {
        auto words = json::read<std::vector<std::string>>(*conversions);
        if (!words) return std::nullopt;
        registry.default_conversions.insert(words->begin(), words->end());
    }
    return registry;
}

}  // namespace

Profiles Profiles::load(const std::filesystem::path& path) {
    const auto valid = [](std::string_view bytes) { return parse(bytes).has_value(); };
    auto loaded = durable::load_or_restore(path, "agents/profiles.json", valid);
    // Any other kind of load result falls through to the empty registry, so the caller cannot tell
    // a missing file from an unusable one.
    if (loaded.kind == durable::Loaded::Kind::good || loaded.kind == durable::Loaded::Kind::restored)
        if (auto registry = parse(loaded.bytes)) return std::move(*registry);
    return {};
}

std::expected<void, std::string> Profiles::save(const std::filesystem::path& path) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = version;
    out["by_engine"] = nlohmann::ordered_json::object();
    for (const auto& [engine, list] : by_engine) {
        // Assigning an array first matters for an engine without accounts: it is written as `[]`,
        // whereas a null there would make `parse` reject the whole file.
        auto& rows = out["by_engine"][engine] = nlohmann::ordered_json::array();
        for (const auto& profile : list)
            rows.push_back({{"id", profile.id},
                            {"label", profile.label},
                            {"config_dir", profile.config_dir.string()},
                            {"adopted", profile.adopted}});
    }
    out["default_conversions"] = default_conversions;
    // With the `replace` handler, bytes that are not valid UTF-8, for example in a folder name,
    // become replacement characters; the default handler would throw from `dump`.
    if (auto saved = durable::save(path, out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                   durable::Private::no);
        !saved)
        return std::unexpected(saved.error().text);
    return {};
}

// The pointer leads into this registry's own vector. It must not be kept across a change to that
// engine's list or a `commit`, which replaces the whole map.
const Profile* Profiles::find(std::string_view engine, std::string_view id) const {
    auto list = by_engine.find(std::string{engine});
    if (list == by_engine.end()) return nullptr;
    for (const auto& profile : list->second)
        if (profile.id == id) return &profile;
    return nullptr;
}

std::expected<void, std::string> ensure_dir(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return std::unexpected(fmt::format("create the account's config directory: {}", error.message()));
    // This also runs for a folder that already existed, and it applies to the last folder alone,
    // not to parents created on the way.
    static_cast<void>(::chmod(path.c_str(), 0700));
    return {};
}

}  // namespace corvane::agents::profiles
