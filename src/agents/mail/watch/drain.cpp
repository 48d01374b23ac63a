/*
 * Works through an account's held mail in passes. offer_triage leaves the settings in a shared
 * table and spawns drain only if the table says to; drain then draws settings and due rows from
 * that table and hands them to triage_batch, until a draw yields nothing or a pass returns false.
 */
#include "agents/mail/watch/drain.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/account.h"
#include "agents/mail/watch/record.h"
#include "agents/mail/watch/sort.h"
#include "agents/mail/watch/state/state.h"
#include "agents/mail/watch/workers.h"
#include "agents/runtime/state/task_group.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::watch {



void offer_triage(framework::App& app, std::string account, auth::AuthContext context, std::filesystem::path record,
                  Triage triage) {
    const bool start = triage_queues([&](Queues& queues) { return queues.offer(account, std::move(triage)); });
    if (!start) return;
    auto& runtime = app.state<rt::Runtime>();
    auto name = "google watch drain " + account;
    agents::task_group(runtime).spawn(std::move(name),
                                      drain(app, std::move(account), std::move(context), std::move(record)));
}

boost::asio::awaitable<void> drain(framework::App& app, std::string account, auth::AuthContext context,
                            std::filesystem::path record) {
    auto& runtime = app.state<rt::Runtime>();
    auto& ops = ops_of(app);
    // Ids this drain has drawn so far. due is given the set, so that a message still held after
    // its pass does not keep the loop going.
    IdSet offered;
    for (;;) {
        const auto now = unix_now(app);
        // The record is read under the table's lock, so an offer that comes
        // after this pass found nothing starts a fresh drain.
        auto next = co_await rt::blocking(runtime, [&] {
            // An unreadable record counts as no rows due. The lambda may capture locals by
            // reference because the coroutine waits for it.
            return triage_queues([&](Queues& queues) {
                auto held = Record::read(record, ops);
                auto rows = held ? held->due(now, offered, most_batch) : std::vector<Json>{};
                return queues.next(account, std::move(rows));
            });
        });
        if (!next) co_return;
        auto& [triage, rows] = *next;
        // The ids must be taken before rows is moved away below.
        for (auto& id : ids_of(rows)) offered.insert(std::move(id));
        const bool go_on = co_await triage_batch(app, account, context, record, std::move(triage), std::move(rows));
        if (!go_on) {
            // Drawing with no rows ends this drain's turn in the table; without it, a later offer
            // would take the drain as still running and start none.
            triage_queues([&](Queues& queues) { static_cast<void>(queues.next(account, {})); });
            co_return;
        }
    }
}

boost::asio::awaitable<bool> triage_batch(framework::App& app, std::string account, auth::AuthContext context,
                                   std::filesystem::path record, Triage triage, std::vector<Json> rows) {
    // The user id is tested first, as the lines below dereference it.
    if (!context.user_id || !same_sign_in(app, context)) co_return false;
    const auto stop = watched_by(account, context.api_base, *context.user_id);
    if (!stop) co_return false;
    const auto user = *context.user_id;
    // Copied out now, since the sort consumes the rows and settle_batch still needs their ids.
    const auto ids = ids_of(rows);
    auto sorted = co_await sort_batch(std::move(triage), app, account, context, std::move(rows), user);
    auto& runtime = app.state<rt::Runtime>();
    auto& ops = ops_of(app);
    const auto now = unix_now(app);
    co_await rt::blocking(runtime, [&] { settle_batch(record, account, ids, sorted.outcome, now, ops, stop.get()); });
    // The sign-in may have changed during the awaits, so it is checked again. The outcome stays
    // written; only the plans are skipped, and the next pass returns false by the first check.
    if (!sorted.plans.empty() && same_sign_in(app, context))
        co_await run_plans(std::move(sorted.plans), app, account, context, user);
    co_return true;
}

}  // namespace corvane::agents::watch
