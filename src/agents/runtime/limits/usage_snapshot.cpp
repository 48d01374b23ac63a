#include "agents/runtime/limits/usage_snapshot.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/usage.h"
#include "framework/app.h"
#include "agents/accounts/profiles/state.h"

namespace corvane::agents {

namespace {

using Json = nlohmann::ordered_json;

bool fits_signed(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return value.is_number_integer();
}

Json window_of(const std::string& key, const Json& entry) {
    static const Json none = Json::object();
    const Json& info = entry.is_object() && entry.contains("info") && entry["info"].is_object() ? entry["info"] : none;
    Json window = Json::object();
    window["type"] = key;
    window["utilization"] =
        info.contains("utilization") && info["utilization"].is_number() ? Json(info["utilization"].get<double>())
                                                                       : Json(nullptr);
    if (info.contains("status")) window["status"] = info["status"];
    if (info.contains("isUsingOverage")) window["is_using_overage"] = info["isUsingOverage"];
    if (info.contains("resetsAt") && fits_signed(info["resetsAt"])) window["resets_at"] = info["resetsAt"];
    if (entry.is_object() && entry.contains("at") && fits_signed(entry["at"])) window["at"] = entry["at"];
    return window;
}

bool has_utilization(const usage::Entries& entries) {
    return std::ranges::any_of(entries, [](const auto& e) {
        const auto& v = e.second;
        return v.is_object() && v.contains("info") && v["info"].is_object() && v["info"].contains("utilization") &&
               v["info"]["utilization"].is_number();
    });
}

}  // namespace

Json usage_snapshot(capacity::CapacityState& state, profiles::ProfilesState& accounts,
                    const engines::EnginesState& engine_state, std::int64_t now) {
    const auto rows = engine_state.engines.copy();
    return accounts.profiles.with([&](const profiles::Profiles& registry) {
        auto limits = state.limits.copy();
        for (const auto& row : rows) {
            for (const auto& account : row.profiles) {
                limits.try_emplace(capacity::AccountKey{std::string{engines::wire_name(row.id)}, account.id});
            }
        }
        std::vector<Json> out;
        for (const auto& [key, entries] : limits) {
            const auto& [engine_name, id] = key;
            const auto engine = engines::parse_engine(engine_name);
            if (!engine) continue;
            // A converted shared account lives on as separate accounts.
            if (id == profiles::default_id && registry.default_conversions.contains(engine_name)) continue;
            const auto label = registry.label(engine_name, id);
            if (!label) continue;

            const engines::ProfileReadiness* account = nullptr;
            for (const auto& row : rows) {
                if (row.id == *engine) account = row.profile(id);
            }
            const auto signed_in = account != nullptr ? account->signed_in.state : engines::SignedIn::State::unknown;
            const auto billing = account != nullptr ? account->billing : engines::Billing::unknown;
            if (id == profiles::default_id && signed_in != engines::SignedIn::State::yes && !has_utilization(entries) &&
                !registry.binds(engine_name, id)) {
                continue;
            }

            Json windows = Json::array();
            for (const auto& [name, entry] : entries) windows.push_back(window_of(name, entry));
            Json row = Json::object();
            row["engine"] = engine_name;
            row["profile"] = id;
            row["label"] = *label;
            row["billing_mode"] = usage::billing_mode(billing, entries, now);
            row["state"] =
                usage::account_state(signed_in, engines::spec(*engine).usage_probe.has_value(), billing, entries);
            row["windows"] = std::move(windows);
            if (account != nullptr && account->provider && account->provider->kind == engines::ProviderKind::third_party &&
                account->provider->label) {
                row["provider"] = *account->provider->label;
            }
            out.push_back(std::move(row));
        }
        std::ranges::stable_sort(out, [](const Json& a, const Json& b) {
            const auto field = [](const Json& r, const char* name) {
                return r.contains(name) && r[name].is_string() ? r[name].get<std::string>() : std::string{};
            };
            return std::pair{field(a, "engine"), field(a, "profile")} < std::pair{field(b, "engine"), field(b, "profile")};
        });
        Json list = Json::array();
        for (auto& row : out) list.push_back(std::move(row));
        return list;
    });
}

Json usage_snapshot(framework::App& app) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return usage_snapshot(app.state<capacity::CapacityState>(), app.state<profiles::ProfilesState>(),
                          app.state<engines::EnginesState>(), std::max<std::int64_t>(secs, 0));
}

}  // namespace corvane::agents
