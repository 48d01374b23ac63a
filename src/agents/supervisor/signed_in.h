#pragma once

// The sign-in words the supervisor records of the accounts a start tried,
// and its refusal while it is not there.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::agents::engines {
struct EngineReadiness;
}

namespace corvane::agents::supervisor {

// One account a start tried or was offered, with its sign-in word.
struct TriedAccount {
    std::string engine;
    std::string account;
    std::string signed_in;
    friend bool operator==(const TriedAccount&, const TriedAccount&) = default;
};

inline constexpr std::string_view not_ready_text = "Agents are not ready.";

// "yes" or "not_required" when signed in and ready, "missing" without a row
// for the engine or account, "not_ready" when signed in but not ready, else
// the row's own word.
[[nodiscard]] std::string signed_in_state(const std::vector<engines::EngineReadiness>& rows, std::string_view engine,
                                          std::string_view account);
// signed_in_state of each (engine, account) pair, in order.
[[nodiscard]] std::vector<TriedAccount> signed_in_states(const std::vector<engines::EngineReadiness>& rows,
                                                         const std::vector<std::pair<std::string, std::string>>& accounts);

}  // namespace corvane::agents::supervisor
