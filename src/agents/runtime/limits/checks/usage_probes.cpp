#include "agents/runtime/limits/checks/usage_probes.h"

#include <map>
#include <set>
#include <variant>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/capacity.h"
#include "agents/capacity/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/identity/identity.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/state/sessions.h"
#include "agents/accounts/profiles/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/state.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"
#include "text/overloaded.h"

namespace corvane::agents {

namespace {

using engines::EngineId;
using engines::EngineReadiness;
using engines::ProfileReadiness;
using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "agents";
constexpr std::chrono::seconds probe_max_age{180};
constexpr std::chrono::seconds start_max_age{120};

using Pair = std::pair<EngineId, std::string>;

capacity::AccountKey key_of(EngineId engine, const std::string& account) {
    return {std::string{engines::wire_name(engine)}, account};
}

std::set<Pair> in_use(SessionsState& state) {
    auto live = state.sessions.with([](const auto& sessions) {
        std::vector<std::shared_ptr<session::Session>> copied;
        for (const auto& [sid, session] : sessions) copied.push_back(session);
        return copied;
    });
    std::set<Pair> used;
    for (const auto& session : live) {
        const auto now = session->state();
        if (now != session::State::starting && now != session::State::running && now != session::State::waiting)
            continue;
        const auto summary = session->summary();
        if (const auto engine = engines::parse_engine(summary.engine)) used.emplace(*engine, summary.profile);
    }
    return used;
}

// Ready Claude accounts that no session has told their model list yet,
// while the adapter is the one whose sessions do not list them up front.
std::set<Pair> unlisted(const options::OptionsState& option_state, const std::vector<EngineReadiness>& rows) {
    std::set<Pair> found;
    const auto& claude = engines::spec(EngineId::claude);
    for (const auto& row : rows) {
        if (row.id != EngineId::claude) continue;
        const auto* installed = row.adapter.installed();
        if (installed == nullptr || !claude.install_version || installed->version != *claude.install_version) continue;
        option_state.catalogs.with([&](const options::Catalogs& catalogs) {
            for (const auto& account : row.profiles) {
                if (!account.ready) continue;
                if (catalogs.catalog_for(engines::wire_name(row.id), account.id).state !=
                    options::ModelCatalog::State::last_advertised)
                    found.emplace(row.id, account.id);
            }
        });
    }
    return found;
}

bool wanted(const ProbeTarget& target, const engines::EngineSpec& descriptor, const Pair& account,
            const std::set<Pair>& used, const std::set<Pair>& unlisted_accounts) {
    // An account the usage reading names, or one the list leaves out, is
    // probed whatever was asked.
    const bool always = descriptor.account_from_usage || unlisted_accounts.contains(account);
    return std::visit(text::overloaded{
                          [](const ProbeAll&) { return true; },
                          [&](const ProbeOneAccount& one) {
                              return always || (one.engine == account.first && one.account == account.second);
                          },
                          [&](const ProbeRoutine&) {
                              return always || account.second == profiles::default_id || used.contains(account);
                          },
                      },
                      target);
}

std::string utilization_text(const Json& entry) {
    if (entry.is_object())
        if (const auto info = entry.find("info"); info != entry.end() && info->is_object())
            if (const auto used = info->find("utilization"); used != info->end()) return used->dump();
    return "null";
}

void record_failure(rt::Clock& clock, capacity::CapacityState& capacity, EngineId engine, const std::string& account,
                    const std::string& message) {
    const auto key = key_of(engine, account);
    const auto now = usage::now_secs(clock.wall_now());
    capacity.probes.with([&](auto& probes) { probes.erase(key); });
    const bool repeated = capacity.probe_errors.with([&](auto& errors) {
        const auto earlier = errors.find(key);
        const bool same = earlier != errors.end() && earlier->second.first == message;
        errors.insert_or_assign(key, std::pair{message, now});
        return same;
    });
    if (!repeated)
        log::warn(log_target, "agents: {} limits probe failed ({}): {}", engines::wire_name(engine), account, message);
}

// The row update of a successful read; true when the account's remembered
// limits were forgotten for a changed identity or sign-in.
bool update_row(capacity::CapacityState& capacity, engines::EnginesState& engine_state, EngineId engine,
                const std::string& account, const usage::Probed& probed) {
    const auto& descriptor = engines::spec(engine);
    if (!descriptor.account_from_usage && !probed.sign_in) return false;
    const bool changed = engine_state.engines.with([&](std::vector<EngineReadiness>& rows) {
        EngineReadiness* row = nullptr;
        for (auto& r : rows)
            if (r.id == engine) row = &r;
        if (row == nullptr) return false;
        const bool whole_ready = row->engine_ready();
        bool forget = false;
        if (auto* found = row->profile(account)) {
            const ProfileReadiness before = *found;
            std::optional<engines::Account> facts = probed.account;
            if (!facts && probed.plan) {
                facts = engines::Account{};
                facts->plan = probed.plan;
                facts->method = found->signed_in.method;
            }
            const bool stalled = probed.sign_in && probed.sign_in->state == engines::SignedIn::State::stalled;
            if (!stalled)
                forget = identity::changed(found->account, facts) ||
                         (probed.sign_in && probed.sign_in->state != engines::SignedIn::State::yes);
            found->account = std::move(facts);
            if (probed.sign_in) {
                found->signed_in = engines::SignedIn{.state = probed.sign_in->state, .method = probed.sign_in->method};
                found->billing = probed.billing;
                found->provider = probed.provider;
                found->ready = whole_ready && probed.sign_in->state == engines::SignedIn::State::yes;
            }
            options::stalled_carry(*found, &before);
        }
        engines::mirror_default_profile(*row);
        return forget;
    });
    if (!changed) return false;
    const auto key = key_of(engine, account);
    capacity.limits.with([&](auto& limits) { limits.erase(key); });
    capacity.limits_read_at.with([&](auto& read_at) { read_at.erase(key); });
    return true;
}

void record_success(rt::Clock& clock, capacity::CapacityState& capacity, engines::EnginesState& engine_state,
                    EngineId engine, const std::string& account, const usage::Probed& probed,
                    std::chrono::nanoseconds took) {
    const auto key = key_of(engine, account);
    bool changed = update_row(capacity, engine_state, engine, account, probed);
    const auto now = usage::now_secs(clock.wall_now());
    capacity.probes.with([&](auto& probes) { probes.insert_or_assign(key, std::pair{usage::to_json(probed), now}); });

    const auto usable = capacity::usable(probed.limits);
    std::vector<const std::pair<std::string, Json>*> accepted;
    for (const auto& entry : probed.limits)
        if (usable.contains(entry.first)) accepted.push_back(&entry);
    if (!accepted.empty()) capacity.limits_read_at.with([&](auto& read_at) { read_at.insert_or_assign(key, now); });

    std::vector<std::string> noted;
    for (const auto* entry : accepted) {
        noted.push_back(fmt::format("{} {}%", entry->first, utilization_text(entry->second)));
        if (remember_limits(capacity, engine, account, entry->first, entry->second)) changed = true;
    }
    capacity.probe_errors.with([&](auto& errors) {
        if (probed.failure) {
            errors.insert_or_assign(key, std::pair{*probed.failure, now});
        } else if (errors.erase(key) > 0) {
            changed = true;
        }
    });
    if (!changed) return;
    const double seconds = std::chrono::duration<double>(took).count();
    log::info(log_target, "agents: {} limits ({}, {:.1f} s): {}", engines::wire_name(engine), account, seconds,
              fmt::join(noted, ", "));
}

}  // namespace

void probe_due_usage(framework::App& app) { probe_usage(app, false, ProbeRoutine{}); }

void probe_usage(framework::App& app, bool force, ProbeTarget target) {
    const auto rows = app.state<engines::EnginesState>().engines.copy();
    const auto used = in_use(app.state<SessionsState>());
    const auto unlisted_accounts = unlisted(app.state<options::OptionsState>(), rows);
    for (const auto& row : rows) {
        const auto& descriptor = engines::spec(row.id);
        for (const auto& account : row.profiles) {
            if (!account.ready) {
                const bool retry = account.signed_in.state == engines::SignedIn::State::unknown ||
                                   account.signed_in.state == engines::SignedIn::State::stalled;
                if (!row.engine_ready() || !(force || retry)) continue;
            }
            const Pair pair{row.id, account.id};
            if (!wanted(target, descriptor, pair, used, unlisted_accounts)) continue;
            // Fire and forget: the receivers are dropped at once.
            static_cast<void>(queue_capacity(app, row.id, account.id, force, probe_max_age, 0));
        }
    }
}

boost::asio::awaitable<void> refresh_account_limits(framework::App& app, EngineId engine, std::string account) {
    auto receiver = queue_capacity(app, engine, std::move(account), false, start_max_age, 0);
    if (!receiver) co_return;
    // The caller reads the outcome from the remembered limits afterwards.
    [[maybe_unused]] auto waited = co_await capacity::wait(std::move(*receiver), capacity_clock(app), account_limits_wait);
}

void record_usage_probe(rt::Clock& clock, capacity::CapacityState& capacity, engines::EnginesState& engine_state,
                        EngineId engine, const std::string& account, const usage::Read& outcome,
                        std::chrono::nanoseconds took) {
    if (!outcome) {
        record_failure(clock, capacity, engine, account, outcome.error());
        return;
    }
    record_success(clock, capacity, engine_state, engine, account, *outcome, took);
}

}  // namespace corvane::agents
