#pragma once

// The one sentence an account row carries that tells the person what to do
// next.

#include <filesystem>
#include <optional>
#include <string>

#include "agents/engines/readiness.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::agents::engines {

struct FixInputs {
    const EngineSpec& engine;
    const shellenv::ShellEnv& env;
    const std::optional<CliInfo>& cli;
    const SignedIn& signed_in;
    const AdapterState& adapter;
    const std::optional<NodeInfo>& node;
    const std::optional<std::filesystem::path>& adapter_dir;
    const profiles::Profile* account = nullptr;  // none: the shared default account
    std::optional<CliInstaller> installer;
    const std::optional<Provider>& provider;
};

[[nodiscard]] std::optional<std::string> fix_for(const FixInputs& in);

}  // namespace corvane::agents::engines
