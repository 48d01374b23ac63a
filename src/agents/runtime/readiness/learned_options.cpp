/*
 * Stores what sessions and probes reveal about an engine's options and carries it to the engine
 * rows. remember_options updates the saved options and then the cached row, without publishing.
 * The catalog functions change the account catalogs in OptionsState and then call emit_engines, so
 * the pages get rows again after the change. Locks are taken one after another, each released
 * before the next step.
 */
#include "agents/runtime/readiness/learned_options.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/state/state.h"
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/options.h"
#include "agents/engines/options/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"

namespace corvane::agents {

using engines::EngineReadiness;

namespace {

constexpr std::string_view learned_log = "agents";

std::uint64_t now_secs(const rt::Clock& clock) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    // A wall clock before 1970 is clamped to 0 and does not wrap round in the unsigned result.
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace

// Publishes nothing itself; a caller that wants the pages to see the new options has to emit the
// rows afterwards.
void remember_options(framework::App& app, engines::EngineId engine, const nlohmann::ordered_json& advertised,
                      const EngineReadiness* template_row) {
    // Null means that nothing was advertised, so what was learned earlier is kept.
    if (advertised.is_null()) return;
    auto& state = app.state<AgentsState>();
    auto& option_state = app.state<options::OptionsState>();
    const std::string wire{engines::wire_name(engine)};
    const auto path = state.data_dir() / "agents" / "options.json";
    const auto at = now_secs(state.clock());
    std::optional<std::string> failure;
    // Returns the efforts as JSON from the same hold that stored the options, so they match what
    // was just learned. They are needed after the lock is gone, for the engine row.
    auto efforts = option_state.options.with([&](options::Options& learned) {
        // The save runs under the lock so two changes never save out of order.
        if (learned.set(wire, advertised, at) && !option_state.options_saves.defer()) {
            if (auto saved = learned.save(path); !saved) failure = options::to_message(saved.error());
        }
        const auto found = learned.by_engine.find(wire);
        // An engine with nothing learned gives an empty object, not null.
        return found == learned.by_engine.end() ? nlohmann::ordered_json::object()
                                                : options::to_json(found->second.effort_by_model);
    });
    // A failed save costs only persistence: the options stay in memory and the row below is still
    // updated.
    if (failure) log::warn(learned_log, "agents: options save failed: {}", *failure);
    app.state<engines::EnginesState>().engines.with([&](std::vector<EngineReadiness>& rows) {
        for (auto& row : rows)
            if (row.id == engine) {
                row.set_advertised(advertised, efforts);
                return;
            }
        // No row for this engine yet: without a template nothing is added, otherwise a copy of it
        // becomes the row. The copy keeps the template's own id, so the template must belong to
        // `engine`, or the next call would not find it.
        if (template_row == nullptr) return;
        auto row = *template_row;
        row.set_advertised(advertised, efforts);
        rows.push_back(std::move(row));
    });
}

// Looks up the account's identity in the cached rows, then offers the observation to the catalogs,
// which may refuse it. Only an accepted one leads to a publication.
void catalog_observe(framework::App& app, const options::CatalogSource& source, const std::string& sid,
                     const options::OptionsObservation& observation) {
    const auto engine = engines::parse_engine(source.engine);
    auto identity = app.state<engines::EnginesState>().engines.with(
        [&](const std::vector<EngineReadiness>& rows) -> std::optional<options::Identity> {
            for (const auto& row : rows)
                if (engine && row.id == *engine)
                    if (const auto* account = row.profile(source.profile)) return options::identity_of(*account);
            // An unknown engine name, a missing row or a missing profile all end here; the
            // observation is still passed on, with no identity.
            return std::nullopt;
        });
    auto taken = app.state<options::OptionsState>().catalogs.with([&](options::Catalogs& catalogs) {
        return catalogs.observe(source, sid, observation, std::move(identity));
    });
    if (taken) {
        emit_engines(app);
        return;
    }
    // A refusal is an ordinary outcome, logged as information, and the rows are not emitted
    // because nothing was taken.
    log::info(learned_log, "agents: {} option echo dropped from the account catalog ({})", sid,
              options::to_message(taken.error()));
}

// Drops the catalog of one account; the engine's other accounts are left to
// catalog_invalidate_engine.
void catalog_invalidate(framework::App& app, engines::EngineId engine, std::string_view account,
                        std::string_view reason) {
    const auto wire = engines::wire_name(engine);
    app.state<options::OptionsState>().catalogs.with(
        [&](options::Catalogs& catalogs) { catalogs.invalidate(wire, account); });
    log::info(learned_log, "agents: {} ({}) catalog unknown — {}", wire, account, reason);
    // Called after the catalogs lock is released, since publishing hands the same OptionsState to
    // the limits merge. With no rows stored yet it sends nothing.
    emit_engines(app);
}

// The wider form, for a reason that concerns the engine as a whole: it names no account, and one
// publication follows for the whole change.
void catalog_invalidate_engine(framework::App& app, engines::EngineId engine, std::string_view reason) {
    const auto wire = engines::wire_name(engine);
    app.state<options::OptionsState>().catalogs.with(
        [&](options::Catalogs& catalogs) { catalogs.invalidate_engine(wire); });
    log::info(learned_log, "agents: {} catalogs unknown — {}", wire, reason);
    emit_engines(app);
}

}  // namespace corvane::agents
