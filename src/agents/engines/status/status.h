#pragma once

// Readers of the engines' sign-in status output, and the rebuilding of an
// account row from its last probe when no new probe is due.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/engines/readiness.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/probe_output.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::agents::engines {

struct SignInVerdict {
    std::optional<Account> account;
    SignedIn signed_in;
    Billing billing = Billing::unknown;
    bool parseable = false;
    friend bool operator==(const SignInVerdict&, const SignInVerdict&) = default;
};

inline constexpr std::string_view missing_token_fix = claude_token::missing_token;
inline constexpr std::string_view unreadable_token_fix = claude_token::unreadable_token;

// What an engine's sign-in check runs: "files" for a file check, else the
// program and its arguments.
[[nodiscard]] std::optional<std::string> sign_in_subject(const EngineSpec& engine, const Tools& tools,
                                                         const std::optional<std::filesystem::path>& adapter_dir);
[[nodiscard]] bool auth_status_parseable(SignInCheck kind, std::string_view output, bool success);
// `parseable` is left false.
[[nodiscard]] SignInVerdict parse_claude_auth_status(std::string_view output, bool success);
[[nodiscard]] SignInVerdict claude_status_verdict(const ProbeOutput& probe);
[[nodiscard]] SignInVerdict parse_codex_login_status(std::string_view output, bool success);
[[nodiscard]] ProfileReadiness kept_account(const EngineSpec& engine, const shellenv::ShellEnv& env, const Tools& tools,
                                            const std::optional<std::filesystem::path>& adapter_dir,
                                            const profiles::Profile* account, const ProfileReadiness& previous);

}  // namespace corvane::agents::engines
