/*
 * Reads the release catalog's JSON into notes and picks out those that concern the running
 * version. for_version passes the embedded text through parse_catalog and then select. One bad
 * element makes parse_catalog give up the whole catalog with that element's message, which
 * for_version logs before it ends the process. Nothing is cached or shared between calls.
 */
#include "update/release_notes.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "log/log.h"
#include "update/release_catalog.h"

namespace corvane::release_notes {

namespace {

constexpr std::string_view log_target = "corvane::update";

// The JSON type decides the shape: an array is read by position as version, date, title, body, and
// anything else has to pass as an object. The first value that fails ends the read with its own
// error, so no half-filled note gets out.
std::expected<ReleaseNote, json::Error> read_note(const json::Value& value) {
    if (value.is_array()) {
        if (value.size() != 4) return std::unexpected(json::invalid_value(value, "an array of 4 values"));
        auto version = json::read<std::string>(value[0]);
        if (!version) return std::unexpected(version.error());
        std::optional<std::string> date;
        // Null is tested before the read because a date may be missing. The note then stays
        // undated, which select uses to leave out older unreleased versions.
        if (!value[1].is_null()) {
            auto text = json::read<std::string>(value[1]);
            if (!text) return std::unexpected(text.error());
            date = std::move(*text);
        }
        auto title = json::read<std::string>(value[2]);
        if (!title) return std::unexpected(title.error());
        auto body = json::read<std::string>(value[3]);
        if (!body) return std::unexpected(body.error());
        return ReleaseNote{std::move(*version), std::move(date), std::move(*title), std::move(*body)};
    }
    auto object = json::ObjectReader::of(value, "struct ReleaseNote");
    if (!object) return std::unexpected(object.error());
    auto version = object->required<std::string>("version");
    if (!version) return std::unexpected(version.error());
    // Two layers: the outer one says whether the read worked, the inner one whether there is a
    // date. The single * in the return below therefore still passes on an optional.
    auto date = object->optional<std::string>("date");
    if (!date) return std::unexpected(date.error());
    auto title = object->required<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto body = object->required<std::string>("body");
    if (!body) return std::unexpected(body.error());
    return ReleaseNote{std::move(*version), std::move(*date), std::move(*title), std::move(*body)};
}

}  // namespace

nlohmann::ordered_json to_json(const ReleaseNote& note) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = note.version;
    out["date"] = note.date ? nlohmann::ordered_json(*note.date) : nlohmann::ordered_json(nullptr);
    out["title"] = note.title;
    out["body"] = note.body;
    return out;
}

std::expected<std::vector<ReleaseNote>, std::string> parse_catalog(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    auto notes = json::read<std::vector<json::Value>>(*value);
    if (!notes) return std::unexpected(notes.error().message);
    std::vector<ReleaseNote> out;
    for (const auto& item : *notes) {
        auto note = read_note(item);
        if (!note) return std::unexpected(note.error().message);
        out.push_back(std::move(*note));
    }
    return out;
}

// With 1.2.0 running, 1.2.0 is kept with or without a date, 1.1.0 only with one, and 1.3.0 not at
// all. A note whose version does not parse is left out without an error.
std::vector<ReleaseNote> select(std::vector<ReleaseNote> catalog, const updater::SemVer& running) {
    std::vector<std::pair<updater::SemVer, ReleaseNote>> kept;
    for (auto& note : catalog) {
        auto version = updater::parse_semver(note.version);
        if (!version) continue;
        const auto order = updater::compare(*version, running);
        if (order == 0 || (order < 0 && note.date)) kept.emplace_back(std::move(*version), std::move(note));
    }
    // Stable, so notes whose versions compare equal keep their catalog order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return updater::compare(a.first, b.first) > 0; });
    std::vector<ReleaseNote> out;
    out.reserve(kept.size());
    for (auto& [version, note] : kept) out.push_back(std::move(note));
    return out;
}

std::vector<ReleaseNote> for_version(const updater::SemVer& running) {
    auto catalog = parse_catalog(embedded_catalog());
    if (!catalog) {
        log::error(log_target, "update: the bundled release catalog must be valid ({})", catalog.error());
        std::abort();
    }
    return select(std::move(*catalog), running);
}

std::string_view embedded_catalog() { return generated::release_catalog; }

}  // namespace corvane::release_notes
