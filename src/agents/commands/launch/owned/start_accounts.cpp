/*
 * Chooses and filters the backup accounts of a start, and turns the refusals of a start and its
 * backups into one block. later_fallbacks gives the backups in binding order and one_payer drops
 * those billed differently from the primary. last_capacity_move finds the candidate the agent last
 * ran on, and capacity_candidate_refusal turns down a backup with too little room left. If the
 * start still fails, handoff_failure_block weighs the original block against the collected
 * failures. Nothing here keeps state, so results depend on the arguments alone.
 */
#include "agents/commands/launch/owned/start_accounts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/recovery/journal/journal.h"
#include "agents/accounts/profiles/state.h"
#include "agents/runtime/state/values.h"
#include "text/trim.h"

namespace corvane::agents::commands {

namespace {

constexpr std::size_t max_backups = 4;
// Percent, and an exclusive bound: a backup at exactly 15.0 is refused and one at 15.1 passes.
// low_backup_text states the same figure to the user, so change the two together.
constexpr double min_backup_remaining = 15.0;

// Only the first row with the engine's wire name is consulted. Null covers three cases alike: no
// such engine, no such account, or an account without a provider. The pointer is borrowed and must
// not outlive the rows.
const engines::Provider* provider_of(const std::vector<engines::EngineReadiness>& rows, std::string_view engine,
                                     std::string_view account) {
    for (const auto& row : rows) {
        if (engines::wire_name(row.id) != engine) continue;
        const auto* found = row.profile(account);
        return found && found->provider ? &*found->provider : nullptr;
    }
    return nullptr;
}

bool third_party(const engines::Provider* provider) {
    return provider && provider->kind == engines::ProviderKind::third_party;
}

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte, plain ASCII included, starts
// a character.
bool is_utf8_lead(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

// With six backups, the primary gets the first four, and the account listed second gets the third
// to the sixth.
std::vector<profiles::FallbackAccount> later_fallbacks(const profiles::AgentBinding& binding, std::string_view engine,
                                                       std::string_view account) {
    const auto& all = binding.fallbacks;
    auto from = all.end();
    // Tested before the list, so the primary gets the list from its start even if it is also named
    // as a backup.
    if (binding.engine == engine && binding.profile == account) {
        from = all.begin();
    } else {
        // The first match decides; a second listing of the same account further down stays in the
        // result.
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it->engine == engine && it->profile == account) {
                from = it + 1;
                break;
            }
    }
    std::vector<profiles::FallbackAccount> out;
    for (auto it = from; it != all.end() && out.size() < max_backups; ++it) out.push_back(*it);
    return out;
}

// An account without a known provider counts as not third-party. Such a backup is therefore kept
// beside an ordinary primary but dropped beside a third-party one.
std::vector<profiles::FallbackAccount> one_payer(const std::vector<engines::EngineReadiness>& rows,
                                                 std::string_view engine, std::string_view account,
                                                 std::vector<profiles::FallbackAccount> backups) {
    const auto* primary = provider_of(rows, engine, account);
    const bool primary_third = third_party(primary);
    const std::string primary_host = primary_third ? primary->host.value_or("") : "";
    std::erase_if(backups, [&](const profiles::FallbackAccount& backup) {
        const auto* provider = provider_of(rows, backup.engine, backup.profile);
        if (!primary_third) return third_party(provider);
        return !third_party(provider) || provider->host.value_or("") != primary_host;
    });
    return backups;
}

usage::AccountHeadroom account_headroom(const std::pair<std::string, std::string>& account,
                                        const usage::Headroom& headroom) {
    return usage::AccountHeadroom{.engine = account.first,
                                  .profile = account.second,
                                  .state = headroom.state,
                                  .remaining = headroom.remaining,
                                  .window = headroom.window,
                                  .resets_at = headroom.resets_at};
}

// The result indexes `candidates` as passed, so use it with that same vector. None means that the
// agent has no recorded session, that the newest ran on the primary, or that its account is no
// longer a candidate.
std::optional<std::size_t> last_capacity_move(const std::vector<journal::IndexEntry>& entries, std::uint64_t agent,
                                              const CapacityAccount& primary,
                                              const std::vector<CapacityAccount>& candidates) {
    const journal::IndexEntry* newest = nullptr;
    for (const auto& entry : entries) {
        const auto& anchor = entry.anchor;
        if (!anchor.is_object()) continue;
        auto kind = anchor.find("kind");
        auto id = anchor.find("agent");
        if (kind == anchor.end() || *kind != "agent" || id == anchor.end() || unsigned_of(*id) != agent) continue;
        // `>=`: among equal start times the later entry of the index wins.
        if (!newest || entry.started >= newest->started) newest = &entry;
    }
    if (!newest) return std::nullopt;
    // An entry without a profile ran on the default account, so it must compare equal to that id.
    const std::string_view profile = newest->profile ? std::string_view{*newest->profile} : profiles::default_id;
    if (newest->engine == primary.engine && profile == primary.profile) return std::nullopt;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].engine == newest->engine && candidates[i].profile == profile) return i;
    return std::nullopt;
}

std::optional<model_selection::StartFailure> capacity_candidate_refusal(
    const std::optional<usage::LaunchReason>& launch_reason, const std::optional<profiles::FallbackAccount>& backup,
    const usage::Entries& limits, std::optional<std::string_view> model, std::int64_t now) {
    if (!launch_reason || !backup) return std::nullopt;
    const auto room = usage::headroom(limits, model, now, usage::Fresh::yes);
    // Fails closed: an unknown state or a missing figure refuses the backup just as a low figure
    // does.
    if (room.state == usage::HeadroomState::figure && room.remaining && *room.remaining > min_backup_remaining)
        return std::nullopt;
    return model_selection::StartFailure::candidate(std::string{low_backup_text});
}

std::optional<model_selection::StartFailure> capacity_candidate_refusal(const StartSeed& seed,
                                                                      const usage::Entries& limits,
                                                                      std::optional<std::string_view> model,
                                                                      std::int64_t now) {
    return capacity_candidate_refusal(seed.launch_reason, seed.backup, limits, model, now);
}

// With a limit of 2, "aéb" gives "aé", which is three bytes. A limit of 0 gives none.
std::optional<std::string> trimmed(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    const std::string_view body = text::trim(*text, text::unicode_space);
    std::size_t end = 0;
    std::size_t kept = 0;
    while (end < body.size()) {
        if (is_utf8_lead(body[end])) {
            // Stops only at a lead byte, so the continuation bytes of the last kept character are
            // still taken and no character is split.
            if (kept == limit) break;
            ++kept;
        }
        ++end;
    }
    if (end == 0) return std::nullopt;
    return std::string{body.substr(0, end)};
}

std::string account_name(const profiles::Profiles& registry, std::string_view engine, std::string_view account) {
    // Answered before the registry is asked, so a label stored for the default account is not
    // shown.
    if (account == profiles::default_id) return "Default";
    if (auto found = registry.get(engine, account)) return found->label;
    return std::string{account};
}

// The rules run from most to least telling: a plain sign-in problem, a failure without a block, a
// block other than quota, and last the quota block that ends soonest.
usage::AvailabilityBlock handoff_failure_block(const usage::AvailabilityBlock& block,
                                               const std::vector<model_selection::StartFailure>& failures) {
    using model_selection::FailureKind;
    const auto unblocked = [](const model_selection::StartFailure& f) { return !f.block().has_value(); };
    // Backups that were merely turned down as candidates must not hide that the primary is signed
    // out. An empty failure list also passes this test.
    if (block.reason == usage::AdmissionReason::signed_out &&
        std::ranges::all_of(failures,
                            [&](const auto& f) { return f.kind() == FailureKind::candidate && unblocked(f); }))
        return block;
    // Searches from the back, so the latest failure without a block supplies the detail text.
    for (auto it = failures.rbegin(); it != failures.rend(); ++it)
        if (unblocked(*it))
            return usage::AvailabilityBlock{.reason = usage::AdmissionReason::lookup_failed, .detail = it->text()};

    std::vector<const usage::AvailabilityBlock*> all{&block};
    // Each failure has a block by now, since one without would have returned above.
    for (const auto& failure : failures) all.push_back(&*failure.block());
    // The original block sits first in the list and so is considered last here.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)->reason != usage::AdmissionReason::quota) return **it;
    const usage::AvailabilityBlock* earliest = nullptr;
    // With retry times 900, none and 600, the block with 600 wins. On a tie the earlier one stays,
    // and with no times at all the original block is returned.
    for (const auto* candidate : all)
        if (candidate->retry_at && (!earliest || *candidate->retry_at < *earliest->retry_at)) earliest = candidate;
    return earliest ? *earliest : block;
}

}  // namespace corvane::agents::commands
