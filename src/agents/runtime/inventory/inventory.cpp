#include "agents/runtime/inventory/inventory.h"

#include <algorithm>
#include <chrono>

#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/runtime/inventory/report_claims.h"
#include "agents/runtime/state/sessions.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "text/utf8.h"

namespace corvane::agents::inventory {

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::uint64_t> request_of(const session::TurnOrigin& origin) {
    const auto* request = origin.request();
    if (request == nullptr) return std::nullopt;
    return request->request;
}

bool open_phase(const text::OpenWord<refresh_store::Phase>& phase) {
    using Phase = refresh_store::Phase;
    return phase != Phase::complete && phase != Phase::unsupported && phase != Phase::cancelled;
}

}  // namespace

Json Entry::wire() const {
    Json row = Json::object();
    row["sid"] = text::first_chars(sid, sid_chars);
    row["state"] = std::string{session::wire_word(state)};
    if (agent) row["agent"] = *agent;
    if (request) row["request"] = *request;
    std::vector<std::uint64_t> ids;
    for (const auto id : held)
        if (id != request && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    if (!ids.empty()) row["held"] = ids;
    return row;
}

Inventory compose(std::vector<Entry> entries) {
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        if (a.agent.has_value() != b.agent.has_value()) return a.agent.has_value();
        if (a.since != b.since) return a.since < b.since;
        return a.sid < b.sid;
    });
    Inventory inventory;
    inventory.truncated = entries.size() > row_limit;
    const std::size_t kept = std::min(entries.size(), row_limit);
    inventory.rows.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) inventory.rows.push_back(entries[i].wire());
    return inventory;
}

void stamp_sessions(Json& body, std::string_view status, const std::optional<Inventory>& inventory) {
    if (status == "offline" || !inventory) return;
    body["sessions"] = inventory->rows;
    if (inventory->truncated) body["sessions_truncated"] = true;
}

std::vector<std::uint64_t> held_of(std::optional<std::uint64_t> request,
                                   const std::optional<session::TurnOrigin>& set_aside,
                                   const std::vector<session::TurnOrigin>& queued) {
    std::vector<std::uint64_t> held;
    const auto take = [&](const session::TurnOrigin& origin) {
        const auto id = request_of(origin);
        if (!id || id == request || std::ranges::find(held, *id) != held.end()) return;
        held.push_back(*id);
    };
    if (set_aside) take(*set_aside);
    for (const auto& origin : queued) take(origin);
    return held;
}

std::vector<std::uint64_t> staged_requests(const refresh_store::Store& queue, const std::string& sid,
                                           const std::set<std::string>& listed) {
    const auto& operations = queue.data().operations;
    const auto newest = std::find_if(operations.rbegin(), operations.rend(), [&](const refresh_store::Operation& op) {
        return op.target_sid == sid && open_phase(op.phase);
    });
    if (newest == operations.rend()) return {};
    const auto custody = queue.custody(*newest);
    std::vector<std::uint64_t> staged;
    for (const auto& input : queue.data().inputs) {
        // The operation's agent is the provenance its inputs were queued under.
        if (input.source != newest->source || input.state != refresh_store::InputState::queued ||
            refresh_store::cancel_unreported(input))
            continue;
        const std::string& holder = input.holder();
        if (!custody.contains(holder)) continue;
        if (holder != sid && listed.contains(holder)) continue;
        if (const auto id = request_of(input.origin)) staged.push_back(*id);
    }
    return staged;
}

void attach_parked(std::vector<Entry>& entries, const std::vector<Parked>& parked) {
    for (const auto& row : parked) {
        Entry* chosen = nullptr;
        for (auto& entry : entries)
            if (entry.sid == row.sid && entry.agent == row.agent) {
                chosen = &entry;
                break;
            }
        if (chosen == nullptr) {
            for (auto& entry : entries) {
                if (entry.agent != row.agent) continue;
                // The later entry wins a full tie.
                if (chosen == nullptr || entry.since > chosen->since ||
                    (entry.since == chosen->since && entry.sid >= chosen->sid))
                    chosen = &entry;
            }
        }
        if (chosen != nullptr) chosen->held.push_back(row.request);
    }
}

struct Publishing::Registry {
    explicit Registry(rt::Clock& time) : clock{&time} {}
    rt::Clock* clock;
    std::atomic<std::uint64_t> counter{0};
    mutable std::mutex mutex;
    std::map<std::string, Pending> entries;  // guarded by mutex
};

Publishing::Publishing(std::string sid, std::shared_ptr<Registry> registry, std::uint64_t token)
    : sid_{std::move(sid)}, registry_{std::move(registry)}, token_{token} {}

Publishing::Publishing(Publishing&& other) noexcept
    : sid_{std::move(other.sid_)}, registry_{std::move(other.registry_)}, token_{other.token_} {}

Publishing& Publishing::operator=(Publishing&& other) noexcept {
    if (this != &other) {
        release();
        sid_ = std::move(other.sid_);
        registry_ = std::move(other.registry_);
        token_ = other.token_;
    }
    return *this;
}

Publishing::~Publishing() { release(); }

void Publishing::release() {
    if (!registry_) return;
    const auto registry = std::exchange(registry_, nullptr);
    const std::lock_guard lock{registry->mutex};
    const auto found = registry->entries.find(sid_);
    if (found == registry->entries.end()) return;
    std::erase(found->second.tokens, token_);
    if (found->second.tokens.empty()) registry->entries.erase(found);
}

Unpublished::Unpublished(rt::Clock& clock) : registry_{std::make_shared<Publishing::Registry>(clock)} {}

Publishing Unpublished::begin(const std::string& sid, std::optional<std::uint64_t> agent, bool scoped,
                              const std::optional<session::AgentProvenance>& provenance) {
    const std::uint64_t token = registry_->counter.fetch_add(1) + 1;
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                           registry_->clock->wall_now().time_since_epoch())
                           .count();
    {
        const std::lock_guard lock{registry_->mutex};
        auto [entry, created] = registry_->entries.try_emplace(sid);
        if (created) {
            entry->second.agent = agent;
            entry->second.provenance = provenance;
            entry->second.since = since > 0 ? static_cast<std::uint64_t>(since) : 0;
            entry->second.scoped = scoped;
        }
        entry->second.tokens.push_back(token);
    }
    return Publishing{sid, registry_, token};
}

void Unpublished::observe(const session::SessionSummary& summary) {
    const std::lock_guard lock{registry_->mutex};
    const auto found = registry_->entries.find(summary.sid);
    if (found == registry_->entries.end()) return;
    if (session::is_final(summary.state))
        registry_->entries.erase(found);
    else
        found->second.summary = summary;
}

std::vector<std::pair<std::string, Pending>> Unpublished::snapshot() const {
    const std::lock_guard lock{registry_->mutex};
    return {registry_->entries.begin(), registry_->entries.end()};
}

std::optional<Asks::Instant> Asks::claim(const std::string& sid, Instant now) {
    std::erase_if(claims_, [&](const auto& claim) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - claim.second) >= report_claim_life;
    });
    if (claims_.contains(sid)) return std::nullopt;
    claims_[sid] = now;
    return now;
}

void Asks::release(const std::string& sid, Instant at) {
    if (const auto found = claims_.find(sid); found != claims_.end() && found->second == at) claims_.erase(found);
}

std::vector<std::string> parse_report(const Json& data) {
    std::vector<std::string> ids;
    if (!data.is_object()) return ids;
    const auto report = data.find("report");
    if (report == data.end() || !report->is_array()) return ids;
    const auto usable = [](const std::string& id) {
        return !id.empty() && id.size() <= sid_chars && std::ranges::all_of(id, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
    };
    for (const auto& element : *report) {
        if (!element.is_string()) continue;
        const auto& id = element.get_ref<const std::string&>();
        if (!usable(id) || std::ranges::find(ids, id) != ids.end()) continue;
        if (ids.size() == most_report_requests) break;
        ids.push_back(id);
    }
    return ids;
}

std::optional<Inventory> collect(framework::App& app, const std::vector<Parked>& parked) {
    auto* registry = app.try_state<SessionsState>();
    const auto* auth = app.try_state<auth::AuthState>();
    const auto* claims = app.try_state<ReportClaims>();
    if (registry == nullptr || auth == nullptr || claims == nullptr || !claims->collect_sessions) return std::nullopt;
    const auto context = auth->context();
    if (!context) return std::nullopt;
    return claims->collect_sessions(*registry, app.state<context_refresh::RefreshState>(), *context, parked);
}

}  // namespace corvane::agents::inventory
