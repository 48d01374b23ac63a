#pragma once

// The engine rows cache: the rows the last readiness refresh stored, handed
// out with the facts that change faster than the rows (remembered limits,
// current sign-in states) merged into every copy, never into the cache.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/readiness.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {

namespace capacity {
class CapacityState;
}

namespace profiles {
class ProfilesState;
}

namespace options {
class OptionsState;
}
namespace engines {
struct EnginesState;
}

inline constexpr std::string_view engines_event = "agent:engines";

// What the rows take from the sign-ins, which sit above them: start-up
// registers it with the agent side's states
// (`agents/runtime/readiness/sign_in_rows`).
struct SignInHooks {
    // Each row gets its engine's current sign-in state, or none.
    std::function<void(std::vector<engines::EngineReadiness>&)> merge_states{};
    // The rows were published.
    std::function<void(framework::App&)> published{};
};

// The stored rows once any running refresh has finished; with none stored
// yet, a refresh's rows. Never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<engines::EngineReadiness>> cached_engines(framework::App& app);

// Publishes the stored rows, then tells the remote sign-in and the
// supervisor; nothing before the first refresh.
void emit_engines(framework::App& app);

// Which warning a failed publication logs.
enum class PublishedBy : bool { refresh, rename };
// Publishes `rows` with limits and sign-in states merged; calls nobody else.
void publish_engine_rows(capacity::CapacityState& state, std::vector<engines::EngineReadiness> rows,
                         framework::App& app, PublishedBy by = PublishedBy::refresh);

// Takes `profiles`.
void merge_limits(capacity::CapacityState& state, profiles::ProfilesState& accounts,
                  const engines::EnginesState& engine_state, const options::OptionsState& option_state,
                  std::vector<engines::EngineReadiness>& rows);
// False also before the engines' state is registered.
[[nodiscard]] bool readiness_known(framework::App& app);

// "cli={} runs={} signed_in={}{} adapter={} node={} corvane_tools={} billing={}{}"
[[nodiscard]] std::string readiness_words(const engines::EngineReadiness& row);

}  // namespace corvane::agents
