#pragma once

// The account probe: everything the engine settings show about one engine
// account, as its readiness row. A probe never fails; every problem becomes
// a state word or a fix text in the row. Probes of one pass run side by
// side: a probe holds no lock while it waits and starts at most one child,
// which is stopped (with its group) when the probe is dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::engines {

struct AccountProbe {
    std::optional<std::filesystem::path> adapter_dir;
    std::optional<CliInfo> cli;
    std::optional<NodeInfo> node;
    std::optional<profiles::Profile> account;  // none: the engine's shared default account
    EngineId engine = EngineId::claude;
    shellenv::ShellEnv env;
    AdapterState adapter;
    std::optional<CliInstaller> installer;
};

// The neighbours a probe calls and its budgets; tests give doubles and
// shorter budgets.
struct ProbeSeams {
    // Puts the account's long-lived token into the environment, or answers
    // why it could not (claude_token::attach_with on the platform's store).
    std::function<std::optional<claude_token::TokenError>(EnvList&, const EngineSpec&, const profiles::Profile*)>
        attach_token;
    // Adjusts the finished row (claude_token::apply).
    std::function<void(ProfileReadiness&, const EngineSpec&, const shellenv::ShellEnv&, const profiles::Profile*,
                       std::int64_t)>
        apply_token;
    rt::Clock* clock = nullptr;  // registered state; the system clock when none
    std::chrono::nanoseconds status_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds protocol_timeout = std::chrono::seconds(30);
};

[[nodiscard]] boost::asio::awaitable<ProfileReadiness> probe_account(AccountProbe probe, ProbeSeams seams = {});

// The protocol sign-in check: "yes" once a session is created for `home`,
// "no" when either request is refused with -32000, else "unknown". The
// connection is always closed before the answer.
[[nodiscard]] boost::asio::awaitable<SignedIn::State> acp_signed_in(Command launch, EnvList env,
                                                                    std::filesystem::path home, rt::Clock& clock,
                                                                    std::chrono::nanoseconds limit);

}  // namespace corvane::agents::engines
