#pragma once

// Obtaining a long-lived Claude token: the setup run's private folder and
// environment, reading the token off the terminal's screen output, keeping
// it in the token store and recording on the account that it signs in by
// token; and switching such an account back when the person signs in
// through the browser again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/signin/login/login.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::claude_token {

inline constexpr std::string_view no_token = "Claude did not show a token. Try again.";
inline constexpr std::string_view not_saved = "My Corvane could not save the token. Try again.";
inline constexpr std::string_view forgotten_meanwhile = "This account was forgotten before its token was saved.";
inline constexpr std::string_view setup_unfinished = "Claude's token setup did not finish. Try again.";

// A 0700 folder named by a new random UUID inside "agents/token-setup";
// dropping the value removes it with everything in it.
class SetupDir {
public:
    [[nodiscard]] static std::expected<SetupDir, std::string> create(const std::filesystem::path& data_dir);
    SetupDir(SetupDir&& other) noexcept : path_{std::exchange(other.path_, {})} {}
    SetupDir& operator=(SetupDir&&) = delete;
    SetupDir(const SetupDir&) = delete;
    ~SetupDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit SetupDir(std::filesystem::path path) : path_{std::move(path)} {}
    std::filesystem::path path_;
};

// The account's Claude program with "setup-token" appended.
[[nodiscard]] engines::Command setup_argv(engines::Command command);
// The engine's config-folder variable the setup folder, TERM
// xterm-256color, then `extra`, over the login shell; no engine's token
// variable, whatever its case.
[[nodiscard]] EnvList setup_env(const engines::EngineSpec& engine, const shellenv::ShellEnv& env,
                                const std::filesystem::path& folder, const EnvList& extra);

// The text as a person reads it on the screen: cursor-forward and
// cursor-to-column become a space, every other escape sequence goes.
[[nodiscard]] std::string screen_text(std::string_view text);
// The token that follows a marker in cleaned text, joined across the
// lines the terminal broke it into; `final` takes one at the very end.
[[nodiscard]] std::optional<Token> find_token(std::string_view text, bool final);

// Collects the terminal output of a setup run until it shows a token.
// Kept bytes are bounded (512 before the message, 4096 after) and zeroed
// whenever they are dropped.
class Capture {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();

    [[nodiscard]] std::optional<Token> feed(std::string_view chunk);
    [[nodiscard]] std::optional<Token> scan(bool final);
    [[nodiscard]] bool armed() const { return armed_; }
    [[nodiscard]] bool done() const { return done_; }

private:
    void give_up();

    std::string before_;
    std::string after_;
    bool armed_ = false;
    bool done_ = false;
};

// For a Claude account whose sign-in kind is "token" in terminal mode, the
// sentence refusing it.
[[nodiscard]] std::optional<std::string> terminal_refusal(engines::EngineId engine, bool terminal_mode,
                                                          const profiles::Profile* account);

// Stores the new token and records the sign-in, all or nothing: a failed
// recording puts the store back as it was. Blocking; the caller holds the
// accounts lock. `now` in Unix seconds.
[[nodiscard]] std::expected<void, std::string> keep_new_in(Store& store, profiles::Profiles& registry,
                                                           const std::filesystem::path& registry_file,
                                                           std::string_view id, Token token, std::uint64_t now);
// keep_new_in under the accounts state's lock with the store in use.
// Blocking.
[[nodiscard]] std::expected<void, std::string> keep_new(framework::App& app, std::string_view id, Token token);

// Records a token account as signed in through the browser and removes
// its token. Blocking; the caller holds the accounts lock.
[[nodiscard]] std::expected<bool, std::string> to_browser_in(profiles::Profiles& registry, Store& store,
                                                             const std::filesystem::path& registry_file,
                                                             std::string_view id, std::uint64_t now);
// Whether a Claude token account was switched back; logs either outcome.
// Blocking.
[[nodiscard]] bool to_browser(framework::App& app, engines::EngineId engine, std::string_view id);

// The engine refused an account's credentials: a token account is marked
// refused (once per run), logged and its rows refreshed in the background.
void on_auth_required(framework::App& app, engines::EngineId engine, std::string_view id);

}  // namespace corvane::agents::claude_token
