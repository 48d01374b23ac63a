// The outbox flush: the answered entries' records, expiry, the due entries,
// then the summaries that wait for their replies to settle.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/outbox/outbox.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "agents/supervisor/hooks.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/presence.h"
#include "rt/spawn.h"

namespace corvane::agents::inbox {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view flush_log = "corvane::agents::inbox";

struct Pass {
    std::vector<outbox::Entry> expired;
    std::vector<outbox::Entry> due;
};

// Whether the outbox still owes the platform something of session `sid`;
// failure notices and answered entries do not hold a summary back.
bool owes(const outbox::Outbox& box, const std::string& sid) {
    for (const auto& entry : box.entries) {
        if (entry.answered) continue;
        const auto kind = entry.item.value("kind", std::string{});
        if (kind != "failed" && entry.item.value("sid", std::string{}) == sid) return true;
    }
    return false;
}

// The session ids of the held lost-session reports last logged, so that a
// flush after every kick does not repeat the line for the same batch. Only
// touched under the lost list's lock. Registered on first use.
struct HeldReports {
    std::vector<std::string> logged;
};

HeldReports& held_reports(framework::App& app) {
    if (auto* found = app.try_state<HeldReports>()) return *found;
    app.manage<HeldReports>();
    return app.state<HeldReports>();
}

// The lost summaries whose replies are settled and that no open refresh or
// recovery still holds; the rest stay listed. Takes the store lock: run it
// on the blocking pool.
std::vector<session::SessionSummary> take_ready(InboxState& inbox, context_refresh::RefreshState& refresh,
                                               HeldReports& held) {
    return inbox.lost_summaries.with([&](std::vector<session::SessionSummary>& lost) {
        if (lost.empty()) return std::vector<session::SessionSummary>{};
        // Each look-up takes the store lock alone, before the outbox's.
        std::set<std::string> refreshing;
        for (const auto& summary : lost)
            if (context_refresh::holds_sid(refresh, summary.sid)) refreshing.insert(summary.sid);
        auto split = inbox.outbox.with([&](const outbox::Outbox& box) {
            return session::split_lost(
                std::move(lost), [&](const std::string& sid) { return owes(box, sid); },
                [&](const std::string& sid) { return refreshing.contains(sid); });
        });
        std::vector<std::string> batch;
        for (const auto& summary : split.held) batch.push_back(summary.sid);
        if (!batch.empty() && batch != held.logged)
            log::info(flush_log, "agents: {} lost-session report(s) held — their replies are still pending",
                      batch.size());
        held.logged = std::move(batch);
        lost = std::move(split.held);
        return std::move(split.reportable);
    });
}

// The summaries a sign-out held for the person signed in now; the others
// wait for their own sign-in.
std::vector<session::SessionSummary> take_signed_out(framework::App& app) {
    auto context = app.state<auth::AuthState>().context();
    if (!context) return {};
    const SignInTag now{.api_base = context->api_base, .user_id = context->user_id};
    return app.state<InboxState>().signed_out_summaries.with([&](std::vector<HeldSummary>& held) {
        std::vector<session::SessionSummary> mine;
        std::erase_if(held, [&](HeldSummary& one) {
            if (one.sign_in != now) return false;
            mine.push_back(std::move(one.summary));
            return true;
        });
        return mine;
    });
}

}  // namespace

asio::awaitable<void> flush(framework::App& app) {
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto& inbox = app.state<InboxState>();
    auto held = co_await inbox.flush_lock.lock();
    const bool throttled = machine::throttled_for(app).has_value();

    // Under the outbox lock with its file writes: off the workers. The
    // records of answered entries are tried before anything may expire, and
    // while the machine is throttled too: they post nothing.
    auto records = co_await rt::blocking(app.state<rt::Runtime>(), [&inbox] {
        const auto now = session::unix_secs(inbox.clock());
        return inbox.outbox.with([&](outbox::Outbox& box) -> std::optional<std::vector<outbox::Entry>> {
            if (auto written = box.save(); !written) {
                log::warn(flush_log, "agents: outbox save failed: {}", written.error());
                return std::nullopt;
            }
            return box.take_records(now);
        });
    });
    if (!records) co_return;
    for (auto& entry : *records) co_await record_reply(app, std::move(entry.item), entry.id);

    // An entry the input queue still needs (a reply it awaits, the post or
    // for an answered entry the record; a notice the next offer of its
    // request would send; an accepted notice whose refusal it has not yet
    // written) is not given up by its age: the queue would only give it
    // again at the next start or offer, so it is tried on. The queue answers
    // for every candidate in one pass. The candidates
    // are copied under the outbox's lock, then the queue is asked under its
    // own lock alone.
    auto pass = co_await rt::blocking(app.state<rt::Runtime>(), [&app, &inbox, throttled] {
        const auto now = session::unix_secs(inbox.clock());
        const auto old = inbox.outbox.with([&](const outbox::Outbox& box) { return box.expiring(now); });
        const auto kept = app.state<context_refresh::RefreshState>().with_store(
            [&](const refresh_store::Store& store) { return store.needed_entries(old); });
        return inbox.outbox.with([&](outbox::Outbox& box) {
            Pass out;
            out.expired = box.expire(now, kept);
            if (!throttled) out.due = box.take_due(now);
            return out;
        });
    });

    if (!pass.expired.empty()) {
        co_await rt::blocking(app.state<rt::Runtime>(), [&app, &pass] {
            for (const auto& entry : pass.expired) expired(app, entry);
        });
        supervisor::schedule_replan(app);
    }
    for (auto& entry : pass.due) {
        if (entry.answered)
            co_await record_reply(app, std::move(entry.item), entry.id);
        else
            co_await post_entry(app, std::move(entry.item), entry.id);
    }

    auto reports = co_await rt::blocking(app.state<rt::Runtime>(), [&inbox, &refresh, &held = held_reports(app)] {
        return take_ready(inbox, refresh, held);
    });
    for (auto& summary : take_signed_out(app)) reports.push_back(std::move(summary));
    for (auto& summary : reports) static_cast<void>(co_await report::post(app, std::move(summary)));
}

}  // namespace corvane::agents::inbox
