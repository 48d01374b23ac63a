#include "headless/setup.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/views.h"
#include "agents/connection/engine_step/models.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/google/report.h"
#include "agents/signin/login/login_remote/remote.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/clone/report.h"
#include "headless/commands.h"
#include "flags/flags.h"
#include "headless/github.h"
#include "headless/managed/managed.h"
#include "headless/setup_build.h"
#include "machine/owners.h"
#include "text/digest.h"
#include "text/utf8.h"
#include "update/update.h"

namespace corvane::headless::setup {

namespace {

using Json = nlohmann::ordered_json;

std::string_view claude_id() { return agents::engines::wire_name(agents::engines::EngineId::claude); }
constexpr std::string_view folder_prefix = "owned-agent:";
// Claude Code withholds its bypass mode from root, and a headless computer
// starts agents only with Full Access.
constexpr std::string_view claude_as_root =
    "Claude agents cannot start on this computer: Claude Code does not offer Full Access to the root account, and a "
    "headless computer runs agents only with Full Access. Run the headless service as an ordinary account.";

// The engines machine orders may name.
const agents::engines::EngineSpec* reported_engine(const Json& row) {
    const auto id = row.find("id");
    if (id == row.end() || !id->is_string()) return nullptr;
    const auto engine = agents::engines::parse_engine(id->get_ref<const std::string&>());
    if (!engine || !agents::engines::spec(*engine).in_orders) return nullptr;
    return &agents::engines::spec(*engine);
}

// `object[key]` when `object` is an object holding a value of that key.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool text_is(const Json& object, std::string_view key, std::string_view text) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool flag(const Json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

Json account_row(const Json& engine, const Json& profile) {
    Json row = Json::object();
    row["engine"] = engine;
    row["profile"] = profile.at("id");
    const auto* label = member(profile, "label");
    row["name"] = label != nullptr && label->is_string() ? *label : Json(nullptr);
    const auto* signed_in = member(profile, "signed_in");
    row["signed_in"] = signed_in != nullptr && text_is(*signed_in, "state", "yes");
    const auto* term = member(profile, "sign_in_term");
    if (term != nullptr && (text_is(*term, "kind", "token") || text_is(*term, "kind", "browser"))) {
        row["method"] = term->at("kind");
        Json out = Json::object();
        const auto* expires = member(*term, "expires_at");
        out["expires_at"] = expires != nullptr && expires->is_number_unsigned() ? *expires : Json(nullptr);
        out["estimated"] = flag(*term, "estimated");
        out["warn"] = flag(*term, "warn");
        row["term"] = std::move(out);
    }
    return row;
}

Json account_rows(const Facts& facts) {
    Json rows = Json::array();
    for (const auto& engine : facts.engine_rows) {
        if (reported_engine(engine) == nullptr) continue;
        const auto* profiles = member(engine, "profiles");
        if (profiles == nullptr || !profiles->is_array()) continue;
        for (const auto& profile : *profiles) {
            const auto* id = member(profile, "id");
            if (id != nullptr && id->is_string()) rows.push_back(account_row(engine.at("id"), profile));
        }
    }
    // The remote sign-in states are read apart from the rows: they take
    // locks of their own.
    if (facts.login)
        for (auto& row : rows)
            if (auto login = facts.login(row["engine"].get_ref<const std::string&>(),
                                         row["profile"].get_ref<const std::string&>(), row["signed_in"].get<bool>()))
                row["login"] = std::move(*login);
    return rows;
}

std::optional<Json> first_version(const Json& engine) {
    for (const std::string_view part : {"cli", "bundled_cli", "adapter"}) {
        const auto* found = member(engine, part);
        const auto* version = found != nullptr ? member(*found, "version") : nullptr;
        if (version != nullptr && version->is_string()) return *version;
    }
    return std::nullopt;
}

Json engine_rows(const Facts& facts) {
    Json rows = Json::array();
    for (const auto& engine : facts.engine_rows) {
        const auto* spec = reported_engine(engine);
        if (spec == nullptr) continue;
        Json row = Json::object();
        row["engine"] = engine.at("id");
        const auto* adapter = member(engine, "adapter");
        row["installed"] = adapter != nullptr && text_is(*adapter, "state", "installed");
        row["version"] = first_version(engine).value_or(Json(nullptr));
        row["latest"] = nullptr;
        const auto* node = member(engine, "node");
        const auto* major = node != nullptr ? member(*node, "major") : nullptr;
        const auto floor = spec->min_node();
        row["node_ok"] =
            !floor || (major != nullptr && major->is_number_unsigned() && major->get<std::uint64_t>() >= *floor);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Engine steps run on the tested Claude adapter only, as the steps' own check asks.
bool steps_offered(const Facts& facts) {
    const auto tested = agents::engines::spec(agents::engines::EngineId::claude).install_version;
    if (!tested) return false;
    for (const auto& engine : facts.engine_rows) {
        if (!text_is(engine, "id", claude_id())) continue;
        const auto* adapter = member(engine, "adapter");
        if (adapter != nullptr && text_is(*adapter, "state", "installed") && text_is(*adapter, "version", *tested))
            return true;
    }
    return false;
}

Json folder_rows(const Facts& facts, const agents::profiles::Person& person) {
    Json rows = Json::array();
    for (const auto& folder : facts.folders) {
        if (!folder.key.starts_with(folder_prefix)) continue;
        const auto key = agents::profiles::read_key(std::string_view{folder.key}.substr(folder_prefix.size()));
        if (!key || !person.owns(key->origin, key->owner)) continue;
        Json row = Json::object();
        row["group"] = key->group;
        row["agent"] = key->agent;
        row["path"] = text::lossy_utf8(folder.path.native(), {.nul = text::Nul::text});
        row["exists"] = folder.exists;
        rows.push_back(std::move(row));
    }
    return rows;
}

Json update_member(const Facts& facts) {
    Json out = Json::object();
    out["available"] = facts.update.has_value();
    out["version"] = facts.update && *facts.update ? Json(**facts.update) : Json(nullptr);
    return out;
}

// What the person has to change before agents can run here.
Json notes(const Facts& facts) {
    Json out = Json::array();
    const bool claude =
        std::ranges::any_of(facts.engine_rows, [](const Json& row) { return text_is(row, "id", claude_id()); });
    if (facts.headless && facts.root && claude) out.push_back(std::string{claude_as_root});
    if (facts.headless && facts.indicator) out.push_back(*facts.indicator);
    return out;
}

std::optional<std::string> running_version(framework::App& app) {
    if (app.try_state<update::UpdateState>() == nullptr) return std::nullopt;
    return update::running_version(app);
}

}  // namespace

Json build(const Facts& facts) {
    const bool steps = steps_offered(facts);
    const agents::profiles::Person person{.origin = facts.origin, .user_id = facts.owner};
    const agents::profiles::PreferenceOf preference = [&facts](std::uint64_t group, std::uint64_t agent) {
        const auto found = facts.preferences.find(Agent{group, agent});
        return found != facts.preferences.end() ? std::optional<std::string>{found->second} : std::nullopt;
    };
    Json report = Json::object();
    report["app_version"] = facts.app_version;
    report["update"] = update_member(facts);
    report["accounts"] = account_rows(facts);
    // The registry's own views write these rows as text.
    report["bindings"] = Json::parse(agents::profiles::setup_bindings(facts.accounts, person, preference));
    report["folders"] = folder_rows(facts, person);
    report["engines"] = engine_rows(facts);
    report["github"] = facts.github;
    report["bindings_capability"] = 1;
    report["repo_clone_capability"] = 1;
    report["repositories"] = facts.repositories;
    report["workspace_code_capability"] = 1;
    report["repo_usage_capability"] = 1;
    report["workspace_accounts_capability"] = 1;
    report["workspace_accounts"] = Json::parse(agents::profiles::setup_workspace_accounts(facts.accounts, person));
    report["agent_orders_capability"] = 1;
    report["folder_paths_capability"] = 1;
    report["engine_step_capability"] = 1;
    report["engine_step_engines"] = steps ? Json::array({std::string{claude_id()}}) : Json::array();
    report["engine_step_models"] = facts.engine_step_models;
    report["managed_capability"] = 1;
    report["managed_groups"] = facts.managed_groups;
    if (steps) {
        report["engine_step_images"] = 1;
        report["engine_step_tools"] = 1;
    }
    report["token_sign_in_capability"] = 1;
    if (!facts.headless) {
        report["google_capability"] = 2;
        report["google_accounts"] = facts.google_accounts;
    }
    if (auto said = notes(facts); !said.empty()) report["notes"] = std::move(said);
    return report;
}

std::optional<Json> current(framework::App& app, const indicator::ShellView& shell) {
    auto* accounts = app.try_state<agents::profiles::ProfilesState>();
    if (accounts == nullptr) return std::nullopt;
    // No rows yet: engine readiness is not known.
    auto rows = app.state<agents::engines::EnginesState>().engines.copy();
    if (rows.empty()) return std::nullopt;
    const auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return std::nullopt;
    const auto context = auth->context();
    if (!context || !context->user_id) return std::nullopt;

    Facts facts{.app_version = running_version(app).value_or(std::string{}),
                .update = update::offered(app),
                .origin = context->api_base,
                .owner = *context->user_id};
    for (const auto& row : rows) {
        try {
            facts.engine_rows.push_back(agents::engines::to_json(row));
        } catch (const nlohmann::json::exception&) {
            // A row that cannot be written is left out.
        }
    }
    facts.login = [&app](std::string_view engine, std::string_view profile, bool signed_in) {
        return agents::login_remote::login_for(app, engine, profile, signed_in);
    };
    facts.engine_step_models = app.state<agents::options::OptionsState>().catalogs.with(
        [&rows](const agents::options::Catalogs& catalogs) { return agents::engine_step::models(rows, catalogs); });
    accounts->profiles.with([&facts](const agents::profiles::Profiles& profiles) {
        facts.accounts.agent_bindings = profiles.agent_bindings;
        facts.accounts.workspace_accounts = profiles.workspace_accounts;
    });
    app.state<agents::repos::ReposState>().repos.with([&facts](const agents::repos::Repos& repos) {
        for (const auto& [key, list] : repos.mappings)
            if (key.starts_with(folder_prefix) && !list.empty())
                facts.folders.push_back(Folder{.key = key, .path = list.front().path});
    });
    for (auto& folder : facts.folders) {
        std::error_code error;
        folder.exists = std::filesystem::is_directory(folder.path, error);
    }
    if (const auto* preferences = app.try_state<Preferences>()) facts.preferences = preferences->copy();
    facts.github = github::current(app);
    facts.repositories = clone::report(app);
    facts.managed_groups = managed::list(app);
    facts.headless = flags().headless;
    facts.root = ::geteuid() == 0;
    if (facts.headless) facts.indicator = indicator::load_problem(shell);
    if (!facts.headless) facts.google_accounts = agents::google::report(accounts->data_dir(), facts.origin, facts.owner);
    return build(facts);
}

std::string fingerprint(const Json& report) {
    return text::sha256_hex(report.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Sent::due(const std::string& fingerprint) const {
    std::lock_guard lock{mutex_};
    return accepted_ != fingerprint;
}

void Sent::accepted(std::string fingerprint) {
    std::lock_guard lock{mutex_};
    accepted_ = std::move(fingerprint);
}

void Sent::forget() {
    std::lock_guard lock{mutex_};
    accepted_.reset();
}

void Preferences::note(Agent agent, std::string text) {
    std::lock_guard lock{mutex_};
    texts_.insert_or_assign(agent, std::move(text));
}

std::optional<std::string> Preferences::preference(Agent agent) const {
    std::lock_guard lock{mutex_};
    const auto found = texts_.find(agent);
    if (found == texts_.end()) return std::nullopt;
    return found->second;
}

std::map<Agent, std::string> Preferences::copy() const {
    std::lock_guard lock{mutex_};
    return texts_;
}

void note_preference(framework::App& app, Agent agent, std::string_view text) {
    if (auto* preferences = app.try_state<Preferences>()) preferences->note(agent, std::string{text});
}

std::optional<std::string> preference(framework::App& app, Agent agent) {
    const auto* preferences = app.try_state<Preferences>();
    return preferences != nullptr ? preferences->preference(agent) : std::nullopt;
}

void connect(framework::App& app, machine::Owners& owners, indicator::ShellView shell) {
    app.manage<Sent>();
    app.manage<Preferences>();
    owners.setup_report = [&app, shell = std::move(shell)]() -> std::optional<machine::SetupReport> {
        auto report = current(app, shell);
        if (!report) return std::nullopt;
        auto print = fingerprint(*report);
        if (!app.state<Sent>().due(print)) return std::nullopt;
        return machine::SetupReport{.report = std::move(*report), .fingerprint = std::move(print)};
    };
    owners.setup_accepted = [&app](const std::string& print) { app.state<Sent>().accepted(print); };
    owners.setup_forget = [&app] { app.state<Sent>().forget(); };
}

}  // namespace corvane::headless::setup
