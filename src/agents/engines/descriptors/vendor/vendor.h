#pragma once

// Outside addresses and words the engine catalogue names, in one place.
// Installer addresses are compiled in and always HTTPS; nothing reads them
// from the platform or the environment, and nothing in the catalogue runs
// them. Each is checked against its vendor's own page before a release.

#include <array>
#include <string_view>

namespace corvane::agents::engines::vendor {

inline constexpr std::string_view claude_product_page = "https://www.anthropic.com/claude-code";
inline constexpr std::string_view claude_install_script = "https://claude.ai/install.sh";
inline constexpr std::string_view gemini_install_script = "https://antigravity.google/install.sh";
inline constexpr std::string_view grok_install_script = "https://x.ai/cli/install.sh";
// The signing team of the Codex CLI's programs, checked where vetting runs.
inline constexpr std::string_view codex_team_id = "2DC432GLL2";
inline constexpr std::string_view node_download_page = "https://nodejs.org/en/download";

// The "authMethod" word Claude reports for a sign-in with a Claude account.
inline constexpr std::string_view claude_account_method = "claude.ai";

// The fixed beginning of the vendor's long-lived OAuth tokens (13 bytes).
inline constexpr std::string_view claude_token_prefix = "sk-ant-oat01-";
// The vendor's sign-in domains: its two web-app domains and its company
// domain. A sign-in address is accepted only on these or below them.
inline constexpr std::array<std::string_view, 3> claude_sign_in_domains = {"claude.ai", "claude.com", "anthropic.com"};
// Google's OAuth authorization host, where Gemini's sign-in link leads.
inline constexpr std::string_view google_oauth_host = "accounts.google.com";

// The engine vendor's own API host, and one third-party provider with a
// compatible interface.
inline constexpr std::string_view vendor_api_host = "api.anthropic.com";
inline constexpr std::string_view vendor_label = "Anthropic";
inline constexpr std::string_view compatible_provider_host = "openrouter.ai";
inline constexpr std::string_view compatible_provider_label = "OpenRouter";

}  // namespace corvane::agents::engines::vendor
