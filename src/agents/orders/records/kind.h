#pragma once

// The kinds of machine order and their words, as the platform sends them
// and the ledger stores them. The platform may send a kind this build does
// not know: the order is then refused, and its word is kept as sent so the
// ledger writes it back byte for byte. Pure; any thread.

#include <cstdint>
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

// The kind of an order or a ledger entry as its word gives it; one outside
// the table is kept as read and equals no kind.
[[nodiscard]] inline text::OpenWord<OrderKind> order_kind_of(std::string_view word) {
    return text::OpenWord<OrderKind>::of(word, order_kind_words);
}
[[nodiscard]] inline std::string_view word_of(const text::OpenWord<OrderKind>& kind) {
    return kind.word(order_kind_words);
}

}  // namespace corvane::agents::orders
