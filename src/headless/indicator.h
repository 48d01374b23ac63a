#pragma once

// The headless top bar's side of this program: the status files the
// extension reads (whether this computer is signed in and connected, and one
// state word per agent assigned to it) and the Start and Stop its menu asks
// for. The files carry what the menu shows and what an action sends back:
// no credentials, command lines or paths.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "headless/controller.h"
#include "rt/notify.h"
#include "text/words.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::session {
struct SessionSummary;
}
namespace corvane::agents::journal {
struct Index;
}
namespace corvane::agents::supervisor {
struct RosterRow;
}

namespace corvane::headless::indicator {

inline constexpr std::string_view status_file = "headless-status-v2.json";
inline constexpr std::string_view legacy_status_file = "headless-status.json";
// The writer's pause between passes; the extension calls a file stale after 20 s.
inline constexpr std::chrono::seconds pass_interval{5};
inline constexpr std::size_t most_rows = 100;
inline constexpr std::size_t most_names = 2000;
inline constexpr std::size_t name_chars = 80;

// One agent row of the status file.
struct Agent {
    std::uint64_t id = 0;
    std::uint64_t group = 0;
    std::uint64_t epoch = 0;
    // The first four from a live session, the rest the supervisor's word.
    enum class State : std::uint8_t { working, approval, starting, ready, sleeping, stopped, blocked };
    std::string name{};
    State state = State::stopped;
    std::optional<std::string> reason{};  // always none for a state taken from a live session
    friend bool operator==(const Agent&, const Agent&) = default;
};

inline constexpr auto agent_words = text::words<Agent::State>({
    {Agent::State::working, "working"},
    {Agent::State::approval, "approval"},
    {Agent::State::starting, "starting"},
    {Agent::State::ready, "ready"},
    {Agent::State::sleeping, "sleeping"},
    {Agent::State::stopped, "stopped"},
    {Agent::State::blocked, "blocked"},
});

// The platform's display names of agents, by full binding key, so another
// sign-in's agents never match. Holds at most `most_names`, dropping the
// oldest. Never cleared; any thread.
class Names {
public:
    Names() = default;
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;

    // Ignores an empty or blank name; keeps it cleaned (clean_name).
    void note(const agents::profiles::BindingKey& key, std::string_view name);
    [[nodiscard]] std::optional<std::string> find(const agents::profiles::BindingKey& key) const;

private:
    struct KeyLess {
        bool operator()(const agents::profiles::BindingKey& a, const agents::profiles::BindingKey& b) const;
    };
    mutable std::mutex mutex_;
    std::map<agents::profiles::BindingKey, std::string, KeyLess> by_key_;  // guarded by mutex_
    // By when each key was first noted, oldest first.
    std::map<std::uint64_t, agents::profiles::BindingKey> by_order_;  // guarded by mutex_
    std::uint64_t next_order_ = 0;                                    // guarded by mutex_
};

// Wakes the writer for a pass at once. Notifications before the writer
// waits again make one extra pass.
struct Changed {
    rt::Notify notify;
    // Set once the writer has removed the files at the end.
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;  // guarded by mutex
};

// Start-up, after the agent side has started: in headless mode registers
// Names and Changed, makes the status folder (0700) and starts the writer,
// which writes both files every pass_interval and at every Changed until the
// agent side stops, then removes them. Does nothing on a desktop launch;
// logs its failures.
void init(framework::App& app);

// Records the platform's name of an agent; nothing without init.
void note_name(framework::App& app, const agents::profiles::BindingKey& key, std::string_view name);
// Asks the writer for a pass now; nothing without init.
void wake(framework::App& app);
// At quit, once the agent side is stopping: wakes the writer and waits, at
// most `limit`, for it to remove the files, so a quit does not leave a
// status behind that says the computer is still there. Blocks: not for the
// GUI thread or a runtime worker.
void finish(framework::App& app, std::chrono::milliseconds limit);

// The first `name_chars` characters of `text` that are not control
// characters (below U+0020, or U+007F to U+009F), not trimmed; "Agent <id>"
// when nothing but white space is left. Ill-formed UTF-8 is read as U+FFFD.
[[nodiscard]] std::string clean_name(std::string_view text, std::uint64_t agent);

// For each owned agent its latest recorded session that is not live (by
// "started"; standby and non-agent sessions skipped), followed by `live`.
[[nodiscard]] std::vector<agents::session::SessionSummary> menu_history(
    const agents::journal::Index& index, const std::vector<agents::session::SessionSummary>& live,
    const std::vector<agents::profiles::BindingKey>& owned);

// One row: the busiest live session's state (running, then waiting on a
// permission, starting, waiting), else the roster's word and reason; the
// recorded name, else the latest session's label, else "Agent <id>".
[[nodiscard]] Agent project(const agents::profiles::BindingKey& key, Agent::State state,
                            const std::optional<std::string>& reason,
                            const std::vector<agents::session::SessionSummary>& summaries, const Names& names);
// project() for every roster row, in roster order.
[[nodiscard]] std::vector<Agent> rows_of(const std::vector<agents::supervisor::RosterRow>& roster,
                                         const std::vector<agents::session::SessionSummary>& summaries,
                                         const Names& names);

// The version-2 status object: rows sorted by (group, id), one per pair, at
// most `most_rows`, none unless both presence and generation are given.
// `now` is whole seconds since the Unix epoch.
[[nodiscard]] nlohmann::ordered_json report(std::uint64_t now, const std::optional<std::string>& presence,
                                            std::optional<std::uint64_t> generation, std::vector<Agent> rows);
// The same object as version 1.
[[nodiscard]] nlohmann::ordered_json legacy_report(const nlohmann::ordered_json& status);

// Writes the report to `folder`'s status file, then its legacy form to the
// legacy file, each replacing the file whole; the first failure's text.
// Blocking.
[[nodiscard]] std::expected<void, std::string> write_report(const std::filesystem::path& folder,
                                                            const nlohmann::ordered_json& status);

inline constexpr std::string_view not_headless_text = "Headless is not running.";
inline constexpr std::string_view unknown_action_text = "Unknown agent action.";
inline constexpr std::string_view still_starting_text = "Headless is still starting. Try again shortly.";
inline constexpr std::string_view sign_in_changed_text = "Sign-in changed. Reopen the menu and try again.";
inline constexpr std::string_view not_assigned_text =
    "This agent is no longer assigned to this computer. Reopen the menu.";

// The endpoint's agent controller: each call starts one action task at once
// and returns where its result arrives. After the action, whatever its
// result, the writer is woken.
[[nodiscard]] AgentController controller(framework::App& app);

// One menu action, checked against this process, the sign-in of the moment
// and the supervisor's roster before it starts or stops the agent; none on
// success, else the sentence the menu shows.
[[nodiscard]] boost::asio::awaitable<AgentActionResult> control(framework::App& app, AgentActionRequest request);

// The roster key the menu meant: the generation first, then the first key
// with the group, agent and ownership epoch asked for.
[[nodiscard]] std::expected<agents::profiles::BindingKey, std::string> target(
    std::uint64_t current_generation, std::uint64_t requested_generation, std::uint64_t group, std::uint64_t agent,
    std::uint64_t epoch, const std::vector<agents::profiles::BindingKey>& roster);

}  // namespace corvane::headless::indicator
