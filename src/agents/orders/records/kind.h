#pragma once

// The kinds of machine order, their words, as the platform sends them and
// the ledger stores them, and the facts of each kind that do not depend on
// its arguments. The platform may send a kind this build does not know: the
// order is then refused, and its word is kept as sent so the ledger writes
// it back byte for byte. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/words.h"

namespace corvane::agents::orders {

enum class OrderKind : std::uint8_t {
    account_add,
    account_rename,
    account_forget,
    account_sign_in,
    account_sign_in_code,
    account_sign_out,
    binding_set,
    binding_replace,
    binding_clear,
    workspace_accounts_set,
    folder_set,
    repo_clone,
    repo_usage,
    repo_clean,
    github_check,
    github_connect,
    github_disconnect,
    engine_install,
    engine_update,
    app_update_install,
    google_connect,
    google_disconnect,
    google_check_now,
    google_mail_page,
    google_mail_read,
    google_calendar_range,
    google_mail_brief,
};

inline constexpr auto order_kind_words = text::words<OrderKind>({
    {OrderKind::account_add, "account_add"},
    {OrderKind::account_rename, "account_rename"},
    {OrderKind::account_forget, "account_forget"},
    {OrderKind::account_sign_in, "account_sign_in"},
    {OrderKind::account_sign_in_code, "account_sign_in_code"},
    {OrderKind::account_sign_out, "account_sign_out"},
    {OrderKind::binding_set, "binding_set"},
    {OrderKind::binding_replace, "binding_replace"},
    {OrderKind::binding_clear, "binding_clear"},
    {OrderKind::workspace_accounts_set, "workspace_accounts_set"},
    {OrderKind::folder_set, "folder_set"},
    {OrderKind::repo_clone, "repo_clone"},
    {OrderKind::repo_usage, "repo_usage"},
    {OrderKind::repo_clean, "repo_clean"},
    {OrderKind::github_check, "github_check"},
    {OrderKind::github_connect, "github_connect"},
    {OrderKind::github_disconnect, "github_disconnect"},
    {OrderKind::engine_install, "engine_install"},
    {OrderKind::engine_update, "engine_update"},
    {OrderKind::app_update_install, "app_update_install"},
    {OrderKind::google_connect, "google_connect"},
    {OrderKind::google_disconnect, "google_disconnect"},
    {OrderKind::google_check_now, "google_check_now"},
    {OrderKind::google_mail_page, "google_mail_page"},
    {OrderKind::google_mail_read, "google_mail_read"},
    {OrderKind::google_calendar_range, "google_calendar_range"},
    {OrderKind::google_mail_brief, "google_mail_brief"},
});

// Which computers run a kind: a headless one runs every kind.
enum class Runs : std::uint8_t { headless_only, desktop_too };
// What the ledger keeps of a kind's success: the whole answer, or only that
// it succeeded (a result that carries mail or calendar content).
enum class SuccessKept : std::uint8_t { whole, stripped };
// Whether a desktop shows a banner once an order of the kind that names a
// workspace or a person has run; a headless computer shows none.
enum class Banner : std::uint8_t { shown, none };

struct KindFacts {
    Runs runs = Runs::headless_only;
    // Some when a member of a workspace that manages this computer may give
    // the kind: the body of the desktop's notice of the change it made.
    std::optional<std::string_view> managed{};
    Banner banner = Banner::shown;
    SuccessKept success = SuccessKept::whole;
};

// A kind this build does not know runs only headless, is no managing
// workspace's to give, and its answer is kept whole.
inline constexpr KindFacts unknown_kind_facts{};

// One row per kind; a kind without its row does not build (-Wswitch).
[[nodiscard]] constexpr KindFacts facts_of(OrderKind kind) {
    using enum Runs;
    using enum SuccessKept;
    using enum Banner;
    constexpr std::string_view changed_account = "Changed an agent's AI account.";
    switch (kind) {
        case OrderKind::account_add: return {headless_only, "Added an AI account.", shown, whole};
        case OrderKind::account_rename: return {headless_only, std::nullopt, shown, whole};
        case OrderKind::account_forget: return {headless_only, std::nullopt, shown, whole};
        case OrderKind::account_sign_in: return {headless_only, "Started signing an AI account in.", shown, whole};
        case OrderKind::account_sign_in_code:
            return {headless_only, "Sent the code that signs an AI account in.", shown, whole};
        case OrderKind::account_sign_out: return {headless_only, std::nullopt, shown, whole};
        case OrderKind::binding_set: return {desktop_too, changed_account, shown, whole};
        case OrderKind::binding_replace: return {desktop_too, changed_account, shown, whole};
        case OrderKind::binding_clear:
            return {desktop_too, "Set an agent to follow the workspace's AI accounts.", shown, whole};
        case OrderKind::workspace_accounts_set:
            return {desktop_too, "Changed the workspace's AI account order.", shown, whole};
        case OrderKind::folder_set: return {desktop_too, "Changed an agent's folder.", shown, whole};
        case OrderKind::repo_clone: return {desktop_too, "Copied a repository to this computer.", shown, whole};
        case OrderKind::repo_usage: return {desktop_too, "Measured the space a repository uses.", none, whole};
        case OrderKind::repo_clean: return {desktop_too, "Cleaned up a repository's working copies.", shown, whole};
        case OrderKind::github_check: return {desktop_too, "Checked GitHub.", shown, whole};
        case OrderKind::github_connect: return {desktop_too, "Started connecting GitHub.", shown, whole};
        case OrderKind::github_disconnect: return {desktop_too, std::nullopt, shown, whole};
        case OrderKind::engine_install: return {headless_only, std::nullopt, shown, whole};
        case OrderKind::engine_update: return {headless_only, std::nullopt, shown, whole};
        case OrderKind::app_update_install: return {headless_only, std::nullopt, shown, whole};
        case OrderKind::google_connect: return {desktop_too, std::nullopt, shown, whole};
        case OrderKind::google_disconnect: return {desktop_too, std::nullopt, shown, whole};
        case OrderKind::google_check_now: return {desktop_too, std::nullopt, shown, whole};
        case OrderKind::google_mail_page: return {desktop_too, std::nullopt, shown, stripped};
        case OrderKind::google_mail_read: return {desktop_too, std::nullopt, shown, stripped};
        case OrderKind::google_calendar_range: return {desktop_too, std::nullopt, shown, stripped};
        case OrderKind::google_mail_brief: return {desktop_too, std::nullopt, shown, stripped};
    }
    return unknown_kind_facts;
}

[[nodiscard]] constexpr KindFacts facts_of(const text::OpenWord<OrderKind>& kind) {
    const auto known = kind.known();
    return known ? facts_of(*known) : unknown_kind_facts;
}

// The kind of an order or a ledger entry as its word gives it; one outside
// the table is kept as read and equals no kind.
[[nodiscard]] inline text::OpenWord<OrderKind> order_kind_of(std::string_view word) {
    return text::OpenWord<OrderKind>::of(word, order_kind_words);
}
[[nodiscard]] inline std::string_view word_of(const text::OpenWord<OrderKind>& kind) {
    return kind.word(order_kind_words);
}

}  // namespace corvane::agents::orders
