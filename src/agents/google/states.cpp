#include "agents/google/states.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <system_error>

#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/names/names.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::google {

std::mutex STATES;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view states_log = "corvane::agents::google";
constexpr std::string_view states_label = "google/state.json";

void warn_unsaved(std::string_view why) {
    log::warn(states_log, "google: could not save the accounts record: {}", why);
}

constexpr json::Fields entry_fields{
    json::field<&Entry::origin>("origin"),
    json::field<&Entry::owner>("owner"),
    json::word_field<&Entry::state, sign_in_words>("state"),
    json::field<&Entry::email>("email", json::Presence::omit_when_empty),
};

// A ready account whose complete account copy has lost its token file.
bool lost(const fs::path& data_dir, const std::string& local, const Entry& entry) {
    if (entry.state != SignIn::ready) return false;
    const auto copy = account_dir(data_dir, local);
    if (!copy || !copy_present(*copy)) return false;
    std::error_code error;
    const auto token = fs::status(*copy / token_file_name, error);
    return error || token.type() == fs::file_type::not_found;
}

// Load, change and save under the lock; the failure's text, if any. A record
// that is there but cannot be read is never replaced.
std::optional<std::string> change_record(const fs::path& path, durable::FileOps& ops,
                                         const std::function<void(States&)>& apply) {
    std::lock_guard lock{STATES};
    auto states = States::read(path, ops);
    if (!states) return std::move(states.error());
    apply(*states);
    if (auto saved = states->save(path, ops); !saved) return std::move(saved.error().text);
    return std::nullopt;
}

}  // namespace

std::expected<States, std::string> States::parse(std::string_view bytes) {
    constexpr std::array<std::string_view, 1> map_path{"accounts"};
    auto root = json::parse_with_map(bytes, map_path);
    if (!root) return std::unexpected(std::move(root.error().message));
    auto reader = json::ObjectReader::of(*root, "struct States");
    if (!reader) return std::unexpected(std::move(reader.error().message));
    States out;
    const auto accounts = root->find("accounts");
    if (accounts == root->end()) return out;
    if (!accounts->is_object()) return std::unexpected(json::invalid_type(*accounts, "a map").message);
    for (const auto& [name, value] : accounts->items()) {
        auto entry = entry_fields.read<Entry>(value, "struct Entry");
        if (!entry) return std::unexpected(std::move(entry.error().message));
        out.accounts.insert_or_assign(name, std::move(*entry));
    }
    return out;
}

std::expected<States, std::string> States::read(const fs::path& path, durable::FileOps& ops) {
    auto bytes = durable::read(path, ops);
    if (!bytes) {
        if (bytes.error().kind == durable::ErrorKind::not_found) return States{};
        return std::unexpected(std::move(bytes.error().text));
    }
    return parse(*bytes);
}

States States::load(const fs::path& path, durable::FileOps& ops) {
    auto states = read(path, ops);
    return states ? std::move(*states) : States{};
}

std::string States::to_bytes() const {
    Json list = Json::object();
    for (const auto& [name, entry] : accounts) list[name] = entry_fields.write(entry);
    Json out = Json::object();
    out["accounts"] = std::move(list);
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, durable::IoError> States::save(const fs::path& path, durable::FileOps& ops) const {
    return durable::save(path, to_bytes(), durable::Private::yes, ops);
}

fs::path states_file(const fs::path& data_dir) { return data_dir / "google" / "state.json"; }

void check_states(const fs::path& data_dir, durable::FileOps& ops) {
    std::lock_guard lock{STATES};
    const auto valid = [](std::string_view bytes) { return States::parse(bytes).has_value(); };
    static_cast<void>(durable::load_valued(states_file(data_dir), states_label, durable::Private::yes, valid, ops));
}

bool set_state(const fs::path& data_dir, std::string_view local, std::string_view origin, std::uint64_t owner,
               SignIn state, std::optional<std::string_view> email, durable::FileOps& ops) {
    const auto failed = change_record(states_file(data_dir), ops, [&](States& states) {
        auto& entry = states.accounts[std::string{local}];
        entry.origin = origin;
        entry.owner = owner;
        entry.state = state;
        if (email) entry.email = std::string{*email};
    });
    if (failed) warn_unsaved(*failed);
    return !failed;
}

bool recorded(const fs::path& data_dir, std::string_view local, const text::OpenWord<SignIn>& state) {
    std::lock_guard lock{STATES};
    const auto states = States::load(states_file(data_dir));
    const auto found = states.accounts.find(std::string{local});
    return found != states.accounts.end() && found->second.state == state;
}

bool owned_here(const fs::path& data_dir, std::string_view local, std::string_view origin, std::uint64_t owner) {
    std::lock_guard lock{STATES};
    const auto states = States::load(states_file(data_dir));
    const auto found = states.accounts.find(std::string{local});
    return found != states.accounts.end() && found->second.origin == origin && found->second.owner == owner;
}

std::uint64_t note_lost_sign_ins(const fs::path& data_dir) {
    const auto path = states_file(data_dir);
    {
        std::lock_guard lock{STATES};
        const auto states = States::load(path);
        const bool any = std::ranges::any_of(
            states.accounts, [&](const auto& account) { return lost(data_dir, account.first, account.second); });
        if (!any) return 0;
    }
    std::uint64_t marked = 0;
    const auto failed = change_record(path, durable::system_ops(), [&](States& states) {
        for (auto& [local, entry] : states.accounts) {
            if (!lost(data_dir, local, entry)) continue;
            entry.state = SignIn::needs_sign_in;
            ++marked;
        }
    });
    if (failed) warn_unsaved(*failed);
    if (marked > 0)
        log::warn(states_log, "google: {} account(s) lost their sign-in on this computer; each needs signing in again",
                  marked);
    return marked;
}

Json report_rows(const fs::path& data_dir, std::string_view origin, std::uint64_t owner) {
    Json rows = Json::array();
    std::lock_guard lock{STATES};
    const auto states = States::load(states_file(data_dir));
    for (const auto& [local, entry] : states.accounts) {
        if (rows.size() == report_most) break;
        if (entry.origin != origin || entry.owner != owner) continue;
        Json row = Json::object();
        row["id"] = local;
        row["state"] = entry.state.word(sign_in_words);
        row["email"] = entry.email ? Json(*entry.email) : Json(nullptr);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Account> accounts_of(const Json& settings) {
    std::vector<Account> out;
    if (!settings.is_object()) return out;
    const auto list = settings.find("google_accounts");
    if (list == settings.end() || !list->is_array()) return out;
    for (const auto& row : *list) {
        if (!row.is_object()) continue;
        const auto local = row.find("local");
        const auto name = row.find("name");
        if (local == row.end() || !local->is_string() || name == row.end() || !name->is_string()) continue;
        if (!valid_local(local->get_ref<const std::string&>()) || !valid_name(name->get_ref<const std::string&>()))
            continue;
        const auto state = row.find("state");
        out.push_back(
            Account{.local = local->get<std::string>(),
                    .name = name->get<std::string>(),
                    .state = sign_in_of(state != row.end() && state->is_string() ? state->get_ref<const std::string&>()
                                                                                 : std::string_view{}),
                    .id = json::whole(row, "id").value_or(0)});
    }
    return out;
}

}  // namespace corvane::agents::google
