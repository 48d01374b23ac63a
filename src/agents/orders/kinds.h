#pragma once

// The order kinds read into typed actions before anything is touched:
// every argument is checked strictly and the first failing check decides
// one refusal code. Pure functions of the kind and `args`; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/mail/watch/brief/ask/ask.h"
#include "agents/orders/records/kind.h"
#include "agents/orders/records/records.h"
#include "agents/accounts/profiles/profiles.h"
#include "text/words.h"

namespace corvane::agents::orders {

struct AgentKey {
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    std::uint64_t ownership_epoch = 0;
    friend bool operator==(const AgentKey&, const AgentKey&) = default;
};

struct AccountAdd {
    std::string engine, name;
    friend bool operator==(const AccountAdd&, const AccountAdd&) = default;
};
struct AccountRename {
    std::string engine, profile, name;
    friend bool operator==(const AccountRename&, const AccountRename&) = default;
};
struct AccountForget {
    std::string engine, profile;
    friend bool operator==(const AccountForget&, const AccountForget&) = default;
};
struct BindingSet {
    std::string engine, profile;
    AgentKey agent;
    friend bool operator==(const BindingSet&, const BindingSet&) = default;
};
struct BindingReplace {
    std::string engine, profile;
    std::vector<profiles::FallbackAccount> fallbacks;  // 0 to 4
    AgentKey agent;
    friend bool operator==(const BindingReplace&, const BindingReplace&) = default;
};
struct FolderSet {
    std::vector<std::filesystem::path> folders;  // 1 to 8, as given (trimmed)
    bool list_form = false;                      // `paths`: the agent's whole folder set
    AgentKey agent;
    friend bool operator==(const FolderSet&, const FolderSet&) = default;
};
struct FolderInherit {
    AgentKey agent;
    friend bool operator==(const FolderInherit&, const FolderInherit&) = default;
};
struct WorkspaceAccountsSet {
    std::vector<profiles::FallbackAccount> accounts;  // 1 to 5; the first is the main one
    std::uint64_t group = 0;
    friend bool operator==(const WorkspaceAccountsSet&, const WorkspaceAccountsSet&) = default;
};
struct BindingClear {
    AgentKey agent;
    friend bool operator==(const BindingClear&, const BindingClear&) = default;
};
struct AccountSignIn {
    std::string engine, profile;
    bool token = false;  // the long-lived token method
    friend bool operator==(const AccountSignIn&, const AccountSignIn&) = default;
};
struct AccountSignInCode {
    std::string engine, profile, code;
    friend bool operator==(const AccountSignInCode&, const AccountSignInCode&) = default;
};
struct AccountSignOut {
    std::string engine, profile;
    friend bool operator==(const AccountSignOut&, const AccountSignOut&) = default;
};
struct EngineInstall {
    std::string engine;
    friend bool operator==(const EngineInstall&, const EngineInstall&) = default;
};
struct EngineUpdate {
    std::string engine;
    friend bool operator==(const EngineUpdate&, const EngineUpdate&) = default;
};
struct AppUpdateInstall {
    friend bool operator==(const AppUpdateInstall&, const AppUpdateInstall&) = default;
};
enum class GitHubKind : std::uint8_t { check, connect, disconnect };
// The GitHub kinds are order kinds: they map by value, so their words are
// the order kinds' own.
inline constexpr std::array<std::pair<GitHubKind, OrderKind>, 3> github_order_kinds{{
    {GitHubKind::check, OrderKind::github_check},
    {GitHubKind::connect, OrderKind::github_connect},
    {GitHubKind::disconnect, OrderKind::github_disconnect},
}};
// None for a kind that is not GitHub's.
[[nodiscard]] constexpr std::optional<GitHubKind> github_kind_of(OrderKind kind) {
    for (const auto& [github, order] : github_order_kinds)
        if (order == kind) return github;
    return std::nullopt;
}
static_assert(text::one_row_per_value(github_order_kinds, &std::pair<GitHubKind, OrderKind>::first),
              "github_order_kinds lists each GitHub kind, in their order");
[[nodiscard]] constexpr OrderKind order_kind_of(GitHubKind kind) {
    return github_order_kinds[static_cast<std::size_t>(kind)].second;
}
struct GitHub {
    GitHubKind kind = GitHubKind::check;
    friend bool operator==(const GitHub&, const GitHub&) = default;
};
struct Repository {
    std::string repository;
    std::optional<std::uint64_t> group{};
    friend bool operator==(const Repository&, const Repository&) = default;
};
struct RepoClone : Repository {};
struct RepoUsage : Repository {};
struct RepoClean : Repository {};
struct GoogleConnect {
    std::string local;
    AgentKey agent;
    std::uint64_t account = 0;
    friend bool operator==(const GoogleConnect&, const GoogleConnect&) = default;
};
struct GoogleDisconnect {
    std::string local;
    std::uint64_t account = 0;
    friend bool operator==(const GoogleDisconnect&, const GoogleDisconnect&) = default;
};
struct GoogleCalendarRange {
    std::string account;
    std::int64_t start = 0, end = 0;  // Unix seconds
    friend bool operator==(const GoogleCalendarRange&, const GoogleCalendarRange&) = default;
};
struct GoogleCheckNow {
    std::string account;
    friend bool operator==(const GoogleCheckNow&, const GoogleCheckNow&) = default;
};
struct GoogleMailPage {
    std::string account, query, page;
    friend bool operator==(const GoogleMailPage&, const GoogleMailPage&) = default;
};
struct GoogleMailRead {
    std::string account, message;
    friend bool operator==(const GoogleMailRead&, const GoogleMailRead&) = default;
};
struct GoogleMailBrief {
    brief::Ask ask;
    friend bool operator==(const GoogleMailBrief&, const GoogleMailBrief&) = default;
};

using OrderAction =
    std::variant<AccountAdd, AccountRename, AccountForget, BindingSet, BindingReplace, FolderSet, FolderInherit,
                 WorkspaceAccountsSet, BindingClear, AccountSignIn, AccountSignInCode, AccountSignOut, EngineInstall,
                 EngineUpdate, AppUpdateInstall, GitHub, RepoClone, RepoUsage, RepoClean, GoogleConnect,
                 GoogleDisconnect, GoogleCalendarRange, GoogleCheckNow, GoogleMailPage, GoogleMailRead,
                 GoogleMailBrief>;
// The Google kinds that start a read which answers later.
using GoogleRead = std::variant<GoogleCalendarRange, GoogleMailPage, GoogleMailRead, GoogleMailBrief>;

// "unknown_kind", "bad_args", "engine_not_allowed", "not_supported_headless"
// or "range_too_long".
[[nodiscard]] std::expected<OrderAction, std::string_view> read(const Order& order);

// An object with exactly these keys, in any order.
[[nodiscard]] bool exact_keys(const Json& value, std::initializer_list<std::string_view> keys);
// A backup list of 0 to 4 {engine, profile[, follow: "type"]}.
[[nodiscard]] std::expected<std::vector<profiles::FallbackAccount>, std::string_view> backups(const Json& value);
// The folders of "folder_set" from `path` or `paths`, and whether they came
// as the list.
[[nodiscard]] std::expected<std::pair<std::vector<std::filesystem::path>, bool>, std::string_view> folder_paths(
    const Json& args);

}  // namespace corvane::agents::orders
