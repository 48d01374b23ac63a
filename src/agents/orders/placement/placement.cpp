#include "agents/orders/placement/placement.h"

#include <algorithm>
#include <array>

namespace corvane::agents::orders {

namespace {

constexpr std::array<OrderKind, 18> desktop_kinds{
    OrderKind::folder_set,        OrderKind::repo_clone,        OrderKind::repo_usage,
    OrderKind::repo_clean,        OrderKind::binding_set,       OrderKind::binding_replace,
    OrderKind::binding_clear,     OrderKind::workspace_accounts_set, OrderKind::github_check,
    OrderKind::github_connect,    OrderKind::github_disconnect, OrderKind::google_connect,
    OrderKind::google_disconnect, OrderKind::google_check_now,  OrderKind::google_mail_page,
    OrderKind::google_mail_read,  OrderKind::google_mail_brief, OrderKind::google_calendar_range,
};

}  // namespace

bool runs_here(const text::OpenWord<OrderKind>& kind, bool headless) {
    if (headless) return true;
    const auto known = kind.known();
    return known && std::ranges::find(desktop_kinds, *known) != desktop_kinds.end();
}

}  // namespace corvane::agents::orders
