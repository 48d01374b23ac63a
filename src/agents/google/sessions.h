#pragma once

// The Google accounts of a helper's agent session: which launches carry
// them, and for a Gemini session one MCP server per usable account, each
// running the extension from the account's copy with its read tools only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::shellenv {
struct ShellEnv;
}

namespace corvane::agents::google {

struct Account;

inline constexpr std::string_view name_clash = "google: two accounts share one server name; the second is not attached";
inline constexpr std::string_view no_node = "google: no Node on this computer; the helper's accounts are not attached";

// The launch settings' "google_accounts" is a list with at least one row.
[[nodiscard]] bool carries_accounts(const nlohmann::ordered_json& settings);

// The stdio server entry {name, command, args, env} of a ready account;
// none for a name that cannot be a server's.
[[nodiscard]] std::optional<nlohmann::ordered_json> server_entry(const Account& account,
                                                                 const std::filesystem::path& node,
                                                                 const std::filesystem::path& data_dir);

// The entries of the settings' ready accounts, in their order; what cannot
// be attached is left out (an account without its copy or key is recorded
// as needing a sign-in under this origin and owner). Blocking: file and
// keychain work.
[[nodiscard]] std::vector<nlohmann::ordered_json> prepare_servers(const std::filesystem::path& data_dir,
                                                                  const nlohmann::ordered_json& settings,
                                                                  const shellenv::ShellEnv& env,
                                                                  std::string_view origin, std::uint64_t owner);

}  // namespace corvane::agents::google
