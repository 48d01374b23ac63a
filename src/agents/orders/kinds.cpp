/*
 * Turns an order's kind word and its JSON arguments into one typed action, or into a short refusal
 * code. `read` picks a reader by kind family; that reader pulls out fields through small helpers,
 * each returning a value or a code, and hands the first code it meets straight back. Only when the
 * last field has passed is the action built, so a half-filled one never gets out. Some kinds
 * insist on an exact key set while others ignore extra keys, so a new argument is not treated
 * alike everywhere. No state is kept between calls.
 */
#include "agents/orders/kinds.h"

#include <algorithm>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/google/names/names.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/orders/records/text.h"
#include "durable/durable.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::orders {

namespace {

// The codes leave this code as views, so they must point at text that lives for the whole run, as
// these literals do. A code built in a local string would dangle once the reader returned.
constexpr std::string_view bad_args = "bad_args";
constexpr std::string_view engine_not_allowed = "engine_not_allowed";
constexpr std::string_view unknown_kind = "unknown_kind";
// Counts the accounts behind a main one. `workspace_accounts` checks its first account apart from
// the rest, so its list may hold five.
constexpr std::size_t most_backups = 4;
constexpr std::size_t most_folders = 8;
// Counted in characters, unlike the page limit below, which is in bytes.
constexpr std::size_t most_query_chars = 256;
constexpr std::size_t most_page_bytes = 512;
// The stored form of a backup that follows the model type.
constexpr std::string_view follows_type = "\"type\"";

template <typename T>
using Checked = std::expected<T, std::string_view>;

// Null means the key is absent or `args` is no object; a key holding JSON null still gives a
// pointer. The pointer leads into `args`, so it must not outlive it.
const Json* argument(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

// A required word: "  work " reads as "work", and a string of nothing but separator space is
// refused like a missing one. The trimmed view points into the JSON, hence the copy on return.
Checked<std::string> text(const Json& args, std::string_view key) {
    const auto* value = argument(args, key);
    if (value == nullptr || !value->is_string()) return std::unexpected(bad_args);
    const auto cut = text::trim(value->get_ref<const std::string&>(), text::separator_space);
    if (cut.empty()) return std::unexpected(bad_args);
    return std::string{cut};
}

// Unlike `text`, this neither trims nor refuses an empty string, for arguments where "" is a valid
// value or where the exact characters have to be checked.
Checked<std::string> string_of(const Json& args, std::string_view key) {
    const auto* value = argument(args, key);
    if (value == nullptr || !value->is_string()) return std::unexpected(bad_args);
    return value->get<std::string>();
}

// Zero is let through here; `positive_count` is for the fields where it must not be.
Checked<std::uint64_t> count(const Json& args, std::string_view key) {
    const auto found = count_of(argument(args, key));
    if (!found) return std::unexpected(bad_args);
    return *found;
}

Checked<std::uint64_t> positive_count(const Json& args, std::string_view key) {
    auto found = count(args, key);
    if (found && *found == 0) return std::unexpected(bad_args);
    return found;
}

// Null for a word that names no engine. A known engine may still be barred from orders, which
// `is_work_engine` decides.
const engines::EngineSpec* known_engine(std::string_view word) {
    const auto id = engines::parse_engine(word);
    return id ? &engines::spec(*id) : nullptr;
}

bool is_work_engine(std::string_view engine) {
    const auto* spec = known_engine(engine);
    return spec != nullptr && spec->in_orders;
}

// A missing or blank engine is "bad_args"; a readable word that orders may not use is
// "engine_not_allowed".
Checked<std::string> work_engine(const Json& args) {
    auto engine = text(args, "engine");
    if (engine && !is_work_engine(*engine)) return std::unexpected(engine_not_allowed);
    return engine;
}

// Splits refusals more finely than `work_engine`: an engine that exists but is kept out of orders
// gives "not_supported_headless", and a word that names none gives "engine_not_allowed". The first
// return carries both a good engine and the error from `text`. A success therefore means
// `known_engine` finds a spec for the word, which `account_kind` relies on.
Checked<std::string> sign_in_engine(const Json& args) {
    auto engine = text(args, "engine");
    if (!engine || is_work_engine(*engine)) return engine;
    if (known_engine(*engine) != nullptr) return std::unexpected(std::string_view{"not_supported_headless"});
    return std::unexpected(engine_not_allowed);
}

Checked<std::string> local_id(const Json& args, std::string_view key) {
    auto local = text(args, key);
    if (local && !google::valid_local(*local)) return std::unexpected(bad_args);
    return local;
}

// Reads group, agent and epoch in that order, and zero passes for each of them. Callers that need
// the exact key set must check it themselves.
Checked<AgentKey> agent_key(const Json& args) {
    const auto group = count(args, "group");
    if (!group) return std::unexpected(group.error());
    const auto agent = count(args, "agent");
    if (!agent) return std::unexpected(agent.error());
    const auto epoch = count(args, "ownership_epoch");
    if (!epoch) return std::unexpected(epoch.error());
    return AgentKey{.group = *group, .agent = *agent, .ownership_epoch = *epoch};
}

// `Repo` is one of the three types derived from `Repository`. They hold the same fields, so the
// type placed in the variant is what tells clone, usage and clean apart afterwards.
template <typename Repo>
Checked<OrderAction> repository(const Json& args) {
    const bool with_group = args.is_object() && args.contains("group");
    if (!exact_keys(args, {"repository"}) && !exact_keys(args, {"repository", "group"})) return std::unexpected(bad_args);
    Repo repo;
    // Without the key, `group` stays empty. A group of 0 is refused rather than read as no group.
    if (with_group) {
        const auto group = positive_count(args, "group");
        if (!group) return std::unexpected(group.error());
        repo.group = *group;
    }
    auto name = text(args, "repository");
    if (!name) return std::unexpected(name.error());
    repo.repository = std::move(*name);
    return repo;
}

// Add, rename and forget go through `work_engine`, the sign-in kinds through `sign_in_engine`, so
// the same barred engine can get a different code. Extra keys are ignored throughout. Whatever is
// not matched by a branch ends as `AccountSignInCode`, so `read` must send only the six account
// kinds here.
Checked<OrderAction> account_kind(OrderKind kind, const Json& args) {
    if (kind == OrderKind::account_add) {
        auto engine = work_engine(args);
        if (!engine) return std::unexpected(engine.error());
        auto name = text(args, "name");
        if (!name) return std::unexpected(name.error());
        return AccountAdd{.engine = std::move(*engine), .name = std::move(*name)};
    }
    if (kind == OrderKind::account_rename || kind == OrderKind::account_forget) {
        auto engine = work_engine(args);
        if (!engine) return std::unexpected(engine.error());
        auto profile = text(args, "profile");
        if (!profile) return std::unexpected(profile.error());
        // Forget returns before `name` is read, so a stray or malformed name does not refuse it.
        if (kind == OrderKind::account_forget) return AccountForget{.engine = std::move(*engine), .profile = std::move(*profile)};
        auto name = text(args, "name");
        if (!name) return std::unexpected(name.error());
        return AccountRename{.engine = std::move(*engine), .profile = std::move(*profile), .name = std::move(*name)};
    }
    auto engine = sign_in_engine(args);
    if (!engine) return std::unexpected(engine.error());
    if (kind == OrderKind::account_sign_in) {
        bool token = false;
        // An absent or null method means the ordinary sign-in. The only other accepted value is
        // "token", and only for an engine whose spec has `token_sign_in`. The dereference of
        // `known_engine` holds because `sign_in_engine` has already accepted the word.
        if (const auto* method = argument(args, "method"); method != nullptr && !method->is_null()) {
            if (!method->is_string() || *method != "token" || !known_engine(*engine)->token_sign_in)
                return std::unexpected(bad_args);
            token = true;
        }
        auto profile = text(args, "profile");
        if (!profile) return std::unexpected(profile.error());
        return AccountSignIn{.engine = std::move(*engine), .profile = std::move(*profile), .token = token};
    }
    auto profile = text(args, "profile");
    if (!profile) return std::unexpected(profile.error());
    if (kind == OrderKind::account_sign_out) return AccountSignOut{.engine = std::move(*engine), .profile = std::move(*profile)};
    auto code = text(args, "code");
    if (!code) return std::unexpected(code.error());
    return AccountSignInCode{.engine = std::move(*engine), .profile = std::move(*profile), .code = std::move(*code)};
}

// Clear and replace demand their exact keys, while set ignores extras, so a `fallbacks` list sent
// with set is dropped without a refusal.
Checked<OrderAction> binding_kind(OrderKind kind, const Json& args) {
    if (kind == OrderKind::binding_clear) {
        if (!exact_keys(args, {"group", "agent", "ownership_epoch"})) return std::unexpected(bad_args);
        auto key = agent_key(args);
        if (!key) return std::unexpected(key.error());
        return BindingClear{.agent = *key};
    }
    const bool replace = kind == OrderKind::binding_replace;
    if (replace && !exact_keys(args, {"group", "agent", "ownership_epoch", "engine", "profile", "fallbacks"}))
        return std::unexpected(bad_args);
    auto key = agent_key(args);
    if (!key) return std::unexpected(key.error());
    auto engine = work_engine(args);
    if (!engine) return std::unexpected(engine.error());
    auto profile = text(args, "profile");
    if (!profile) return std::unexpected(profile.error());
    if (!replace) return BindingSet{.engine = std::move(*engine), .profile = std::move(*profile), .agent = *key};
    // The exact key check for replace has proved that `fallbacks` is present, so the pointer
    // cannot be null. Set has returned by now and never gets here.
    auto fallbacks = backups(*argument(args, "fallbacks"));
    if (!fallbacks) return std::unexpected(fallbacks.error());
    return BindingReplace{
        .engine = std::move(*engine), .profile = std::move(*profile), .fallbacks = std::move(*fallbacks), .agent = *key};
}

Checked<OrderAction> workspace_accounts(const Json& args) {
    if (!exact_keys(args, {"group", "accounts"})) return std::unexpected(bad_args);
    const auto group = positive_count(args, "group");
    if (!group) return std::unexpected(group.error());
    const auto& accounts = *argument(args, "accounts");
    if (!accounts.is_array() || accounts.empty()) return std::unexpected(bad_args);
    // The first account is read as a list of its own so that the limit of four applies to the
    // others alone: five accounts split into 1 and 4 and pass, six split into 1 and 5 and are
    // refused. One element in gives one out, so `front` below is valid.
    auto first = backups(Json::array({accounts.front()}));
    if (!first) return std::unexpected(first.error());
    // The main account has nothing before it to follow, so `follow` is accepted only from the
    // second account on.
    if (first->front().follow) return std::unexpected(bad_args);
    // With a single account this range is empty and makes an empty array, which `backups` accepts.
    auto rest = backups(Json(accounts.begin() + 1, accounts.end()));
    if (!rest) return std::unexpected(rest.error());
    WorkspaceAccountsSet set{.accounts = std::move(*first), .group = *group};
    set.accounts.insert(set.accounts.end(), rest->begin(), rest->end());
    return set;
}

// The mere presence of `inherit` selects the first form, whatever its value. That form then allows
// no folder keys beside it, so an order cannot both name folders and inherit them.
Checked<OrderAction> folder_kind(const Json& args) {
    if (args.is_object() && args.contains("inherit")) {
        if (!exact_keys(args, {"group", "agent", "ownership_epoch", "inherit"})) return std::unexpected(bad_args);
        const auto inherit = count(args, "inherit");
        // Only 1 is accepted; 0 is refused rather than taken as a request not to inherit.
        if (!inherit || *inherit != 1) return std::unexpected(bad_args);
        auto key = agent_key(args);
        if (!key) return std::unexpected(key.error());
        return FolderInherit{.agent = *key};
    }
    // Here the folders are checked before the agent's numbers, and extra keys are ignored.
    auto folders = folder_paths(args);
    if (!folders) return std::unexpected(folders.error());
    auto key = agent_key(args);
    if (!key) return std::unexpected(key.error());
    return FolderSet{.folders = std::move(folders->first), .list_form = folders->second, .agent = *key};
}

// Each branch but the last checks its exact keys first. The mail brief has no test of its own and
// takes whatever falls through, so a new Google kind needs its branch above that point.
Checked<OrderAction> google_kind(OrderKind kind, const Json& args) {
    if (kind == OrderKind::google_connect) {
        if (!exact_keys(args, {"group", "agent", "ownership_epoch", "account", "local", "mode"}))
            return std::unexpected(bad_args);
        auto local = text(args, "local");
        if (!local) return std::unexpected(local.error());
        // `mode` has one accepted value and is not carried into the action.
        const auto mode = text(args, "mode");
        if (!mode || *mode != "here" || !google::valid_local(*local)) return std::unexpected(bad_args);
        auto key = agent_key(args);
        if (!key) return std::unexpected(key.error());
        // For connect and disconnect `account` is a number and `local` the text id; in the other
        // branches here that read `account`, it is the text id itself.
        const auto account = count(args, "account");
        if (!account) return std::unexpected(account.error());
        return GoogleConnect{.local = std::move(*local), .agent = *key, .account = *account};
    }
    if (kind == OrderKind::google_disconnect) {
        if (!exact_keys(args, {"account", "local"})) return std::unexpected(bad_args);
        auto local = local_id(args, "local");
        if (!local) return std::unexpected(local.error());
        const auto account = count(args, "account");
        if (!account) return std::unexpected(account.error());
        return GoogleDisconnect{.local = std::move(*local), .account = *account};
    }
    if (kind == OrderKind::google_check_now) {
        if (!exact_keys(args, {"account"})) return std::unexpected(bad_args);
        auto account = local_id(args, "account");
        if (!account) return std::unexpected(account.error());
        return GoogleCheckNow{.account = std::move(*account)};
    }
    if (kind == OrderKind::google_mail_page) {
        if (!exact_keys(args, {"account", "query", "page"})) return std::unexpected(bad_args);
        auto account = text(args, "account");
        if (!account) return std::unexpected(account.error());
        // An empty query and an empty page are both valid, which is why these two are not read
        // with `text`.
        auto query = string_of(args, "query");
        if (!query) return std::unexpected(query.error());
        auto page = string_of(args, "page");
        // The query is measured before trimming, so 250 letters with 10 spaces around them are
        // refused. The page may hold only visible ASCII without spaces; a byte of 0x80 or more
        // fails whether `char` is signed or not, being either negative or above 0x7E.
        if (!page || !google::valid_local(*account) || char_count(*query) > most_query_chars ||
            web::has_control_character(*query) || page->size() > most_page_bytes ||
            !std::ranges::all_of(*page, [](char c) { return c >= 0x21 && c <= 0x7E; }))
            return std::unexpected(bad_args);
        return GoogleMailPage{.account = std::move(*account),
                              .query = std::string{text::trim(*query, text::separator_space)},
                              .page = std::move(*page)};
    }
    if (kind == OrderKind::google_mail_read) {
        if (!exact_keys(args, {"account", "message"})) return std::unexpected(bad_args);
        auto account = text(args, "account");
        if (!account) return std::unexpected(account.error());
        // Read untrimmed, so that `gmail_id` judges exactly the text that is passed on.
        auto message = string_of(args, "message");
        if (!message || !google::valid_local(*account) || !watch::gmail_id(*message)) return std::unexpected(bad_args);
        return GoogleMailRead{.account = std::move(*account), .message = std::move(*message)};
    }
    if (kind == OrderKind::google_calendar_range) {
        if (!exact_keys(args, {"account", "from", "to"})) return std::unexpected(bad_args);
        auto account = local_id(args, "account");
        if (!account) return std::unexpected(account.error());
        const auto from = text(args, "from");
        if (!from) return std::unexpected(from.error());
        const auto to = text(args, "to");
        if (!to) return std::unexpected(to.error());
        // A refusal from `range_of` goes back under its own code instead of being turned into
        // "bad_args".
        const auto range = watch::range_of(*from, *to);
        if (!range) return std::unexpected(range.error());
        return GoogleCalendarRange{.account = std::move(*account), .start = range->first, .end = range->second};
    }
    auto ask = brief::read_args(args);
    if (!ask) return std::unexpected(ask.error());
    return GoogleMailBrief{.ask = std::move(*ask)};
}

}  // namespace

// Equal size plus every listed key present leaves no room for an extra one: for {account, local},
// three keys fail on size and {account, other} fails on `local`. This holds only while the listed
// keys are distinct. Callers rely on a true result to dereference arguments without a null test.
bool exact_keys(const Json& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object() || value.size() != keys.size()) return false;
    return std::ranges::all_of(keys, [&value](std::string_view key) { return value.contains(key); });
}

// Keeps the given order and does not look for duplicates. One bad element refuses the whole list.
std::expected<std::vector<profiles::FallbackAccount>, std::string_view> backups(const Json& value) {
    if (!value.is_array() || value.size() > most_backups) return std::unexpected(bad_args);
    std::vector<profiles::FallbackAccount> out;
    for (const auto& element : value) {
        const bool with_follow = element.is_object() && element.contains("follow");
        if (!exact_keys(element, {"engine", "profile"}) && !exact_keys(element, {"engine", "profile", "follow"}))
            return std::unexpected(bad_args);
        // `follow` is either left out or exactly "type"; a null value is refused.
        if (with_follow && element.at("follow") != "type") return std::unexpected(bad_args);
        auto engine = text(element, "engine");
        if (!engine) return std::unexpected(engine.error());
        auto profile = text(element, "profile");
        if (!profile) return std::unexpected(profile.error());
        // Checked after both texts, so an element with a barred engine and no profile gives
        // "bad_args", not "engine_not_allowed".
        if (!is_work_engine(*engine)) return std::unexpected(engine_not_allowed);
        out.push_back(profiles::FallbackAccount{
            .follow = with_follow ? std::optional<std::string>{follows_type} : std::nullopt,
            .engine = std::move(*engine),
            .profile = std::move(*profile),
        });
    }
    return out;
}

std::expected<std::pair<std::vector<std::filesystem::path>, bool>, std::string_view> folder_paths(const Json& args) {
    const bool one = argument(args, "path") != nullptr;
    const bool list = argument(args, "paths") != nullptr;
    // Equal flags mean both keys or neither. Since a key holding null counts as present, `path`
    // set to null beside a good `paths` is still refused.
    if (one == list) return std::unexpected(bad_args);
    std::vector<std::filesystem::path> folders;
    if (one) {
        auto path = text(args, "path");
        if (!path) return std::unexpected(path.error());
        folders.emplace_back(std::move(*path));
        // The flag keeps a single `path` distinct from a `paths` list with one entry, which would
        // otherwise look the same.
        return std::pair{std::move(folders), false};
    }
    const auto& paths = *argument(args, "paths");
    if (!paths.is_array() || paths.empty() || paths.size() > most_folders) return std::unexpected(bad_args);
    for (const auto& element : paths) {
        if (!element.is_string()) return std::unexpected(bad_args);
        const auto cut = text::trim(element.get_ref<const std::string&>(), text::separator_space);
        if (cut.empty()) return std::unexpected(bad_args);
        std::filesystem::path folder{std::string{cut}};
        // Each folder is compared, after trimming, with those already accepted, by `same_path`
        // rather than by text. With at most eight folders that is 28 comparisons at worst.
        if (std::ranges::any_of(folders, [&folder](const auto& seen) { return durable::same_path(seen, folder); }))
            return std::unexpected(bad_args);
        folders.push_back(std::move(folder));
    }
    return std::pair{std::move(folders), true};
}

// A kind word this build does not know is refused before its arguments are looked at.
std::expected<OrderAction, std::string_view> read(const Order& order) {
    const auto kind = order.kind.known();
    if (!kind) return std::unexpected(unknown_kind);
    const Json& args = order.args;
    switch (*kind) {
        case OrderKind::account_add:
        case OrderKind::account_rename:
        case OrderKind::account_forget:
        case OrderKind::account_sign_in:
        case OrderKind::account_sign_in_code:
        case OrderKind::account_sign_out:
            return account_kind(*kind, args);
        case OrderKind::binding_set:
        case OrderKind::binding_replace:
        case OrderKind::binding_clear:
            return binding_kind(*kind, args);
        case OrderKind::workspace_accounts_set:
            return workspace_accounts(args);
        case OrderKind::folder_set:
            return folder_kind(args);
        case OrderKind::repo_clone:
            return repository<RepoClone>(args);
        case OrderKind::repo_usage:
            return repository<RepoUsage>(args);
        case OrderKind::repo_clean:
            return repository<RepoClean>(args);
        case OrderKind::github_check:
        case OrderKind::github_connect:
        case OrderKind::github_disconnect:
            // The object test matters because JSON null also counts as empty; only {} passes.
            if (!args.is_object() || !args.empty()) return std::unexpected(bad_args);
            // The dereference is valid because `github_order_kinds` has a row for each of these
            // three kinds.
            return GitHub{.kind = *github_kind_of(*kind)};
        case OrderKind::engine_install:
        case OrderKind::engine_update: {
            auto engine = work_engine(args);
            if (!engine) return std::unexpected(engine.error());
            if (*kind == OrderKind::engine_install) return EngineInstall{.engine = std::move(*engine)};
            return EngineUpdate{.engine = std::move(*engine)};
        }
        // The arguments are not examined, so nothing in them can refuse this kind.
        case OrderKind::app_update_install:
            return AppUpdateInstall{};
        case OrderKind::google_connect:
        case OrderKind::google_disconnect:
        case OrderKind::google_check_now:
        case OrderKind::google_mail_page:
        case OrderKind::google_mail_read:
        case OrderKind::google_calendar_range:
        case OrderKind::google_mail_brief:
            return google_kind(*kind, args);
    }
    // The switch has no default, which lets the compiler warn about a kind without a case; such a
    // value would end here.
    return std::unexpected(unknown_kind);
}

}  // namespace corvane::agents::orders
