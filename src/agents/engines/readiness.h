#pragma once

// Engine readiness rows (their records are in agents/engines/rows): their
// JSON form (every field present, in a fixed order; absent values are null,
// except a limits probe's `reason`), and the builders that make and settle
// them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/rows/rows.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::agents::engines {

using Json = nlohmann::ordered_json;

// Path text for a row: bytes that are not UTF-8 become U+FFFD, so writing a
// row never fails.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

[[nodiscard]] std::string_view wire_word(Billing billing);

// The tool facts a row is built from.
struct Tools {
    AdapterState adapter{};
    std::optional<CliInfo> cli{};
    std::optional<std::string> cli_blocked{};
    std::optional<BundledCli> bundled_cli{};
    std::optional<NodeInfo> node{};
    std::optional<CliInstaller> cli_installer{};

    [[nodiscard]] static Tools of(const EngineReadiness& row);
    friend bool operator==(const Tools&, const Tools&) = default;
};

[[nodiscard]] EngineReadiness engine_row(const EngineSpec& engine, const shellenv::ShellEnv& env, const Tools& tools,
                                         std::vector<ProfileReadiness> accounts);
void settle_row(EngineReadiness& row);
void mirror_default_profile(EngineReadiness& row);
[[nodiscard]] ProfileReadiness missing_folder_row(const profiles::Profile& account, std::string fix);
// "{}'s folder is not on this computer — reconnect it, or forget this account"
[[nodiscard]] std::string missing_folder_sentence(std::string_view label);

[[nodiscard]] Json to_json(const SignedIn& signed_in);
[[nodiscard]] Json to_json(const CorvaneTools& tools);
[[nodiscard]] Json to_json(const CliInfo& cli);
[[nodiscard]] Json to_json(const NodeInfo& node);
[[nodiscard]] Json to_json(const BundledCli& bundled);
[[nodiscard]] Json to_json(const LimitsProbe& probe);
[[nodiscard]] Json to_json(const Account& account);
[[nodiscard]] Json to_json(const AdapterState& adapter);
[[nodiscard]] Json to_json(const Provider& provider);
[[nodiscard]] Json to_json(const ProfileReadiness& account);
[[nodiscard]] Json to_json(const EngineReadiness& row);
[[nodiscard]] Json to_json(const std::vector<EngineReadiness>& rows);

}  // namespace corvane::agents::engines
