/*
 * Turns the supervisor record and the session facts into the JSON the pages show, one object for
 * each policy row. For a row it first finds the agent's newest session and whether any is live,
 * then works out the refusal, hold and next-start fields from the record's maps. The record is
 * only read, and a field with nothing to say is written as null rather than left out.
 */
#include "agents/supervisor/policy_view.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvane::agents::supervisor {

namespace {

// Pairs with wake_hold in plan.h: under 90 whole seconds here and at most 89 there end at the same
// moment, so a wake reads as in flight for as long as the planner lets it hold a slot. Change both
// together.
constexpr std::chrono::seconds wake_in_flight{90};

const char* policy_word(Policy policy) {
    switch (policy) {
        case Policy::keep_ready: return "keep_ready";
        case Policy::on_demand: return "on_demand";
        case Policy::idle_stop: return "idle_stop";
        case Policy::manual: return nullptr;
    }
    return nullptr;
}

nlohmann::ordered_json word_or_null(std::optional<Reason> reason) {
    if (!reason) return nullptr;
    return std::string{wire_word(*reason)};
}

}  // namespace

nlohmann::ordered_json policy_payload(const Supervisor& record, const std::vector<SessionFacts>& facts, Instant now) {
    auto agents = nlohmann::ordered_json::array();
    for (const auto& row : record.rows) {
        const Agent agent = row.agent;
        const SessionFacts* newest = nullptr;
        bool live = false;
        for (const auto& fact : facts) {
            if (fact.agent != agent) continue;
            if (fact.state == session::State::starting || fact.state == session::State::running ||
                fact.state == session::State::waiting)
                live = true;
            // Finds the latest start whatever the order of `facts`; on a tie the later entry wins.
            if (newest == nullptr || fact.started >= newest->started) newest = &fact;
        }
        const auto wake = record.wakes.find(agent);
        const bool in_flight =
            record.starting.contains(agent) ||
            (wake != record.wakes.end() &&
             std::chrono::duration_cast<std::chrono::seconds>(now - wake->second.at) < wake_in_flight);
        // Sent as "stopped", though a sleeping row or an agent without consent sets it too.
        const bool held = row.sleeping || !record.consented(agent) || record.stopped.contains(agent);
        std::optional<Reason> needs;
        // Same order as in plan_start, so the reason shown is the one that parked asks are refused
        // with there.
        if (record.resource_parked.contains(agent))
            needs = Reason::resource_limit;
        else if (const auto found = record.needs_you.find(agent); found != record.needs_you.end())
            needs = found->second;
        else if (const auto page = record.page_refusals.find(agent); page != record.page_refusals.end())
            needs = page->second;
        nlohmann::ordered_json retry_at = nullptr;
        if (const auto block = record.blocks.find(agent);
            block != record.blocks.end() && block->second.retry_at &&
            (block->second.reason == usage::AdmissionReason::quota ||
             block->second.reason == usage::AdmissionReason::paid_usage))
            retry_at = *block->second.retry_at;
        nlohmann::ordered_json next_start = nullptr;
        // A live session leaves this null. A start in flight is reported even when a reason or a
        // hold is set, while "waiting" needs neither of them and a policy other than manual.
        if (!live) {
            if (in_flight)
                next_start = "starting";
            else if (!needs && !held && row.policy != Policy::manual)
                next_start = "waiting";
        }
        const auto latch = record.latches.find(agent);
        const auto detail = record.refusal_detail.find(agent);
        nlohmann::ordered_json capacity = nullptr;
        if (newest != nullptr && newest->launch_reason) capacity = *newest->launch_reason;
        // Null for manual, so it is tested before JSON is built from it: a null char pointer is
        // not a valid string.
        const char* policy = policy_word(row.policy);
        agents.push_back(nlohmann::ordered_json{
            {"agent", agent},
            {"group", row.group},
            {"session_policy", policy == nullptr ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(policy)},
            {"idle_minutes", row.idle_minutes},
            {"allow_paid_usage", row.allow_paid_usage},
            {"retry_at", retry_at},
            {"home", row.home},
            {"stopped", held},
            {"needs_you", word_or_null(needs)},
            {"refusal", word_or_null(latch == record.latches.end() ? std::nullopt
                                                                     : std::optional<Reason>{latch->second.reason})},
            {"refusal_detail", detail == record.refusal_detail.end() ? nlohmann::ordered_json(nullptr)
                                                                     : nlohmann::ordered_json(detail->second)},
            {"next_start", next_start},
            {"capacity", capacity},
        });
    }
    return nlohmann::ordered_json{{"agents", agents}};
}

}  // namespace corvane::agents::supervisor
