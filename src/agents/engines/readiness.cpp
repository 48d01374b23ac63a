/*
 * Turns tool facts and account rows into one engine row, keeps the engine-level fields in step
 * with the accounts, and writes rows as ordered JSON. engine_row copies the facts in and hands the
 * row to settle_row, which may replace the accounts' fixes and ends in mirror_default_profile, so
 * the engine's summary reflects the accounts as settled. The JSON writers nest in the same shape:
 * a list writes engine rows, a row writes its accounts, and an account writes its own records. The
 * functions keep no state of their own and work on the row they are given.
 */
#include "agents/engines/readiness.h"

#include <fmt/format.h>

#include "agents/engines/launch.h"
#include "agents/engines/option_readers.h"
#include "text/utf8.h"

namespace corvane::agents::engines {

namespace {

constexpr std::string_view no_account_fix = "Add an account in AI capacity to get started.";

// Declared ahead of optional_record because argument-dependent lookup searches the label's own
// namespace, not this one; the template would not find a declaration that came after it.
Json to_json(const profiles::AccountLabel& label);

// For values the JSON library converts itself. An empty string that is set stays "", so only an
// unset value becomes null.
template <typename T>
Json optional_value(const std::optional<T>& value) {
    if (!value) return nullptr;
    // Parentheses matter when T is Json: braces could wrap the value in a one-element array.
    return Json(*value);
}

// For records with their own to_json; identity::Check is found through its own namespace.
template <typename T>
Json optional_record(const std::optional<T>& value) {
    if (!value) return nullptr;
    return to_json(*value);
}

Json to_json(const profiles::AccountLabel& label) {
    Json out = Json::object();
    out["id"] = label.id;
    out["label"] = label.label;
    return out;
}

}  // namespace

Json to_json(const SignedIn& signed_in) {
    Json out = Json::object();
    out["state"] = signed_in_state_words.to_word(signed_in.state);
    out["method"] = optional_value(signed_in.method);
    return out;
}

// The scope key is written for the configured state alone; the other two states write just their
// word.
Json to_json(const CorvaneTools& tools) {
    Json out = Json::object();
    switch (tools.state) {
        case CorvaneTools::State::configured:
            out["state"] = "configured";
            out["scope"] = tools.scope;
            break;
        case CorvaneTools::State::not_configured: out["state"] = "not_configured"; break;
        case CorvaneTools::State::unknown: out["state"] = "unknown"; break;
    }
    return out;
}

Json to_json(const CliInfo& cli) {
    Json out = Json::object();
    out["path"] = path_text(cli.path);
    out["version"] = cli.version;
    return out;
}

Json to_json(const NodeInfo& node) {
    Json out = Json::object();
    out["path"] = path_text(node.path);
    out["version"] = node.version;
    out["major"] = node.major;
    return out;
}

Json to_json(const BundledCli& bundled) {
    Json out = Json::object();
    out["version"] = bundled.version;
    return out;
}

Json to_json(const LimitsProbe& probe) {
    Json out = Json::object();
    out["state"] = limits_probe_state_words.to_word(probe.state);
    out["at"] = probe.at;
    // An unset reason leaves the key out altogether, so readers must test for the key and not for
    // null.
    if (probe.reason) out["reason"] = *probe.reason;
    return out;
}

// The JSON library's dump throws on invalid UTF-8 by default, and a path on disk may hold any
// bytes, so paths go through here before they enter a row.
std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

std::string_view wire_word(Billing billing) {
    switch (billing) {
        case Billing::subscription: return "subscription";
        case Billing::api_key: return "api_key";
        case Billing::unknown: return "unknown";
        case Billing::third_party: return "third_party";
    }
    // Reached only by a value outside the four enumerators, such as one cast from a number. The
    // switch has no default, which lets the compiler warn when a new enumerator is not handled.
    return "unknown";
}

Json to_json(const Account& a) {
    Json out = Json::object();
    out["email"] = optional_value(a.email);
    out["plan"] = optional_value(a.plan);
    out["method"] = optional_value(a.method);
    out["account_id"] = optional_value(a.account_id);
    out["organization_id"] = optional_value(a.organization_id);
    out["organization_name"] = optional_value(a.organization_name);
    out["observed_at"] = optional_value(a.observed_at);
    out["provider_host"] = optional_value(a.provider_host);
    return out;
}

Json to_json(const AdapterState& adapter) {
    Json out = Json::object();
    std::visit(
        [&out](const auto& state) {
            using T = std::decay_t<decltype(state)>;
            // The parameter is a const reference, so decltype alone gives const Installed& and
            // would match none of the branches; decay_t strips it to the bare type.
            if constexpr (std::is_same_v<T, AdapterState::Installed>) {
                out["state"] = "installed";
                out["version"] = state.version;
                out["entry"] = path_text(state.entry);
            } else if constexpr (std::is_same_v<T, AdapterState::Missing>) {
                out["state"] = "missing";
            } else if constexpr (std::is_same_v<T, AdapterState::Stale>) {
                out["state"] = "stale";
                out["installed"] = state.installed;
                out["pinned"] = state.pinned;
            } else {
                // Takes whatever alternative the branches above did not name, so one added to the
                // variant needs its own branch or it is written as not_required.
                out["state"] = "not_required";
            }
        },
        adapter.state);
    return out;
}

// The credential flag stays out of the JSON. Unset host and label are written as null.
Json to_json(const Provider& provider) {
    Json out = Json::object();
    out["kind"] = provider.kind == ProviderKind::anthropic ? "anthropic" : "third_party";
    out["host"] = optional_value(provider.host);
    out["label"] = optional_value(provider.label);
    out["source"] = provider.source;
    return out;
}

// The order of the assignments is the order of the keys in the output, because ordered_json keeps
// insertion order. token_problem is left out: it steers how the fix is kept and is not sent.
Json to_json(const ProfileReadiness& p) {
    Json out = Json::object();
    out["identity_check"] = optional_record(p.identity_check);
    out["id"] = p.id;
    out["label"] = p.label;
    // Written by hand because a path has to pass through path_text, which neither optional helper
    // does.
    out["folder"] = p.folder ? Json(path_text(*p.folder)) : Json(nullptr);
    out["signed_in"] = to_json(p.signed_in);
    out["billing"] = wire_word(p.billing);
    out["account"] = optional_record(p.account);
    out["corvane_tools"] = to_json(p.corvane_tools);
    out["limits"] = optional_value(p.limits);
    out["limits_probe"] = optional_record(p.limits_probe);
    out["capacity"] = optional_value(p.capacity);
    out["fix"] = optional_value(p.fix);
    out["can_login"] = p.can_login;
    out["ready"] = p.ready;
    out["model_catalog"] = optional_value(p.model_catalog);
    out["provider"] = optional_record(p.provider);
    out["sign_in_term"] = optional_value(p.sign_in_term);
    return out;
}

// Writes the summary fields as they stand and does not recompute them from the accounts, so
// settle_row or mirror_default_profile must have run after the last change to the first account.
Json to_json(const EngineReadiness& r) {
    Json out = Json::object();
    out["shared_default"] = optional_record(r.shared_default);
    out["identity_revision"] = r.identity_revision;
    out["id"] = wire_name(r.id);
    out["label"] = r.label;
    out["cli"] = optional_record(r.cli);
    out["cli_installer"] = r.cli_installer ? Json(wire_word(*r.cli_installer)) : Json(nullptr);
    out["cli_blocked"] = optional_value(r.cli_blocked);
    out["bundled_cli"] = optional_record(r.bundled_cli);
    // Starting from an array makes an engine without accounts write [] and not null.
    Json accounts = Json::array();
    for (const auto& account : r.profiles) accounts.push_back(to_json(account));
    out["profiles"] = std::move(accounts);
    out["signed_in"] = to_json(r.signed_in);
    out["adapter"] = to_json(r.adapter);
    out["node"] = optional_record(r.node);
    out["corvane_tools"] = to_json(r.corvane_tools);
    out["billing"] = wire_word(r.billing);
    out["account"] = optional_record(r.account);
    out["limits"] = optional_value(r.limits);
    out["capabilities"] = optional_value(r.capabilities);
    out["fix"] = optional_value(r.fix);
    out["can_login"] = r.can_login;
    out["profile_login"] = r.profile_login;
    out["profile_rename_default"] = r.profile_rename_default;
    out["profile_labels_revision"] = r.profile_labels_revision;
    out["profile_continue"] = r.profile_continue;
    out["profile_fallback"] = r.profile_fallback;
    out["profile_adopt"] = r.profile_adopt;
    out["profile_provider"] = r.profile_provider;
    out["effort_option"] = optional_value(r.effort_option);
    out["login_in_app"] = r.login_in_app;
    out["profile_token"] = r.profile_token;
    out["model_catalog_revision"] = r.model_catalog_revision;
    out["login_state"] = optional_value(r.login_state);
    out["capacity_supported"] = r.capacity_supported;
    out["multi_account"] = r.multi_account;
    out["node_required"] = r.node_required;
    out["cli_built_in"] = r.cli_built_in;
    out["degraded_path"] = r.degraded_path;
    out["searched"] = r.searched;
    out["workflow_commands"] = r.workflow_commands;
    return out;
}

Json to_json(const std::vector<EngineReadiness>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(to_json(row));
    return out;
}

// Replaces two keys of the capabilities and keeps the others: {"a": 1, "config_options": old}
// becomes {"a": 1, "config_options": new, "effort_by_model": new}. Capabilities that are unset or
// not an object are replaced by a fresh object.
void EngineReadiness::set_advertised(const Json& config_options, const Json& effort_by_model) {
    Json merged = capabilities && capabilities->is_object() ? *capabilities : Json::object();
    merged["config_options"] = config_options;
    merged["effort_by_model"] = effort_by_model;
    capabilities = std::move(merged);
    // Derived from the same options just stored, so the two must change together.
    effort_option = effort_option_of(config_options);
}

// Works the answer out afresh on each call from the id, CLI, Node and adapter. The accounts and
// cli_blocked play no part, so a blocked CLI can go with an engine that still launches.
bool EngineReadiness::engine_ready() const { return resolve_launch(spec(id), cli, node, adapter).has_value(); }

// Returns the first account with that id, or null. The pointer leads into the profiles vector, so
// adding, removing or replacing accounts can leave it dangling.
const ProfileReadiness* EngineReadiness::profile(std::string_view wanted) const {
    for (const auto& account : profiles)
        if (account.id == wanted) return &account;
    return nullptr;
}

ProfileReadiness* EngineReadiness::profile(std::string_view wanted) {
    for (auto& account : profiles)
        if (account.id == wanted) return &account;
    return nullptr;
}

// The inverse of engine_row's copying: the facts taken from a newly built row equal the ones it
// was built from, since settling does not touch them.
Tools Tools::of(const EngineReadiness& row) {
    return Tools{.adapter = row.adapter,
                 .cli = row.cli,
                 .cli_blocked = row.cli_blocked,
                 .bundled_cli = row.bundled_cli,
                 .node = row.node,
                 .cli_installer = row.cli_installer};
}

EngineReadiness engine_row(const EngineSpec& engine, const shellenv::ShellEnv& env, const Tools& tools,
                           std::vector<ProfileReadiness> accounts) {
    EngineReadiness row;
    row.degraded_path = env.is_degraded;
    // The searched folders are listed only for a degraded environment; otherwise the list stays
    // empty.
    if (env.is_degraded)
        for (const auto& folder : env.path) row.searched.push_back(path_text(folder));
    row.id = engine.id;
    row.label = std::string{engine.label};
    row.cli = tools.cli;
    row.cli_installer = tools.cli_installer;
    row.cli_blocked = tools.cli_blocked;
    row.bundled_cli = tools.bundled_cli;
    row.adapter = tools.adapter;
    row.node = tools.node;
    row.profiles = std::move(accounts);
    row.signed_in = SignedIn{SignedIn::State::unknown, std::nullopt};
    row.profile_provider = engine.settings_file.has_value();
    row.login_in_app = engine.in_app_sign_in.has_value();
    row.profile_token = engine.token_sign_in.has_value();
    row.capacity_supported = engine.usage_probe.has_value();
    row.multi_account = engine.config_dir_env.has_value();
    row.node_required = engine.needs_node();
    row.cli_built_in = engine.runs_bundled_claude;
    row.workflow_commands = engine.workflow_commands;
    // Has to come after the id, tools and accounts are in place: settling asks engine_ready, which
    // reads the id and tools, and then copies from the first account.
    settle_row(row);
    return row;
}

// Run again after changing a row's tools or accounts. It does not restore what it overwrote: once
// the CLI is unblocked, the accounts' fix and ready have to be set anew by the caller.
void settle_row(EngineReadiness& row) {
    // Both conditions are needed. With two ready accounts, a block and no possible launch, both
    // accounts take the block's text as their fix and stop being ready; if a launch still
    // resolves, both are left alone.
    if (row.cli_blocked && !row.engine_ready()) {
        for (auto& account : row.profiles) {
            account.fix = row.cli_blocked;
            // The fix is now the block's and not the token's, so a mark left here would make
            // refreshes keep the wrong sentence.
            account.token_problem.reset();
            account.ready = false;
        }
    }
    // Last, so that the engine's own fix picks up a block written into the first account just
    // above.
    mirror_default_profile(row);
}

// The first account stands for the engine, so the order of the profiles decides what the engine
// row shows. Later accounts have no influence, even when the first is signed out and the second is
// ready.
void mirror_default_profile(EngineReadiness& row) {
    if (!row.profiles.empty()) {
        const auto& first = row.profiles.front();
        row.signed_in = first.signed_in;
        row.billing = first.billing;
        row.account = first.account;
        row.corvane_tools = first.corvane_tools;
        row.limits = first.limits;
        row.fix = first.fix;
        row.can_login = first.can_login;
        return;
    }
    // Without accounts the answer is a definite no, not unknown, and the fix asks for an account.
    // Each mirrored field is reset so nothing remains of an account that was removed.
    row.signed_in = SignedIn{SignedIn::State::no, std::nullopt};
    row.billing = Billing::unknown;
    row.account.reset();
    row.corvane_tools = CorvaneTools{};
    row.limits.reset();
    row.can_login = false;
    row.fix = std::string{no_account_fix};
}

std::string missing_folder_sentence(std::string_view label) {
    return fmt::format("{}'s folder is not on this computer — reconnect it, or forget this account", label);
}

// Builds a row that cannot be used until the fix is followed. Fields not set here, such as limits
// and identity_check, stay empty and are written as null.
ProfileReadiness missing_folder_row(const profiles::Profile& account, std::string fix) {
    ProfileReadiness row;
    row.id = account.id;
    row.label = account.label;
    // Only an adopted account shows its folder; for the others the row's folder stays null.
    if (account.adopted) row.folder = account.config_dir;
    row.fix = std::move(fix);
    row.signed_in = SignedIn{SignedIn::State::no, std::nullopt};
    row.billing = Billing::unknown;
    row.corvane_tools = CorvaneTools{};
    row.can_login = false;
    row.ready = false;
    return row;
}

}  // namespace corvane::agents::engines
