#pragma once

// Bringing the agent side up: the data folder, every agent store loaded,
// repaired and reconciled, the agents state and its siblings registered.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/disk/disk.h"
#include "agents/disk/sweep/listings.h"
#include "agents/init/states.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}
namespace corvane::durable {
class FileOps;
}
namespace corvane::agents::commands {
class StartServices;
}
namespace corvane::agents::supervisor {
struct Actions;
}

namespace corvane::agents {

inline constexpr std::string_view release_identifier = "com.harbrook.redezidid";

enum class Tasks { start, none };

struct InitOptions {
    std::string identifier{};  // the application identifier
    // The application's data folder{}; none when it cannot be determined.
    std::optional<std::filesystem::path> data_dir{};
    // Why it could not be determined, for the log line.
    std::string data_dir_error{};
    std::filesystem::path home{};  // empty when unknown
    // Where the fallback goes without a user runtime folder.
    std::filesystem::path temp_dir{};
    std::optional<std::filesystem::path> runtime_dir{};  // XDG_RUNTIME_DIR
    // The background tasks on the registered runtime; tests of the stores
    // alone leave them out.
    Tasks tasks = Tasks::start;
    // The login-shell capture; shellenv::capture when empty.
    std::function<shellenv::ShellEnv()> capture{};
    // The open-files and process listings of the housekeeping pass; lsof
    // and ps where empty.
    sweep::Readers listings{};
    // How the free-space watch reads the data folder's volume; statvfs
    // where empty.
    disk::VolumeReader read_disk{};
    // Time of the agent side; the system clock when null. Outlives the state.
    rt::Clock* clock = nullptr;
    // Takes the start of the launch catch-up and of the start-up, report and
    // daily tasks, to run it later on the GUI thread; they start at once
    // when empty. The launch clean-up hold is taken before either way.
    std::function<void(std::move_only_function<void()>)> defer_start{};
    // The file operations of the input queue; the process's own when null.
    // Outlives the state.
    durable::FileOps* queue_ops = nullptr;
    // The input queue's size limit; the queue's own when none.
    std::optional<std::uint64_t> queue_limit{};
    // The file operations of the outbox; the process's own when null.
    // Outlives the state.
    durable::FileOps* outbox_ops = nullptr;
    // How restart recovery's tick shows the person its banner; the host's
    // notification where empty. The tick reads the volume with `read_disk`.
    std::function<bool(std::string_view title, std::string_view body)> banner{};
    // Whether the program runs headless; none reads this process's flags.
    std::optional<bool> headless{};
    // The file operations of the private lanes' receipt files; the
    // process's own when null. Outlives the state.
    durable::FileOps* lane_ops = nullptr;
    // Starts the inbox poll task, for the passes asked for through the poll
    // gate: the poll sits above the agents state.
    std::function<void()> start_poll{};
};

// The program's options: the application's data folder, the person's home,
// the temporary and user runtime folders from this process's environment.
[[nodiscard]] InitOptions init_options(std::string_view identifier);

// Once, on the GUI thread, after the sign-in state is registered. Every
// failure on the way is logged and start-up goes on with what loaded.
void init(framework::App& app, std::string_view identifier);
void init(framework::App& app, InitOptions options);

// What start-up loads before it registers the agent side's states (the
// resource protection's is set up on the way): each store read and
// repaired, the sessions a stop left running marked lost (the index saved
// so), the input queue with its recovery pass, its exhausted inputs
// settled, its lost refreshes promoted, its inputs classified and what no
// live session holds pruned, and the outbox refilled with what the queue
// still owes. `catch_up` starts the launch clean-up's catch-up, whose hold
// is taken already; `init` runs it at once or through `defer_start`.
struct Loaded {
    Stores stores;
    std::move_only_function<void()> catch_up;
};
[[nodiscard]] Loaded load_stores(framework::App& app, InitOptions& options);

// Sets what a start calls above itself on `services`: restart recovery's
// give-up, the refresh engine's usage trigger and its launch check.
// `init` sets the application's; tests that build their own services set
// them here too.
void set_start_hooks(framework::App& app, commands::StartServices& services);

// What the supervisor does through the inbox, restart recovery, the refresh
// engine and the resource runner; `init` passes it to the supervisor's
// init, tests that register a supervisor themselves give it this too.
[[nodiscard]] supervisor::Actions supervisor_actions();

// The folder used when the application has no data folder: the release
// name inside the user runtime folder, used only when it is a real folder
// of this user with mode 0700 (made so when missing); otherwise a fresh
// private folder under `temp_dir`. None when neither can be made.
[[nodiscard]] std::optional<std::filesystem::path> fallback_data_dir(const std::optional<std::filesystem::path>& runtime_dir,
                                                                     const std::filesystem::path& temp_dir);

}  // namespace corvane::agents
