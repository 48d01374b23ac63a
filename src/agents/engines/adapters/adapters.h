#pragma once

// The adapters folder ("adapters" in the data folder): one folder per engine
// and adapter version, read here; which installed version is usable, which
// folder an engine's adapter work uses, update targets, the CLIs the adapter
// packages carry, installers, and the version probe readers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/rows/rows.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "updater/semver.h"

namespace corvane::agents::engines {

[[nodiscard]] std::filesystem::path adapters_dir(const std::filesystem::path& data_dir);
// The folder extended by every non-empty piece of `relative` split at "/".
[[nodiscard]] std::filesystem::path join_rel(const std::filesystem::path& folder, std::string_view relative);
[[nodiscard]] std::vector<std::string> adapter_version_dirs(const std::filesystem::path& adapters, EngineId engine);
[[nodiscard]] std::optional<std::filesystem::path> adapter_entry(const std::filesystem::path& version_dir,
                                                                 const EngineSpec& engine);
[[nodiscard]] AdapterState adapter_state(const std::filesystem::path& adapters, const EngineSpec& engine);
[[nodiscard]] std::optional<std::filesystem::path> adapter_dir_for(const std::filesystem::path& adapters,
                                                                   const EngineSpec& engine, const AdapterState& state);
[[nodiscard]] std::filesystem::path adapter_dir_version(const std::filesystem::path& adapters, const EngineSpec& engine,
                                                        std::string_view version);
// The trimmed text as a semantic version.
[[nodiscard]] std::optional<updater::SemVer> parse_semver(std::string_view text);
[[nodiscard]] std::string update_target(std::string_view offered, std::string_view floor);
[[nodiscard]] std::optional<CliInstaller> cli_installer(const EngineSpec& engine, const shellenv::ShellEnv& env);
// The Homebrew cask folder holding a CLI.
[[nodiscard]] std::optional<std::filesystem::path> engine_root(const EngineSpec& engine,
                                                               const std::filesystem::path& path);
// The adapter's own copy of the CLI inside `adapter_dir`.
[[nodiscard]] std::filesystem::path bundled_program(const BundledFiles& bundled,
                                                    const std::filesystem::path& adapter_dir);
[[nodiscard]] std::filesystem::path bundled_claude(const std::filesystem::path& adapter_dir);
[[nodiscard]] bool bundled_cli_present(const EngineSpec& engine, const std::filesystem::path& adapter_dir);
// None when the adapter bundles no CLI or its manifest does not name a version.
[[nodiscard]] std::optional<std::string> bundled_cli_version(const EngineSpec& engine,
                                                             const std::filesystem::path& adapter_dir);
[[nodiscard]] std::string session_cli_version(EngineId engine, const EngineReadiness& row,
                                              const std::filesystem::path& data_dir);
[[nodiscard]] std::string parse_cli_version(std::string_view output);
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::string>> parse_node_version(std::string_view output);

}  // namespace corvane::agents::engines
