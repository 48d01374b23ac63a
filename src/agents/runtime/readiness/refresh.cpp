#include "agents/runtime/readiness/refresh.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/engines/adapters/adapters.h"
#include "agents/capacity/state.h"
#include "agents/engines/state.h"
#include "agents/engines/status/status.h"
#include "agents/engines/account_probe/wire.h"
#include "agents/engines/commands/start_readiness.h"
#include "agents/engines/gate/checked.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/limits/reconcile.h"
#include "agents/accounts/profiles/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include <boost/asio/awaitable.hpp>
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/options.h"
#include "agents/engines/options/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "agents/supervisor/hooks.h"

namespace corvane::agents {

using engines::EngineReadiness;
using engines::ProfileReadiness;

namespace {

constexpr std::string_view readiness_log = "agents";
constexpr std::string_view default_id = "default";

// One account to report: none is the engine's shared default account.
struct Slot {
    std::optional<profiles::Profile> profile;
    [[nodiscard]] std::string id() const { return profile ? profile->id : std::string{default_id}; }
};

std::vector<Slot> slots_of(const profiles::Profiles& registry, std::string_view wire) {
    std::vector<Slot> slots;
    if (!registry.default_conversions.contains(std::string{wire})) slots.push_back(Slot{});
    if (const auto found = registry.by_engine.find(std::string{wire}); found != registry.by_engine.end())
        for (const auto& profile : found->second) slots.push_back(Slot{profile});
    return slots;
}

const EngineReadiness* row_of(const std::vector<EngineReadiness>& rows, engines::EngineId engine) {
    for (const auto& row : rows)
        if (row.id == engine) return &row;
    return nullptr;
}

bool folder_missing(const profiles::Profile& profile) {
    std::error_code error;
    return !std::filesystem::is_directory(profile.config_dir, error);
}

const RefreshSeams& seams_of(framework::App& app) {
    static const RefreshSeams defaults{};
    const auto* registered = app.try_state<RefreshSeams>();
    return registered != nullptr ? *registered : defaults;
}

struct EnginePass {
    EngineReadiness row;
    bool checked = false;
    std::vector<gate::Target> kept;
};

boost::asio::awaitable<EnginePass> pass_engine(std::filesystem::path data_dir, gate::Gate& engine_gate,
                                               const engines::EngineSpec& descriptor, gate::Pass pass,
                                               shellenv::ShellEnv env,
                                               profiles::Profiles registry, std::optional<EngineReadiness> previous,
                                               RefreshSeams seams) {
    EnginePass result;
    const auto adapters = engines::adapters_dir(data_dir);
    const std::string wire{engines::wire_name(descriptor.id)};

    const auto tools_ask = gate::engine_ask(pass, descriptor.id, previous.has_value());
    const gate::Cell tools_cell{.profile = "", .kind = gate::Kind::engine, .engine = descriptor.id};
    engines::Tools tools;
    if (engine_gate.start(tools_cell, tools_ask.force, tools_ask.subject, tools_ask.keep, tools_ask.timed) ==
            gate::Decision::skip &&
        previous) {
        tools = engines::Tools::of(*previous);
    } else {
        result.checked = true;
        tools = co_await engines::read_tools(descriptor, env, adapters, seams.tools);
    }

    const auto adapter_dir = engines::adapter_dir_for(adapters, descriptor, tools.adapter);
    const auto subject = engines::sign_in_subject(descriptor, tools, adapter_dir);

    const auto slots = slots_of(registry, wire);
    std::vector<std::optional<ProfileReadiness>> places(slots.size());
    std::vector<std::size_t> to_probe;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& slot = slots[i];
        if (slot.profile && slot.profile->adopted && folder_missing(*slot.profile)) {
            places[i] = engines::missing_folder_row(*slot.profile, engines::missing_folder_sentence(slot.profile->label));
            continue;
        }
        const auto id = slot.id();
        const ProfileReadiness* earlier = previous ? previous->profile(id) : nullptr;
        const auto ask = gate::sign_in_ask(pass, descriptor.id, id, subject, earlier != nullptr);
        const gate::Cell cell{.profile = id, .kind = gate::Kind::sign_in, .engine = descriptor.id};
        if (engine_gate.start(cell, ask.force, ask.subject, ask.keep, ask.timed) == gate::Decision::skip &&
            earlier != nullptr) {
            places[i] = engines::kept_account(descriptor, env, tools, adapter_dir,
                                              slot.profile ? &*slot.profile : nullptr, *earlier);
            result.kept.emplace_back(descriptor.id, id);
        } else {
            to_probe.push_back(i);
        }
    }

    if (!to_probe.empty()) {
        result.checked = true;
        std::vector<engines::AccountProbe> probes;
        for (const auto i : to_probe)
            probes.push_back(engines::AccountProbe{.adapter_dir = adapter_dir,
                                                   .cli = tools.cli,
                                                   .node = tools.node,
                                                   .account = slots[i].profile,
                                                   .engine = descriptor.id,
                                                   .env = env,
                                                   .adapter = tools.adapter,
                                                   .installer = tools.cli_installer});
        auto answers = co_await engines::probe_accounts(std::move(probes), seams.probes);
        for (std::size_t n = 0; n < to_probe.size() && n < answers.size(); ++n) {
            const auto i = to_probe[n];
            // An unanswered check may be retried once before its interval.
            if (gate::leaves_unanswered(subject, answers[n].signed_in.state))
                engine_gate.unanswered(gate::Cell{.profile = slots[i].id(), .kind = gate::Kind::sign_in,
                                                  .engine = descriptor.id});
            places[i] = std::move(answers[n]);
        }
    }

    std::vector<ProfileReadiness> accounts;
    for (auto& place : places)
        if (place) accounts.push_back(std::move(*place));
    result.row = engines::engine_row(descriptor, env, tools, std::move(accounts));
    result.row.shared_default = registry.shared_default(wire);
    co_return result;
}

bool same_method(const engines::SignedIn& a, const engines::SignedIn& b) { return a.method == b.method; }

// What other writers learned about an account while the pass ran, and
// what a re-probe does not say again.
void carry_over(const engines::EngineSpec& descriptor, ProfileReadiness& fresh, const ProfileReadiness& stored) {
    const bool both_yes = fresh.signed_in.state == engines::SignedIn::State::yes &&
                          stored.signed_in.state == engines::SignedIn::State::yes;
    if (!both_yes || !same_method(fresh.signed_in, stored.signed_in)) return;
    if (descriptor.account_from_usage) fresh.account = stored.account;
    const bool lacks_plan = !fresh.account || !fresh.account->plan;
    if (!lacks_plan || !stored.account || !stored.account->plan) return;
    const auto fresh_email = fresh.account ? fresh.account->email : std::nullopt;
    if (fresh_email != stored.account->email) return;
    if (!fresh.account) {
        fresh.account.emplace();
        fresh.account->method = fresh.signed_in.method;
    }
    fresh.account->plan = stored.account->plan;
}

void fold_stored(std::vector<EngineReadiness>& rows, const std::map<std::string, options::Advertised>& learned,
                 const std::vector<EngineReadiness>& stored) {
    for (auto& row : rows) {
        const auto& descriptor = engines::spec(row.id);
        if (const auto* kept = row_of(stored, row.id)) {
            row.capabilities = kept->capabilities;
            for (auto& account : row.profiles)
                if (const auto* earlier = kept->profile(account.id)) carry_over(descriptor, account, *earlier);
            if (kept->capabilities && kept->capabilities->is_object()) {
                const auto options = kept->capabilities->find("config_options");
                if (options != kept->capabilities->end() && !options->is_null()) {
                    const auto efforts = kept->capabilities->find("effort_by_model");
                    const auto effort = efforts != kept->capabilities->end() ? *efforts : engines::Json::object();
                    const auto advertised = *options;
                    row.set_advertised(advertised, effort);
                }
            }
            continue;
        }
        const auto found = learned.find(std::string{engines::wire_name(row.id)});
        if (found != learned.end() && !found->second.config_options.is_null())
            row.set_advertised(found->second.config_options, options::to_json(found->second.effort_by_model));
    }
}

}  // namespace

void ask_for_usage_probe(framework::App& app) {
    const auto& seams = seams_of(app);
    if (!seams.probe_usage) log::fatal(readiness_log, "agents: start-up set no usage prober for the readiness refresh");
    seams.probe_usage(app);
}

boost::asio::awaitable<std::vector<EngineReadiness>> refresh_engines(framework::App& app, gate::Pass pass) {
    auto& capacity_state = app.state<capacity::CapacityState>();
    auto& accounts = app.state<profiles::ProfilesState>();
    auto& engine_state = app.state<engines::EnginesState>();
    auto& engine_gate = app.state<gate::Gate>();
    auto& option_state = app.state<options::OptionsState>();
    const auto seams = seams_of(app);
    auto held = co_await engine_state.engines_refresh.lock();
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    const auto registry = accounts.profiles.copy();
    const auto previous = engine_state.engines.copy();

    gate::Checked result;
    for (const auto& descriptor : engines::all_specs()) {
        std::optional<EngineReadiness> earlier;
        if (const auto* row = row_of(previous, descriptor.id)) earlier = *row;
        auto engine =
            co_await pass_engine(accounts.data_dir(), engine_gate, descriptor, pass, env, registry, std::move(earlier),
                                 seams);
        if (engine.checked) result.checked_engines.push_back(descriptor.id);
        for (auto& kept : engine.kept) result.kept.push_back(std::move(kept));
        result.rows.push_back(std::move(engine.row));
    }

    if (result.checked_engines.empty()) {
        auto rows = previous;
        merge_limits(capacity_state, accounts, engine_state, option_state, rows);
        app.state<SignInHooks>().merge_states(rows);
        ask_for_usage_probe(app);
        co_return rows;
    }

    // The reconciliation saves the capacity cache under its lock, so the
    // whole settling runs on the blocking pool.
    co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        std::lock_guard capacity{capacity_state.capacity_sync};
        const auto current = engine_state.engines.copy();
        result.catch_up(current, accounts.data_dir(), env, registry);
        for (auto& row : result.rows) {
            const auto* stored = row_of(current, row.id);
            for (auto& account : row.profiles)
                options::stalled_carry(account, stored != nullptr ? stored->profile(account.id) : nullptr);
        }
        std::vector<std::pair<std::string, std::string>> renewed;  // (wire name, label)
        option_state.catalogs.with([&](options::Catalogs& catalogs) {
            for (const auto& row : result.rows)
                for (const auto& account : row.profiles) {
                    if (account.signed_in.state == engines::SignedIn::State::stalled) continue;
                    if (catalogs.note_identity(engines::wire_name(row.id), account.id, options::identity_of(account)))
                        renewed.emplace_back(std::string{engines::wire_name(row.id)}, account.label);
                }
        });
        for (const auto& [wire, label] : renewed)
            log::info(readiness_log, "agents: {} ({}) identity changed under re-probe — catalog unknown", wire, label);
        const auto learned =
            option_state.options.with([](const options::Options& options) { return options.by_engine; });
        engine_state.engines.with([&](std::vector<EngineReadiness>& stored) {
            fold_stored(result.rows, learned, stored);
            stored = result.rows;
        });
        if (seams.reconcile)
            seams.reconcile(result.rows);
        else
            reconcile_capacity_locked(capacity_state, accounts, result.rows);
    });

    auto rows = std::move(result.rows);
    merge_limits(capacity_state, accounts, engine_state, option_state, rows);
    app.state<SignInHooks>().merge_states(rows);
    for (const auto& row : rows)
        if (std::ranges::find(result.checked_engines, row.id) != result.checked_engines.end())
            log::info(readiness_log, "agents: {} {}", engines::wire_name(row.id), readiness_words(row));
    publish_engine_rows(capacity_state, rows, app);
    supervisor::on_readiness_changed(app);
    // A plain wake: the loop's settle window gathers it with the other kicks.
    if (auto* machine = app.try_state<machine::MachineState>()) machine->wake();
    ask_for_usage_probe(app);
    co_return rows;
}

namespace {

// One pass of `refresh_engines`; lives in the awaiting frame, which
// outlives the check.
class PassRefresh final : public commands::EngineRefresh {
public:
    PassRefresh(framework::App& app, gate::Pass pass) : app_{app}, pass_{std::move(pass)} {}
    boost::asio::awaitable<std::vector<EngineReadiness>> refresh_engines() override {
        co_return co_await agents::refresh_engines(app_, pass_);
    }

private:
    framework::App& app_;
    gate::Pass pass_;
};

}  // namespace

boost::asio::awaitable<std::optional<EngineReadiness>> fresh_start_row(framework::App& app, gate::Pass pass,
                                                                        engines::EngineId engine) {
    PassRefresh refresh{app, std::move(pass)};
    auto row = co_await commands::fresh_start_readiness(refresh, engine);
    if (!row) co_return std::nullopt;
    std::vector<EngineReadiness> rows{std::move(*row)};
    app.state<profiles::ProfilesState>().profiles.with(
        [&](const profiles::Profiles& registry) { registry.apply_labels(rows); });
    co_return std::move(rows.front());
}

}  // namespace corvane::agents
