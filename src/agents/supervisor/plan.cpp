/*
 * Decides what a replan should do without doing any of it: the supervisor record and the session
 * facts go in, an ordered list of actions comes out. Rows with waiting work are planned before the
 * others, so their starts get the free slots first. Stops, deliveries and refusals are appended as
 * they are found. Starts are set aside with their place in the list until the slots in use are
 * known, then cut to the number free and put back at those places.
 */
#include "agents/supervisor/plan.h"

#include <algorithm>
#include <array>
#include <optional>

#include "agents/supervisor/reasons/threshold.h"

namespace corvane::agents::supervisor {

namespace {

// Seconds an agent is held back, indexed by its standing count minus one. Past the third step the
// long waits give way to a needs-you action, while the short waits stay at 900.
constexpr std::array<std::int64_t, 3> long_waits{900, 1800, 3600};
constexpr std::array<std::int64_t, 3> short_waits{90, 300, 900};
constexpr std::int64_t other_wait = 90;

// Drops the fraction, so 89.9 seconds counts as 89. The result can be negative when `to` is before
// `from`, so rule that out before a cast to unsigned.
std::int64_t whole_seconds(Instant from, Instant to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

bool live_state(session::State state) {
    return state == session::State::starting || state == session::State::running || state == session::State::waiting;
}

bool idle_ready(const SessionFacts& fact) {
    return fact.state == session::State::waiting && !fact.busy && fact.queued == 0 && fact.pending_permissions == 0;
}

struct Candidate {
    StartAction start;
    std::size_t place = 0;
};

// Good for one run(), which moves the results out. It keeps references to the record and the
// facts, so both must outlive it.
class Planner {
public:
    Planner(const Supervisor& record, Instant now, const std::vector<SessionFacts>& facts, const Holds& holds)
        : record_{record}, now_{now}, facts_{facts}, holds_{holds} {}

    std::vector<Action> run() {
        count_busy();
        for (const auto& row : record_.rows)
            if (has_work(row)) plan_row(row);
        for (const auto& row : record_.rows)
            if (!has_work(row)) plan_row(row);
        // Read only after both loops, since plan_row can raise busy_ for a recent wake. With 3
        // slots and 1 busy, 2 of 4 candidates are kept. The test before the subtraction keeps the
        // unsigned result from wrapping.
        const std::size_t slots = record_.start_slots();
        const std::size_t free = busy_ >= slots ? 0 : slots - busy_;
        const std::size_t kept = std::min(free, candidates_.size());
        // Back to front, so that an insert does not shift the places still to be used: with places
        // 1 and 3, inserting at 3 first leaves 1 valid. Starts that share a place keep their
        // planning order.
        for (std::size_t i = kept; i-- > 0;) {
            const auto at = static_cast<std::ptrdiff_t>(candidates_[i].place);
            actions_.insert(actions_.begin() + at, Action{std::move(candidates_[i].start)});
        }
        return std::move(actions_);
    }

private:
    [[nodiscard]] bool has_parked(Agent agent) const {
        const auto found = record_.parked.find(agent);
        return found != record_.parked.end() && !found->second.empty();
    }
    [[nodiscard]] bool has_work(const PolicyRow& row) const { return !row.wake.empty() || has_parked(row.agent); }

    // A start can appear both in the record and as a starting session, yet must take one slot. Two
    // record entries, one of them matching a session by sid, plus one unmatched starting session
    // make 3.
    void count_busy() {
        for (const auto& fact : facts_) {
            if (fact.state != session::State::starting) continue;
            const bool tracked = std::ranges::any_of(record_.starting, [&](const auto& entry) {
                return entry.second.sid == fact.sid;
            });
            if (!tracked) ++busy_;
        }
        busy_ += record_.starting.size();
    }

    void plan_row(const PolicyRow& row) {
        const Agent agent = row.agent;
        if (record_.handing_off.contains(agent)) return;
        std::vector<const SessionFacts*> sessions;
        // Sessions of another ownership epoch are passed over, so they neither get actions nor
        // prevent a start. A session that is still starting does prevent one.
        for (const auto& fact : facts_)
            if (fact.agent == agent && fact.ownership_epoch == row.ownership_epoch && live_state(fact.state))
                sessions.push_back(&fact);
        if (row.sleeping) {
            for (const auto* fact : sessions)
                if (idle_ready(*fact) && !fact->draining && !fact->pending_reply)
                    actions_.emplace_back(StopAction{.reason = {.kind = StopKind::sleeping}, .sid = fact->sid});
            return;
        }
        if (!sessions.empty()) {
            for (const auto* fact : sessions) plan_session(row, *fact);
            return;
        }
        plan_start(row);
    }

    void plan_session(const PolicyRow& row, const SessionFacts& fact) {
        if (fact.draining) return;
        const bool parked = has_parked(row.agent);
        if (row.policy == Policy::manual) {
            if (idle_ready(fact) && parked) actions_.emplace_back(DeliverAction{.sid = fact.sid, .agent = row.agent});
            return;
        }
        if (!idle_ready(fact)) return;
        // Parked asks come before the pending-reply test and the stops below, so a session is
        // given its work rather than closed by the same plan.
        if (parked) {
            actions_.emplace_back(DeliverAction{.sid = fact.sid, .agent = row.agent});
            return;
        }
        if (fact.pending_reply) return;
        if (fact.context_used && fact.context_size && !fact.refresh_managed && *fact.context_size != 0) {
            const auto threshold = over_threshold(fact.engine, *fact.context_used, *fact.context_size);
            if (threshold.over) {
                actions_.emplace_back(StopAction{.reason = {.kind = StopKind::context, .value = threshold.percentage},
                                                 .sid = fact.sid});
                return;
            }
        }
        if (row.policy == Policy::idle_stop && fact.idle_since) {
            // Whole minutes are compared: with a limit of 10, 599 seconds gives 9 and the session
            // stays, 600 gives 10 and it is stopped. A negative idle time is ruled out before the
            // unsigned cast, which would make it huge.
            const auto idle = whole_seconds(*fact.idle_since, now_);
            if (idle >= 0 && static_cast<std::uint64_t>(idle) / 60 >= row.idle_minutes &&
                static_cast<std::uint64_t>(idle) >= row.idle_minutes * 60)
                actions_.emplace_back(
                    StopAction{.reason = {.kind = StopKind::idle, .value = row.idle_minutes}, .sid = fact.sid});
        }
    }

    // The startup choice lets the agent start automatically.
    [[nodiscard]] bool passes_startup(const PolicyRow& row) const {
        const Agent agent = row.agent;
        const auto& choice = record_.choice;
        // An empty choice counts as none. An agent missing from a non-empty choice is not turned
        // down yet: its worker parent may be chosen, or the headless rule below may admit it.
        if (choice.chosen && !choice.chosen->empty()) {
            if (choice.chosen->contains(agent)) return true;
            const auto* first = record_.row_of(agent);
            if (first != nullptr && first->worker && choice.chosen->contains(first->worker->parent)) return true;
        }
        return choice.headless && !record_.stopped.contains(agent) && record_.has_home_row(agent);
    }

    // Whether the latch still holds the agent back; adds the held-for-you
    // action when the refusal is spent.
    [[nodiscard]] bool held_by_latch(Agent agent) {
        const auto latch = record_.latches.find(agent);
        if (latch == record_.latches.end()) return false;
        const auto standing = record_.standing.find(agent);
        const std::uint32_t count = standing == record_.standing.end() ? 0 : standing->second.count;
        const auto age = whole_seconds(latch->second.at, now_);
        const auto reason = latch->second.reason;
        std::int64_t wait = other_wait;
        switch (backoff_of(reason)) {
            case Backoff::needs_you:
                // Counts 1, 2 and 3 wait 900, 1800 and 3600 seconds, and 0 is taken as 1.
                // Returning above 3 also keeps the index inside long_waits.
                if (count > 3) {
                    actions_.emplace_back(NeedsYouAction{.agent = agent, .reason = reason});
                    return true;
                }
                wait = long_waits[std::max<std::uint32_t>(count, 1) - 1];
                break;
            case Backoff::short_wait:
                wait = short_waits[std::min<std::uint32_t>(std::max<std::uint32_t>(count, 1) - 1, 2)];
                break;
            // No time limit applies: the latch holds for as long as the record's generation is the
            // one it was set in.
            case Backoff::generation: return latch->second.generation == record_.generation;
            case Backoff::other: break;
        }
        return age < wait;
    }

    void plan_start(const PolicyRow& row) {
        const Agent agent = row.agent;
        const bool parked = has_parked(agent);
        if (record_.starting.contains(agent) || record_.restart_held.contains(agent) ||
            record_.resource_held.contains(agent))
            return;
        if (record_.resource_parked.contains(agent)) {
            if (parked) actions_.emplace_back(RefuseAction{.agent = agent, .reason = Reason::resource_limit});
            return;
        }
        for (const auto* held : {&record_.needs_you, &record_.page_refusals}) {
            if (const auto found = held->find(agent); found != held->end()) {
                if (parked) actions_.emplace_back(RefuseAction{.agent = agent, .reason = found->second});
                return;
            }
        }
        const auto latch = record_.latches.find(agent);
        // Does not return: the asks are refused, yet the row goes on to the start checks with
        // `parked` still counting as a reason to start. It stands above the holds test so that
        // refusals go out even while starts are forbidden.
        if (latch != record_.latches.end() && refuses_parked(latch->second.reason) && parked)
            actions_.emplace_back(RefuseAction{.agent = agent, .reason = latch->second.reason});
        const bool restart_due = record_.restart_due.contains(agent);
        if (holds_.any() || (row.policy == Policy::manual && !restart_due)) return;
        if (!passes_startup(row)) return;
        if (record_.stopped.contains(agent) || record_.over_cap.contains(agent)) return;
        const bool wanted =
            (row.policy == Policy::keep_ready && row.home) || restart_due || !row.wake.empty() || parked;
        if (!wanted) return;
        if (held_by_latch(agent)) return;
        if (record_.starts_in_window(agent, now_) > 3) {
            const Reason reason = latch != record_.latches.end() ? latch->second.reason : Reason::crashed;
            actions_.emplace_back(NeedsYouAction{.agent = agent, .reason = reason});
            if (parked) actions_.emplace_back(RefuseAction{.agent = agent, .reason = reason});
            return;
        }
        // A wake recorded up to 89 whole seconds ago stands for a start on its way, so it takes up
        // a slot instead of being repeated.
        if (const auto wake = record_.wakes.find(agent);
            wake != record_.wakes.end() && whole_seconds(wake->second.at, now_) <= wake_hold.count()) {
            ++busy_;
            return;
        }
        candidates_.push_back(Candidate{
            .start = StartAction{.requests = row.wake, .agent = agent, .group = row.group,
                                 .ownership_epoch = row.ownership_epoch},
            .place = actions_.size()});
    }

    const Supervisor& record_;
    Instant now_;
    const std::vector<SessionFacts>& facts_;
    Holds holds_;
    std::vector<Action> actions_;
    std::vector<Candidate> candidates_;
    std::size_t busy_ = 0;
};

}  // namespace

std::vector<Action> plan(const Supervisor& record, Instant now, const std::vector<SessionFacts>& facts,
                         const Holds& holds) {
    return Planner{record, now, facts, holds}.run();
}

}  // namespace corvane::agents::supervisor
