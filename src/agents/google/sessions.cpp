#include "agents/google/sessions.h"

#include <set>

#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/names/names.h"
#include "agents/google/states.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "log/log.h"
#include "text/case.h"
#include "text/utf8.h"

namespace corvane::agents::google {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view sessions_log = "agents::google";

Json variable(std::string_view name, std::string value) { return Json{{"name", name}, {"value", std::move(value)}}; }

}  // namespace

bool carries_accounts(const Json& settings) {
    if (!settings.is_object()) return false;
    const auto list = settings.find("google_accounts");
    return list != settings.end() && list->is_array() && !list->empty();
}

std::optional<Json> server_entry(const Account& account, const std::filesystem::path& node,
                                 const std::filesystem::path& data_dir) {
    const auto copy = account_dir(data_dir, account.local);
    if (!copy || !valid_name(account.name)) return std::nullopt;
    Json env = Json::array({
        variable(file_storage_variable, "true"),
        variable(switches_variable, default_switch_list()),
        variable(browser_variable, std::string{no_browser}),
    });
    return Json{{"name", account.name},
                {"command", text::lossy_utf8(node.string())},
                {"args", Json::array({text::lossy_utf8((*copy / std::string{entry_script}).string())})},
                {"env", std::move(env)}};
}

std::vector<Json> prepare_servers(const std::filesystem::path& data_dir, const Json& settings,
                                  const shellenv::ShellEnv& env, std::string_view origin, std::uint64_t owner) {
    const auto node = node_of(env);
    const auto accounts = accounts_of(settings);
    Keychain keys;
    // Keys first, even without Node: a later start then finds them in place.
    std::set<std::string, std::less<>> unreadable;
    std::set<std::string, std::less<>> keyed;
    for (const auto& account : accounts) {
        if (account.state != SignIn::ready) continue;
        const auto copy = account_dir(data_dir, account.local);
        if (!copy || !copy_present(*copy)) continue;
        auto placed = materialize_key(keys, *copy, account.local);
        if (!placed) {
            log::warn(sessions_log, "google: an account key could not be read: {}", placed.error());
            unreadable.insert(account.local);
        } else if (*placed) {
            keyed.insert(account.local);
        }
    }
    std::vector<Json> servers;
    std::vector<std::string> missing;
    std::set<std::string, std::less<>> names;
    for (const auto& account : accounts) {
        if (account.state != SignIn::ready) continue;
        const auto copy = account_dir(data_dir, account.local);
        if (!node || !copy || !copy_present(*copy) || !keyed.contains(account.local)) {
            missing.push_back(account.local);
            continue;
        }
        auto entry = server_entry(account, *node, data_dir);
        if (!entry) continue;
        if (!names.insert(text::lower(account.name)).second) {
            log::warn(sessions_log, "{}", name_clash);
            continue;
        }
        servers.push_back(std::move(*entry));
    }
    if (!node) {
        if (!missing.empty()) log::warn(sessions_log, "{}", no_node);
        return servers;
    }
    for (const auto& local : missing)
        if (!unreadable.contains(local)) set_state(data_dir, local, origin, owner, SignIn::needs_sign_in);
    return servers;
}

}  // namespace corvane::agents::google
