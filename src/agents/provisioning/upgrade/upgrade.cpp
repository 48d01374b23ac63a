#include "agents/provisioning/upgrade/upgrade.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/install.h"
#include "agents/engines/state.h"
#include "agents/engines/account_probe/wire.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/provisioning/quarantine/quarantine.h"
#include "agents/provisioning/upgrade/engines/adapter_version.h"
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "agents/supervisor/hooks.h"
#include "framework/app.h"
#include "log/log.h"

namespace corvane::agents::upgrade {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using engines::EngineId;
using engines::EngineSpec;

constexpr std::string_view target = "corvane::agents::upgrade";

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

std::string pending_text(const EngineSpec& spec) {
    return fmt::format("An agent is starting on {}. Wait for it to finish, then try again.", spec.label);
}

// No engine's tree is re-checked at launch where vetting cannot run.
bool rechecked_at_launch(const EngineSpec& spec) {
    static_cast<void>(spec);
    return false;
}

}  // namespace

Scratch::~Scratch() {
    if (path_.empty()) return;
    std::error_code error;
    fs::remove_all(path_, error);
}

std::expected<Updating, std::string> Updating::begin(engines::EnginesState& engine_state, framework::App& app,
                                                     EngineId engine) {
    const bool entered = engine_state.updating.with([&](std::set<EngineId>& set) { return set.insert(engine).second; });
    if (!entered)
        return std::unexpected(
            fmt::format("{} is already updating — wait for it to finish", engines::spec(engine).label));
    return Updating{engine_state, app, engine};
}

Updating::Updating(engines::EnginesState& engine_state, framework::App& app, EngineId engine)
    : engine_state_{&engine_state}, app_{&app}, engine_{engine} {}

Updating::Updating(Updating&& other) noexcept
    : engine_state_{std::exchange(other.engine_state_, nullptr)}, app_{other.app_}, engine_{other.engine_} {}

Updating::~Updating() {
    if (engine_state_ == nullptr) return;
    engine_state_->updating.with([&](std::set<EngineId>& set) { set.erase(engine_); });
    supervisor::schedule_replan(*app_);
}

nlohmann::ordered_json to_json(const EngineUpdate& update) {
    nlohmann::ordered_json out;
    out["engine"] = std::string{engines::wire_name(update.engine)};
    out["steps"] = nlohmann::ordered_json::array();
    for (const auto& step : update.steps) out["steps"].push_back(to_json(step));
    out["row"] = engines::to_json(update.row);
    return out;
}

std::vector<std::shared_ptr<session::Session>> live_sessions_on(SessionsState& state, EngineId engine) {
    auto all = state.sessions.with([](const std::map<std::string, std::shared_ptr<session::Session>>& sessions) {
        std::vector<std::shared_ptr<session::Session>> out;
        for (const auto& [sid, session] : sessions) out.push_back(session);
        return out;
    });
    // Each state read locks the session; done after the map's lock is released.
    std::erase_if(all, [&](const auto& session) { return session->engine != engine || !is_live(session->state()); });
    return all;
}

std::optional<std::string> idle_refusal(const EngineSpec& spec, const std::vector<bool>& work_anchored, bool pending) {
    const auto live = work_anchored.size();
    if (live > 0 && std::ranges::find(work_anchored, true) != work_anchored.end())
        return fmt::format("End the {} live {} session{} first — an update replaces the tools they run on", live,
                           spec.label, plural(live));
    if (live > 0)
        return fmt::format(
            "{} update paused: My Corvane cannot verify the exact update candidate against these agents’ model and "
            "effort choices. The {} live agent session{} will keep running. Stop the agents explicitly in Agents, "
            "then retry Update.",
            spec.label, live, plural(live));
    if (pending) return pending_text(spec);
    return std::nullopt;
}

asio::awaitable<std::expected<EngineUpdate, std::string>> run(framework::App& app, std::filesystem::path data_dir,
                                                              EngineId engine) {
    std::vector<bool> work_anchored;
    for (const auto& anchor : session::anchors_of(live_sessions_on(app.state<SessionsState>(), engine)))
        work_anchored.push_back(!std::holds_alternative<session::SessionAnchor::Persona>(anchor.kind) &&
                                !std::holds_alternative<session::SessionAnchor::Agent>(anchor.kind));
    const bool pending = app.state<SessionsState>().reservations->has_pending_on(engines::wire_name(engine));
    co_return co_await run_if_idle(app, std::move(data_dir), engine, std::move(work_anchored), pending);
}

asio::awaitable<std::expected<EngineUpdate, std::string>> run_if_idle(framework::App& app,
                                                                      std::filesystem::path data_dir, EngineId engine,
                                                                      std::vector<bool> work_anchored, bool pending) {
    if (auto refusal = idle_refusal(engines::spec(engine), work_anchored, pending))
        co_return std::unexpected(std::move(*refusal));
    co_return co_await run_idle(app, std::move(data_dir), engine);
}

asio::awaitable<std::expected<EngineUpdate, std::string>> run_idle(framework::App& app,
                                                                   std::filesystem::path data_dir, EngineId engine) {
    const auto& spec = engines::spec(engine);
    auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    auto row = app.state<engines::EnginesState>().engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
        const auto found = std::ranges::find(rows, engine, &engines::EngineReadiness::id);
        return found == rows.end() ? std::nullopt : std::optional{*found};
    });
    if (!row) co_return std::unexpected(fmt::format("{} has not been probed yet — re-check first", spec.label));
    if (app.state<SessionsState>().reservations->has_pending_on(engines::wire_name(engine)))
        co_return std::unexpected(pending_text(spec));
    std::vector<UpdateStep> steps;
    steps.reserve(2);
    steps.push_back(co_await adapter_step_with(data_dir, *row, env, EnsureNode::no));
    std::optional<engines::CliInfo> cli = row->cli;
    if (!cli && row->cli_blocked)
        if (auto found = shellenv::which_in(env.path_string(), spec.cli)) cli = engines::CliInfo{*found, ""};
    UpdateContext context{.vet_dir = data_dir / "engine-vet", .cache = &app.state<quarantine::VerdictCache>()};
    steps.push_back(co_await cli_step(std::move(cli), env, spec, std::move(context)));
    for (const auto& step : steps)
        log::info(target, "agents: update {} {}", engines::wire_name(engine), summary(step));
    if (std::ranges::any_of(steps, [](const UpdateStep& step) {
            return step.outcome == Outcome::updated || step.outcome == Outcome::installed;
        }))
        catalog_invalidate_engine(app, engine, "adapter/CLI updated");
    // Named before the co_await: GCC 12 mishandles an aggregate temporary there.
    gate::Pass pass;
    pass.engines.push_back(engine);
    auto rows = co_await refresh_engines(app, std::move(pass));
    const auto fresh = std::ranges::find(rows, engine, &engines::EngineReadiness::id);
    if (fresh == rows.end()) co_return std::unexpected(std::string{"engine vanished after update"});
    co_return EngineUpdate{.engine = engine, .steps = std::move(steps), .row = std::move(*fresh)};
}

asio::awaitable<UpdateStep> adapter_step_with(fs::path data_dir, engines::EngineReadiness row, shellenv::ShellEnv env,
                                              EnsureNode ensure_node) {
    const auto& spec = engines::spec(row.id);
    UpdateStep step{.what = "adapter", .label = fmt::format("{} adapter", spec.label)};
    step.before = row.adapter.version_on_disk();
    const auto* adapter = spec.adapter();
    if (adapter == nullptr) {
        step.note = fmt::format("{} has no adapter — its own CLI is the agent", spec.label);
        co_return step;
    }
    const auto adapters = engines::adapters_dir(data_dir);
    const auto folder = [&](std::string_view version) { return engines::adapter_dir_version(adapters, spec, version); };
    std::string wanted;
    if (spec.install_version) {
        wanted = std::string{*spec.install_version};
        if (const auto* installed = row.adapter.installed(); installed != nullptr && installed->version == wanted) {
            step.outcome = Outcome::current;
            step.after = wanted;
            step.note = bundled_note(spec, folder(wanted));
            co_return step;
        }
    } else {
        auto latest = co_await engines::latest_adapter_version(spec, env);
        if (!latest) {
            step.outcome = Outcome::failed;
            step.note = fmt::format("could not read the registry: {}", latest.error());
            co_return step;
        }
        wanted = engines::update_target(*latest, adapter->version);
        if (row.adapter.installed() != nullptr && step.before == wanted) {
            step.outcome = Outcome::current;
            step.after = wanted;
            step.note = bundled_note(spec, folder(wanted));
            co_return step;
        }
    }
    if (ensure_node == EnsureNode::yes) {
        auto node = co_await engines::ensure_node_for_install(env, adapter->min_node);
        if (!node) {
            step.outcome = Outcome::failed;
            step.note = std::move(node.error());
            co_return step;
        }
    }
    auto installed = co_await engines::install_version(data_dir, row.id, wanted, env);
    if (!installed) {
        step.outcome = Outcome::failed;
        step.note = std::move(installed.error());
        co_return step;
    }
    const auto* now = installed->installed();
    if (now == nullptr || now->version != wanted) {
        step.outcome = Outcome::failed;
        step.note = fmt::format("installed {} but the adapter reads {}", wanted, engines::debug_text(*installed));
        co_return step;
    }
    step.outcome = Outcome::updated;
    step.after = now->version;
    step.note = bundled_note(spec, folder(now->version));
    co_return step;
}

std::optional<std::string> bundled_note(const EngineSpec& spec, const fs::path& adapter_dir) {
    const auto version = engines::bundled_cli_version(spec, adapter_dir);
    if (!version) return std::nullopt;
    return fmt::format(fmt::runtime(spec.bundled_files->note), *version);
}

asio::awaitable<void> repair_at_launch(framework::App& app) {
    gate::Pass all;
    static_cast<void>(co_await refresh_engines(app, std::move(all)));
    auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    bool repaired = false;
    for (const auto& spec : engines::all_specs()) {
        if (!rechecked_at_launch(spec)) continue;
        auto guard = Updating::begin(app.state<engines::EnginesState>(), app, spec.id);
        if (!guard) continue;
        if (auto summary = co_await repair(env, spec, app.state<quarantine::VerdictCache>())) {
            repaired = true;
            log::info(target, "agents: {} install repaired: {}", spec.label, *summary);
        } else {
            log::info(target, "agents: {} install needed no repair", spec.label);
        }
    }
    if (repaired) {
        gate::Pass again;
        static_cast<void>(co_await refresh_engines(app, std::move(again)));
    }
}

asio::awaitable<std::optional<std::string>> repair(shellenv::ShellEnv env, const EngineSpec& spec,
                                                   quarantine::VerdictCache& cache) {
    if (!spec.team_id) co_return std::nullopt;
    const auto root = installed_root(env, spec);
    if (!root || !root->has_parent_path()) co_return std::nullopt;
    const auto parent = root->parent_path();
    const auto leftovers = upgrade_leftovers(parent);
    if (leftovers.empty()) co_return std::nullopt;
    std::string team{*spec.team_id};
    const auto counts = co_await settle_root(*root, std::move(team), env, cache);
    std::vector<std::string> notes;
    if (counts.approved > 0)
        notes.push_back(fmt::format("{} program{} approved to macOS after checking", counts.approved,
                                    plural(counts.approved)));
    std::optional<std::string> problem;
    if (counts.total != counts.passed || counts.total == 0) {
        problem = fmt::format("{} of {} installed programs passed the check", counts.passed, counts.total);
    } else {
        const auto program = shellenv::which_in(env.path_string(), spec.cli);
        if (!program || !(co_await cli_version(spec, *program, env)))
            problem = fmt::format("the installed {} does not answer", spec.cli);
    }
    if (!problem) {
        const auto removed = purge_leftovers(parent);
        notes.push_back(fmt::format("{} folder{} of an unfinished upgrade removed", removed, plural(removed)));
    } else {
        notes.push_back(fmt::format("{} folder{} of an unfinished upgrade kept as the rollback: {}", leftovers.size(),
                                    plural(leftovers.size()), *problem));
    }
    std::string out;
    for (const auto& note : notes) out += (out.empty() ? "" : "; ") + note;
    co_return out;
}

asio::awaitable<Settled> settle_root(fs::path root, std::string team, shellenv::ShellEnv env,
                                     quarantine::VerdictCache& cache) {
    const auto verdicts = co_await quarantine::vet_tree(std::move(root), std::move(team), env.child_env({}), cache);
    Settled out{.total = verdicts.size()};
    out.passed = static_cast<std::size_t>(std::ranges::count_if(
        verdicts, [](const auto& pair) { return std::holds_alternative<quarantine::Passed>(pair.second); }));
    co_return out;
}

std::optional<fs::path> installed_root(const shellenv::ShellEnv& env, const EngineSpec& spec) {
    const auto program = shellenv::which_in(env.path_string(), spec.cli);
    if (!program) return std::nullopt;
    std::error_code error;
    const auto real = fs::canonical(*program, error);
    if (error) return std::nullopt;
    return engines::engine_root(spec, real);
}

std::vector<fs::path> upgrade_leftovers(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& place : {folder, folder / ".metadata"}) {
        std::error_code error;
        fs::directory_iterator it{place, error};
        if (error) continue;
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            std::error_code type_error;
            if (!it->is_directory(type_error) || type_error) continue;
            const auto name = engines::path_text(it->path().filename());
            if (name.size() > 10 && name.ends_with(".upgrading")) out.push_back(it->path());
        }
    }
    std::ranges::sort(out);
    return out;
}

std::size_t purge_leftovers(const fs::path& folder) {
    std::size_t removed = 0;
    for (const auto& leftover : upgrade_leftovers(folder)) {
        std::error_code error;
        fs::remove_all(leftover, error);
        if (!error) ++removed;
    }
    return removed;
}

}  // namespace corvane::agents::upgrade
