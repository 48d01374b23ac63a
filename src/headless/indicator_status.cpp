// What one pass of the status writer builds: the names, the rows and the
// two files, from what the pass read.

#include "headless/indicator.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/records.h"
#include "agents/accounts/profiles/state.h"
#include "agents/runtime/state/values.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/declaration.h"
#include "durable/durable.h"
#include "text/utf8.h"

namespace corvane::headless::indicator {

namespace {

using Json = nlohmann::ordered_json;
using agents::profiles::BindingKey;
using agents::session::SessionSummary;

// The length of the UTF-8 sequence a lead byte of well-formed text starts.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

char32_t code_point(std::string_view sequence) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

// Calls `visit(sequence, point)` for each character of well-formed UTF-8
// until it answers false.
template <typename Visit>
void each_point(std::string_view text, Visit visit) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
        const std::string_view sequence{text.data() + at, length};
        at += length;
        if (!visit(sequence, code_point(sequence))) return;
    }
}

bool is_control(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

// Unicode's White_Space.
bool is_blank(char32_t point) {
    constexpr std::array<char32_t, 9> singles{0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return (point >= 0x09 && point <= 0x0D) || (point >= 0x2000 && point <= 0x200A) ||
           std::ranges::find(singles, point) != singles.end();
}

// NUL counts as a character here, so it is dropped as a control character
// rather than kept as U+FFFD.
std::string readable(std::string_view text) { return text::lossy_utf8(text, text::Utf8{.nul = text::Nul::text}); }

bool only_blank(std::string_view text) {
    bool blank = true;
    each_point(text, [&](std::string_view, char32_t point) { return blank = is_blank(point); });
    return blank;
}

// The agent first: it tells keys apart soonest.
bool same_key(const BindingKey& a, const BindingKey& b) {
    return a.agent == b.agent && a.group == b.group && a.ownership_epoch == b.ownership_epoch && a.owner == b.owner &&
           a.origin == b.origin;
}

bool summary_matches(const SessionSummary& summary, const BindingKey& key) {
    const auto* anchor = std::get_if<agents::session::SessionAnchor::Agent>(&summary.anchor.kind);
    if (anchor == nullptr || anchor->group != key.group || anchor->agent != key.agent) return false;
    const auto& provenance = summary.agent_provenance;
    return provenance && provenance->ownership_epoch == key.ownership_epoch && provenance->owner == key.owner &&
           provenance->origin == key.origin;
}

// Lower is busier; none for a session that is not live.
std::optional<int> busy_rank(const SessionSummary& summary) {
    using agents::session::State;
    switch (summary.state) {
        case State::running: return 0;
        case State::waiting: return summary.pending_permissions > 0 ? 1 : 3;
        case State::starting: return 2;
        case State::exited:
        case State::failed: return std::nullopt;
    }
    return std::nullopt;
}

constexpr std::array<Agent::State, 4> rank_states{Agent::State::working, Agent::State::approval,
                                                  Agent::State::starting, Agent::State::ready};

Agent::State agent_state(agents::supervisor::RosterState state) {
    using agents::supervisor::RosterState;
    switch (state) {
        case RosterState::sleeping: return Agent::State::sleeping;
        case RosterState::stopped: return Agent::State::stopped;
        case RosterState::blocked: return Agent::State::blocked;
        case RosterState::starting: return Agent::State::starting;
    }
    return Agent::State::stopped;
}

// The (group, agent) of an index entry's anchor when it names an agent.
std::optional<std::pair<std::uint64_t, std::uint64_t>> agent_anchor(const Json& anchor) {
    if (!anchor.is_object()) return std::nullopt;
    const auto kind = anchor.find("kind");
    if (kind == anchor.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "agent")
        return std::nullopt;
    const auto group = anchor.find("group");
    const auto agent = anchor.find("agent");
    if (group == anchor.end() || agent == anchor.end()) return std::nullopt;
    const auto group_id = agents::unsigned_of(*group);
    const auto agent_id = agents::unsigned_of(*agent);
    if (!group_id || !agent_id) return std::nullopt;
    return std::pair{*group_id, *agent_id};
}

Json row_json(const Agent& row) {
    Json out;
    out["id"] = row.id;
    out["group"] = row.group;
    out["epoch"] = row.epoch;
    out["name"] = row.name;
    out["state"] = agent_words.to_word(row.state);
    out["reason"] = row.reason ? Json(*row.reason) : Json(nullptr);
    return out;
}

}  // namespace

std::string clean_name(std::string_view text, std::uint64_t agent) {
    std::string kept;
    std::size_t count = 0;
    bool blank = true;
    each_point(readable(text), [&](std::string_view sequence, char32_t point) {
        if (is_control(point)) return true;
        kept.append(sequence);
        blank = blank && is_blank(point);
        return ++count < name_chars;
    });
    if (blank) return fmt::format("Agent {}", agent);
    return kept;
}

bool Names::KeyLess::operator()(const BindingKey& a, const BindingKey& b) const {
    return std::tie(a.agent, a.group, a.ownership_epoch, a.owner, a.origin) <
           std::tie(b.agent, b.group, b.ownership_epoch, b.owner, b.origin);
}

void Names::note(const BindingKey& key, std::string_view name) {
    if (only_blank(readable(name))) return;
    std::string cleaned = clean_name(name, key.agent);
    const std::lock_guard lock{mutex_};
    if (const auto found = by_key_.find(key); found != by_key_.end()) {
        found->second = std::move(cleaned);
        return;
    }
    if (by_key_.size() >= most_names) {
        const auto oldest = by_order_.begin();
        by_key_.erase(oldest->second);
        by_order_.erase(oldest);
    }
    const std::uint64_t order = next_order_++;
    by_key_.emplace(key, std::move(cleaned));
    by_order_.emplace(order, key);
}

std::optional<std::string> Names::find(const BindingKey& key) const {
    const std::lock_guard lock{mutex_};
    const auto found = by_key_.find(key);
    if (found == by_key_.end()) return std::nullopt;
    return found->second;
}

std::vector<SessionSummary> menu_history(const agents::journal::Index& index, const std::vector<SessionSummary>& live,
                                         const std::vector<BindingKey>& owned) {
    std::set<std::string_view> live_ids;
    for (const auto& summary : live) live_ids.insert(summary.sid);
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> owned_by_agent;
    for (std::size_t i = 0; i < owned.size(); ++i) owned_by_agent[{owned[i].group, owned[i].agent}].push_back(i);

    std::vector<const agents::journal::IndexEntry*> latest(owned.size(), nullptr);
    for (const auto& entry : index.sessions) {
        if (live_ids.contains(entry.sid) || agents::is_standby(entry) || !entry.agent_provenance) continue;
        const auto anchor = agent_anchor(entry.anchor);
        if (!anchor) continue;
        const auto candidates = owned_by_agent.find(*anchor);
        if (candidates == owned_by_agent.end()) continue;
        const auto provenance = agents::session::read_provenance(*entry.agent_provenance);
        if (!provenance) continue;
        const BindingKey key{provenance->ownership_epoch, provenance->origin, provenance->owner, anchor->first,
                             anchor->second};
        for (const std::size_t i : candidates->second) {
            if (!same_key(owned[i], key)) continue;
            if (latest[i] == nullptr || entry.started > latest[i]->started) latest[i] = &entry;
            break;
        }
    }
    std::vector<SessionSummary> out;
    for (const auto* entry : latest)
        if (entry != nullptr) out.push_back(agents::summary_from_entry(*entry));
    out.insert(out.end(), live.begin(), live.end());
    return out;
}

Agent project(const BindingKey& key, Agent::State state, const std::optional<std::string>& reason,
              const std::vector<SessionSummary>& summaries, const Names& names) {
    Agent row{.id = key.agent, .group = key.group, .epoch = key.ownership_epoch};
    std::optional<int> best_rank;
    const SessionSummary* newest = nullptr;
    for (const auto& summary : summaries) {
        if (!summary_matches(summary, key)) continue;
        if (const auto rank = busy_rank(summary); rank && (!best_rank || *rank < *best_rank)) best_rank = rank;
        // The later one of the list on a tie.
        if (newest == nullptr || summary.started >= newest->started) newest = &summary;
    }
    if (best_rank) {
        row.state = rank_states[static_cast<std::size_t>(*best_rank)];
    } else {
        row.state = state;
        row.reason = reason;
    }
    if (auto recorded = names.find(key))
        row.name = std::move(*recorded);
    else if (newest != nullptr && newest->label)
        row.name = clean_name(*newest->label, key.agent);
    else
        row.name = fmt::format("Agent {}", key.agent);
    return row;
}

std::vector<Agent> rows_of(const std::vector<agents::supervisor::RosterRow>& roster,
                           const std::vector<SessionSummary>& summaries, const Names& names) {
    std::vector<Agent> rows;
    rows.reserve(roster.size());
    for (const auto& entry : roster) {
        std::optional<std::string> reason;
        if (entry.reason) reason = std::string{agents::supervisor::wire_word(*entry.reason)};
        rows.push_back(project(entry.key, agent_state(entry.state), reason, summaries, names));
    }
    return rows;
}

Json report(std::uint64_t now, const std::optional<std::string>& presence, std::optional<std::uint64_t> generation,
            std::vector<Agent> rows) {
    const auto pair = [](const Agent& row) { return std::pair{row.group, row.id}; };
    std::ranges::stable_sort(rows, {}, pair);
    const auto repeats = std::ranges::unique(rows, {}, pair);
    rows.erase(repeats.begin(), repeats.end());
    if (rows.size() > most_rows) rows.resize(most_rows);
    if (!presence || !generation) rows.clear();

    Json agents = Json::array();
    for (const auto& row : rows) agents.push_back(row_json(row));
    Json status;
    status["version"] = 2;
    status["at"] = now;
    status["generation"] = generation ? Json(*generation) : Json(nullptr);
    status["connection"] = !presence ? "needs-sign-in" : *presence == "connected" ? "connected" : "reconnecting";
    status["agents"] = std::move(agents);
    return status;
}

Json legacy_report(const Json& status) {
    Json legacy = status;
    legacy["version"] = 1;
    return legacy;
}

std::expected<void, std::string> write_report(const std::filesystem::path& folder, const Json& status) {
    if (auto written = durable::write_atomic(folder / status_file, status.dump(), durable::Private::no); !written)
        return std::unexpected(durable::to_message(written.error()));
    if (auto written = durable::write_atomic(folder / legacy_status_file, legacy_report(status).dump(),
                                             durable::Private::no);
        !written)
        return std::unexpected(durable::to_message(written.error()));
    return {};
}

}  // namespace corvane::headless::indicator
