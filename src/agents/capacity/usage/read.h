#pragma once

// One usage read of an engine account and the engines' reads themselves:
// a one-prompt Claude session asking "/usage", and a Codex app-server
// exchange asking for the account and its rate limits.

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
#include "agents/connection/process/process.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::rt {
class Clock;
class Runtime;
}

namespace corvane::agents::usage {

// The options a usage session's "session/new" answer advertised, with that
// answer's receipt number: they are as old as the answer, not as the read.
struct SessionOptions {
    std::uint64_t receipt = 0;
    nlohmann::ordered_json config_options;
    friend bool operator==(const SessionOptions&, const SessionOptions&) = default;
};

// The sign-in as a read saw it afresh.
struct SignInFacts {
    std::optional<std::string> method;
    engines::SignedIn::State state = engines::SignedIn::State::unknown;  // never not_required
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
    std::optional<SessionOptions> session_options;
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
    rt::Clock* clock = nullptr;  // the system clock when none
    // Whose agent side runs the transcript's removal after the answer; none
    // (a probe alone): the caller's io_context.
    rt::Runtime* runtime = nullptr;
};

// How long the "/usage" prompt may take, and how long chunks still in flight
// get to arrive after its answer.
inline constexpr std::chrono::seconds usage_prompt_limit{20};
inline constexpr std::chrono::milliseconds usage_chunk_grace{150};

[[nodiscard]] boost::asio::awaitable<Read> claude_usage(ClaudeUsageAsk ask);
// The limit windows of a "/usage" answer, observed at `now`.
[[nodiscard]] std::vector<std::pair<std::string, nlohmann::ordered_json>> parse_claude_usage(std::string_view text,
                                                                                           std::int64_t now);
// Where the engine keeps the probe session's transcript; none when the
// session id is not one plain file name, or the folder's cache name is too
// long.
[[nodiscard]] std::optional<std::filesystem::path> probe_transcript_path(const std::filesystem::path& config_dir,
                                                                         const std::filesystem::path& cwd,
                                                                         std::string_view session_id);
// Removes the probe's own transcript (never one the model answered in) and
// the folders it leaves empty, trying a few times while the engine may still
// be writing it.
[[nodiscard]] boost::asio::awaitable<void> remove_probe_transcript(std::filesystem::path path, rt::Clock& clock);

// Over the app-server's standard input and output, within `limit`.
[[nodiscard]] boost::asio::awaitable<Read> codex_exchange(process::UniqueFd input, process::UniqueFd output,
                                                          std::chrono::nanoseconds limit);
// The account id, plan and windows of a rate-limit answer, observed at `now`.
[[nodiscard]] Probed parse_codex_limits(const nlohmann::ordered_json& answer, std::int64_t now);

}  // namespace corvane::agents::usage
