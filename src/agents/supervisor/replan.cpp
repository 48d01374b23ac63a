/*
 * Runs one planning pass and carries out its result. replan gathers session facts, then under the
 * record's lock it lapses old holds, asks plan for actions, thins the starts to at most one and
 * notes what each remaining action means. Stops, failed asks and deliveries follow once that lock
 * is released, because the refusal step locks the record again. Starts that were held back are not
 * queued: a deferred pass plans them anew from the state of that later time.
 */
#include <algorithm>
#include <memory>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/ops.h"
#include "agents/supervisor/plan.h"
#include "agents/supervisor/policy_view.h"
#include "agents/supervisor/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "text/overloaded.h"
#include "update/update.h"

namespace corvane::agents::supervisor {

namespace {

constexpr std::string_view replan_log = "corvane::agents::supervisor";
// lapse drops starting and launched marks older than this, so a start that never finished does not
// leave its mark for good.
constexpr std::chrono::seconds in_flight_limit{360};
constexpr std::chrono::seconds hour{3600};
// All wakes of one round are spread over this time, whatever the slots.
constexpr std::chrono::nanoseconds wake_round{std::chrono::seconds{20}};

// Wall time, because a block's retry_at is compared in wall-clock seconds. The other lapses use
// the monotonic clock.
std::int64_t now_secs(const rt::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// An anchor without an unsigned agent number belongs to no agent; a negative number or a text
// counts as none.
std::optional<Agent> anchor_agent(const journal::IndexEntry& entry) {
    if (!entry.anchor.is_object()) return std::nullopt;
    const auto found = entry.anchor.find("agent");
    if (found == entry.anchor.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<Agent>();
}

// Lists the live sessions, newest first, then at most one exited session for each agent that has
// no live one, rebuilt from the journal index. Without SessionsState the list is empty.
std::vector<SessionFacts> gather_facts(framework::App& app) {
    std::vector<SessionFacts> facts;
    auto* agents = app.try_state<SessionsState>();
    if (agents == nullptr) return facts;
    const auto live = agents->sessions.copy();
    for (const auto& [sid, session] : live) facts.push_back(session->facts());
    std::ranges::stable_sort(facts, std::greater{}, &SessionFacts::started);
    std::set<Agent> known;
    for (const auto& fact : facts)
        if (fact.agent) known.insert(*fact.agent);
    // The lambda returns a copy, so sorting does not reorder the index itself.
    auto entries = agents->index.with([](const journal::Index& index) { return index.sessions; });
    std::ranges::stable_sort(entries, std::greater{}, &journal::IndexEntry::started);
    for (const auto& entry : entries) {
        const auto agent = anchor_agent(entry);
        // Entries come newest first, so the first usable one stands for its agent and older ones
        // are skipped.
        if (!agent || known.contains(*agent)) continue;
        const auto engine = engines::parse_engine(entry.engine);
        // The agent is not marked as known here, so an older entry with a readable engine can
        // still stand for it.
        if (!engine) continue;
        SessionFacts fact;
        fact.agent = agent;
        fact.sid = entry.sid;
        fact.engine = *engine;
        fact.profile = entry.profile.value_or("default");
        // The journal's JSON is checked at each step; without an unsigned epoch the fact keeps its
        // default.
        if (entry.agent_provenance && entry.agent_provenance->is_object())
            if (const auto epoch = entry.agent_provenance->find("ownership_epoch");
                epoch != entry.agent_provenance->end() && epoch->is_number_unsigned())
                fact.ownership_epoch = epoch->get<std::uint64_t>();
        fact.started = entry.started;
        if (const auto* reason = entry.extra_field("launch_reason")) fact.launch_reason = *reason;
        fact.state = session::State::exited;
        known.insert(*agent);
        facts.push_back(std::move(fact));
    }
    return facts;
}

// Lapses of the record's holds and in-flight marks, in their fixed order.
void lapse(Supervisor& record, Instant now, std::int64_t wall_secs) {
    for (auto it = record.blocks.begin(); it != record.blocks.end();) {
        const auto& block = it->second;
        const bool timed = block.reason == usage::AdmissionReason::quota ||
                           block.reason == usage::AdmissionReason::paid_usage;
        // Only a timed block with a retry time ends here, from the very second it names. Other
        // blocks stay until something else clears them.
        if (timed && block.retry_at && *block.retry_at <= wall_secs) {
            // Copied before the erase, which destroys the key that the iterator points to.
            const Agent agent = it->first;
            it = record.blocks.erase(it);
            record.block_bindings.erase(agent);
            // The latch goes with the block; left behind, it would keep the refusal standing after
            // the retry time.
            record.drop_refusal(agent);
        } else {
            ++it;
        }
    }
    // Relies on each history running from oldest to newest, so trimming can stop at the first
    // start inside the hour. A start exactly 3600 s old stays.
    for (auto& [agent, history] : record.starts)
        while (!history.empty() && now > history.front() && now - history.front() > hour) history.pop_front();
    for (auto it = record.needs_you.begin(); it != record.needs_you.end();) {
        if (record.budget_lapsed(it->first, now)) {
            log::info(replan_log, "supervisor: agent {} budget park lapsed — the hour is empty", it->first);
            it = record.needs_you.erase(it);
        } else {
            ++it;
        }
    }
    // The second way out of a hold, for spent refusals, which budget_lapsed never frees. Only
    // records with a since stamp take part.
    std::vector<std::pair<Agent, Reason>> old_holds;
    for (const auto& [agent, refusal] : record.standing)
        if (refusal.since && now - *refusal.since >= hour)
            if (const auto latch = record.latches.find(agent); latch != record.latches.end())
                old_holds.emplace_back(agent, latch->second.reason);
    for (const auto& [agent, reason] : old_holds) {
        auto& refusal = record.standing.at(agent);
        // Cleared so that note_needs_you can stamp a new hour if the agent is held again.
        refusal.since.reset();
        // 3 is the highest count that refusal_spent lets pass. The agent gets one more try, and
        // another counted refusal for the same reason makes 4 and spends it again.
        refusal.count = 3;
        if (const auto held = record.needs_you.find(agent); held != record.needs_you.end() && held->second == reason)
            record.needs_you.erase(held);
        log::info(replan_log, "supervisor: agent {} needs-you park lapsed ({}) — one more automatic start", agent,
                  wire_word(reason));
    }
    // The first test keeps an entry stamped at or after now from being subtracted. An entry
    // exactly 360 s old stays.
    const auto too_old = [now](const auto& entry) { return now > entry.second.at && now - entry.second.at > in_flight_limit; };
    std::erase_if(record.starting, too_old);
    std::erase_if(record.launched, too_old);
}

// Logs a capacity outcome once per agent, outcome and primary, judged by the newest session of
// each policy row's agent.
void note_capacity(Supervisor& record, const std::vector<SessionFacts>& facts) {
    for (const auto& row : record.rows) {
        const SessionFacts* newest = nullptr;
        for (const auto& fact : facts)
            if (fact.agent == row.agent && (newest == nullptr || fact.started > newest->started)) newest = &fact;
        if (newest == nullptr) continue;
        const auto engine = engines::wire_name(newest->engine);
        // A newest session without a launch reason forgets the agent's keys for its own engine and
        // profile, whatever outcome stands between, so the next such outcome is logged again. For
        // agent 7 on e/p this removes capacity:7:x:e/p but keeps capacity:7:x:e/q.
        if (!newest->launch_reason) {
            const auto prefix = fmt::format("capacity:{}:", row.agent);
            const auto suffix = fmt::format(":{}/{}", engine, newest->profile);
            std::erase_if(record.noted, [&](const std::string& key) {
                return key.starts_with(prefix) && key.ends_with(suffix);
            });
            continue;
        }
        const auto& reason = *newest->launch_reason;
        // Needed before the lookups below, since value() with a JSON pointer throws on anything
        // but an object.
        if (!reason.is_object()) continue;
        const auto outcome = reason.find("outcome");
        // A missing path gives null, which then fails the is_string test and skips the row.
        const auto primary_engine = reason.value(nlohmann::ordered_json::json_pointer("/primary/engine"),
                                                 nlohmann::ordered_json());
        const auto primary_profile = reason.value(nlohmann::ordered_json::json_pointer("/primary/profile"),
                                                  nlohmann::ordered_json());
        if (outcome == reason.end() || !outcome->is_string() || !primary_engine.is_string() ||
            !primary_profile.is_string())
            continue;
        const auto key = fmt::format("capacity:{}:{}:{}/{}", row.agent, outcome->get<std::string>(),
                                     primary_engine.get<std::string>(), primary_profile.get<std::string>());
        if (record.noted.insert(key).second)
            log::info(replan_log, "supervisor: agent {} capacity {} from {}/{}", row.agent, outcome->get<std::string>(),
                      primary_engine.get<std::string>(), primary_profile.get<std::string>());
    }
}

void emit(framework::App& app, const char* event, nlohmann::ordered_json payload) {
    // A failed event is logged and goes no further, so the rest of the pass still runs.
    try {
        app.emit(event, std::move(payload));
    } catch (const std::exception& error) {
        log::warn(replan_log, "supervisor: emit {} failed: {}", event, error.what());
    }
}

}  // namespace

void replan(framework::App& app) {
    auto* state = app.try_state<SupervisorState>();
    // Gathered before the record is locked, so the record is not held while sessions and the
    // journal index are read.
    auto facts = gather_facts(app);
    if (state == nullptr) return;
    const auto pending = actions(app)->pending_refresh_agents(app);
    auto& clock = state->clock();
    auto* agents = app.try_state<AgentsState>();
    const auto* stop_flags = app.try_state<StopFlags>();
    auto* engine_state = app.try_state<engines::EnginesState>();
    auto* machine_state = app.try_state<machine::MachineState>();
    auto* update = app.try_state<update::UpdateState>();

    std::vector<Action> actions;
    auto wake_list = nlohmann::ordered_json::array();
    std::optional<nlohmann::ordered_json> policy;
    std::optional<std::chrono::nanoseconds> deferred;
    {
        auto record = state->lock();
        const auto now = clock.monotonic_now();
        lapse(*record, now, now_secs(clock));
        // An absent state object counts as no hold of its kind, so each part can be missing
        // without stopping the plan.
        Holds holds{
            .quitting = agents != nullptr &&
                        (agents->stopping.load() || (stop_flags != nullptr && stop_flags->quit_hold.load())),
            .app_updating = update != nullptr && update->is_installing(),
            .engine_updating = engine_state != nullptr && !engine_state->updating.copy().empty(),
            .signed_out = record->signed_out,
            .machine = record->machine_hold || record->machine_reason.has_value() || record->queue_hold.has_value(),
        };
        actions = plan(*record, now, facts, holds);
        // Removed before the spacing step, so an agent with a pending refresh does not use up the
        // one start this pass may let through.
        std::erase_if(actions, [&](const Action& action) {
            const auto* start = std::get_if<StartAction>(&action);
            return start != nullptr && pending.contains(start->agent);
        });
        std::optional<std::chrono::nanoseconds> delay;
        // While the machine is throttled no start passes. The delay is set only if a start was
        // really dropped, so a pass with nothing to start arms no later one.
        if (const auto throttle = machine_state != nullptr ? machine_state->throttled_for() : std::nullopt) {
            const auto before = actions.size();
            std::erase_if(actions, [](const Action& action) { return std::holds_alternative<StartAction>(action); });
            if (actions.size() != before) delay = *throttle;
        }
        // With 4 start slots the 20 s round gives 5 s between wakes. last_wake lives in the
        // record, so the spacing holds from one pass to the next.
        const auto spacing = wake_round / record->start_slots();
        bool may_pass = !record->last_wake || *record->last_wake + spacing <= now;
        std::optional<Instant> next_allowed;
        bool removed = false;
        bool passed = false;
        // The first start in the plan's order passes if the spacing allows it, and the others are
        // removed. The flags are captured by reference, so they stay right even if the algorithm
        // copies the lambda. Actions of other kinds are kept.
        std::erase_if(actions, [&](const Action& action) {
            if (!std::holds_alternative<StartAction>(action)) return false;
            if (may_pass) {
                may_pass = false;
                passed = true;
                next_allowed = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(spacing);
                return false;
            }
            removed = true;
            return true;
        });
        // With 5 s spacing and the last wake 2 s ago, no start passes and the delay is 3 s; with
        // it 6 s ago, one passes and the others wait 5 s. Reading last_wake is valid when none
        // passed, because an empty one would have let the first start through. A delay set by the
        // throttle stands.
        if (removed && !delay) {
            const auto allowed = next_allowed ? *next_allowed
                                              : *record->last_wake +
                                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(spacing);
            delay = allowed - now;
        }
        if (passed) record->last_wake = now;
        // At most one deferred pass is outstanding. While it is pending, further delays arm
        // nothing, as that pass will plan the remaining starts.
        if (delay && !record->replan_pending) {
            record->replan_pending = true;
            deferred = delay;
        }
        // Under the record's lock: what each action notes; the acting comes
        // after the lock is let go.
        for (const auto& action : actions) {
            std::visit(text::overloaded{
                           [&](const StartAction& start) {
                               // note_page_refusal looks for this entry to decide whether a
                               // refusal answers an automatic wake and must be counted.
                               record->wakes[start.agent] = Wake{.at = now, .requests = start.requests};
                               wake_list.push_back(nlohmann::ordered_json{{"agent", start.agent},
                                                                          {"group", start.group},
                                                                          {"ownership_epoch", start.ownership_epoch},
                                                                          {"requests", start.requests}});
                               // Must match wake_mark in record.cpp, which erases the key when the
                               // wake ends, so that the next wake is logged again.
                               if (record->noted.insert(fmt::format("wake:{}", start.agent)).second)
                                   log::info(replan_log, "supervisor: waking agent {} ({} ask(s) waiting)",
                                             start.agent, start.requests.size());
                           },
                           [&](const StopAction& stop) {
                               // Only logged here; the session is stopped in the second walk,
                               // without the lock.
                               log::info(replan_log, "supervisor: stopping {}: {}", stop.sid, stop.reason.word());
                           },
                           [&](const NeedsYouAction& held) {
                               // The call itself writes the hold, and its result picks the
                               // wording: true means more than 3 counted refusals, false means the
                               // start budget of the hour.
                               if (record->note_needs_you(held.agent, held.reason, now))
                                   log::warn(replan_log,
                                             "supervisor: agent {} needs you ({}) — {} automatic starts refused",
                                             held.agent, wire_word(held.reason), 4);
                               else
                                   log::warn(replan_log,
                                             "supervisor: agent {} needs you ({}) — {} automatic starts in the hour",
                                             held.agent, wire_word(held.reason), 4);
                           },
                           [](const RefuseAction&) {},
                           [](const DeliverAction&) {},
                       },
                       action);
        }
        note_capacity(*record, facts);
        // Built after the actions were noted, so wakes and holds made in this pass are already in
        // the record it reads.
        auto payload = policy_payload(*record, facts, now);
        // An unchanged payload sends no event; the first pass always sends one.
        if (!record->policy_sent || *record->policy_sent != payload) {
            record->policy_sent = payload;
            policy = std::move(payload);
        }
    }
    if (deferred) schedule_deferred(app, *deferred);

    for (auto& action : actions) {
        std::visit(text::overloaded{
                       // Noted under the lock; a start reaches its agent through the wake event.
                       [](const StartAction&) {},
                       [](const NeedsYouAction&) {},
                       [&](const StopAction& stop) { stop_session(app, stop.sid, stop.reason); },
                       [&](const RefuseAction& refuse) {
                           // The lock was released after planning, so the asks may have been taken
                           // meanwhile; with none left there is nothing to fail or log.
                           auto asks = take_parked(app, refuse.agent);
                           if (asks.empty()) return;
                           std::optional<usage::AvailabilityBlock> block;
                           // The block is copied under a short lock that ends with this statement,
                           // before fail_parked runs.
                           if (auto record = lock(app))
                               if (const auto found = (*record)->blocks.find(refuse.agent);
                                   found != (*record)->blocks.end())
                                   block = found->second;
                           log::info(replan_log, "supervisor: {} parked ask(s) for agent {} failed: {}", asks.size(),
                                     refuse.agent, wire_word(refuse.reason));
                           fail_parked(app, std::move(block), std::move(asks), std::string{wire_word(refuse.reason)});
                       },
                       [&](const DeliverAction& deliver) {
                           // Checked before the asks are taken, so they stay parked if the session
                           // has ended since the plan was made.
                           if (session_of(app, deliver.sid) == nullptr) return;
                           auto asks = take_parked(app, deliver.agent);
                           if (asks.empty()) return;
                           log::info(replan_log, "supervisor: {} parked ask(s) re-delivered to {}", asks.size(),
                                     deliver.sid);
                           deliver_parked(app, deliver.sid, std::move(asks));
                       },
                   },
                   action);
    }
    // Holds at most one agent, since a single start passes per round. It is built from the starts
    // that were noted, not from those the plan first gave.
    if (!wake_list.empty())
        emit(app, "agent:wake",
             nlohmann::ordered_json{{"agents", std::move(wake_list)},
                                    {"start_concurrency", state->lock()->start_slots()}});
    if (policy) emit(app, "agent:policy", std::move(*policy));
    // Counts finished passes; the early return without a supervisor state adds nothing.
    ++state->replans;
}

}  // namespace corvane::agents::supervisor
