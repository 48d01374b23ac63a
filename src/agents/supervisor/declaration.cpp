/*
 * Builds what this computer reports about its agents: which are ready, why the others are not,
 * which bindings exceed the limit, and a roster of states. The declaration first gathers registry,
 * engine, session and park data, then takes the supervisor lock and judges each kept binding. A
 * judgement goes from reasons held in the record, through machine-wide holds, down to the
 * candidate accounts, so accounts are tried when nothing earlier settles the answer. The
 * declaration and the roster pass through the auth context again before they are returned, and
 * come back empty if that fails.
 */
#include "agents/supervisor/declaration.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/capacity/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/resources/runner/park/park.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/admission.h"
#include "agents/supervisor/beat.h"
#include "agents/capacity/usage/usage.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/handout.h"

namespace corvane::agents::supervisor {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t most_over_rows = 256;
// Counts backups alone: a candidate list in by_candidates holds the first account plus at most
// four more, five in all.
constexpr std::size_t most_backups = 4;

// Joins a session to the binding it ran under. Because the epoch is part of it, a session from an
// earlier ownership of the same agent matches no current binding. The defaulted comparison is what
// lets it serve in the sets and maps below.
struct Key {
    std::string origin;
    Agent agent = 0;
    std::uint64_t owner = 0;
    std::uint64_t epoch = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
};

// The account and model a running session uses, which may differ from the binding's main account;
// `started` decides between several sessions with one key.
struct Selection {
    std::string engine;
    std::string profile;
    std::optional<std::string> model;
    std::uint64_t started = 0;
};

std::optional<Key> key_of(const session::SessionSummary& summary) {
    const auto* anchor = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
    if (anchor == nullptr || !summary.agent_provenance) return std::nullopt;
    const auto& provenance = *summary.agent_provenance;
    return Key{provenance.origin, anchor->agent, provenance.owner, provenance.ownership_epoch};
}

// The index holds this data as JSON, so each field's type is checked before get, which would throw
// on a mismatch. A negative agent, owner or epoch is no unsigned number and gives no key. `group`
// must be an integer although it does not enter the key.
std::optional<Key> key_of(const journal::IndexEntry& entry) {
    if (!entry.anchor.is_object() || !entry.agent_provenance || !entry.agent_provenance->is_object()) return std::nullopt;
    const auto kind = entry.anchor.find("kind");
    const auto group = entry.anchor.find("group");
    const auto agent = entry.anchor.find("agent");
    if (kind == entry.anchor.end() || *kind != "agent" || group == entry.anchor.end() || !group->is_number_integer() ||
        agent == entry.anchor.end() || !agent->is_number_unsigned())
        return std::nullopt;
    const auto& provenance = *entry.agent_provenance;
    const auto origin = provenance.find("origin");
    const auto owner = provenance.find("owner");
    const auto epoch = provenance.find("ownership_epoch");
    if (origin == provenance.end() || !origin->is_string() || owner == provenance.end() ||
        !owner->is_number_unsigned() || epoch == provenance.end() || !epoch->is_number_unsigned())
        return std::nullopt;
    return Key{origin->get<std::string>(), agent->get<Agent>(), owner->get<std::uint64_t>(),
               epoch->get<std::uint64_t>()};
}

Key key_of(const profiles::AgentBinding& binding) {
    return Key{binding.origin, binding.agent, binding.owner, binding.ownership_epoch};
}

// The pointer leads into `rows`, so it is valid only while that vector lives unchanged; null when
// the engine has no row.
const engines::EngineReadiness* row_of(const std::vector<engines::EngineReadiness>& rows, std::string_view engine) {
    const auto found =
        std::ranges::find_if(rows, [&](const engines::EngineReadiness& row) { return engines::wire_name(row.id) == engine; });
    return found == rows.end() ? nullptr : &*found;
}

// None unless the account's provider is a third party; a missing engine row or profile also gives
// none.
std::optional<std::string> provider_label(const std::vector<engines::EngineReadiness>& rows, std::string_view engine,
                                          std::string_view profile) {
    const auto* row = row_of(rows, engine);
    const auto* account = row == nullptr ? nullptr : row->profile(profile);
    if (account == nullptr || !account->provider || account->provider->kind != engines::ProviderKind::third_party)
        return std::nullopt;
    return account->provider->label;
}

// Engine and profile are written even for an account the registry doesn't know; label and provider
// are added when they can be found.
Json account_object(const profiles::Profiles& registry, const std::vector<engines::EngineReadiness>& rows,
                    const std::string& engine, const std::string& profile) {
    Json out{{"engine", engine}, {"profile", profile}};
    if (registry.known(engine, profile))
        if (auto label = registry.label(engine, profile)) out["label"] = *label;
    if (auto provider = provider_label(rows, engine, profile)) out["provider"] = *provider;
    return out;
}

// Names the main account and its backups in binding order, cutting the list after the fourth.
// `refused` is a further account, written beside them and not checked against them.
Json ai_declaration(const profiles::AgentBinding& binding, const profiles::Profiles& registry,
                    const std::vector<engines::EngineReadiness>& rows, const std::optional<Naming>& refused) {
    Json backups = Json::array();
    for (std::size_t i = 0; i < binding.fallbacks.size() && i < most_backups; ++i) {
        const auto& backup = binding.fallbacks[i];
        auto entry = account_object(registry, rows, backup.engine, backup.profile);
        if (auto follows = backup.follows_type(); follows && *follows) entry["follow"] = "type";
        backups.push_back(std::move(entry));
    }
    Json out{{"main", account_object(registry, rows, binding.engine, binding.profile)}, {"backups", std::move(backups)}};
    if (refused) out["refused"] = account_object(registry, rows, refused->first, refused->second);
    return out;
}

struct Verdict {
    std::optional<Reason> reason;  // none: ready
    std::optional<std::int64_t> retry_at;
};

// Mostly references to locals of declaration, so it must not outlive that call. It gathers
// everything by_candidates needs besides the record and the binding, with one `now_secs` so that
// all agents are judged at the same moment.
struct Facts {
    capacity::CapacityState& capacity;
    const profiles::Profiles& registry;
    const std::vector<engines::EngineReadiness>& rows;
    const std::set<engines::EngineId>& updating;
    const std::map<Key, Selection>& selections;
    const Actions& actions;
    std::int64_t now_secs = 0;
};

// The reasons whose retry time is passed on; for other refusals any time given is dropped.
bool timed(usage::AdmissionReason reason) {
    return reason == usage::AdmissionReason::quota || reason == usage::AdmissionReason::paid_usage;
}

// The candidate accounts decide: ready at the first admitted one.
Verdict by_candidates(const Supervisor& record, const Facts& facts, const profiles::AgentBinding& binding,
                      const Key& key) {
    struct Candidate {
        std::string engine;
        std::string profile;
        std::optional<std::string> model;
    };
    // Candidates run from the account in use onward, without going back to earlier ones. With
    // fallbacks A, B, C and a session on B, `first_backup` becomes 2 and the list is B, C. A
    // session on the main account is followed by all fallbacks, up to the cap.
    std::vector<Candidate> candidates;
    // Starting at the size means "no backups": it stays so when the session's account is neither
    // the main one nor a fallback, and that account is then judged alone.
    std::size_t first_backup = binding.fallbacks.size();
    if (const auto selected = facts.selections.find(key); selected != facts.selections.end()) {
        const auto& s = selected->second;
        candidates.push_back({s.engine, s.profile, s.model});
        if (s.engine == binding.engine && s.profile == binding.profile) first_backup = 0;
        for (std::size_t i = 0; i < binding.fallbacks.size(); ++i)
            if (first_backup == binding.fallbacks.size() && binding.fallbacks[i].engine == s.engine &&
                binding.fallbacks[i].profile == s.profile)
                first_backup = i + 1;
    } else {
        candidates.push_back({binding.engine, binding.profile, std::nullopt});
        first_backup = 0;
    }
    // The size test counts the first account too: pushing stops once five are listed.
    for (std::size_t i = first_backup; i < binding.fallbacks.size() && candidates.size() <= most_backups; ++i)
        candidates.push_back({binding.fallbacks[i].engine, binding.fallbacks[i].profile, binding.fallbacks[i].model});
    const auto* row = record.row_of(binding.agent);
    const bool paid = row != nullptr && row->allow_paid_usage;
    // Quota failures are kept apart from the rest because they combine differently: of quota times
    // the earliest counts, of other failures the last one.
    std::optional<Verdict> last_other;
    std::optional<std::int64_t> earliest_quota;
    for (const auto& candidate : candidates) {
        std::optional<Verdict> failed;
        const auto engine = engines::parse_engine(candidate.engine);
        // Must come first: the branches below dereference `engine`.
        if (!engine || !facts.registry.known(candidate.engine, candidate.profile)) {
            failed = Verdict{Reason::binding, std::nullopt};
        } else if (facts.updating.contains(*engine)) {
            failed = Verdict{Reason::updating, std::nullopt};
        } else if (const auto* engine_row = row_of(facts.rows, candidate.engine); engine_row == nullptr) {
            failed = Verdict{Reason::unknown, std::nullopt};
        } else if (auto why = facts.actions.readiness_reason(*engine_row, candidate.profile)) {
            failed = Verdict{*why, std::nullopt};
        } else {
            const auto* account = engine_row->profile(candidate.profile);
            const auto limits = limits_of(facts.capacity, *engine, candidate.profile);
            const auto label = provider_label(facts.rows, candidate.engine, candidate.profile);
            // The model is the session's or the fallback's own. Without a session the main account
            // is judged with no model, as the binding's main entry was pushed without one. An
            // account without a row counts as billing unknown.
            const auto block = usage::admission(
                limits, candidate.model ? std::optional<std::string_view>{*candidate.model} : std::nullopt,
                facts.now_secs, account != nullptr ? account->billing : engines::Billing::unknown, paid,
                label ? std::optional<std::string_view>{*label} : std::nullopt);
            if (!block) return Verdict{};
            failed = Verdict{reason_of(block->reason), timed(block->reason) ? block->retry_at : std::nullopt};
        }
        // Two accounts out of quota until 500 and 300 give 300, the first moment at which one may
        // be usable again.
        if (failed->reason == Reason::quota) {
            if (failed->retry_at && (!earliest_quota || *failed->retry_at < *earliest_quota))
                earliest_quota = failed->retry_at;
        } else {
            last_other = failed;
        }
    }
    // Any other failure outranks quota: with one account out of quota until 300 and one signed
    // out, the agent is signed out with no retry time. A retry time survives here for paid usage
    // alone.
    if (last_other) {
        if (last_other->reason != Reason::paid_usage) last_other->retry_at.reset();
        return *last_other;
    }
    // Reached when every candidate failed on quota, since the list has at least one entry. The
    // time is none if no failure carried one.
    return Verdict{Reason::quota, earliest_quota};
}

// Order matters here: the agent's own standing first, then a held refusal, then machine-wide
// holds, and the accounts last.
Verdict reason_of_binding(const Supervisor& record, const Facts& facts, const profiles::AgentBinding& binding,
                          const Key& key) {
    const Agent agent = binding.agent;
    const auto standing = standing_reason(record, agent);
    const auto* row = record.row_of(agent);
    if (!record.consented(agent) || (row != nullptr && row->sleeping)) return Verdict{standing, std::nullopt};
    // These four outrank latches in standing_reason, so `standing` is the matching reason and not
    // that of a latch.
    if (record.stopped.contains(agent) || record.needs_you.contains(agent) || record.page_refusals.contains(agent) ||
        record.resource_parked.contains(agent))
        return Verdict{standing, std::nullopt};
    const auto block = record.blocks.find(agent);
    const auto bound = record.block_bindings.find(agent);
    const auto latch = record.latches.find(agent);
    // A policy row for the agent under another ownership epoch means the held block may belong to
    // a different ownership, so it isn't reused.
    const bool other_epoch = std::ranges::any_of(record.rows, [&](const PolicyRow& held) {
        return held.agent == agent && held.ownership_epoch != binding.ownership_epoch;
    });
    // A held block is repeated without asking the accounts again only if it still fits: no handoff
    // under way, the identical binding, and a latch with the same reason from the current
    // generation. An edited binding, for example with a new fallback, fails the comparison and is
    // judged afresh.
    if (!record.handing_off.contains(agent) && bound != record.block_bindings.end() && bound->second == binding &&
        !other_epoch && block != record.blocks.end() && latch != record.latches.end() &&
        latch->second.reason == reason_of(block->second.reason) && latch->second.generation == record.generation) {
        const auto& held = block->second;
        if (!timed(held.reason)) return Verdict{reason_of(held.reason), std::nullopt};
        if (!held.retry_at) return Verdict{reason_of(held.reason), std::nullopt};
        // With a retry time of 1000 the block holds at 999; at 1000 it no longer does, and the
        // checks below decide.
        if (*held.retry_at > facts.now_secs) return Verdict{reason_of(held.reason), held.retry_at};
    }
    // A soft reason doesn't end the judgement, so the accounts below can still find the agent
    // ready while its latch stands.
    if (standing && !is_soft(*standing)) return Verdict{standing, std::nullopt};
    // Not a repeat of standing_reason: a latch is returned there before the machine-wide holds are
    // looked at, so a soft latch would hide them without these checks.
    if (record.machine_reason) return Verdict{record.machine_reason, std::nullopt};
    if (record.queue_hold) return Verdict{record.queue_hold, std::nullopt};
    if (record.machine_hold || record.disk_hold) return Verdict{Reason::resources, std::nullopt};
    return by_candidates(record, facts, binding, key);
}

}  // namespace

// The first match wins, from the agent's own state to holds on the whole computer. A parked agent
// without consent therefore shows as stopped or startup pending, not as resource limit. None means
// that the record holds nothing against the agent; its accounts are not looked at here.
std::optional<Reason> standing_reason(const Supervisor& record, Agent agent) {
    const auto* row = record.row_of(agent);
    if (row != nullptr && row->sleeping) return Reason::stopped;
    if (record.stopped.contains(agent)) return Reason::stopped;
    if (!record.consented(agent))
        return !record.choice.chosen && record.server_words ? Reason::startup_pending : Reason::stopped;
    if (record.resource_parked.contains(agent)) return Reason::resource_limit;
    if (const auto found = record.needs_you.find(agent); found != record.needs_you.end()) return found->second;
    if (const auto found = record.page_refusals.find(agent); found != record.page_refusals.end()) return found->second;
    if (const auto found = record.latches.find(agent); found != record.latches.end()) return found->second.reason;
    if (record.machine_reason) return record.machine_reason;
    if (record.queue_hold) return record.queue_hold;
    if (record.machine_hold || record.disk_hold) return Reason::resources;
    return std::nullopt;
}

// An empty array stands for every failure: missing state, no auth context, no actions or no
// supervisor lock. Callers can't tell these from a computer without agents. The call also changes
// the record, through sync_parks.
Json declaration(framework::App& app) {
    auto* sessions = app.try_state<SessionsState>();
    auto* auth = app.try_state<auth::AuthState>();
    if (sessions == nullptr || auth == nullptr) return Json::array();
    const auto context = auth->context();
    if (!context) return Json::array();
    auto& accounts = app.state<profiles::ProfilesState>();
    auto registry = auth->with_context(*context, [&]() -> std::expected<profiles::Profiles, std::string> {
        return accounts.profiles.copy();
    });
    if (!registry) return Json::array();
    const auto& agents_max = app.state<machine::AgentsHandout>().agents_max;
    // Zero means that no limit was handed out.
    const std::size_t limit = agents_max.load() == 0 ? default_declared : agents_max.load();
    auto kept = declaration_order(own_bindings(*registry, *context), registry->worker_links, *registry, limit).first;
    const auto& engine_state = app.state<engines::EnginesState>();
    const auto rows = engine_state.engines.copy();
    const auto updating = engine_state.updating.copy();
    std::set<Key> declared;
    for (const auto& binding : kept) declared.insert(key_of(binding));
    std::map<Key, Selection> selections;
    // Keys with a finished session, used below to tell a restart from a first start.
    std::set<Key> ended;
    std::set<std::string> live;
    for (const auto& summary : live_summaries(*sessions)) {
        // Noted before any filter, so that the index pass skips every session already seen here,
        // whatever its state or key.
        live.insert(summary.sid);
        const auto key = key_of(summary);
        if (!key || !declared.contains(*key)) continue;
        if (summary.state == session::State::exited || summary.state == session::State::failed) {
            ended.insert(*key);
            continue;
        }
        // Several sessions may share a key; the one started last gives the selection, so 140
        // replaces 100. On a tie the first one seen stays.
        const auto held = selections.find(*key);
        if (held == selections.end() || held->second.started < summary.started)
            selections[*key] = Selection{summary.engine, summary.profile, summary.model, summary.started};
    }
    sessions->index.with([&](const journal::Index& index) {
        for (const auto& entry : index.sessions) {
            if (live.contains(entry.sid)) continue;
            // An entry still marked live but absent from the live summaries doesn't count as
            // ended.
            if (session::is_live(entry.state)) continue;
            if (const auto* standby = entry.extra_field("refresh_standby"); standby != nullptr && *standby == true)
                continue;
            if (const auto key = key_of(entry); key && declared.contains(*key)) ended.insert(*key);
        }
    });
    // Taken before the supervisor lock: the runner keeps its parks under its own.
    const auto* act = actions(app);
    if (act == nullptr) return Json::array();
    const auto parks = act->runner_parks(app);
    auto out = Json::array();
    {
        auto record = lock(app);
        if (!record) return Json::array();
        // Without an answer the parks stay as they were.
        if (parks) (*record)->sync_parks(*parks);
        const auto& held_parks = (*record)->resource_parks;
        const Facts facts{app.state<capacity::CapacityState>(), *registry, rows, updating, selections, *act,
                          static_cast<std::int64_t>(session::unix_secs(sessions->clock()))};
        // Key also holds origin and owner, so different keys can share this pair. The first
        // binding in declaration order is sent, and a duplicate takes no place from the limit.
        std::set<std::pair<Agent, std::uint64_t>> emitted;
        for (const auto& binding : kept) {
            if (!emitted.insert({binding.agent, binding.ownership_epoch}).second) continue;
            if (out.size() >= limit) break;
            const auto key = key_of(binding);
            const auto verdict = reason_of_binding(**record, facts, binding, key);
            Json object{{"agent", binding.agent}, {"ownership_epoch", binding.ownership_epoch},
                        {"ready", !verdict.reason.has_value()}};
            std::optional<Naming> refused;
            if (verdict.reason) {
                object["reason"] = std::string{wire_word(*verdict.reason)};
                // A blocked agent has `retry_at` even without a time, as null; a ready one has
                // neither this nor `reason`.
                object["retry_at"] = verdict.retry_at ? Json(*verdict.retry_at) : Json(nullptr);
                // The refused account is named only when the signed-out reason is also latched. If
                // by_candidates alone found it, `refused` stays empty.
                if (*verdict.reason == Reason::signed_out) {
                    const auto latch = (*record)->latches.find(binding.agent);
                    const auto standing = (*record)->standing.find(binding.agent);
                    if (latch != (*record)->latches.end() && latch->second.reason == Reason::signed_out &&
                        standing != (*record)->standing.end())
                        refused = standing->second.naming;
                }
            } else if (((*record)->handing_off.contains(binding.agent) || (*record)->starting.contains(binding.agent)) &&
                       ended.contains(key)) {
                object["restarting"] = true;
            }
            // The binding's main account, even while a session runs on a backup.
            if (registry->known(binding.engine, binding.profile))
                object["energy_account"] = Json{{"engine", binding.engine}, {"profile", binding.profile}};
            object["ai"] = ai_declaration(binding, *registry, rows, refused);
            if (const auto park = held_parks.find(binding.agent); park != held_parks.end()) {
                Json parked{{"at", park->second.since}, {"control", std::string{resources::word(park->second.control)}},
                            {"measured", park->second.measured}, {"limit", park->second.limit}};
                if (park->second.condition) parked["condition"] = *park->second.condition;
                object["park"] = std::move(parked);
            }
            out.push_back(std::move(object));
        }
    }
    // Collecting took several steps since the context was read, so the result is handed out under
    // that same context or dropped.
    auto handed = auth->with_context(*context, [&]() -> std::expected<Json, std::string> { return std::move(out); });
    return handed ? std::move(*handed) : Json::array();
}

// None means the answer isn't known, an empty array that nothing was cut. With no limit handed out
// this gives none, whereas declaration goes on with its default.
std::optional<Json> agents_over(framework::App& app) {
    auto* accounts = app.try_state<profiles::ProfilesState>();
    auto* auth = app.try_state<auth::AuthState>();
    const auto* handout = app.try_state<machine::AgentsHandout>();
    if (accounts == nullptr || auth == nullptr || handout == nullptr || handout->agents_max.load() == 0)
        return std::nullopt;
    const auto context = auth->context();
    if (!context) return std::nullopt;
    const std::size_t limit = handout->agents_max.load();
    auto rows = auth->with_context(*context, [&]() -> std::expected<Json, std::string> {
        return accounts->profiles.with([&](const profiles::Profiles& registry) {
            // The same ordering as in declaration, so for the same registry and limit the pairs
            // listed here are the ones left out there.
            const auto cut = declaration_order(own_bindings(registry, *context), registry.worker_links, registry, limit).second;
            auto out = Json::array();
            for (std::size_t i = 0; i < cut.over.size() && i < most_over_rows; ++i)
                out.push_back(Json{{"agent", cut.over[i].first}, {"ownership_epoch", cut.over[i].second}});
            return out;
        });
    });
    if (!rows) return std::nullopt;
    return std::move(*rows);
}

// Needs a user id, which is part of each row's key. Rows without `home` are left out.
std::vector<RosterRow> indicator_roster(framework::App& app) {
    auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return {};
    const auto context = auth->context();
    if (!context || !context->user_id) return {};
    std::vector<RosterRow> out;
    if (auto record = lock(app)) {
        const auto& r = **record;
        for (const auto& row : r.rows) {
            if (!row.home) continue;
            std::optional<Reason> reason;
            // The order differs from standing_reason: here a latch outranks a page refusal, and
            // that outranks `needs_you`.
            if (r.resource_parked.contains(row.agent))
                reason = Reason::resource_limit;
            else if (const auto latch = r.latches.find(row.agent); latch != r.latches.end())
                reason = latch->second.reason;
            else if (const auto page = r.page_refusals.find(row.agent); page != r.page_refusals.end())
                reason = page->second;
            else if (const auto held = r.needs_you.find(row.agent); held != r.needs_you.end())
                reason = held->second;
            // Sleeping and stopped win over a reason, which is still passed along in the row. A
            // reason wins over starting, so a latched agent that is being started shows as
            // blocked. With none of these the agent shows as stopped.
            const RosterState state = row.sleeping                     ? RosterState::sleeping
                                      : r.stopped.contains(row.agent)  ? RosterState::stopped
                                      : reason                         ? RosterState::blocked
                                      : r.starting.contains(row.agent) ? RosterState::starting
                                                                       : RosterState::stopped;
            out.push_back(RosterRow{
                .key = profiles::BindingKey{row.ownership_epoch, context->api_base, *context->user_id, row.group, row.agent},
                .state = state,
                .reason = reason});
        }
    }
    auto handed = auth->with_context(*context, [&]() -> std::expected<std::vector<RosterRow>, std::string> {
        return std::move(out);
    });
    return handed ? std::move(*handed) : std::vector<RosterRow>{};
}

}  // namespace corvane::agents::supervisor
