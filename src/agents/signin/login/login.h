#pragma once

// Engine sign-in: the mode word a request carries, the progress every
// sign-in shows in its engine's row, and the bookkeeping values the agents
// state keeps per engine (the current attempt, its state and its child).
// At most one sign-in per engine runs; every step of an attempt acts only
// while its generation is the engine's current one, so a cancelled or
// replaced attempt ends without reporting anything.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/connection/process/process.h"

namespace corvane::agents::login {

// How long an attempt counts as running.
inline constexpr std::chrono::seconds attempt_window{300};
inline constexpr std::chrono::seconds headless_attempt_window{600};

enum class LoginMode : std::uint8_t { terminal, in_app, device_code, cancel, token };

// The reason of an attempt its watcher ended at its deadline; the platform
// reads such an attempt as abandoned.
inline constexpr std::string_view abandoned_reason = "sign-in not finished in time";

// Trimmed; none or empty is terminal; otherwise the exact word, else
// "unknown sign-in mode {}".
[[nodiscard]] std::expected<LoginMode, std::string> parse_mode(std::optional<std::string_view> word);

// One engine's sign-in progress; its JSON is an object tagged by "state".
struct LoginState {
    enum class Kind : std::uint8_t { waiting_browser, device_code, needs_code, code_sent, done, failed };
    Kind kind = Kind::waiting_browser;
    std::string verification_url{};  // device_code, needs_code
    std::string user_code{};         // device_code
    std::string reason{};            // failed
    bool timed_out = false;          // failed: ended at its deadline

    [[nodiscard]] static LoginState waiting_browser() { return {}; }
    [[nodiscard]] static LoginState device_code(std::string url, std::string code) {
        return {.kind = Kind::device_code, .verification_url = std::move(url), .user_code = std::move(code)};
    }
    [[nodiscard]] static LoginState needs_code(std::string url) {
        return {.kind = Kind::needs_code, .verification_url = std::move(url)};
    }
    [[nodiscard]] static LoginState code_sent() { return {.kind = Kind::code_sent}; }
    [[nodiscard]] static LoginState failed(std::string reason) {
        return {.kind = Kind::failed, .reason = std::move(reason)};
    }
    // Every watcher's end at its deadline.
    [[nodiscard]] static LoginState not_finished_in_time() {
        return {.kind = Kind::failed, .reason = std::string{abandoned_reason}, .timed_out = true};
    }
    friend bool operator==(const LoginState&, const LoginState&) = default;
};

[[nodiscard]] std::string_view wire_word(LoginState::Kind kind);
[[nodiscard]] nlohmann::ordered_json to_json(const LoginState& state);

// One sign-in attempt in progress.
struct LoginWatch {
    std::uint64_t generation = 0;  // unique in the process; 0 is never handed out
    std::chrono::steady_clock::time_point deadline{};
};
// A sign-in child: a plain process group id, or a shared process tree.
// Dropping it releases the handle; it kills nothing.
using LoginChild = std::variant<pid_t, process::ProcessTree>;

// SIGKILL to the child's whole group; a group already gone needs nothing.
void kill_child(const LoginChild& child);

// Start-up: removes the "login" folder of the data folder; a failure is
// logged.
void clear_scripts(const std::filesystem::path& data_dir);

// A credential file's metadata: size and modification time (none when the
// system gives none); none when it cannot be read.
struct Fingerprint {
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
[[nodiscard]] std::vector<std::optional<Fingerprint>> fingerprint(const std::vector<std::filesystem::path>& paths);

// Watches the files in which an engine tool keeps an account's sign-in.
struct SignInWatch {
    std::vector<std::filesystem::path> paths;
    std::vector<std::optional<Fingerprint>> baseline;
    std::optional<std::chrono::steady_clock::time_point> last_change{};
    bool changed = false;

    [[nodiscard]] static SignInWatch of(std::vector<std::filesystem::path> paths);
    // Takes the fingerprints anew; a difference becomes the baseline and
    // sets `changed`.
    void look();
    // The fingerprints taken anew as the baseline, `changed` cleared.
    void rebase();
};

}  // namespace corvane::agents::login
