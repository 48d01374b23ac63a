#pragma once

// The learned options and the per-account model catalogs, as the agent side
// shares them. Start-up registers it with what it loaded; it is fetched by
// type.

#include <filesystem>

#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/options.h"
#include "rt/locked.h"
#include "rt/save_behind.h"

namespace corvane::agents::options {

class OptionsState {
    // First, so the save-behind's last save at destruction still has it.
    const std::filesystem::path data_dir_;

public:
    // `data_dir` holds "agents/options.json".
    OptionsState(std::filesystem::path data_dir, Options learned, Catalogs loaded);
    OptionsState(const OptionsState&) = delete;
    OptionsState& operator=(const OptionsState&) = delete;

    rt::Locked<Options> options;
    rt::Locked<Catalogs> catalogs;
    // "agents/options.json", saved behind the runtime worker that changes
    // it; the stop flushes what is left.
    rt::SaveBehind options_saves;
};

}  // namespace corvane::agents::options
