/*
 * Builds the table of models an engine step may run with, one entry per ready account. models
 * first checks that the adapter version steps need is installed, then takes an account's last
 * advertised catalog and passes its options to account_models. That function filters the choices,
 * folds the versions of one family into the newest, and cuts the list to the limit. No state is
 * kept between calls, and the pointers gathered on the way point into the caller's JSON.
 */
#include "agents/connection/engine_step/models.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/records.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/runtime/fields/json_fields.h"
#include "agents/engines/options/catalogs.h"
#include "agents/session/echo/match/echo.h"

namespace corvane::agents::engine_step {

namespace {

using fields::text_member;

// "4.5" as {4, 5}; none when a piece is not a whole number.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    for (;;) {
        const auto dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        // from_chars takes no plus sign, so one is stripped here: "+4.5" reads as {4, 5}.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        // An empty piece, leftover characters or a number too big for 64 bits voids the whole
        // version: "4." and "4.x" give none, not a partial list.
        if (piece.empty() || error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
        numbers.push_back(number);
        if (dot == std::string_view::npos) return numbers;
        text.remove_prefix(dot + 1);
    }
}

// leaf points into the config_options given to account_models and lives no longer than that.
// version is set exactly when the leaf was read as a family with a version, so the comparison
// below can dereference it for any entry found through family_at.
struct Kept {
    const Json* leaf;
    std::optional<std::vector<std::uint64_t>> version;
};

bool steps_adapter_installed(const std::vector<engines::EngineReadiness>& rows) {
    const auto& claude = engines::spec(engines::EngineId::claude);
    for (const auto& row : rows) {
        if (row.id != engines::EngineId::claude) continue;
        const auto* installed = row.adapter.installed();
        if (installed != nullptr && claude.install_version && installed->version == *claude.install_version)
            return true;
    }
    return false;
}

}  // namespace

Json account_models(const Json& config_options) {
    std::vector<const Json*> leaves;
    if (const Json* option = session::model_option(config_options))
        if (auto entries = option->find("options"); entries != option->end()) session::choice_leaves(*entries, leaves);

    std::optional<std::string> default_line;
    std::vector<Kept> kept;
    std::map<std::string, std::size_t, std::less<>> family_at;  // family -> place in `kept`
    for (const Json* leaf : leaves) {
        const Json& value = leaf->at("value");
        // The "default" choice is not listed as a model; the first of its descriptions with
        // visible text becomes default_line.
        if (value == "default") {
            if (!default_line)
                if (const auto* description = text_member(*leaf, "description")) default_line = plain_text(*description);
            continue;
        }
        // read_order puts the same test on an order's model, so an id that fails here could not be
        // ordered anyway.
        if (!value.is_string() || !plain_name(value.get_ref<const std::string&>())) continue;
        if (std::ranges::any_of(kept, [&](const Kept& k) { return k.leaf->at("value") == value; })) continue;

        std::optional<std::string> family;
        std::optional<std::vector<std::uint64_t>> version;
        if (const auto* name = text_member(*leaf, "name"))
            if (auto read = session::claude_label_version(*name))
                if ((version = version_numbers(read->second))) family = std::move(read->first);
        if (family) {
            if (auto at = family_at.find(*family); at != family_at.end()) {
                // Vectors compare number by number, the longer winning over its prefix.
                auto& earlier = kept[at->second];
                // {4, 10} beats {4, 9}, and {4, 5} beats {4}. A tie keeps the earlier leaf. The
                // winner takes over the loser's place, so the family keeps its position in the
                // list.
                if (*version > *earlier.version) earlier = Kept{leaf, std::move(version)};
                continue;
            }
            // kept.size() is the place the push below will fill; entries are overwritten but not
            // removed, so the stored places stay right.
            family_at.emplace(*family, kept.size());
        }
        kept.push_back(Kept{leaf, std::move(version)});
    }

    Json entries = Json::array();
    for (const auto& k : kept) {
        // The cut comes after folding, so an outdated version does not use up a place.
        if (entries.size() == models_per_account) break;
        const auto& id = k.leaf->at("value").get_ref<const std::string&>();
        const auto* name = text_member(*k.leaf, "name");
        auto label = name != nullptr ? plain_text(*name) : std::nullopt;
        Json entry{{"id", id}, {"label", label ? *label : id}};
        if (const auto* description = text_member(*k.leaf, "description"))
            if (auto line = plain_text(*description)) entry["line"] = std::move(*line);
        entries.push_back(std::move(entry));
    }
    Json out{{"models", std::move(entries)}};
    if (default_line) out["default_line"] = std::move(*default_line);
    return out;
}

Json models(const std::vector<engines::EngineReadiness>& rows, const options::Catalogs& catalogs) {
    Json out = Json::object();
    if (!steps_adapter_installed(rows)) return out;
    const auto engine = engines::wire_name(engines::EngineId::claude);
    Json accounts = Json::object();
    for (const auto& row : rows) {
        if (row.id != engines::EngineId::claude) continue;
        for (const auto& account : row.profiles) {
            // When an account id appears twice, the first one with an advertised catalog wins.
            if (!account.ready || !plain_name(account.id) || accounts.contains(account.id)) continue;
            const auto catalog = catalogs.catalog_for(engine, account.id);
            if (catalog.state != options::ModelCatalog::State::last_advertised) continue;
            accounts[account.id] = account_models(catalog.config_options);
        }
    }
    if (!accounts.empty()) out[std::string{engine}] = std::move(accounts);
    return out;
}

}  // namespace corvane::agents::engine_step
