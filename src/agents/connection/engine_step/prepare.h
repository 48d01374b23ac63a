#pragma once

// Whether an engine step's engine and account can run here now, and the
// exact command that starts the engine's adapter for that account. Reads
// only what the program already knows; probes nothing, starts nothing.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/connection/engine_step/records.h"
#include "agents/connection/engine_step/step_run.h"
#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::engine_step {

// What preparation reads, copied out of their owners' locks.
struct Facts {
    std::optional<engines::EngineReadiness> row{};  // the engine's cached readiness row
    std::optional<profiles::Profile> account{};     // the registry's record; none for "default"
    std::filesystem::path adapters{};               // the data folder's "adapters"
};

// The launch, or the refusal word: "unsupported", "signed_out" or "failed".
[[nodiscard]] std::expected<Launch, std::string> prepare_from(const Order& order, const Facts& facts,
                                                              const shellenv::ShellEnv& env,
                                                              claude_token::Store& tokens);
[[nodiscard]] boost::asio::awaitable<std::expected<Launch, std::string>> prepare(framework::App& app,
                                                                                  const Order& order);

}  // namespace corvane::agents::engine_step
