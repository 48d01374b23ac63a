#include "agents/orders/placement/placement.h"

#include <algorithm>
#include <array>

namespace corvane::agents::orders {

namespace {

constexpr std::array<std::string_view, 18> desktop_kinds{
    "folder_set",        "repo_clone",       "repo_usage",       "repo_clean",        "binding_set",
    "binding_replace",   "binding_clear",    "workspace_accounts_set", "github_check", "github_connect",
    "github_disconnect", "google_connect",   "google_disconnect", "google_check_now", "google_mail_page",
    "google_mail_read",  "google_mail_brief", "google_calendar_range",
};

}  // namespace

bool runs_here(std::string_view kind, bool headless) {
    return headless || std::ranges::find(desktop_kinds, kind) != desktop_kinds.end();
}

}  // namespace corvane::agents::orders
