#include "agents/inbox/report/report.h"

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/state/refresh_state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "auth/refresh.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/spawn.h"

namespace corvane::agents::report {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using session::SessionSummary;

constexpr std::string_view log_target = "corvane::agents";
constexpr std::string_view report_path = "/api/corvane/desktop/session/report";
constexpr std::string_view request_failed = "request failed: ";
// The percentage a context stop of the platform's is recorded with.
constexpr std::uint64_t context_stop_value = 30;

enum class ErrorKind : std::uint8_t { unauthorized, machine_unknown, throttled, other };
struct ReportError {
    ErrorKind kind = ErrorKind::other;
    std::string text{};  // for `other`
};

ReportError other(std::string text) { return ReportError{.kind = ErrorKind::other, .text = std::move(text)}; }

// Sessions of a platform agent or of the private lane are reported only
// under the sign-in their provenance names.
bool reportable(const SessionSummary& summary, const auth::AuthContext& context) {
    if (const auto& provenance = summary.agent_provenance)
        return provenance->origin == context.api_base && context.user_id && provenance->owner == *context.user_id;
    return !summary.anchor.private_to_owner();
}

bool same_person(const auth::AuthContext& a, const auth::AuthContext& b) {
    return a.api_base == b.api_base && a.user_id == b.user_id;
}

asio::awaitable<std::expected<ReportReply, ReportError>> post_once(framework::App& app, auth::AuthContext context,
                                                                   Json body) {
    auto* machine = app.try_state<machine::MachineState>();
    const auto* client = machine != nullptr ? machine->client() : nullptr;
    if (client == nullptr) co_return std::unexpected(other(fmt::format("{}no HTTP client", request_failed)));
    net::HttpRequest request{
        .method = net::Method::post,
        .url = context.api_base + std::string{report_path},
        .headers = {{.name = "Authorization", .value = "Bearer " + context.token, .sensitive = net::Sensitive::yes},
                    {.name = "Content-Type", .value = "application/json", .sensitive = net::Sensitive::no}},
        .body = body.dump(),
    };
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(other(fmt::format("{}{}", request_failed, net::to_message(response.error()))));
    if (machine->note_status(response->status, response->headers))
        co_return std::unexpected(ReportError{.kind = ErrorKind::throttled});
    if (response->status == 401) co_return std::unexpected(ReportError{.kind = ErrorKind::unauthorized});
    if (response->status == 404) co_return std::unexpected(ReportError{.kind = ErrorKind::machine_unknown});

    // An unreadable body counts as null: only an explicit false refuses.
    auto parsed = json::parse(response->body);
    const Json answer = parsed ? std::move(*parsed) : Json(nullptr);
    const auto member = [&answer](std::string_view key) -> const Json* {
        if (!answer.is_object()) return nullptr;
        const auto found = answer.find(key);
        return found == answer.end() ? nullptr : &*found;
    };
    const auto* status = member("status");
    const bool refused = status != nullptr && status->is_boolean() && !status->get<bool>();
    if (response->status >= 200 && response->status <= 299 && !refused)
        co_return parse_reply(answer, machine->owners().routes.readers);
    const auto* error = member("error");
    const std::string message = error != nullptr && error->is_string() ? error->get<std::string>() : "report refused";
    co_return std::unexpected(other(fmt::format("{} (HTTP {})", message, net::status_text(response->status))));
}

struct Attempt {
    ReportOutcome outcome = ReportOutcome::refused;
    bool retry = false;      // worth posting a final report again
    bool throttled = false;  // a live report goes back to wait out the back-off
};

struct Failure {
    std::string text;
    ReportOutcome outcome;
    bool retry;
};

// The platform refused outright only when it answered with a status below
// 500; a network failure, a 5xx, a 429, an unknown computer and a sign-in
// that stays unauthorized may all pass.
Failure classify(const ReportError& error) {
    switch (error.kind) {
    case ErrorKind::unauthorized: return {"still unauthorized after refresh", ReportOutcome::unsent, true};
    case ErrorKind::machine_unknown:
        return {"machine unknown (HTTP 404); the heartbeat loop re-registers", ReportOutcome::refused, true};
    case ErrorKind::throttled:
        return {"throttled (HTTP 429); posted again once Corvane has room", ReportOutcome::unsent, true};
    case ErrorKind::other: break;
    }
    if (error.text.starts_with(request_failed)) return {error.text, ReportOutcome::unsent, true};
    if (error.text.find("(HTTP 5") != std::string::npos) return {error.text, ReportOutcome::refused, true};
    return {error.text, ReportOutcome::refused, false};
}

asio::awaitable<void> close_for_context(std::shared_ptr<session::Session> session) {
    // A named value: GCC 12 destroys a braced temporary argument of a
    // coroutine call twice.
    const supervisor::StopReason reason{.kind = supervisor::StopKind::context, .value = context_stop_value};
    co_await session->close_for(reason);
}

// A context stop names the session, its agent and the epoch it runs under;
// one for another epoch is about an earlier ownership and changes nothing.
void apply_context_stops(framework::App& app, const SessionSummary& summary, const std::vector<ContextStop>& stops) {
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
    if (agent == nullptr || !summary.agent_provenance || stops.empty()) return;
    const ContextStop own{.sid = summary.sid,
                          .agent = agent->agent,
                          .ownership_epoch = summary.agent_provenance->ownership_epoch};
    if (std::ranges::find(stops, own) == stops.end()) return;
    auto* sessions = app.try_state<SessionsState>();
    if (sessions == nullptr) return;
    auto& refresh = app.state<context_refresh::RefreshState>();
    using Map = std::map<std::string, std::shared_ptr<session::Session>>;
    auto session = sessions->sessions.with([&](const Map& live) -> std::shared_ptr<session::Session> {
        if (const auto found = live.find(summary.sid); found != live.end()) return found->second;
        return refresh.held(summary.sid);
    });
    if (session == nullptr || session::is_final(session->state())) return;
    agents::task_group(app.state<rt::Runtime>()).spawn("agents: context stop", close_for_context(std::move(session)));
}

void apply_answer(framework::App& app, const SessionSummary& summary, const ReportReply& reply) {
    apply_context_stops(app, summary, reply.context_stops);
    auto* machine = app.try_state<machine::MachineState>();
    if (machine != nullptr)
        if (const auto& clears = machine->owners().routes.apply_park_clears; clears && reply.park_clears.count != 0)
            clears(reply.park_clears);
    const auto applied = apply_reply(app, reply);
    app.state<ReportState>().set_interval_secs(applied.report_interval);
    if (machine == nullptr) return;
    machine->set_socket_contract(applied.socket);
    if (applied.heartbeat_interval && machine->set_interval(*applied.heartbeat_interval, machine->link()))
        machine::kick(app);
}

// One attempt at the taken report.
asio::awaitable<Attempt> send_snapshot(framework::App& app, const PendingReport& report) {
    auto& reports = app.state<ReportState>();
    auto& auth = app.state<auth::AuthState>();
    const auto& summary = report.summary;
    const auto& context = report.context;
    if (!reportable(summary, context)) co_return Attempt{};
    const auto current = co_await auth.with_context_async(app.state<rt::Runtime>(), context,
                                                          [] { return std::expected<void, std::string>{}; });
    if (!current) co_return Attempt{};

    const auto* machine = app.try_state<machine::MachineState>();
    const auto body =
        payload_for(machine != nullptr ? machine->machine_uid() : std::string{}, summary, reports.stopped_work_advertised());
    const bool terminal = session::is_final(summary.state);
    // A waiter asks for a post, so only an unwatched live body is skipped.
    const bool unchanged = reports.with_queue([&](ReportQueue& queue) {
        const auto found = queue.posted.find(summary.sid);
        if (report.waiters.empty() && !terminal && found != queue.posted.end() &&
            found->second.first == context.generation && found->second.second == body)
            return true;
        queue.posted.erase(summary.sid);
        return false;
    });
    if (unchanged) co_return Attempt{.outcome = ReportOutcome::delivered};

    auto used = context;
    auto result = co_await post_once(app, context, body);
    if (!result && result.error().kind == ErrorKind::unauthorized) {
        auto refreshed = co_await auth::refresh(auth);
        if (!refreshed) {
            result = std::unexpected(
                other(fmt::format("{}token refresh failed: {}", request_failed, auth::to_message(refreshed.error()))));
        } else if (auto now = auth.context(); !now || !now->user_id || !context.user_id || !same_person(*now, context)) {
            result = std::unexpected(other("sign-in changed during report"));
        } else {
            used = *now;
            result = co_await post_once(app, used, body);
        }
    }
    if (!result) {
        const auto failure = classify(result.error());
        if (reports.note_failing(summary.sid))
            log::warn(log_target, "agents: report for {} failed: {}", summary.sid, failure.text);
        co_return Attempt{.outcome = failure.outcome,
                          .retry = failure.retry,
                          .throttled = result.error().kind == ErrorKind::throttled};
    }

    // An answer that arrives after the sign-in changed is not this person's.
    if (const auto now = auth.context(); !now || !same_person(*now, context)) co_return Attempt{};
    if (!terminal)
        reports.with_queue([&](ReportQueue& queue) { queue.posted[summary.sid] = {used.generation, body}; });
    apply_answer(app, summary, *result);
    if (reports.note_recovered(summary.sid)) log::info(log_target, "agents: report for {} recovered", summary.sid);
    co_return Attempt{.outcome = ReportOutcome::delivered};
}

asio::awaitable<void> retry_final(framework::App& app, std::string sid, std::chrono::seconds delay) {
    auto& reports = app.state<ReportState>();
    co_await reports.clock().sleep(delay);
    auto summary = reports.with_queue([&](const ReportQueue& queue) -> std::optional<SessionSummary> {
        const auto found = queue.terminal.find(sid);
        if (found == queue.terminal.end()) return std::nullopt;
        return found->second;
    });
    if (summary) queue(app, std::move(*summary));
}

// The one drain of a session: posts its pending reports one after another
// until none is left.
asio::awaitable<void> drain(framework::App& app, std::string sid) {
    auto& reports = app.state<ReportState>();
    auto& clock = reports.clock();
    auto* machine = app.try_state<machine::MachineState>();
    for (;;) {
        if (machine != nullptr) co_await machine::wait_out_throttle(*machine);
        const auto now = clock.monotonic_now();
        // Someone waiting, or a session's end, goes out at once.
        const auto due = reports.with_queue([&](const ReportQueue& queue) -> std::optional<std::chrono::steady_clock::time_point> {
            const auto found = queue.pending.find(sid);
            if (found == queue.pending.end()) return std::nullopt;
            const auto& pending = found->second;
            if (!pending.waiters.empty() || !session::is_live(pending.summary.state)) return std::nullopt;
            return std::min(pending.updated_at + quiet_wait, pending.queued_at + longest_wait);
        });
        if (due && *due > now) {
            co_await clock.sleep(std::min<std::chrono::nanoseconds>(*due - now, drain_recheck));
            continue;
        }
        // Taking and leaving `draining` under one lock: a report queued at
        // any moment finds this drain or starts the next.
        auto taken = reports.with_queue([&](ReportQueue& queue) -> std::optional<PendingReport> {
            const auto found = queue.pending.find(sid);
            if (found == queue.pending.end()) {
                queue.draining.erase(sid);
                return std::nullopt;
            }
            auto node = queue.pending.extract(found);
            return std::move(node.mapped());
        });
        if (!taken) co_return;

        const auto attempt = co_await send_snapshot(app, *taken);
        if (attempt.throttled && session::is_live(taken->summary.state)) {
            const auto at = clock.monotonic_now();
            reports.with_queue([&](ReportQueue& queue) {
                queue.pending.try_emplace(sid, PendingReport{.summary = taken->summary,
                                                             .context = taken->context,
                                                             .waiters = {},
                                                             .queued_at = at,
                                                             .updated_at = at});
            });
        }
        const auto delay = reports.with_queue([&](ReportQueue& queue) {
            return queue.settled(sid, attempt.outcome != ReportOutcome::delivered, attempt.retry);
        });
        if (delay) {
            log::info(log_target, "agents: terminal report for {} retrying in {}s", sid, delay->count());
            agents::task_group(app.state<rt::Runtime>())
                .spawn("agents: final report retry", retry_final(app, sid, *delay));
        }
        for (auto& waiter : taken->waiters) static_cast<void>(waiter.send(attempt.outcome));
    }
}

}  // namespace

std::optional<std::chrono::seconds> ReportQueue::settled(const std::string& sid, bool failed, bool retry) {
    if (!terminal.contains(sid)) return std::nullopt;
    if (!failed) {
        delivered.insert(sid);
        failures.erase(sid);
        return std::nullopt;
    }
    if (!retry) return std::nullopt;
    auto& count = failures[sid];
    const auto wait = final_retry_waits[std::min<std::size_t>(count, final_retry_waits.size() - 1)];
    ++count;
    return wait;
}

void queue(framework::App& app, SessionSummary summary, std::optional<OutcomeSender> waiter) {
    const auto answer = [&waiter](ReportOutcome outcome) {
        if (waiter) static_cast<void>(waiter->send(outcome));
    };
    auto* reports = app.try_state<ReportState>();
    if (reports == nullptr) return answer(ReportOutcome::unsent);
    const auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return answer(ReportOutcome::refused);
    const auto context = auth->context();
    if (!context || !reportable(summary, *context)) return answer(ReportOutcome::refused);

    const auto now = reports->clock().monotonic_now();
    const auto sid = summary.sid;
    std::optional<ReportOutcome> at_once;
    const bool spawn = reports->with_queue([&](ReportQueue& queue) {
        if (session::is_final(summary.state)) {
            const auto stored = queue.terminal.find(sid);
            const bool newer = stored != queue.terminal.end() && summary.revision > stored->second.revision;
            if (queue.delivered.contains(sid)) {
                if (!newer) {
                    at_once = ReportOutcome::delivered;
                    return false;
                }
                queue.delivered.erase(sid);
            }
            if (stored != queue.terminal.end() && stored->second.revision > summary.revision)
                summary = stored->second;
            else
                queue.terminal[sid] = summary;
        }
        const std::pair mark{context->generation, summary.revision};
        if (const auto order = queue.order.find(sid); order != queue.order.end() && mark < order->second) {
            at_once = ReportOutcome::refused;
            return false;
        }
        queue.order[sid] = mark;
        auto [entry, fresh] = queue.pending.try_emplace(sid);
        auto& pending = entry->second;
        pending.summary = std::move(summary);
        pending.context = *context;
        pending.updated_at = now;
        if (fresh) pending.queued_at = now;
        if (waiter) {
            pending.waiters.push_back(std::move(*waiter));
            waiter.reset();
        }
        return queue.draining.insert(sid).second;
    });
    if (at_once) answer(*at_once);
    if (spawn) agents::task_group(app.state<rt::Runtime>()).spawn("agents: report drain", drain(app, sid));
}

asio::awaitable<ReportOutcome> post(framework::App& app, SessionSummary summary) {
    auto [sender, receiver] = rt::oneshot<ReportOutcome>();
    queue(app, std::move(summary), std::move(sender));
    const auto outcome = co_await receiver.receive();
    co_return outcome ? *outcome : ReportOutcome::unsent;
}

void connect(framework::App& app, machine::Owners& owners) {
    owners.stopped_work = [&app](bool advertised) {
        if (auto* reports = app.try_state<ReportState>()) reports->set_stopped_work_advertised(advertised);
    };
}

}  // namespace corvane::agents::report
