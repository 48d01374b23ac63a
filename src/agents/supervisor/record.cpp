/*
 * Keeps the supervisor's memory of refused starts and drops it when a cause is gone.
 * record_refusal writes two entries per agent: a latch with the current reason, and a standing
 * record with the count, roster and naming. Folder and binding refusals reported by a page live
 * apart, in page_refusals. The noted set holds string keys that keep a repeated event from being
 * logged twice; release_refusal erases them so that a new refusal is logged again. Nothing here
 * takes a lock, and replan calls in with the record already locked.
 */
#include "agents/supervisor/state.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/supervisor/admission.h"
#include "log/log.h"
#include "text/trim.h"
#include "web/unicode.h"

namespace corvane::agents::supervisor {

namespace {

constexpr std::string_view record_log = "corvane::agents::supervisor";
constexpr std::size_t detail_chars = 240;

// replan builds the same text itself when it logs a wake, so a change of this form must be made in
// both places.
std::string wake_mark(Agent agent) { return fmt::format("wake:{}", agent); }
std::string page_mark(Agent agent, Reason reason) { return fmt::format("page_refusal:{}:{}", agent, wire_word(reason)); }

// White space becomes single spaces between words, other control
// characters go, and at most 240 characters stay.
std::string clean_detail(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    bool gap = false;
    // Counts decoded characters, not bytes, and appends each one whole, so the cut never splits a
    // UTF-8 sequence.
    for (std::size_t at = 0; at < text.size() && chars < detail_chars;) {
        const auto [c, length] = web::decode_utf8(text, at);
        const auto piece = text.substr(at, length);
        at += length;
        // Tested before the control characters because tab and line feed are both: they must part
        // two words, not join them.
        if (text::is_white_space(c)) {
            gap = true;
            continue;
        }
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        // The space is written only once another character turns up, so leading white space
        // vanishes and a run of it counts as one.
        if (gap && !out.empty()) {
            if (++chars > detail_chars) break;
            out.push_back(' ');
        }
        gap = false;
        if (++chars > detail_chars) break;
        out.append(piece);
    }
    return out;
}

}  // namespace

// Makes the reason the agent's current refusal and ends its outstanding wake. The standing record
// survives only while the same reason repeats: quota after quota keeps the count, quota after
// crashed begins a new record. The count itself is raised by note_refused_attempt, which must run
// after this.
void Supervisor::record_refusal(Agent agent, Reason reason, std::optional<Naming> naming, Instant now) {
    block_bindings.erase(agent);
    if (const auto latch = latches.find(agent); latch == latches.end() || latch->second.reason != reason)
        standing.erase(agent);
    latches[agent] = Latch{.generation = generation, .reason = reason, .at = now};
    wakes.erase(agent);
    noted.erase(wake_mark(agent));
    // A sign-in refusal keeps no admission block, not even one that record_admission_refusal
    // stored just before, so its log line carries no detail.
    if (reason == Reason::signed_out || reason == Reason::keychain_locked) blocks.erase(agent);
    auto& record = standing[agent];
    record.suspended = false;
    if (naming) {
        // naming_ready belongs to the stored naming and is reset when engine or profile changes. A
        // refusal without a naming leaves the stored one in place.
        if (!record.naming || *record.naming != *naming) record.naming_ready.reset();
        record.naming = naming;
    }
    std::string detail;
    // The block's text is used only if it has this same reason; a block left from another cause
    // would mislead the log.
    if (const auto block = blocks.find(agent); block != blocks.end() && reason_of(block->second.reason) == reason)
        detail = clean_detail(block->second.detail);
    const auto word = wire_word(reason);
    const auto suffix = naming ? fmt::format(" on {}/{}", naming->first, naming->second) : std::string{};
    const auto key = naming ? fmt::format("refusal:{}:{}:{}/{}", agent, word, naming->first, naming->second)
                            : fmt::format("refusal:{}:{}", agent, word);
    // The insert fails for a known key, so one agent, reason and naming is logged once until
    // forget_refusal_logs.
    if (!noted.insert(key).second) return;
    if (detail.empty())
        log::info(record_log, "supervisor: start of agent {} refused: {}{}", agent, word, suffix);
    else
        log::info(record_log, "supervisor: start of agent {} refused: {}{}: {}", agent, word, suffix, detail);
}

void Supervisor::record_admission_refusal(Agent agent, const usage::AvailabilityBlock& block,
                                          std::optional<profiles::AgentBinding> binding, std::optional<Naming> naming,
                                          Instant now) {
    auto copy = block;
    // Only these two reasons keep a retry time, and lapse ends only these two by the clock.
    if (block.reason != usage::AdmissionReason::quota && block.reason != usage::AdmissionReason::paid_usage)
        copy.retry_at.reset();
    // Stored before record_refusal, which reads it for the log detail. The binding is stored
    // after, because that call erases it.
    blocks[agent] = std::move(copy);
    record_refusal(agent, reason_of(block.reason), std::move(naming), now);
    if (binding) block_bindings[agent] = std::move(*binding);
}

// Adds to the record that record_refusal made. Without a latch, or while suspended, nothing
// changes. The roster is replaced only for the two sign-in reasons; release_naming searches it
// later.
void Supervisor::note_refused_attempt(Agent agent, bool counted, std::vector<RosterEntry> roster) {
    if (standing_refusal(agent) == nullptr) return;
    auto& record = standing.at(agent);
    if (record.suspended) return;
    if (sign_in_refusal(agent) != nullptr) record.roster = std::move(roster);
    if (counted) ++record.count;
}

// Returns false and changes nothing when no row has this group, agent and epoch, or when the agent
// is already starting.
bool Supervisor::note_page_refusal(std::uint64_t group, Agent agent, std::uint64_t ownership_epoch, Reason reason,
                                   std::optional<std::vector<RosterEntry>> roster, Instant now) {
    const bool current = std::ranges::any_of(rows, [&](const PolicyRow& row) {
        return row.group == group && row.agent == agent && row.ownership_epoch == ownership_epoch;
    });
    if (!current || starting.contains(agent)) return false;
    // These two reasons make no latch and no count. One is held per agent, and a changed reason
    // gives back the old log key.
    if (reason == Reason::folder || reason == Reason::binding) {
        wakes.erase(agent);
        noted.erase(wake_mark(agent));
        if (const auto before = page_refusals.find(agent); before != page_refusals.end() && before->second != reason)
            noted.erase(page_mark(agent, before->second));
        page_refusals[agent] = reason;
        if (noted.insert(page_mark(agent, reason)).second)
            log::info(record_log, "supervisor: start of agent {} refused by the page: {}", agent, wire_word(reason));
        return true;
    }
    // Must be read before record_refusal erases the wake. A refusal that answers a wake raises the
    // count, say from 2 to 3 for the same reason; one without a wake first releases the old
    // refusal, so no streak carries over.
    const bool counted = wakes.contains(agent);
    if (!counted) release_refusal(agent, std::nullopt);
    std::vector<RosterEntry> kept;
    std::optional<Naming> naming;
    if (roster && (reason == Reason::signed_out || reason == Reason::keychain_locked)) {
        kept = std::move(*roster);
        if (!kept.empty()) naming = Naming{kept.front().engine, kept.front().profile};
    }
    record_refusal(agent, reason, std::move(naming), now);
    note_refused_attempt(agent, counted, std::move(kept));
    return true;
}

// A throttled attempt withdraws the wake, so a page refusal that comes later finds none and is not
// counted.
void Supervisor::note_transient(Agent agent, bool throttled) {
    if (!throttled) return;
    wakes.erase(agent);
    noted.erase(wake_mark(agent));
}

void Supervisor::drop_refusal(Agent agent) {
    latches.erase(agent);
    standing.erase(agent);
}

void Supervisor::forget_page_refusal(Agent agent) {
    const auto found = page_refusals.find(agent);
    if (found == page_refusals.end()) return;
    noted.erase(page_mark(agent, found->second));
    page_refusals.erase(found);
}

// Collects first and erases afterwards, since forget_page_refusal removes entries from the map
// being walked. Without a reason it clears them all.
std::vector<std::pair<Agent, Reason>> Supervisor::clear_page_refusals(std::optional<Reason> reason) {
    std::vector<std::pair<Agent, Reason>> cleared;
    for (const auto& [agent, held] : page_refusals)
        if (!reason || held == *reason) cleared.emplace_back(agent, held);
    for (const auto& [agent, held] : cleared) forget_page_refusal(agent);
    return cleared;
}

void Supervisor::forget_refusal_logs(Agent agent) {
    // The closing colon keeps agent 1 from matching the keys of agent 12.
    const auto prefix = fmt::format("refusal:{}:", agent);
    std::erase_if(noted, [&](const std::string& key) { return key.starts_with(prefix); });
}

// A suspended refusal still has its latch but does not count as noted.
bool Supervisor::refusal_noted(Agent agent) const {
    if (!latches.contains(agent)) return false;
    const auto found = standing.find(agent);
    return found == standing.end() || !found->second.suspended;
}

// True from the fourth counted refusal: counts up to 3 leave another try, 4 is spent. Reasons with
// another backoff are never spent.
bool Supervisor::refusal_spent(Agent agent) const {
    const auto latch = latches.find(agent);
    if (latch == latches.end() || backoff_of(latch->second.reason) != Backoff::needs_you) return false;
    const auto found = standing.find(agent);
    return found != standing.end() && found->second.count > 3;
}

// The pointer leads into the map and holds only until the agent's entry is erased.
const StandingRefusal* Supervisor::standing_refusal(Agent agent) const {
    if (!latches.contains(agent)) return nullptr;
    const auto found = standing.find(agent);
    return found == standing.end() ? nullptr : &found->second;
}

const StandingRefusal* Supervisor::sign_in_refusal(Agent agent) const {
    const auto latch = latches.find(agent);
    if (latch == latches.end() ||
        (latch->second.reason != Reason::signed_out && latch->second.reason != Reason::keychain_locked))
        return nullptr;
    return standing_refusal(agent);
}

// With a filter, a latch for another reason leaves everything as it was. Without a latch, a
// leftover standing record is erased, yet the answer is still false.
bool Supervisor::release_refusal(Agent agent, std::optional<std::vector<Reason>> filter) {
    const auto latch = latches.find(agent);
    if (latch == latches.end()) {
        standing.erase(agent);
        return false;
    }
    const Reason reason = latch->second.reason;
    if (filter && std::ranges::find(*filter, reason) == filter->end()) return false;
    drop_refusal(agent);
    // A needs-you hold made for a different reason stays.
    if (const auto held = needs_you.find(agent); held != needs_you.end() && held->second == reason) needs_you.erase(held);
    wakes.erase(agent);
    noted.erase(wake_mark(agent));
    forget_refusal_logs(agent);
    return true;
}

void Supervisor::release_latch(Agent agent, bool keep_standing, bool keep_resource_park) {
    stopped.erase(agent);
    needs_you.erase(agent);
    // Suspending keeps latch, count and roster but stops the counting. The next record_refusal
    // lifts it, and the old count goes on if the reason is the same.
    if (keep_standing && standing_refusal(agent) != nullptr)
        standing.at(agent).suspended = true;
    else
        drop_refusal(agent);
    forget_page_refusal(agent);
    refusal_detail.erase(agent);
    blocks.erase(agent);
    block_bindings.erase(agent);
    budget_parked.erase(agent);
    budget_fresh.erase(agent);
    forget_refusal_logs(agent);
    if (!keep_resource_park) {
        resource_parked.erase(agent);
    }
}

std::vector<Agent> Supervisor::release_word(Reason reason) {
    // Gathered first, because release_refusal erases from latches while it works.
    std::vector<Agent> candidates;
    for (const auto& [agent, latch] : latches)
        if (latch.reason == reason) candidates.push_back(agent);
    std::vector<Agent> released;
    for (const auto agent : candidates)
        if (release_refusal(agent, std::vector<Reason>{reason})) released.push_back(agent);
    return released;
}

// Releases an agent if any entry of its roster matches, not just the first, and only if its latch
// has a sign-in reason.
std::vector<Agent> Supervisor::release_naming(std::string_view engine, std::string_view profile) {
    std::vector<Agent> candidates;
    for (const auto& [agent, record] : standing)
        if (std::ranges::any_of(record.roster, [&](const RosterEntry& entry) {
                return entry.engine == engine && entry.profile == profile;
            }))
            candidates.push_back(agent);
    std::vector<Agent> released;
    for (const auto agent : candidates)
        if (release_refusal(agent, std::vector<Reason>{Reason::signed_out, Reason::keychain_locked}))
            released.push_back(agent);
    return released;
}

std::vector<Agent> Supervisor::release_with_workers(Agent agent) {
    std::vector<Agent> candidates{agent};
    std::ranges::copy(workers_of(agent), std::back_inserter(candidates));
    std::vector<Agent> released;
    for (const auto candidate : candidates)
        if (release_refusal(candidate, std::vector<Reason>{Reason::signed_out, Reason::binding, Reason::adapter}))
            released.push_back(candidate);
    return released;
}

std::expected<void, std::string_view> Supervisor::check_start(Agent agent, bool automatic) const {
    // A headless automatic start of an agent that has a home row and is not stopped passes without
    // asking choice.
    if (automatic && choice.headless && !stopped.contains(agent) && has_home_row(agent)) return {};
    auto answer = choice.check(agent, automatic);
    const auto* row = row_of(agent);
    // A worker refused in its own right gets its parent's answer instead, error included.
    if (!answer && automatic && row != nullptr && row->worker && row->worker->parent != agent)
        return choice.check(row->worker->parent, true);
    return answer;
}

// Lets a budget hold end by itself. A spent refusal is excluded, because lapse frees it by its own
// hour, counted from since.
bool Supervisor::budget_lapsed(Agent agent, Instant now) const {
    return starts_in_window(agent, now) == 0 && !budget_fresh.contains(agent) && !refusal_spent(agent);
}

bool Supervisor::note_needs_you(Agent agent, Reason reason, Instant now) {
    const bool spent = refusal_spent(agent);
    if (spent) {
        needs_you[agent] = reason;
        // Stamped once, so repeated calls do not push the hour back. A signed_out hold gets no
        // stamp and so is not timed.
        if (const auto found = standing.find(agent);
            found != standing.end() && reason != Reason::signed_out && !found->second.since)
            found->second.since = now;
        return true;
    }
    // Only the first parking marks the agent fresh, and budget_lapsed stays false while that mark
    // is set.
    if (budget_parked.insert(agent).second) budget_fresh.insert(agent);
    needs_you[agent] = reason;
    return false;
}

void Supervisor::apply_stop(const StopRow& row, bool had_sessions) {
    if (row.reason.kind == StopKind::restart) {
        note_restart(row.agent, had_sessions);
        return;
    }
    const auto listed = [&](const PolicyRow& held) {
        return held.agent == row.agent && held.ownership_epoch == row.ownership_epoch;
    };
    // A stop with an outdated ownership epoch matches no row and must not clear the state of the
    // present owner.
    if (std::ranges::none_of(rows, listed)) return;
    std::erase_if(rows, listed);
    parked.erase(row.agent);
    starting.erase(row.agent);
    drop_refusal(row.agent);
    forget_page_refusal(row.agent);
    refusal_detail.erase(row.agent);
}

// Wipes refusals, holds and counted starts so the agent begins afresh, then queues it: in
// restart_held if it had sessions, otherwise in restart_due. Its policy row stays.
void Supervisor::note_restart(Agent agent, bool had_sessions) {
    needs_you.erase(agent);
    starts.erase(agent);
    crashed.erase(agent);
    drop_refusal(agent);
    forget_refusal_logs(agent);
    refusal_detail.erase(agent);
    forget_page_refusal(agent);
    budget_parked.erase(agent);
    budget_fresh.erase(agent);
    wakes.erase(agent);
    noted.erase(wake_mark(agent));
    (had_sessions ? restart_held : restart_due).insert(agent);
}

void Supervisor::park_resource_limit(Agent agent) {
    resource_parked.insert(agent);
    resource_held.erase(agent);
    restart_due.erase(agent);
    wakes.erase(agent);
}

// Ends the park and queues a restart at once, since passing false selects restart_due.
void Supervisor::clear_resource_limit(Agent agent) {
    resource_parked.erase(agent);
    resource_parks.erase(agent);
    note_restart(agent, false);
}

// Takes the list as complete: agents missing from it are unparked, without the restart that
// clear_resource_limit gives. Agents already parked are skipped, so their wakes and restart marks
// are not cleared on each sync.
void Supervisor::sync_parks(const std::vector<resources::runner::ParkSnapshot>& parks) {
    std::set<Agent> held;
    for (const auto& park : parks) held.insert(park.agent);
    for (const auto agent : held)
        if (!resource_parked.contains(agent)) park_resource_limit(agent);
    std::erase_if(resource_parked, [&](Agent agent) { return !held.contains(agent); });
    resource_parks.clear();
    // A later snapshot of one agent replaces an earlier one.
    for (const auto& park : parks) resource_parks.insert_or_assign(park.agent, park);
}

// An explicit choice of the agent or its parent wins even if the agent is stopped; stopped matters
// only for the headless answer.
bool Supervisor::consented(Agent agent) const {
    if (choice.chosen && choice.chosen->contains(agent)) return true;
    const auto* row = row_of(agent);
    const Agent parent = row != nullptr && row->worker ? row->worker->parent : agent;
    if (choice.chosen && choice.chosen->contains(parent)) return true;
    if (choice.headless) return !stopped.contains(agent) && has_home_row(agent);
    return false;
}

}  // namespace corvane::agents::supervisor
