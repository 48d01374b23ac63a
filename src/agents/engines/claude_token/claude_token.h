#pragma once

// Long-lived Claude tokens: where they are kept (the Secret Service on a
// desktop, private files in headless mode), how a token account is judged
// ready, how a child gets its token (only as CLAUDE_CODE_OAUTH_TOKEN, last
// in its environment), how long an account's sign-in lasts, and what the
// run remembers (tokens read or stored, accounts whose token the engine
// refused). Every token read is hidden by the scrubber first; token text is
// wiped when released. All calls may block (keychain, files).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/signin/local_secrets/secret_text.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::agents::claude_token {

// Any engine's token variable, in any case: an inherited token never reaches
// a child that was not given one.
[[nodiscard]] bool is_token_variable(std::string_view name);
// The keychain items' service; their user names are "claude-token:<id>".
inline constexpr std::string_view keychain_service = "com.harbrook.redezidid";

inline constexpr std::string_view not_an_account_id = "not an account id";
// The readiness rows keep these two across refreshes by exact comparison.
inline constexpr std::string_view missing_token =
    "This account's long-lived token is missing on this computer — renew it.";
inline constexpr std::string_view unreadable_token =
    "My Corvane could not read this account's long-lived token. Unlock the keychain, then check again.";
inline constexpr std::string_view refused_token = "Claude refused this account's long-lived token — renew it.";
inline constexpr std::string_view ended_token = "This account's long-lived token has ended — renew it.";

inline constexpr std::uint64_t token_term = 31'536'000;  // 365 days

using Token = SecretText;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The vendor's prefix, then 20 to 499 of ASCII letters, digits, "-", "_".
[[nodiscard]] bool valid_token(std::string_view text);
// 1-64 ASCII letters, digits, "-" and "_", not beginning "." and not
// "default".
[[nodiscard]] bool valid_account_id(std::string_view id);
// The account has a sign-in record of kind "token".
[[nodiscard]] bool is_token_account(const profiles::Profile* account);

// A token store; errors are the store's own texts.
class Store {
public:
    virtual ~Store() = default;
    [[nodiscard]] virtual std::expected<void, std::string> put(std::string_view id, std::string_view token) = 0;
    // None when nothing (or, for files, nothing valid) is stored.
    [[nodiscard]] virtual std::expected<std::optional<Token>, std::string> get(std::string_view id) = 0;
    // A missing entry counts as removed.
    [[nodiscard]] virtual std::expected<void, std::string> remove(std::string_view id) = 0;
    // Whether the store can be used on this computer at all.
    [[nodiscard]] virtual std::expected<void, std::string> usable() = 0;
};

// Secret Service items, through the keychain client.
class KeyringStore final : public Store {
public:
    std::expected<void, std::string> put(std::string_view id, std::string_view token) override;
    std::expected<std::optional<Token>, std::string> get(std::string_view id) override;
    std::expected<void, std::string> remove(std::string_view id) override;
    std::expected<void, std::string> usable() override;
};

// One 0600 file per account, named by its id, in a 0700 folder.
class FileStore final : public Store {
public:
    explicit FileStore(std::filesystem::path folder) : folder_{std::move(folder)} {}
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    [[nodiscard]] std::expected<std::filesystem::path, std::string> path(std::string_view id) const;

    std::expected<void, std::string> put(std::string_view id, std::string_view token) override;
    std::expected<std::optional<Token>, std::string> get(std::string_view id) override;
    std::expected<void, std::string> remove(std::string_view id) override;
    std::expected<void, std::string> usable() override { return {}; }

private:
    std::filesystem::path folder_;
};

// "my-corvane/claude-tokens" under XDG_CONFIG_HOME (absolute), else under
// HOME's ".config" (absolute); none without either.
[[nodiscard]] std::optional<std::filesystem::path> headless_dir(std::optional<std::string_view> config_home,
                                                                std::optional<std::string_view> home);
// The store in use: the keychain, or in headless mode the file store when
// one can be had. Fixed for the run once built.
[[nodiscard]] Store& platform_store(bool headless);
[[nodiscard]] Store& platform_store();  // with this process's headless switch

// The run's memory. `remember` hides the token first, then caches it.
void remember(std::string_view id, const Token& token);
void forget_cached(std::string_view id);
void clear_refused(std::string_view id);
[[nodiscard]] bool is_refused(std::string_view id);
// True only when the id was not marked yet.
[[nodiscard]] bool mark_refused(std::string_view id);

// A token account's valid token (cached, else read and remembered); none
// for another account or nothing valid stored; the fixed "could not read"
// sentence when the store fails.
[[nodiscard]] std::expected<std::optional<Token>, std::string> token_of(const profiles::Profile* account, Store& store);

using engines::TokenError;

// For a Claude token account, whether its token is there; why not.
[[nodiscard]] std::expected<void, TokenError> ready(const engines::EngineSpec& engine, const profiles::Profile* account);
[[nodiscard]] std::expected<void, TokenError> ready(const engines::EngineSpec& engine, const profiles::Profile* account,
                                                    Store& store);

// Removes every CLAUDE_CODE_OAUTH_TOKEN pair (names compared ignoring
// ASCII case), for every engine; for a Claude token account then appends
// its token. True when a token was attached.
[[nodiscard]] std::expected<bool, TokenError> attach_with(EnvList& env, const engines::EngineSpec& engine,
                                                          const profiles::Profile* account, Store& store);

// Fills the row's sign-in term; a refused or ended token makes the row
// signed out with its fix.
void apply(engines::ProfileReadiness& row, const engines::EngineSpec& engine, const shellenv::ShellEnv& env,
           const profiles::Profile* account, std::int64_t now);

// Drops everything held for the account: its cache entry, its refused mark
// and (for a valid id) its stored token. A store error is logged only.
void delete_token(std::string_view id);
void delete_token(std::string_view id, Store& store);

// `claudeAiOauth.refreshTokenExpiresAt` of a credentials file, in seconds.
[[nodiscard]] std::optional<std::uint64_t> parse_refresh_expiry(std::string_view bytes);

// Start-up: removes "agents/token-setup" under the data folder.
void sweep_setup_dirs(const std::filesystem::path& data_dir);

}  // namespace corvane::agents::claude_token
