#pragma once

// The Google helper's outside parts as tests meet them: the extension's
// release (a folder whose entry script runs tests/peers/google-extension.mjs,
// packed by tar and gzip), the scenario and log of that script under a login
// shell's HOME, a login shell that finds Node.js 22, and an account
// connected on this computer (record, copies, token and key).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/provisioning/shellenv/shellenv.h"
#include "support/core.h"

namespace corvane::support {

[[nodiscard]] std::filesystem::path google_extension_script();

struct ReleaseOptions {
    std::string version = "0.0.8";
    bool entry = true;         // dist/index.js
    bool symlink = false;      // dist/link -> index.js beside it
};

// The release archive's bytes.
[[nodiscard]] std::string google_release(const ReleaseOptions& options = {});

// A login shell of `home` whose PATH finds Node.js 22 first.
[[nodiscard]] agents::shellenv::ShellEnv node_shell(const std::filesystem::path& home);

// $HOME/.google-extension of the runs' login shell.
class GoogleScenario {
public:
    explicit GoogleScenario(std::filesystem::path home);

    // The scenario of every run ("*"), or of the run in `folder`.
    void set(const nlohmann::ordered_json& scenario);
    void set_for(const std::filesystem::path& folder, const nlohmann::ordered_json& scenario);

    // Every event logged so far, in order.
    [[nodiscard]] std::vector<nlohmann::ordered_json> log() const;
    // The "start" events, and the requests, of every run.
    [[nodiscard]] std::vector<nlohmann::ordered_json> starts() const;
    [[nodiscard]] std::vector<nlohmann::ordered_json> requests() const;
    // The tools called, each as its name and compact arguments.
    [[nodiscard]] std::vector<std::string> tool_calls() const;

private:
    std::filesystem::path folder_;
    nlohmann::ordered_json scenarios_ = nlohmann::ordered_json::object();
};

// An account connected here for the sign-in (`origin`, `owner`): its record
// "ready", the extension installed from google_release(), the account copy
// with `token`, and `key` in the keychain. The direct copy is not made; with
// KeyIn::direct_copy it is, with the key already in it and none in the
// keychain (runs then need no keyring).
enum class KeyIn { keychain, direct_copy };
struct GoogleAccount {
    std::string local;
    std::string key;
    std::string token;
};
inline constexpr std::string_view sample_token =
    "0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210:00ff00ff\n";
GoogleAccount connect_google_account(const std::filesystem::path& data_dir, std::string local, std::string_view origin,
                                     std::uint64_t owner, std::string key = std::string("\x00\x01\xfe\xff", 4),
                                     std::string token = std::string{sample_token}, KeyIn key_in = KeyIn::keychain);

}  // namespace corvane::support
