#pragma once

// The engine rows cache: the rows the last readiness refresh stored, handed
// out with the facts that change faster than the rows (remembered limits,
// current sign-in states) merged into every copy, never into the cache.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/readiness.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {

class AgentsState;
namespace login {
class Logins;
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

// The stored rows once any running refresh has finished; with none stored
// yet, a refresh's rows. Never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<engines::EngineReadiness>> cached_engines(framework::App& app);

// Publishes the stored rows, then tells the remote sign-in and the
// supervisor; nothing before the first refresh.
void emit_engines(framework::App& app);

// Which warning a failed publication logs.
enum class PublishedBy : bool { refresh, rename };
// Publishes `rows` with limits and sign-in states merged; calls nobody else.
void publish_engine_rows(AgentsState& state, std::vector<engines::EngineReadiness> rows, framework::App& app,
                         PublishedBy by = PublishedBy::refresh);

// Takes `profiles`.
void merge_limits(AgentsState& state, profiles::ProfilesState& accounts, const engines::EnginesState& engine_state,
                  const options::OptionsState& option_state, std::vector<engines::EngineReadiness>& rows);
// Takes `login_states`: each row gets its engine's state, or none.
void merge_login_states(login::Logins& logins, std::vector<engines::EngineReadiness>& rows);
// False also before the engines' state is registered.
[[nodiscard]] bool readiness_known(framework::App& app);

// "cli={} runs={} signed_in={}{} adapter={} node={} corvane_tools={} billing={}{}"
[[nodiscard]] std::string readiness_words(const engines::EngineReadiness& row);

}  // namespace corvane::agents
