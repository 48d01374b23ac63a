/*
 * Ties the learned options to their file: the constructor gives the save-behind a callback that
 * writes the current record under the data folder.
 */
#include "agents/engines/options/state.h"

#include <utility>

#include "log/log.h"

namespace corvane::agents::options {

namespace {

constexpr std::string_view saves_log = "corvane::agents";

void save_options(OptionsState& state, const std::filesystem::path& data_dir) {
    const auto path = data_dir / "agents" / "options.json";
    auto saved = state.options.with([&](const Options& learned) { return learned.save(path); });
    // A failed save is only logged.
    if (!saved) log::warn(saves_log, "agents: options save failed: {}", to_message(saved.error()));
}

}  // namespace

// The callback captures `this`, so the object must stay at one address.
OptionsState::OptionsState(std::filesystem::path data_dir, Options learned, Catalogs loaded)
    : data_dir_{std::move(data_dir)},
      options{std::move(learned)},
      catalogs{std::move(loaded)},
      options_saves{[this] { save_options(*this, data_dir_); }} {}

}  // namespace corvane::agents::options
