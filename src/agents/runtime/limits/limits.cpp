#include "agents/runtime/limits/limits.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "agents/capacity/capacity.h"
#include "agents/capacity/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/identity/identity.h"
#include "agents/engines/state.h"
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/state.h"
#include "agents/accounts/profiles/profiles.h"

namespace corvane::agents {

namespace {

using Json = nlohmann::ordered_json;

// A time as an integer: floats, text, null and unsigned values past the
// signed range read as 0.
std::int64_t integer_of(const Json* value) {
    if (value == nullptr) return 0;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                        : static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return 0;
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool present(const Json* value) { return value != nullptr && !value->is_null(); }

// The first member of `meta` whose name ends with "/rateLimit".
const Json* rate_limit_of(const Json& meta) {
    static constexpr std::string_view suffix = "/rateLimit";
    for (auto it = meta.begin(); it != meta.end(); ++it) {
        if (it.key().ends_with(suffix)) return &it.value();
    }
    return nullptr;
}

Json make_entry(const std::string& key, const Json& limit, const Json* utilization, const Json* resets_at,
                const Json& at) {
    Json info = Json::object();
    info["rateLimitType"] = key;
    if (utilization != nullptr && utilization->is_number()) {
        info["utilization"] = normalised_utilization(utilization->get<double>());
    }
    if (present(resets_at)) info["resetsAt"] = *resets_at;
    const Json* type = member(limit, "rateLimitType");
    const Json* status = member(limit, "status");
    if (present(status) && (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() == key)) {
        info["status"] = *status;
    }
    if (const Json* v = member(limit, "overageStatus"); present(v)) info["overageStatus"] = *v;
    if (const Json* v = member(limit, "isUsingOverage"); present(v)) info["isUsingOverage"] = *v;
    return Json{{"info", std::move(info)}, {"at", at}};
}

const Json* pointer(const Json& value, const char* info_member) {
    const Json* info = member(value, "info");
    return info == nullptr ? nullptr : member(*info, info_member);
}

// An overage fact survives updates that do not repeat it, with when it was
// observed and until when it holds.
void carry_overage(const Json& stored, Json& fresh) {
    const Json* was = pointer(stored, "isUsingOverage");
    if (was == nullptr || !was->is_boolean()) return;
    if (const Json* now = pointer(fresh, "isUsingOverage"); now != nullptr && now->is_boolean()) return;
    if (!fresh.is_object()) fresh = Json::object();
    Json& info = fresh["info"];
    if (!info.is_object()) info = Json::object();
    info["isUsingOverage"] = *was;
    const Json* observed = pointer(stored, "overageObservedAt");
    if (observed == nullptr) observed = member(stored, "at");
    info["overageObservedAt"] = observed != nullptr ? *observed : Json(nullptr);
    const Json* until = pointer(stored, "overageFactUntil");
    if (until == nullptr) until = pointer(stored, "resetsAt");
    info["overageFactUntil"] = until != nullptr ? *until : Json(nullptr);
}

capacity::AccountKey key_of(engines::EngineId engine, std::string_view account) {
    return {std::string{engines::wire_name(engine)}, std::string{account}};
}

}  // namespace

double normalised_utilization(double used) {
    double v = used > 1.0 ? used : used * 100.0;
    if (std::isnan(v)) v = 0.0;
    v = std::clamp(v, 0.0, 100.0);
    return std::round(v * 10.0) / 10.0;  // std::round rounds half away from zero
}

std::vector<LimitEntry> limit_entries(const Json& update) {
    std::vector<LimitEntry> entries;
    const Json* meta = member(update, "meta");
    if (meta == nullptr || !meta->is_object()) return entries;
    const Json* limit = rate_limit_of(*meta);
    if (limit == nullptr || !limit->is_object()) return entries;
    const Json* at_member = member(update, "at");
    const Json at = at_member != nullptr ? *at_member : Json(nullptr);

    const Json* type = member(*limit, "rateLimitType");
    const Json* status = member(*limit, "status");
    const bool rejected = status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "rejected";
    const bool typed = type != nullptr && type->is_string();

    if (const Json* windows = member(*limit, "unifiedWindows"); windows != nullptr && windows->is_object()) {
        for (auto it = windows->begin(); it != windows->end(); ++it) {
            const Json* utilization = member(it.value(), "utilization");
            const bool numeric = utilization != nullptr && utilization->is_number();
            const bool rejected_window = rejected && typed && type->get_ref<const std::string&>() == it.key();
            if (!numeric && !rejected_window) continue;
            entries.emplace_back(it.key(), make_entry(it.key(), *limit, utilization, member(it.value(), "resetsAt"), at));
        }
    }
    if (!typed) return entries;
    const auto& name = type->get_ref<const std::string&>();
    if (!entries.empty()) {
        if (!rejected) return entries;
        for (const auto& entry : entries) {
            if (entry.first == name) return entries;
        }
    }
    entries.emplace_back(name, make_entry(name, *limit, member(*limit, "utilization"), member(*limit, "resetsAt"), at));
    return entries;
}

bool remember_limits(capacity::CapacityState& state, engines::EngineId engine, std::string_view account,
                     std::string key, Json value) {
    return state.limits.with([&](auto& limits) {
        auto& entries = limits[key_of(engine, account)];
        const auto it = entries.find(key);
        if (it == entries.end()) {
            entries.emplace(std::move(key), std::move(value));
            return true;
        }
        if (integer_of(member(it->second, "at")) > integer_of(member(value, "at"))) return false;
        carry_overage(it->second, value);
        const Json* before = member(it->second, "info");
        const Json* after = member(value, "info");
        bool changed = false;
        if (before == nullptr || after == nullptr) {
            changed = (before == nullptr) != (after == nullptr);
        } else {
            // Member order does not count.
            changed = nlohmann::json(*before) != nlohmann::json(*after);
        }
        it->second = std::move(value);
        return changed;
    });
}

LimitMap limits_of(capacity::CapacityState& state, engines::EngineId engine, std::string_view account) {
    return state.limits.with([&](const auto& limits) {
        const auto it = limits.find(key_of(engine, account));
        return it == limits.end() ? LimitMap{} : it->second;
    });
}

void merge_profile_limits(capacity::CapacityState& state, const engines::EnginesState& engine_state,
                          const options::OptionsState& option_state, const profiles::Profiles& registry,
                          std::vector<engines::EngineReadiness>& rows) {
    registry.apply_labels(rows);
    const auto stored = engine_state.engines.copy();
    // One lock order for every holder of two of these.
    state.limits.with([&](const auto& limits) {
        state.limits_read_at.with([&](const auto& read_at) {
            state.probe_errors.with([&](const auto& errors) {
                state.ledger.with([&](const capacity::Ledger& ledger) {
                    option_state.catalogs.with([&](const options::Catalogs& catalogs) {
                        for (auto& row : rows) {
                            const std::string engine{engines::wire_name(row.id)};
                            const engines::EngineReadiness* source = nullptr;
                            for (const auto& s : stored) {
                                if (s.id == row.id) source = &s;
                            }
                            for (auto& p : row.profiles) {
                                if (source != nullptr) {
                                    if (const auto* s = source->profile(p.id); s != nullptr) {
                                        p.account = s->account;
                                        p.signed_in = s->signed_in;
                                        p.billing = s->billing;
                                        p.ready = s->ready;
                                    }
                                }
                                const capacity::AccountKey key{engine, p.id};
                                p.capacity = capacity::to_json(ledger.snapshot(engine + "/" + p.id));
                                p.limits.reset();
                                if (const auto it = limits.find(key); it != limits.end() && !it->second.empty()) {
                                    Json object = Json::object();
                                    for (const auto& [name, value] : it->second) object[name] = value;
                                    p.limits = std::move(object);
                                }
                                p.limits_probe.reset();
                                if (const auto it = errors.find(key); it != errors.end()) {
                                    p.limits_probe = engines::LimitsProbe{.state = engines::LimitsProbe::State::failed,
                                                                          .at = it->second.second,
                                                                          .reason = it->second.first};
                                } else if (const auto at = read_at.find(key); at != read_at.end()) {
                                    p.limits_probe = engines::LimitsProbe{
                                        .state = engines::LimitsProbe::State::ok, .at = at->second, .reason = std::nullopt};
                                }
                                p.model_catalog = options::to_json(catalogs.catalog_for(engine, p.id));
                            }
                            row.model_catalog_revision = catalogs.revision();
                            identity::publish(row);
                        }
                    });
                });
            });
        });
    });
}

}  // namespace corvane::agents
