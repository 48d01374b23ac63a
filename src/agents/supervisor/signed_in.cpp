/*
 * Answers how an account stands by finding the engine's row by its wire name and then the
 * account's profile in that row. Both functions read just the rows they are given, so the words
 * are as old as that copy.
 */
#include "agents/supervisor/signed_in.h"

#include <algorithm>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/engines/identity/identity.h"

namespace corvane::agents::supervisor {

std::string signed_in_state(const std::vector<engines::EngineReadiness>& rows, std::string_view engine,
                            std::string_view account) {
    const auto row = std::ranges::find_if(
        rows, [&](const engines::EngineReadiness& r) { return engines::wire_name(r.id) == engine; });
    if (row == rows.end()) return "missing";
    const auto profile = std::ranges::find_if(
        row->profiles, [&](const engines::ProfileReadiness& p) { return p.id == account; });
    if (profile == row->profiles.end()) return "missing";
    const auto state = profile->signed_in.state;
    const std::string word{engines::signed_in_state_words.to_word(state)};
    // An account whose sign-in is settled keeps its word only if its profile is ready and
    // identity::require returns nothing. So a "yes" with ready false becomes "not_ready", while
    // other states skip this check.
    if (state == engines::SignedIn::State::yes || state == engines::SignedIn::State::not_required)
        return profile->ready && !identity::require(*row, account) ? word : std::string{"not_ready"};
    return word;
}

// Gives one entry per pair, so repeated and "missing" accounts stay in the result.
std::vector<TriedAccount> signed_in_states(const std::vector<engines::EngineReadiness>& rows,
                                          const std::vector<std::pair<std::string, std::string>>& accounts) {
    std::vector<TriedAccount> out;
    for (const auto& [engine, account] : accounts)
        out.push_back(TriedAccount{.engine = engine, .account = account, .signed_in = signed_in_state(rows, engine, account)});
    return out;
}

}  // namespace corvane::agents::supervisor
