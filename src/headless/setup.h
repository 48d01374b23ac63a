#pragma once

// The setup report: how this computer is set up for agent work (version and
// update, engine accounts and engines, bindings, folders, GitHub, repository
// copies, workspace account lists, managed groups and the capability
// numbers). A beat carries it only while its fingerprint differs from the
// last one the platform accepted.
//
// Threads: any. `Sent` and `Preferences` lock only for one read or write;
// `current` takes the agent side's locks one at a time, each only to copy.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "headless/commands.h"

namespace corvane::framework {
class App;
}
namespace corvane::machine {
struct Owners;
}

namespace corvane::headless::setup {

// The fingerprint of the last report the platform accepted.
class Sent {
public:
    Sent() = default;
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;

    // False only when `fingerprint` is the accepted one.
    [[nodiscard]] bool due(const std::string& fingerprint) const;
    void accepted(std::string fingerprint);
    void forget();

private:
    mutable std::mutex mutex_;
    std::optional<std::string> accepted_{};  // guarded by mutex_
};

// (group id, agent id)
using Agent = std::pair<std::uint64_t, std::uint64_t>;

// Each agent's raw permission-preference text, as the platform's agent
// list last gave it. Memory only.
class Preferences {
public:
    Preferences() = default;
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    void note(Agent agent, std::string text);
    [[nodiscard]] std::optional<std::string> preference(Agent agent) const;
    [[nodiscard]] std::map<Agent, std::string> copy() const;

private:
    mutable std::mutex mutex_;
    std::map<Agent, std::string> texts_{};  // guarded by mutex_
};

// The report, or none before the agent side's state and its first engine
// readiness exist, while signed out, or for a sign-in without a user id.
// Headless, it notes a top-bar extension the Shell `shell` sees will not
// load.
[[nodiscard]] std::optional<nlohmann::ordered_json> current(framework::App& app,
                                                            const indicator::ShellView& shell);

// SHA-256 of the compact text, as 64 lower-case hex digits.
[[nodiscard]] std::string fingerprint(const nlohmann::ordered_json& report);

// Through the registered preferences; nothing (none) before `connect`.
void note_preference(framework::App& app, Agent agent, std::string_view text);
[[nodiscard]] std::optional<std::string> preference(framework::App& app, Agent agent);

// Registers `Sent` and `Preferences` and fills the beat's three setup
// entries: a due report, its acceptance and the sign-out's forgetting.
void connect(framework::App& app, machine::Owners& owners, indicator::ShellView shell);

}  // namespace corvane::headless::setup
