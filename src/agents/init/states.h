#pragma once

// The agent side's states, registered together: start-up and the tests that
// assemble part of the agent side register the same set the same way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/capacity.h"
#include "agents/disk/repos/repos.h"
#include "agents/engines/options/options.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"

namespace corvane::durable {
class FileOps;
}
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
class Runtime;
}

namespace corvane::agents {

// What start-up loaded, handed to the states once.
struct Stores {
    std::filesystem::path data_dir{};
    std::filesystem::path home{};
    bool release_app = false;
    journal::Index index{};
    repos::Repos repos{};
    profiles::Profiles profiles{};
    options::Options options{};
    options::Catalogs catalogs{};
    capacity::Ledger ledger{};
    std::unique_ptr<context_refresh::RefreshState> refresh{};
    outbox::Outbox outbox{};
    std::vector<session::SessionSummary> lost_summaries{};
};

struct StateDeps {
    rt::Runtime* runtime = nullptr;
    // The login-shell capture; blocking. Default: shellenv::capture.
    std::function<shellenv::ShellEnv()> capture{};
    // Time of the sign-in deadlines, the gate and the periodic tasks; the
    // system clock when none. Outlives the states.
    rt::Clock* clock = nullptr;
    // Whether the program runs headless; none reads this process's flags.
    std::optional<bool> headless{};
    // The file operations of the private lanes' receipt files; the
    // process's own when null. Outlives the states.
    durable::FileOps* lane_ops = nullptr;
};

// Registers the agents state and every subsystem state it hands its stores
// to. Once per application.
void manage_states(framework::App& app, Stores stores, StateDeps deps);

// Start-up's refill of the outbox: the replies and the notices the input
// queue still owes that the outbox does not hold (for a notice: no answer of
// its request), each appended due `now` and saved at once.
void take_owed_replies(context_refresh::RefreshState& refresh, outbox::Outbox& replies, std::uint64_t now);

}  // namespace corvane::agents
