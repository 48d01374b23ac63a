#pragma once

// One usage read of an engine account and the engines' reads themselves.
// TODO(account limits): the limits module owns the Claude usage session and
// the Codex app-server exchange; these stand-ins read nothing and answer an
// empty read, so a check settles quietly until they land.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/readiness.h"
#include "agents/process.h"
#include "agents/shellenv.h"

namespace corvane::agents::usage {

// The sign-in as a read saw it afresh.
struct SignInFacts {
    std::optional<std::string> method;
    std::string state;  // "yes", "no", "unknown", "stalled"
    friend bool operator==(const SignInFacts&, const SignInFacts&) = default;
};

struct Probed {
    std::optional<engines::Account> account;
    // (key, {"info": {...}, "at": ...}), in the order the engine gave them.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> limits;
    std::optional<std::string> plan;     // used when there are no account facts
    std::optional<std::string> failure;  // the read succeeded only in part
    std::optional<SignInFacts> sign_in;
    engines::Billing billing = engines::Billing::unknown;
    std::optional<engines::Provider> provider;
    std::optional<nlohmann::ordered_json> model_catalog;  // the config options a usage session advertised
    friend bool operator==(const Probed&, const Probed&) = default;
};

// A read, or why it failed.
using Read = std::expected<Probed, std::string>;

[[nodiscard]] nlohmann::ordered_json to_json(const Probed& probed);

// Whole seconds since the Unix epoch; 0 before it.
[[nodiscard]] std::int64_t now_secs(std::chrono::system_clock::time_point now);
[[nodiscard]] std::int64_t now_secs();

struct ClaudeUsageAsk {
    std::filesystem::path data_dir;
    std::optional<profiles::Profile> profile;  // none: the shared default account
    shellenv::ShellEnv env;
    engines::EngineReadiness row;
    engines::ProfileReadiness readiness;
};

[[nodiscard]] boost::asio::awaitable<Read> claude_usage(ClaudeUsageAsk ask);
// Over the app-server's standard input and output, within `limit`.
[[nodiscard]] boost::asio::awaitable<Read> codex_exchange(process::UniqueFd input, process::UniqueFd output,
                                                          std::chrono::nanoseconds limit);

inline constexpr bool reads_are_stand_ins = true;

}  // namespace corvane::agents::usage
