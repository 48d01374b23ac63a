#pragma once

// The Google writes a person approved on the platform, carried out here: a
// marked heartbeat starts a pass that fetches the waiting actions, checks
// and plans each one, runs it in a direct run of its account and posts its
// answer. One pass task at a time; beats during a pass owe one more pass.
// A headless program never runs them. Every action is run at most once:
// the actions ledger answers one seen before from its record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/state.h"

namespace corvane::durable {
class FileOps;
}
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents::helper_writes {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view actions_path = "desktop/helper/actions";
inline constexpr std::string_view result_path = "desktop/helper/action/result";
// An approval older than this is not run.
inline constexpr std::chrono::seconds approval_hour{3600};

struct Budgets {
    std::chrono::milliseconds fetch{20'000};
    std::chrono::milliseconds post{20'000};
    std::chrono::milliseconds tool{60'000};
    // Before the second and the third answer attempt.
    std::chrono::milliseconds second_try{2'000};
    std::chrono::milliseconds third_try{4'000};
};

// Registered by setup. Tests shorten the budgets, give a clock or break a
// ledger write through it before the first beat.
struct Writes {
    std::atomic<bool> busy{false};  // a pass task exists
    std::atomic<bool> owed{false};  // a beat came while it did
    bool headless = false;
    Budgets budgets{};
    rt::Clock* clock = nullptr;         // the computer's when null; outlives the program
    durable::FileOps* ops = nullptr;    // the system's when null
    // The agent side's data folder, which holds the ledger of approved
    // actions; none before the agent side has started: no pass runs.
    std::optional<std::filesystem::path> data_dir{};
};

// The beat's mark; returns at once.
void on_beat(framework::App& app, std::uint64_t marker, const auth::AuthContext& context);

// One pass under the beat's sign-in.
[[nodiscard]] boost::asio::awaitable<void> work(framework::App& app, auth::AuthContext context);

// True when the platform took `body` at `path` (relative to "/api/corvane/"),
// with this computer's machine_uid added; at most three attempts, all under
// the sign-in of the first.
[[nodiscard]] boost::asio::awaitable<bool> post_answer(framework::App& app, std::string path, Json body);

}  // namespace corvane::agents::helper_writes
