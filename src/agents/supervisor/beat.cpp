#include "agents/supervisor/beat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "agents/accounts/profiles/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "agents/runtime/state/values.h"
#include "agents/accounts/profiles/views.h"
#include "agents/supervisor/declaration.h"
#include "agents/supervisor/ops.h"
#include "agents/supervisor/stops.h"
#include "machine/handout.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/owners.h"
#include "rt/off_worker.h"

namespace corvane::agents::supervisor {

namespace {

constexpr std::string_view beat_log = "corvane::agents::supervisor";
constexpr std::uint64_t default_idle_minutes = 30;
constexpr std::uint64_t least_idle_minutes = 5;
constexpr std::uint64_t most_idle_minutes = 1440;

const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A non-negative whole number; anything else reads as absent.
std::optional<std::uint64_t> whole(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto signed_value = value->get<std::int64_t>();
        return signed_value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(signed_value));
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (number >= 0 && std::floor(number) == number && number < 18446744073709551616.0)
            return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

bool is_true(const json::Value* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::optional<std::string> text(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Policy policy_of(const json::Value* value) {
    const auto word = text(value);
    if (word == "keep_ready") return Policy::keep_ready;
    if (word == "on_demand") return Policy::on_demand;
    if (word == "idle_stop") return Policy::idle_stop;
    return Policy::manual;
}

std::string_view debug_name(Policy policy) {
    switch (policy) {
        case Policy::keep_ready: return "KeepReady";
        case Policy::on_demand: return "OnDemand";
        case Policy::idle_stop: return "IdleStop";
        case Policy::manual: return "Manual";
    }
    return "Manual";
}

std::string_view policy_word(Policy policy) {
    switch (policy) {
        case Policy::keep_ready: return "keep_ready";
        case Policy::on_demand: return "on_demand";
        case Policy::idle_stop: return "idle_stop";
        case Policy::manual: return "manual";
    }
    return "manual";
}

std::optional<PolicyRow> read_row(const json::Value& element) {
    const auto agent = whole(member(element, "agent"));
    if (!agent || *agent == 0) return std::nullopt;
    PolicyRow row;
    row.agent = *agent;
    row.group = whole(member(element, "group")).value_or(0);
    row.policy = policy_of(member(element, "session_policy"));
    if (const auto idle = whole(member(element, "idle_minutes")))
        row.idle_minutes = std::clamp(*idle, least_idle_minutes, most_idle_minutes);
    else
        row.idle_minutes = default_idle_minutes;
    row.home = is_true(member(element, "home"));
    if (const auto* wake = member(element, "wake"); wake != nullptr && wake->is_array())
        for (const auto& id : *wake)
            if (const auto request = whole(&id)) row.wake.push_back(*request);
    const auto parent = whole(member(element, "parent"));
    const auto index = whole(member(element, "worker_index"));
    if (parent && *parent != 0 && *parent != row.agent && index && *index >= 1 &&
        *index <= std::numeric_limits<std::uint32_t>::max())
        row.worker = WorkerOfRow{.parent = *parent, .index = static_cast<std::uint32_t>(*index)};
    row.ownership_epoch = whole(member(element, "ownership_epoch")).value_or(0);
    row.allow_paid_usage = is_true(member(element, "allow_paid_usage"));
    row.sleeping = is_true(member(element, "sleeping"));
    row.sleep_revision = whole(member(element, "sleep_revision")).value_or(0);
    row.workspace_accounts = text(member(element, "accounts")) == "workspace";
    return row;
}

std::optional<StopRow> read_stop(const json::Value& element) {
    const auto cause = text(member(element, "cause"));
    if (cause == "context") return std::nullopt;
    const auto agent = whole(member(element, "agent"));
    if (!agent || *agent == 0) return std::nullopt;
    const auto reason = text(member(element, "reason"));
    StopRow row;
    if (reason == "retired")
        row.reason.kind = StopKind::retired;
    else if (reason == "elsewhere")
        row.reason.kind = StopKind::elsewhere;
    else if (reason == "restart")
        row.reason.kind = StopKind::restart;
    else
        return std::nullopt;
    row.agent = *agent;
    row.ownership_epoch = whole(member(element, "ownership_epoch")).value_or(0);
    if (row.reason.kind == StopKind::restart) {
        if (auto sid = text(member(element, "sid")); sid && !sid->empty()) row.sid = std::move(sid);
        if (auto label = text(member(element, "restart")); label && !label->empty()) row.restart = std::move(label);
    } else if (cause == "transferred") {
        row.reason.kind = StopKind::transferred;
    }
    return row;
}

std::optional<ParkClear> read_clear(const json::Value& element) {
    if (text(member(element, "reason")) != "clear_park") return std::nullopt;
    auto clear = text(member(element, "clear"));
    const auto epoch = whole(member(element, "ownership_epoch"));
    const auto agent = whole(member(element, "agent"));
    const auto park_at = whole(member(element, "park_at"));
    if (!clear || clear->empty() || !epoch || !agent || *agent == 0 || !park_at) return std::nullopt;
    return ParkClear{.clear = std::move(*clear), .ownership_epoch = *epoch, .agent = *agent, .park_at = *park_at};
}

template <typename Row, typename Read>
std::vector<Row> read_stop_array(const json::Value& data, Read read) {
    std::vector<Row> out;
    const auto* stop = member(data, "stop");
    if (stop == nullptr || !stop->is_array()) return out;
    for (const auto& element : *stop)
        if (auto row = read(element)) out.push_back(std::move(*row));
    return out;
}

std::vector<profiles::PolicyFacts> facts_of(const std::vector<PolicyRow>& rows) {
    std::vector<profiles::PolicyFacts> out;
    for (const auto& row : rows)
        out.push_back(profiles::PolicyFacts{.agent = row.agent,
                                            .group = row.group,
                                            .ownership_epoch = row.ownership_epoch,
                                            .uses_workspace_accounts = row.workspace_accounts,
                                            .parent = row.worker ? row.worker->parent : 0,
                                            .worker_index = row.worker ? row.worker->index : 0});
    return out;
}

struct Published {
    bool changed = false;
    Cut cut;
};

// Under the commit fence: the worker links and followers of the rows, and
// what the declaration will cut.
Published publish_worker_links(profiles::ProfilesState& accounts, const auth::AuthContext& context,
                               const std::vector<PolicyRow>& rows, std::size_t limit) {
    const profiles::Person person{.origin = context.api_base, .user_id = context.user_id};
    const auto facts = facts_of(rows);
    auto links = profiles::links_from_rows(facts, person);
    return accounts.profiles.with([&](profiles::Profiles& registry) {
        auto followers = profiles::followers_from_rows(registry, facts, person);
        Published out;
        out.changed = profiles::publish_links(registry, std::move(links), std::move(followers));
        out.cut = declaration_order(own_bindings(registry, context), registry.worker_links, registry, limit).second;
        return out;
    });
}

// The parked asks it drops are given back, for their holds' release.
std::vector<inbox::Deliverable> note_beat(Supervisor& record, std::vector<PolicyRow> rows, const Cut& cut,
                                          std::size_t limit) {
    std::vector<inbox::Deliverable> dropped;
    const auto drop = [&](const std::vector<inbox::Deliverable>& asks) {
        dropped.insert(dropped.end(), asks.begin(), asks.end());
    };
    for (const auto& [agent, epoch] : cut.over)
        if (record.noted.insert(fmt::format("over_cap:{}", agent)).second)
            log::info(beat_log, "supervisor: agent {} not declared: this computer declares at most {} agents", agent,
                      limit);
    std::erase_if(record.noted, [&](const std::string& key) {
        if (!key.starts_with("over_cap:")) return false;
        const auto number = std::string_view{key}.substr(9);
        Agent agent = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), agent);
        if (error != std::errc{} || end != number.data() + number.size() || number.empty()) return false;
        return !cut.cut_agents.contains(agent);
    });
    record.over_cap = cut.cut_agents;
    for (const auto& row : rows)
        if (record.noted.insert(fmt::format("policy:{}:{}", row.agent, debug_name(row.policy))).second)
            log::info(beat_log, "supervisor: agent {} policy {}", row.agent, policy_word(row.policy));
    for (const auto& row : rows) {
        const auto stored = std::ranges::find(record.rows, row.agent, &PolicyRow::agent);
        const bool had = stored != record.rows.end();
        if (!row.sleeping && row.sleep_revision != 0 && (!had || stored->sleep_revision < row.sleep_revision)) {
            record.release_latch(row.agent, false, true);
            record.wakes.erase(row.agent);
        }
        if (had && stored->ownership_epoch != row.ownership_epoch) {
            const Agent agent = row.agent;
            if (const auto parked = record.parked.find(agent); parked != record.parked.end()) drop(parked->second);
            record.parked.erase(agent);
            record.stopped.erase(agent);
            record.needs_you.erase(agent);
            record.forget_page_refusal(agent);
            record.crashed.erase(agent);
            record.budget_parked.erase(agent);
            record.budget_fresh.erase(agent);
            record.refusal_detail.erase(agent);
            record.drop_refusal(agent);
            record.blocks.erase(agent);
            record.block_bindings.erase(agent);
            record.starting.erase(agent);
        }
        if (had && stored->allow_paid_usage != row.allow_paid_usage) {
            record.blocks.erase(row.agent);
            record.block_bindings.erase(row.agent);
            record.drop_refusal(row.agent);
            record.refusal_detail.erase(row.agent);
        }
    }
    record.rows = std::move(rows);
    std::set<Agent> listed;
    for (const auto& row : record.rows) listed.insert(row.agent);
    const auto unlisted = std::erase_if(record.parked, [&](const auto& entry) {
        if (listed.contains(entry.first)) return false;
        drop(entry.second);
        return true;
    });
    std::erase_if(record.refusal_detail, [&](const auto& entry) { return !listed.contains(entry.first); });
    if (unlisted != 0) log::info(beat_log, "supervisor: parked asks for {} unlisted agent(s) dropped", unlisted);
    return dropped;
}

}  // namespace

std::vector<PolicyRow> parse_rows(const json::Value& agents) {
    std::vector<PolicyRow> out;
    if (!agents.is_array()) return out;
    for (const auto& element : agents)
        if (auto row = read_row(element)) out.push_back(std::move(*row));
    return out;
}

std::vector<StopRow> parse_stops(const json::Value& data) { return read_stop_array<StopRow>(data, read_stop); }

std::vector<ParkClear> parse_park_clears(const json::Value& data) {
    return read_stop_array<ParkClear>(data, read_clear);
}

std::vector<PolicyRow> settle_worker_rows(std::vector<PolicyRow> rows) {
    std::map<Agent, std::pair<std::uint64_t, bool>> leaders;
    for (const auto& row : rows)
        if (!row.worker) leaders.try_emplace(row.agent, row.group, row.home);
    std::vector<PolicyRow> out;
    for (auto& row : rows) {
        if (row.worker) {
            const auto leader = leaders.find(row.worker->parent);
            if (leader == leaders.end() || leader->second.first != row.group) continue;
            row.home = leader->second.second;
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::pair<std::vector<profiles::AgentBinding>, Cut> declaration_order(std::vector<profiles::AgentBinding> bindings,
                                                                     const std::vector<profiles::WorkerLink>& links,
                                                                     const profiles::Profiles& registry,
                                                                     std::size_t limit) {
    std::vector<profiles::AgentBinding> kept;
    Cut cut;
    std::set<std::pair<Agent, std::uint64_t>> seen;
    const auto take = [&](profiles::AgentBinding binding) -> bool {
        const std::pair pair{binding.agent, binding.ownership_epoch};
        if (!seen.insert(pair).second) return true;
        if (kept.size() < limit) {
            kept.push_back(std::move(binding));
            return true;
        }
        cut.over.push_back(pair);
        return false;
    };
    for (auto& binding : bindings) take(std::move(binding));
    std::erase_if(cut.over, [&](const auto& pair) {
        return std::ranges::any_of(kept, [&](const auto& binding) { return binding.agent == pair.first; });
    });
    for (const auto& [agent, epoch] : cut.over) cut.cut_agents.insert(agent);
    struct Move {
        std::size_t position;
        std::uint32_t index;
        profiles::AgentBinding binding;
    };
    std::vector<Move> moves;
    for (const auto& link : links) {
        const auto leader = std::ranges::find_if(kept, [&](const auto& binding) { return binding.key() == link.parent; });
        auto worker = leader == kept.end() ? std::nullopt : registry.effective_binding(link.worker);
        if (!worker) {
            cut.cut_agents.insert(link.worker.agent);
            continue;
        }
        moves.push_back(Move{static_cast<std::size_t>(leader - kept.begin()), link.worker_index, std::move(*worker)});
    }
    std::ranges::stable_sort(moves, [](const Move& a, const Move& b) {
        return std::pair{a.position, a.index} < std::pair{b.position, b.index};
    });
    for (auto& move : moves) {
        const Agent agent = move.binding.agent;
        if (!take(std::move(move.binding))) cut.cut_agents.insert(agent);
    }
    return {std::move(kept), std::move(cut)};
}

std::vector<profiles::AgentBinding> own_bindings(const profiles::Profiles& registry, const auth::AuthContext& context) {
    const profiles::Person person{.origin = context.api_base, .user_id = context.user_id};
    if (!person.user_id) return {};
    return profiles::own_bindings(registry, person, registry.followers);
}

namespace {

// A stop cancels the agent's refreshes, which rewrites the input queue's
// file: the beat's and the realtime link's stop rows alike are applied off
// the runtime worker their reader resumes on.
boost::asio::awaitable<void> apply_stops_off_worker(framework::App& app, std::vector<StopRow> stops) {
    co_await rt::off_worker([&app, &stops] { apply_stops(app, std::move(stops)); });
}

}  // namespace

boost::asio::awaitable<void> on_beat(framework::App& app, std::optional<std::vector<PolicyRow>> rows,
                                     std::vector<StopRow> stops, std::vector<ParkClear> clears) {
    std::optional<std::vector<PolicyRow>> settled;
    if (rows) settled = settle_worker_rows(std::move(*rows));
    auto* accounts = app.try_state<profiles::ProfilesState>();
    const auto* handout = app.try_state<machine::AgentsHandout>();
    const std::size_t limit =
        handout == nullptr ? 0 : (handout->agents_max.load() == 0 ? default_declared : handout->agents_max.load());
    Published published;
    if (settled && accounts != nullptr)
        if (auto* auth = app.try_state<auth::AuthState>())
            if (const auto context = auth->context()) {
                auto fenced = co_await auth->fenced_async(
                    app.state<rt::Runtime>(), *context, auth::fence_wait,
                    [&]() -> std::expected<Published, std::string> {
                        return publish_worker_links(*accounts, *context, *settled, limit);
                    });
                if (fenced) published = std::move(*fenced);
            }
    std::vector<inbox::Deliverable> dropped;
    {
        auto record = lock(app);
        if (!record) co_return;
        if (settled) dropped = note_beat(**record, std::move(*settled), published.cut, limit);
    }
    drop_parked(app, dropped);
    co_await apply_stops_off_worker(app, std::move(stops));
    apply_park_clears(app, std::move(clears));
    if (const auto* act = actions(app)) act->kick_refresh(app);
    replan(app);
    if (published.changed) wake_beat(app);
}

void apply_park_clears(framework::App& app, std::vector<ParkClear> clears) {
    for (const auto& clear : clears) {
        const auto label = fmt::format("park at {}", clear.park_at);
        std::optional<std::string_view> ignored;
        {
            auto record = lock(app);
            if (!record) return;
            const bool listed = std::ranges::any_of((*record)->rows, [&](const PolicyRow& row) {
                return row.agent == clear.agent && row.ownership_epoch == clear.ownership_epoch;
            });
            if (!listed)
                ignored = "names an agent at an epoch this computer does not list";
            else if (actions(app)->clear_park(app, fmt::format("agent:{}", clear.agent), clear.park_at))
                (*record)->clear_resource_limit(clear.agent);
            else
                ignored = "names no park held here";
        }
        if (ignored) {
            log::info(beat_log, "supervisor: clear {} for agent {} {} ({}) — ignored", clear.clear, clear.agent,
                      *ignored, label);
            continue;
        }
        log::info(beat_log, "supervisor: agent {} started again from Corvane — {} lifted (clear {}), one start follows",
                  clear.agent, label, clear.clear);
        schedule_replan(app);
        wake_beat(app);
    }
}

void set_server_words(framework::App& app, std::optional<bool> startup_pending) {
    if (auto record = lock(app)) (*record)->server_words = startup_pending.value_or(false);
}

std::set<Agent> declared_agents(framework::App& app) {
    std::set<Agent> out;
    if (auto record = lock(app))
        for (const auto& row : (*record)->rows) out.insert(row.agent);
    return out;
}

namespace {

template <typename T>
std::vector<T> rows_of(const realtime::OwnedRows& owned) {
    if (const auto* rows = std::any_cast<std::vector<T>>(&owned.rows)) return *rows;
    return {};
}

template <typename T>
realtime::OwnedRows owned(std::vector<T> rows) {
    const auto count = rows.size();
    return realtime::OwnedRows{.rows = std::move(rows), .count = count};
}

std::vector<json::Value> elements(const json::Value& array) { return {array.begin(), array.end()}; }

}  // namespace

void connect(framework::App& app, machine::Owners& owners) {
    auto& routes = owners.routes;
    routes.readers.parse_stops = [](const json::Value& data) { return owned(parse_stops(data)); };
    routes.readers.parse_park_clears = [](const json::Value& data) { return owned(parse_park_clears(data)); };
    routes.declared_agents = [&app] {
        std::set<realtime::AgentId> out;
        for (const auto agent : declared_agents(app)) out.insert(static_cast<realtime::AgentId>(agent));
        return out;
    };
    routes.apply_stops = [&app](const realtime::OwnedRows& rows) {
        agents::task_group(app.state<rt::Runtime>())
            .spawn("supervisor: stop rows", [](framework::App& app, std::vector<StopRow> stops) -> boost::asio::awaitable<void> {
                co_await apply_stops_off_worker(app, std::move(stops));
                schedule_replan(app);
            }(app, rows_of<StopRow>(rows)));
    };
    routes.apply_park_clears = [&app](const realtime::OwnedRows& rows) {
        apply_park_clears(app, rows_of<ParkClear>(rows));
    };
    owners.parse_agent_rows = [](const json::Value& agents) { return owned(parse_rows(agents)); };
    owners.set_server_words = [&app](std::optional<bool> words) { set_server_words(app, words); };
    owners.supervisor_on_beat = [&app](const std::optional<realtime::OwnedRows>& rows,
                                       const realtime::OwnedRows& stops, const realtime::OwnedRows& clears) {
        std::optional<std::vector<PolicyRow>> policy;
        if (rows) policy = rows_of<PolicyRow>(*rows);
        return on_beat(app, std::move(policy), rows_of<StopRow>(stops), rows_of<ParkClear>(clears));
    };
    owners.declaration = [&app] { return elements(declaration(app)); };
    owners.agents_over = [&app]() -> std::optional<std::vector<json::Value>> {
        auto over = agents_over(app);
        if (!over) return std::nullopt;
        return elements(*over);
    };
    owners.parked_asks = [&app] { return parked_asks(app); };
}

}  // namespace corvane::agents::supervisor
