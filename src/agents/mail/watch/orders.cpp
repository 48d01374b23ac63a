/*
 * Starts the Google reading orders and carries out the calendar one. begin_order picks a starter
 * by the kind of read. For a calendar range that is begin_range, which spawns a task and returns
 * at once; the task awaits range, turns its calendar or error word into an Answer and hands it to
 * answer_later under the order's id. The read itself runs inside google::direct_call with the
 * read-only features.
 */
#include "agents/mail/watch/orders.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/google/direct.h"
#include "agents/mail/watch/reading/calendar.h"
#include "agents/mail/watch/reading/events.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/mail/watch/brief/brief.h"
#include "agents/mail/watch/reads.h"
#include "agents/mail/watch/state/state.h"
#include "agents/orders/owners.h"
#include "agents/orders/records/records.h"
#include "agents/orders/worker.h"
#include "agents/runtime/state/task_group.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/overloaded.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

// Under the direct run: the account's event details are out of their store
// only while the read runs.
asio::awaitable<std::expected<Calendar, std::string_view>> read_range(google::Mcp& mcp, std::string account, Span span,
                                                                      LocalNow now) {
    // The joins are moved out for the length of the read and put back before its outcome is looked
    // at, so a failed read returns them too.
    auto known = take_joins(account);
    auto read = co_await read_calendar(mcp, span, std::move(now), known);
    keep_joins(account, std::move(known));
    co_return read;
}

asio::awaitable<void> range_task(framework::App& app, std::uint64_t id, std::string account, std::int64_t start,
                                 std::int64_t end, auth::AuthContext context) {
    // Unlike the mail orders, every word is answered as it came.
    auto read = co_await range(app, std::move(context), std::move(account), start, end);
    auto answer = read ? orders::Answer::success(std::move(read->value)) : orders::Answer::refused(read.error());
    co_await orders::answer_later(app, id, orders::OrderKind::google_calendar_range, std::move(answer));
}

}  // namespace

void begin_range(framework::App& app, std::uint64_t id, std::string account, std::int64_t start, std::int64_t end,
                 auth::AuthContext context) {
    // The task's strings and context are by-value parameters, so its frame owns them once this
    // function has returned. The app is only referenced and must outlive the task.
    agents::task_group(app.state<rt::Runtime>())
        .spawn("google calendar range", range_task(app, id, std::move(account), start, end, std::move(context)));
}

asio::awaitable<std::expected<Calendar, std::string>> range(framework::App& app, auth::AuthContext context,
                                                            std::string account, std::int64_t start,
                                                            std::int64_t end) {
    if (!context.user_id) co_return std::unexpected(std::string{auth_changed_word});
    const LocalNow now{.zone = Zone::local(), .at = unix_now(app)};
    // Captured by copy because account is needed again for direct_call below. read_range also
    // takes its arguments by value, so the coroutine does not lean on the lambda's captures.
    auto body = [account, span = Span{.start = start, .end = end}, now](google::Mcp& mcp) {
        return read_range(mcp, account, span, now);
    };
    auto ran = co_await google::direct_call(app, account, context.api_base, *context.user_id, read_only_features(),
                                            std::move(body));
    // Two layers can fail: the outer error is direct_call's own, the inner one is the word from
    // read_calendar. Only after both checks does the double dereference reach a calendar.
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (!*ran) co_return std::unexpected(std::string{ran->error()});
    co_return std::move(**ran);
}

// The visitor has one handler for each kind of read and no catch-all, so a new kind needs its own
// handler here.
void begin_order(framework::App& app, std::uint64_t id, const orders::GoogleRead& read,
                 const auth::AuthContext& context) {
    std::visit(text::overloaded{
                   [&](const orders::GoogleMailPage& page) {
                       begin_page(app, id, page.account, page.query, page.page, context);
                   },
                   [&](const orders::GoogleMailRead& message) {
                       begin_read(app, id, message.account, message.message, context);
                   },
                   [&](const orders::GoogleCalendarRange& span) {
                       begin_range(app, id, span.account, span.start, span.end, context);
                   },
                   [&](const orders::GoogleMailBrief& brief) { brief::begin(app, id, brief.ask, context, mail_read); },
               },
               read);
}

}  // namespace corvane::agents::watch
