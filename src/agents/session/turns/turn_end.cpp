// The end of an answered turn, in one fixed order: drain the pump, classify
// the answer, journal it, save and report the reply and results, hand a
// capacity failure to the sink, record the commits, hold for a Claude
// engine's own work, then start the next queued input or settle.

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/disk/gitwatch/gitwatch.h"
#include "agents/session/object/object.h"
#include "agents/session/turns/turns.h"
#include "agents/google/gemini_use/gemini_use.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/engines/workload/delegation.h"
#include "log/log.h"
#include "rt/oneshot.h"
#include "rt/timeout.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Outcome = std::expected<Json, acp::ProtocolError>;

namespace {

constexpr std::string_view turn_end_log = "corvane::agents::session";
constexpr std::string_view capacity_reason = "AI model capacity exhausted (quota or usage limit)";
// Where the engine's own sign-in happens on this computer.
constexpr std::string_view sign_in_fallback = "sign in to the engine in a terminal";
constexpr std::string_view stream_ended = "the agent event stream ended before turn completion";
constexpr std::string_view stream_stuck = "the agent event stream did not drain before turn completion";
// The hold looks at the session again after this pause, so a cancel or an ending can go unseen for
// about 100 ms.
constexpr auto hold_poll = std::chrono::milliseconds(100);

template <typename D>
long long elapsed_secs(D duration) {
    // The cast drops the fraction: 1900 ms is shown as 1 s.
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}
template <typename D>
long long whole_ms(D duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The protocol layer's mark of an adapter whose connection went away: the
// SDK's "incoming_transport_closed", or our connection's "connection ended".
bool transport_closed(const acp::ProtocolError& error) {
    // An error without object data is no closed transport; turn_ended then takes it through the
    // drain and settles it as an ordinary answer, unless it asks for sign-in.
    if (!error.data || !(**error.data).is_object()) return false;
    const auto& data = **error.data;
    const auto reason = data.find("reason");
    return reason != data.end() && reason->is_string() &&
           (*reason == "incoming_transport_closed" || *reason == "connection ended");
}

// A missing or non-string stopReason reads as "end_turn", so such a response counts as a completed
// turn. {"stopReason": "cancelled"} gives "cancelled", {"stopReason": null} gives "end_turn".
std::string stop_word_of(const Json& response) {
    const auto found = response.is_object() ? response.find("stopReason") : response.end();
    if (found != response.end() && found->is_string()) return found->get<std::string>();
    return "end_turn";
}

// What one check of the own-turn hold sees.
struct HoldSeen {
    // Updates since the hold began, not the session's running total.
    std::uint64_t updates = 0;
    // The hold's own start until an update arrives, then the time of the latest one.
    Instant quiet_since{};
    std::string outcome;
    bool own_step = false;
};

Json one(std::string_view key, Json value) {
    Json out = Json::object();
    out[std::string{key}] = std::move(value);
    return out;
}

// Sign-in required: the request fails for sign-in, the account is reported
// refused, and the session ends.
asio::awaitable<void> fail_auth(std::shared_ptr<Session> session, const acp::ProtocolError& error,
                                std::optional<ConnectionSlot::Guard> connection) {
    session->journal("turn_end", one("error", acp::describe(error)));
    session->inner.with([](Inner& in) { in.busy = false; });
    // Copied out under the lock, so the saves below work on a fixed origin. A session with no turn
    // origin gets a default one.
    const auto origin = session->inner.with([](const Inner& in) { return in.turn_origin.value_or(TurnOrigin{}); });
    std::optional<OwnerCompletion> completion;
    if (origin.owner_input() != nullptr)
        completion = session->take_owner_completion(OwnerCompletion::Outcome::failed, std::nullopt, true);
    auto reply = session->take_reply("failed", std::string{"sign in required"});
    // The lambda borrows locals of this coroutine. They stay valid because the coroutine is
    // suspended, not finished, while the save runs.
    const auto save = [&] {
        if (completion) session->persist_owner_completion(origin, std::move(*completion));
        session->persist_result(origin, reply);
    };
    // Where the sink keeps inputs on disk the saves write its files (and a
    // result with no reply first flushes the transcript): off the workers
    // then.
    co_await run_sink_save(*session->sink, save);
    // Reported only after the save has come back. The move empties the reply, so nothing after
    // this may use it.
    if (reply) session->report_reply_fact(std::move(*reply));
    const std::string detail = session->sign_in_hint.value_or(std::string{sign_in_fallback});
    session->sink->account_refused(session->summary());
    co_await session->fail_saved(fmt::format("sign in required \u2014 {}", detail));
    // The teardown takes the connection itself.
    connection.reset();
    co_await session->teardown();
}

// The reply and owner completion of a settled answer, saved and reported.
struct Settled {
    // True only for a capacity error; turn_ended then offers the failure to the sink before going
    // on with the queue.
    bool capacity = false;
};
// Runs in one piece without suspending, while turn_ended holds the connection lock. The order
// counts: the marks are copied before they are cleared, and the reply is persisted before it is
// moved into its report.
Settled settle_answer(Session& session, const Outcome& outcome) {
    session.drop_pending(DropQueued::no);
    session.inner.with([](Inner& in) {
        in.cancelling = false;
        in.interrupted = false;
        in.interrupted_turn.reset();
    });
    const bool capacity = !outcome && acp::is_capacity_error(outcome.error());
    // Both values come from one lock, so they describe the same moment. The absorbed mark is
    // cleared near the end of this function and must be read before that.
    const auto [origin, absorbed] = session.inner.with(
        [](const Inner& in) { return std::pair{in.turn_origin.value_or(TurnOrigin{}), in.absorbed}; });
    const auto stop_word = outcome ? stop_word_of(*outcome) : std::string{};
    // A cancel can arrive in two forms: as this error code, or as a response whose stop word is
    // "cancelled". Both lead to a cancelled completion.
    const bool cancel_error = !outcome && outcome.error().code == acp::request_cancelled;
    // The absorbed mark alone is not enough. An absorbed turn that stops with, say, "max_tokens"
    // or fails with another error is handled as an ordinary answer below.
    const bool absorbed_end = absorbed && (outcome ? stop_word == "end_turn" || stop_word == "cancelled" : cancel_error);

    std::optional<OwnerCompletion> completion;
    // Decided apart from the journal branches below: an absorbed turn that was cancelled still
    // gives its owner input a cancelled completion, though its journal line says "end_turn".
    if (origin.owner_input() != nullptr) {
        if (outcome)
            completion = session.take_owner_completion(
                stop_word == "cancelled" ? OwnerCompletion::Outcome::cancelled : OwnerCompletion::Outcome::completed,
                *outcome, true);
        else
            completion = session.take_owner_completion(
                cancel_error ? OwnerCompletion::Outcome::cancelled : OwnerCompletion::Outcome::failed, std::nullopt,
                true);
    }

    std::optional<ReplyFact> reply;
    // Tested first, because an absorbed end also fits one of the next two branches and would there
    // be journalled and answered as an ordinary end or cancel.
    if (absorbed_end) {
        Json payload = Json::object();
        payload["stop_reason"] = "end_turn";
        payload["absorbed"] = true;
        session.journal("turn_end", std::move(payload));
        reply = session.take_absorbed_reply();
    } else if (outcome) {
        // Usage is written ahead of the "turn_end" line, and only when there is a response to read
        // it from.
        if (session.anchor.is_agent()) session.journal("workload_usage", workload::usage_evidence(*outcome, session.engine));
        session.journal("turn_end", one("stop_reason", stop_word));
        reply = session.take_reply(stop_word, std::nullopt);
    } else if (cancel_error) {
        session.journal("turn_end", one("stop_reason", "cancelled"));
        reply = session.take_reply("cancelled", std::nullopt);
    } else {
        const auto described = acp::describe(outcome.error());
        session.journal("turn_end", one("error", described));
        // The refusal is passed on only for a Gemini session on the "default" model; a capacity
        // error on a named model stops at the journal and the reply.
        if (capacity && session.engine == engines::EngineId::gemini &&
            session.inner.with([](const Inner& in) { return in.model; }) == "default")
            gemini_use::session_refused(acp::diagnostic_texts(outcome.error()));
        // For a capacity error the reply carries the fixed sentence, while the journal line above
        // keeps the error's own description.
        reply = session.take_reply("failed", capacity ? std::string{capacity_reason} : described);
    }

    session.persist_result(origin, reply);
    if (completion) session.persist_owner_completion(origin, std::move(*completion));
    // These two marks stand until the results are persisted, unlike the cancelling and interrupted
    // marks cleared at the start.
    session.inner.with([](Inner& in) {
        in.cancel_requested = false;
        in.absorbed = false;
    });
    if (reply) session.report_reply_fact(std::move(*reply));
    return Settled{.capacity = capacity};
}

}  // namespace

// Sends a marker down the event stream and waits for its answer, which shows that the events
// queued ahead of it have been handled. The error text on failure is the sentence turn_ended fails
// the session with.
asio::awaitable<std::expected<void, std::string>> Session::drain_turn_events() {
    auto sender = inner.with([](const Inner& in) { return in.events; });
    if (!sender) co_return std::unexpected(std::string{stream_ended});
    auto [done, answered] = rt::oneshot<std::monostate>();
    if (!sender->send(acp::Drain{.done = std::move(done)})) co_return std::unexpected(std::string{stream_ended});
    // This copy of the sender is given up before the wait, so the wait itself does not hold a
    // sending end of the stream.
    sender.reset();
    const auto started = clock->monotonic_now();
    const auto limits = inner.with([](const Inner& in) { return in.limits; });

    // The marker is taken only after a wait for it has won: a first wait
    // timing out just as it came back must leave it for the second.
    const auto first = co_await rt::timeout(*clock, limits.drain_wait, answered.ready());
    if (!first) {
        journal("drain_slow", one("waited_secs", elapsed_secs(limits.drain_wait)));
        log::warn(turn_end_log, "agents: {} event stream slow to drain; waiting up to {}s", sid, elapsed_secs(limits.drain_limit));
        // drain_limit covers both waits together. With a drain_wait of 10 s and a limit of 60 s
        // the second wait is 50 s; a limit shorter than drain_wait gives zero, not a negative
        // wait.
        const auto rest = std::max(std::chrono::nanoseconds{0}, limits.drain_limit - limits.drain_wait);
        const auto second = co_await rt::timeout(*clock, rest, answered.ready());
        if (!second) co_return std::unexpected(std::string{stream_stuck});
    }
    // ready() having won does not prove that the marker was answered, so an empty result here
    // still counts as an ended stream.
    const auto marker = co_await answered.receive();
    if (!marker) co_return std::unexpected(std::string{stream_ended});
    log::info(turn_end_log, "agents: {} event stream drained after {} ms", sid, whole_ms(clock->monotonic_now() - started));
    co_return std::expected<void, std::string>{};
}

// The shared pointer parameter keeps the session alive across the awaits, and `self` only borrows
// from it. Sign-in errors and closed connections leave before the drain, so they never reach
// settle_answer; a failed drain leaves before it too.
asio::awaitable<void> Session::turn_ended(std::shared_ptr<Session> session, Outcome outcome) {
    auto& self = *session;
    self.inner.with([](Inner& in) { in.turn_ending = true; });

    if (!outcome && outcome.error().code == acp::auth_required) {
        std::optional<ConnectionSlot::Guard> connection;
        connection.emplace(co_await self.conn.lock());
        co_await fail_auth(session, outcome.error(), std::move(connection));
        co_return;
    }
    if (!outcome && transport_closed(outcome.error())) {
        {
            // The guard lives only in this block, so the connection lock is free again before
            // fail_with_tail runs.
            auto connection = co_await self.conn.lock();
            self.journal("turn_end", one("error", acp::describe(outcome.error())));
            self.inner.with([](Inner& in) { in.busy = false; });
            co_await self.report_interrupted_reply(std::string{"the engine exited mid-turn"});
        }
        // A close or stop ends the connection itself and settles the state;
        // failing here would turn a person's close into a failure.
        if (!self.inner.with([](const Inner& in) { return in.closing; }))
            co_await self.fail_with_tail("adapter exited mid-turn");
        co_return;
    }

    // Drained before the connection lock is taken: the pump may need that
    // lock to fail the session for an event queued ahead of the marker.
    auto drained = co_await self.drain_turn_events();
    if (!drained) {
        self.inner.with([](Inner& in) { in.busy = false; });
        co_await self.report_interrupted_reply(std::nullopt);
        // Read after the awaited report, since the session may have ended or begun to close in the
        // meantime. It is then left as it is and not failed a second time.
        const bool settles = self.inner.with([](const Inner& in) { return is_final(in.state) || in.closing; });
        if (!settles) {
            co_await self.fail_saved(std::move(drained.error()));
            co_await self.teardown();
        }
        co_return;
    }

    // No new prompt goes out while the outcome is settled.
    std::optional<ConnectionSlot::Guard> connection;
    connection.emplace(co_await self.conn.lock());
    // Checked again now that the lock is held: the session may have ended during the drain or the
    // wait for the lock, and its answer must then not be settled as a normal one.
    if (is_final(self.state())) {
        co_await self.report_interrupted_reply(std::nullopt);
        co_return;
    }
    // Settling saves the turn's outcome where the sink keeps inputs on
    // disk: off the workers then.
    auto settling = run_sink_save(*self.sink, [&self, &outcome] { return settle_answer(self, outcome); });
    const Settled settled = co_await std::move(settling);
    // Released as soon as the outcome is settled; the capacity hand-over, the git reads and the
    // hold below can take long and run without it.
    connection.reset();

    // If the sink returns no block, the failure gets no further treatment and the turn goes on to
    // the commits and the queue.
    if (settled.capacity) {
        auto summary = self.summary();
        auto asked = self.sink->capacity_failed(std::move(summary));
        auto block = co_await std::move(asked);
        if (block) {
            // Setting draining and emptying the queue under one lock keeps an input from being
            // both handed to the sink and dispatched by another path. No value means the session
            // has ended and its queue is left alone; an empty list still goes to the sink.
            auto unsent = self.inner.with([](Inner& in) -> std::optional<std::vector<QueuedInput>> {
                if (is_final(in.state)) return std::nullopt;
                in.draining = true;
                in.busy = false;
                std::vector<QueuedInput> taken{std::make_move_iterator(in.queue.begin()),
                                               std::make_move_iterator(in.queue.end())};
                // The move iterators leave moved-from entries behind, so the queue must still be
                // cleared.
                in.queue.clear();
                return taken;
            });
            if (!unsent) co_return;
            auto handing = self.sink->blocked(session, std::move(*unsent), std::move(*block));
            co_await std::move(handing);
            co_return;
        }
    }

    // Runs before the next input is sent, so commits found now are recorded before a later turn
    // can add its own.
    co_await self.collect_commits();

    self.inner.with([](Inner& in) {
        // An unsaved outcome or a refresh holds the queue, unless a recovery
        // continuation or a steering hold must still run.
        if (in.hold_requested && in.steering_holds.empty() && !has_queued_recovery(in)) {
            // With these two values set, hold_for_own_turn returns at once and the choice below
            // leaves the queue untouched.
            in.queue_hold = true;
            in.busy = false;
        }
    });
    const bool cancelled_hold = co_await self.hold_for_own_turn();

    // The checks, the removal and the marks share one lock, so no other path can take the same
    // input or see it neither queued nor dispatching.
    auto next = self.inner.with([&](Inner& in) -> std::optional<QueuedInput> {
        // That cancel was meant for the engine's own work. Left set, cancelling would make
        // stop_cancelled_unstarted_turn stop the next input.
        if (cancelled_hold) {
            in.cancelling = false;
            in.cancel_requested = false;
        }
        if (in.queue_hold || in.draining || self.sink->turns_held() || in.queue.empty()) {
            in.busy = false;
            return std::nullopt;
        }
        // Its place alone decides: dispatch puts back a request still paced.
        auto input = std::move(in.queue.front());
        in.queue.pop_front();
        in.busy = true;
        // unacknowledged_predispatch reports this origin as long as no turn acknowledgement is
        // set.
        in.dispatching = input.origin;
        return input;
    });
    if (next)
        send_turn(session, std::move(next->content), std::move(next->origin));
    else
        self.recompute_state();
}

// Reads git without the inner lock, then merges under it. Without a base, or with no commits since
// it, nothing is journalled or reported.
asio::awaitable<void> Session::collect_commits() {
    const auto base = inner.with([](const Inner& in) { return in.commit_base; });
    if (!base) co_return;
    // A base that is no commit id never reaches git's command line.
    if (!gitwatch::parse_head(*base)) co_return;
    gitwatch::NewCommits read = co_await git.commits_since(cwd, *base, sid);
    if (read.count == 0) co_return;
    std::optional<std::string> head = co_await git.head(cwd);
    auto appended = inner.with([&](Inner& in) {
        std::vector<gitwatch::Commit> added;
        for (auto& commit : read.commits) {
            // Commits are known by their sha. If the session already has A and git lists A and B,
            // only B is added, journalled and reported.
            const bool known = std::any_of(in.commits.begin(), in.commits.end(),
                                           [&](const gitwatch::Commit& seen) { return seen.sha == commit.sha; });
            if (known) continue;
            in.commits.push_back(commit);
            added.push_back(std::move(commit));
        }
        // Without a head the old base stays. The next read then covers the same range again, and
        // the sha check filters out the repeats.
        if (head) in.commit_base = *head;
        return added;
    });
    // The base may have moved even though there is nothing new to report.
    if (appended.empty()) co_return;
    Json listed = Json::array();
    for (const auto& commit : appended) listed.push_back(gitwatch::to_json(commit));
    Json payload = Json::object();
    // The count is the one git's read gave, not the length of the list beside it, which leaves out
    // commits already known.
    payload["count"] = read.count;
    payload["commits"] = std::move(listed);
    journal("commits", std::move(payload));
    sink->changed(summary());
    results::ResultKind result;
    result.kind = results::ResultKind::Kind::commit;
    // Given away only now, after the journal's list has been built from it.
    result.commits = std::move(appended);
    result.count = read.count;
    sink->result(summary(), result);
}

// Keeps the queue waiting while a Claude engine may still be working by itself after a background
// turn. The session stays busy meanwhile. True means that a cancel ended the hold, and the caller
// must then clear the cancel marks.
asio::awaitable<bool> Session::hold_for_own_turn() {
    if (engine != engines::EngineId::claude) co_return false;
    const bool applies = inner.with([](const Inner& in) {
        return in.absorb.last_origin == OriginClass::background && in.busy && !in.queue_hold && !in.draining &&
               !is_final(in.state);
    });
    if (!applies || sink->turns_held()) co_return false;

    const auto start = clock->monotonic_now();
    const auto start_updates = inner.with([](const Inner& in) { return in.engine_updates; });
    const auto limits = inner.with([](const Inner& in) { return in.limits; });
    std::uint64_t updates = 0;
    std::string ended_by;
    while (ended_by.empty()) {
        const auto now = clock->monotonic_now();
        const auto seen = inner.with([&](const Inner& in) {
            HoldSeen out;
            // The counters are unsigned: if the total ever fell from 7 to 3, a plain subtraction
            // would wrap to a huge number, so that case counts as no updates.
            out.updates = in.engine_updates > start_updates ? in.engine_updates - start_updates : 0;
            // Never earlier than the start, so silence from before the hold does not shorten it.
            out.quiet_since = out.updates > 0 ? std::max(start, in.last_engine_update) : start;
            // The order sets which ending wins: a session that is final or draining does not
            // report "cancelled", even with a cancel requested.
            if (is_final(in.state))
                out.outcome = "ended";
            else if (in.draining)
                out.outcome = "draining";
            else if (in.cancel_requested)
                out.outcome = "cancelled";
            out.own_step = in.own_turn_step;
            return out;
        });
        updates = seen.updates;
        // Take hold_quiet as 2 s and hold_limit as 30 s. With no update the hold ends as "settled"
        // after 2 s. With a last update at 1 s it ends at about 3 s if the engine's own step was
        // seen, and otherwise at about 31 s as "quiet". A new update restarts the quiet time.
        if (!seen.outcome.empty())
            ended_by = seen.outcome;
        else if (updates > 0 && seen.own_step && now - seen.quiet_since >= limits.hold_quiet)
            ended_by = "own_turn_ended";
        else if (updates == 0 && now - start >= limits.hold_quiet)
            ended_by = "settled";
        else if (now - seen.quiet_since >= limits.hold_limit)
            ended_by = "quiet";
        else
            co_await clock->sleep(hold_poll);
    }
    const auto held_ms = whole_ms(clock->monotonic_now() - start);
    Json payload = Json::object();
    payload["ms"] = held_ms;
    payload["updates"] = updates;
    payload["ended_by"] = ended_by;
    journal("own_turn_hold", std::move(payload));
    // The journal gets a line for a hold of either kind; the log only for one in which the engine
    // did something.
    if (updates > 0)
        log::info(turn_end_log, "agents: {} held its queue {} ms for the engine's own turn ({} engine updates)", sid, held_ms,
                  updates);
    co_return ended_by == "cancelled";
}

}  // namespace corvane::agents::session
