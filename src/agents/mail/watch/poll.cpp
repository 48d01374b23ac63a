/*
 * Checks one watched account from reading its mail to carrying out the reply. poll picks the
 * calendar span that is due, reads mail and calendar through read_all in one direct run, builds
 * and posts the report, then applies the reply. Settings, cursor and record change only after a
 * successful post, so a failed read or post leaves the same mail for the next check. Watching
 * carries this state between polls and is used across awaits, so it must outlive the coroutine.
 */
#include "agents/mail/watch/poll.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/google/direct.h"
#include "agents/google/states.h"
#include "agents/inbox/call/call.h"
#include "agents/mail/watch/reading/account.h"
#include "agents/mail/watch/reading/calendar.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/mail/watch/drain.h"
#include "agents/mail/watch/plans.h"
#include "agents/mail/watch/state/state.h"
#include "agents/mail/watch/workers.h"
#include "agents/runtime/fields/json_fields.h"
#include <boost/asio/awaitable.hpp>
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/presence.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

constexpr std::string_view poll_log = "agents::watch";

// What one direct run reads.
struct Reading {
    std::string account;
    ReadWindow window;
    std::set<std::string, std::less<>> pass_over;
    Snippet snippet = Snippet::without;
    // Empty when no calendar span is due; read_calendar is then not called.
    std::optional<Reach> reach;
    LocalNow local;
};

// Takes the known joins out of their store, shares them between both readings and puts them back
// at the end. A calendar that could not be read leaves read.calendar empty, which set_timers turns
// into an early retry.
asio::awaitable<Read> read_all(google::Mcp& mcp, Reading reading) {
    auto known = take_joins(reading.account);
    auto read = co_await read_account(mcp, reading.window, std::move(reading.pass_over), known, reading.snippet);
    if (reading.reach && !read.needs_sign_in) {
        const auto span = reach_span(*reading.reach, reading.local);
        auto calendar = co_await read_calendar(mcp, span, reading.local, known);
        if (calendar) read.calendar = std::move(*calendar);
    }
    keep_joins(reading.account, std::move(known));
    co_return read;
}

// Which span of the calendar this poll reads; a timer far ahead means the
// clock went back, and reads now.
std::optional<Reach> reach_of(const Watching& watching, std::int64_t now) {
    if (!watching.on) return std::nullopt;
    // Tested first, so wide wins when both are due. With now at 10,000, a wide_at of 31,600 still
    // waits, while 31,601 is more than 21,600 ahead and is read now.
    if (watching.wide_at <= now || watching.wide_at - now > wide_every_secs) return Reach::wide;
    if (watching.near_at <= now || watching.near_at - now > near_every_secs) return Reach::near;
    return std::nullopt;
}

void note_failure(Watching& watching, std::string_view account, std::string_view word, std::string_view what) {
    if (watching.failure == word) return;
    watching.failure = std::string{word};
    log::warn(poll_log, "google watch: account {} {} ({}); the next check tries again", account, what, word);
}

// A near reading that failed leaves near_at alone, so it stays due at the next poll. A wide one
// that failed or is not unbroken comes round again after 300 seconds instead of 21,600.
void set_timers(Watching& watching, Reach reach, const Read& read, const LocalNow& local, std::int64_t now) {
    const auto& calendar = read.calendar;
    if (reach == Reach::near) {
        if (calendar) watching.near_at = now + near_every_secs;
        return;
    }
    if (!calendar) {
        watching.wide_at = now + near_every_secs;
        return;
    }
    watching.wide_at = now + (calendar->unbroken ? wide_every_secs : near_every_secs);
    const auto near = reach_span(Reach::near, local);
    // A wide reading that covers the whole near span counts as the near one too, which saves a
    // second read.
    if (calendar->from <= near.start && calendar->to >= near.end) watching.near_at = now + near_every_secs;
}

bool any_due(const Record& record, std::int64_t now) {
    return std::ranges::any_of(record.pending, [now](const Pending& entry) { return entry.next_at <= now; });
}

asio::awaitable<inbox::CallOutcome> post_report(framework::App& app, Json body) {
    inbox::Attempt attempt = [&app, body = std::move(body)] {
        return inbox::post_wire(app, std::string{report_path}, body, report_limit);
    };
    co_return co_await inbox::with_refresh(app, std::move(attempt));
}

}  // namespace

// The clamp comes before the overlap, so the start can lie 86,520 seconds back. With now at
// 100,000, no cursor gives 100,000 - 900 - 120 = 98,980, and a cursor later than now gives 99,880.
std::int64_t search_start(std::optional<std::int64_t> cursor, std::int64_t now) {
    const auto from = cursor.value_or(now - first_look_secs);
    return std::clamp(from, now - most_look_secs, now) - overlap_secs;
}

// An absent upcoming or calendar means it was not read, while an empty one means nothing was
// found.
Json report_body(std::string_view machine_uid, std::string_view account, std::optional<std::int64_t> cursor,
                 const Read& read) {
    Json body = Json::object();
    body["machine_uid"] = machine_uid;
    body["account"] = account;
    body["messages"] = Json::array();
    for (const auto& row : read.rows) body["messages"].push_back(row);
    if (cursor) body["cursor"] = *cursor;
    if (read.meetings) body["upcoming"] = Json(*read.meetings);
    if (read.calendar) body["calendar"] = read.calendar->value;
    return body;
}

void report_use(Json& body, const std::vector<Json>& runs, const std::optional<gemini_use::Pause>& pause) {
    if (!runs.empty()) body["runs"] = Json(runs);
    body["quota"] = pause ? pause->report() : Json(nullptr);
}

asio::awaitable<void> poll(framework::App& app, auth::AuthContext context, std::string account, Watching& watching) {
    const auto folder = data_dir_of(app);
    if (!context.user_id || !folder) co_return;
    const auto user = *context.user_id;
    const auto data_dir = *folder;
    auto& runtime = app.state<rt::Runtime>();
    if (watching.paused) {
        // Signed in again (the helper's record says so): the worker reads again.
        const bool still = co_await rt::blocking(
            runtime, [&] { return google::recorded(data_dir, account, google::SignIn::needs_sign_in); });
        if (still) co_return;
        watching.paused = false;
        watching.sign_in_misses = 0;
    }
    const auto now = unix_now(app);
    const LocalNow local{.zone = Zone::local(), .at = now};
    const auto reach = reach_of(watching, now);
    Read read;
    if (watching.on) {
        Reading reading{.account = account,
                        .window = ReadWindow{.after = search_start(watching.record.cursor, now), .now = now},
                        .pass_over = {watching.record.seen.begin(), watching.record.seen.end()},
                        .snippet = watching.snippets ? Snippet::with : Snippet::without,
                        .reach = reach,
                        .local = local};
        // read_all takes its Reading by value, so the coroutine owns a copy and does not depend on
        // this closure's lifetime.
        auto body = [reading = std::move(reading)](google::Mcp& mcp) { return read_all(mcp, reading); };
        auto got = co_await google::direct_call(app, account, context.api_base, user, read_only_features(),
                                                std::move(body));
        if (!got) {
            note_failure(watching, account, got.error(), "was not read");
            co_return;
        }
        read = std::move(*got);
    }
    std::optional<std::int64_t> cursor = watching.record.cursor;
    // An incomplete reading must not move the cursor past mail it missed. With now at 100,000 and
    // a cursor of 99,400, a complete reading gives 100,000 and an incomplete one keeps 99,400;
    // without a cursor the latter gives 99,100.
    if (watching.on) cursor = read.complete ? now : watching.record.cursor.value_or(now - first_look_secs);

    auto wire = inbox::wire(app);
    if (!wire) co_return;
    auto body = report_body(wire->machine_uid, account, cursor, read);
    // The runs are taken here but marked done only after the post succeeds.
    auto taken = co_await rt::blocking(runtime, [&] {
        return gemini_use::take(gemini_use::runs_file(data_dir), context.api_base, user);
    });
    const auto pause = co_await rt::blocking(
        runtime, [&] { return gemini_use::paused(gemini_use::quota_file(data_dir), now); });
    report_use(body, taken.rows(), pause);
    auto posted = co_await post_report(app, std::move(body));
    if (!posted) {
        note_failure(watching, account, post_word(posted.error()), "could not be reported");
        // Puts the wide read off by 300 seconds, so a failing post does not make the next poll
        // repeat it at once.
        if (reach == Reach::wide) watching.wide_at = now + near_every_secs;
        co_return;
    }

    co_await rt::blocking(runtime, [&] { std::move(taken).done(); });
    if (watching.failure) {
        watching.failure.reset();
        log::info(poll_log, "google watch: account {} reported", account);
    }
    if (reach) set_timers(watching, *reach, read, local, now);
    // Noted before apply, because the reply can switch watching on or off while the cursor belongs
    // to the reading just made.
    const bool was_on = watching.on;
    const auto* settings = fields::member(*posted, "settings");
    watching.apply(settings != nullptr && settings->is_object() ? settings : nullptr);
    const std::optional<std::int64_t> kept_cursor = was_on ? cursor : std::nullopt;
    const std::vector<Json> none;
    // Follows the settings just applied: without triage the ids still go to keep as read, but no
    // rows are held.
    const auto& rows = watching.triage ? read.held : none;
    co_await rt::blocking(runtime, [&] { watching.keep(account, kept_cursor, read.read, rows, now); });

    // Only misses in a row add up: 1, 2, then 3, which is above 2 and pauses. Polls that ended
    // earlier leave the count unchanged.
    watching.sign_in_misses = read.needs_sign_in ? watching.sign_in_misses + 1 : 0;
    if (watching.sign_in_misses > most_sign_in_misses) {
        watching.paused = true;
        co_await rt::blocking(runtime, [&] {
            static_cast<void>(
                google::set_state(data_dir, account, context.api_base, user, google::SignIn::needs_sign_in));
        });
        machine::kick_now(app);
        log::warn(poll_log, "google watch: account {} needs signing in again; watching it here is paused", account);
        co_return;
    }
    if (watching.on && watching.triage && watching.path && any_due(watching.record, now))
        offer_triage(app, account, context, *watching.path, *watching.triage);
    auto plans = plans_of(fields::member(*posted, "plans"), account);
    // The sign-in may have changed during the awaits above; plans fetched under the earlier one
    // are then dropped.
    if (!plans.empty() && same_sign_in(app, context))
        co_await run_plans(std::move(plans), app, account, context, user);
}

}  // namespace corvane::agents::watch
