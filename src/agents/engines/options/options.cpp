/*
 * Reads, updates and writes the record of what each engine last advertised. load turns the file's
 * bytes into Options through read_options and falls back to an empty record; set merges one
 * observed list and tells the caller whether anything changed; save builds the text with file_text
 * and hands it to the durable writer. The field tables serve both reading and writing, so key
 * names are stated once, while the by_engine map is walked by hand in both directions.
 */
#include "agents/engines/options/options.h"

#include <system_error>

#include <fmt/format.h>

#include "agents/engines/option_readers.h"
#include "durable/durable.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"
#include "text/utf8.h"

namespace corvane::agents::options {

namespace {

constexpr std::string_view log_target = "corvane::agents::options";

// Object members compare regardless of order: the engine may send the same
// list with its keys reordered, and that is no change.
bool same_json(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes and unique keys, finding each key of `a` in `b` is enough; `b` has no
        // room for an extra one.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !same_json(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        // Order does count in arrays: [1,2] and [2,1] differ, so an engine that reorders its
        // choices has changed its list.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    // Scalars and values of different kinds end here. Numbers compare by value, so 1 equals 1.0.
    return a == b;
}

// The engines' map of nested records is a step beside the table.
constexpr json::Fields options_fields{json::field<&Options::version>("version")};

// A missing or null `config_options` stays null and is written as null.
constexpr json::Fields advertised_fields{
    json::field<&Advertised::config_options>("config_options", json::Presence::optional),
    json::field<&Advertised::effort_by_model>("effort_by_model", json::Presence::optional),
    json::field<&Advertised::at>("at", json::Presence::optional),
};

std::expected<Options, json::Error> read_options(std::string_view text) {
    // `by_engine` is a map: an engine named twice in a hand-edited file is the
    // later entry, while repeats inside an entry or at the top stay refused.
    static constexpr std::string_view by_engine[] = {"by_engine"};
    auto value = json::parse_with_map(text, by_engine);
    if (!value) return std::unexpected(value.error());
    auto reader = json::ObjectReader::of(*value, "struct Options");
    if (!reader) return std::unexpected(reader.error());
    Options out;
    if (auto members = options_fields.read(*reader, out); !members) return std::unexpected(members.error());
    auto engines = reader->optional<json::Value>("by_engine");
    if (!engines) return std::unexpected(engines.error());
    if (*engines) {
        if (!(*engines)->is_object()) return std::unexpected(json::invalid_type(**engines, "a map"));
        for (const auto& [engine, entry] : (*engines)->items()) {
            auto advertised = advertised_fields.read<Advertised>(entry, "struct Advertised");
            // One bad entry rejects the whole text, not just that engine.
            if (!advertised) return std::unexpected(advertised.error());
            out.by_engine.insert_or_assign(engine, std::move(*advertised));
        }
    }
    return out;
}

Json to_file_json(const Options& options) {
    Json engines = Json::object();
    // The map yields engines in ascending order and ordered_json keeps insertion order, so equal
    // engine sets are written in the same sequence.
    for (const auto& [engine, advertised] : options.by_engine) engines[engine] = advertised_fields.write(advertised);
    Json out = options_fields.write(options);
    out["by_engine"] = std::move(engines);
    return out;
}

}  // namespace

std::string to_message(const SaveError& error) {
    switch (error.step) {
        case SaveError::Step::create_folder: return fmt::format("create the agents directory: {}", error.detail);
        case SaveError::Step::encode: return error.detail;
        case SaveError::Step::write: return fmt::format("write agents/options.json: {}", error.detail);
    }
    return error.detail;
}

Options Options::load(const std::filesystem::path& path) {
    auto bytes = durable::read(path);
    // A file that can't be read or isn't valid UTF-8 gives an empty record without a log line;
    // only text that fails to parse into the record is logged.
    if (!bytes || !text::valid_utf8(*bytes)) return {};
    auto options = read_options(*bytes);
    if (!options) {
        log::warn(log_target, "agents: options.json unreadable ({}); starting empty", options.error().message);
        return {};
    }
    return std::move(*options);
}

bool Options::set(std::string_view engine, const Json& config_options, std::uint64_t at) {
    // No levels means the list doesn't name a current model with an effort option and choices. The
    // levels already held then stay as they are.
    auto levels = engines::effort_levels_of(config_options);
    auto [found, inserted] = by_engine.try_emplace(std::string{engine});
    auto& entry = found->second;
    // A new entry starts with a null list, so any list that is not null counts as a change against
    // it.
    if (inserted) entry = Advertised{.config_options = nullptr, .effort_by_model = {}, .at = at};
    const bool same_list = same_json(entry.config_options, config_options);
    // A list that differs only in key order is not copied, so the stored order stays.
    if (!same_list) entry.config_options = config_options;
    if (levels) {
        auto& [model, names] = *levels;
        // Levels are kept per model: when the current model goes from "m" to "n", "n" is added
        // beside "m". If the levels match what is held, the list alone decides; a changed list
        // falls through to the new time.
        if (const auto held = entry.effort_by_model.find(model);
            held == entry.effort_by_model.end() || held->second != names)
            entry.effort_by_model.insert_or_assign(std::move(model), std::move(names));
        else if (same_list)
            return false;
    } else if (same_list) {
        return false;
    }
    // Reached only after a change, so seeing the same list again does not move the time.
    entry.at = at;
    return true;
}

std::expected<void, SaveError> Options::save(const std::filesystem::path& path) const {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    // The error code decides, not the call's return value, which is false as well when the folder
    // already exists.
    if (error) return std::unexpected(SaveError{.step = SaveError::Step::create_folder, .detail = error.message()});
    std::string text;
    // dump throws on a string that is not valid UTF-8, which an engine's list may hold. Catching
    // it here turns it into an encode error before the file is touched.
    try {
        text = file_text(*this);
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(SaveError{.step = SaveError::Step::encode, .detail = failure.what()});
    }
    if (auto written = durable::save(path, text, durable::Private::no); !written)
        return std::unexpected(SaveError{.step = SaveError::Step::write, .detail = durable::to_message(written.error())});
    return {};
}

std::string file_text(const Options& options) { return to_file_json(options).dump(2); }

}  // namespace corvane::agents::options
