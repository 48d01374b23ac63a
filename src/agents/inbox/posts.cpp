#include "agents/inbox/inbox.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/inbox/call/call.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox_state.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/inbox/outbox/outbox.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/object/object.h"
#include "agents/supervisor/hooks.h"
#include "agents/recovery/journal/transcript.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/presence.h"
#include "rt/spawn.h"
#include "text/utf8.h"

namespace corvane::agents::inbox {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using outbox::AttemptOutcome;

constexpr std::string_view log_target = "corvane::agents::inbox";

std::string kind_of(const Json& item) { return item.value("kind", std::string{}); }

// A member read from a checked item: absent, or null, reads as none.
template <typename T>
std::optional<T> member(const Json& object, std::string_view key) {
    auto reader = json::ObjectReader::of(object);
    if (!reader) return std::nullopt;
    auto value = reader->optional<T>(key);
    if (!value) return std::nullopt;
    return *value;
}

std::optional<session::AgentProvenance> source_of(const Json& item) {
    const auto found = item.find("source");
    if (found == item.end() || found->is_null()) return std::nullopt;
    auto read = session::read_provenance(*found);
    if (!read) return std::nullopt;
    return *read;
}

const Json& fact_of(const Json& item) {
    static const Json none = Json::object();
    const auto found = item.find("fact");
    return found != item.end() ? *found : none;
}

std::uint64_t request_of(const Json& item) {
    const auto& holder = kind_of(item) == "steering" || kind_of(item) == "context" ? fact_of(item) : item;
    return member<std::uint64_t>(holder, "request").value_or(0);
}

std::uint64_t now_of(const InboxState& inbox) { return session::unix_secs(inbox.clock()); }

struct Route {
    std::string_view label;
    std::string_view path;
    Json body;
};

Route route_of(const Json& item, std::string_view machine_uid) {
    const auto kind = kind_of(item);
    if (kind == "reply") {
        if (item.value("stop_reason", std::string{}) == "failed" && member<std::uint64_t>(item, "turn") == std::nullopt)
            return {"failed post", "desktop/agent/failed",
                    failed_body(machine_uid, request_of(item), ended_before_start, member<std::string>(item, "attempt"))};
        return {"reply post", "desktop/agent/reply", reply_body(machine_uid, item)};
    }
    const auto& fact = fact_of(item);
    if (kind == "context") {
        Json body = Json::object();
        body["machine_uid"] = machine_uid;
        body["sid"] = item.value("sid", std::string{});
        body["request"] = member<std::uint64_t>(fact, "request").value_or(0);
        body["turn"] = member<std::uint64_t>(fact, "turn").value_or(0);
        const auto attempt = member<std::string>(fact, "attempt");
        body["attempt"] = attempt ? Json(*attempt) : Json(nullptr);
        return {"context receipt", "desktop/agent/context", std::move(body)};
    }
    if (kind == "steering") {
        Json body = Json::object();
        body["machine_uid"] = machine_uid;
        body["sid"] = item.value("sid", std::string{});
        body["steer"] = member<std::uint64_t>(fact, "steer").value_or(0);
        body["claim"] = fact.value("claim", std::string{});
        body["outcome"] = fact.value("outcome", std::string{});
        body["reason"] = fact.value("reason", std::string{});
        return {"steering receipt", "desktop/agent/steer/complete", std::move(body)};
    }
    Json body = failed_body(machine_uid, request_of(item), item.value("reason", std::string{}),
                            member<std::string>(item, "attempt"));
    if (auto retry_at = member<std::int64_t>(item, "retry_at")) body["retry_at"] = *retry_at;
    return {"failed post", "desktop/agent/failed", std::move(body)};
}

// Settles the entry under the outbox lock; the save writes a file.
asio::awaitable<void> settle(framework::App& app, std::uint64_t entry, AttemptOutcome outcome) {
    auto& inbox = app.state<InboxState>();
    co_await rt::blocking(app.state<rt::Runtime>(), [&inbox, entry, &outcome] {
        const auto now = now_of(inbox);
        inbox.outbox.with([&](outbox::Outbox& box) { box.settle(entry, outcome, now); });
    });
}

// The durable input queue learns that the reply's post is final; false
// when it could not record it. A reply that settles no input is only
// logged.
session::ReplyFact reply_of(const Json& item) {
    return session::ReplyFact{
        .request = member<std::uint64_t>(item, "request").value_or(0),
        .turn = member<std::uint64_t>(item, "turn"),
        .attempt = member<std::string>(item, "attempt"),
        .context_supplied = member<bool>(item, "context_supplied"),
        .text = item.value("text", std::string{}),
        .completion_text = member<std::string>(item, "completion_text"),
        .stop_reason = item.value("stop_reason", std::string{}),
        .reason = member<std::string>(item, "reason"),
    };
}

bool settle_input(context_refresh::RefreshState& refresh, const session::AgentProvenance& source, const Json& item) {
    const auto reply = reply_of(item);
    const auto sid = item.value("sid", std::string{});
    const auto settled =
        refresh.with_store([&](refresh_store::Store& store) { return store.settle_reply(source, sid, reply); });
    if (!settled) return false;
    if (!*settled) log::info(log_target, "agents: the reply to request {} matched no saved input", reply.request);
    return true;
}

// How a notice the platform took ends the input that holds its request: an
// unstarted one (queued or dispatched) is settled by it, as the gate ends
// one it refuses, and so is one whose reply waits: the notice is the
// request's answer, and the reply, held back behind it, never goes. One
// that ended, or that restart recovery still reconciles, keeps its state.
refresh_store::Ending ending_of_told(refresh_store::Standing standing) {
    return refresh_store::unstarted(standing) || standing == refresh_store::Standing::awaiting_reply
               ? refresh_store::Ending::settled
               : refresh_store::Ending::stays;
}

// The input queue learns that a notice's post is final; false while the
// queue's file does not hold the refusal it answers (kept in memory while the
// queue cannot be written). The outbox keeps the notice as answered
// meanwhile, and the gate finds it there.
bool settle_notice(context_refresh::RefreshState& refresh, const session::AgentProvenance& source, const Json& item,
                   bool from_earlier_run) {
    const auto request = request_of(item);
    const auto attempt = member<std::string>(item, "attempt");
    return refresh.with_store([&](refresh_store::Store& store) {
        store.notice_settled(source, request, attempt);
        static_cast<void>(store.save_refusals());
        if (from_earlier_run && store.refusal_kept(source, request, attempt) == refresh_store::Store::Kept::none) {
            // The refusal was lost with an earlier run's memory, its notice
            // kept in that run's outbox: the queue learns it now, as told, so
            // an offer of the request fetched before this answer arrived gets
            // nothing more. The notice names no session, so a record made for
            // it holds none, and the next pruning tick takes it. An input the
            // stop left open (the update exit gave it back, and its record
            // was lost) ends here: the notice is its answer, and neither its
            // turn nor another ending of it may answer again.
            const session::TurnOrigin origin{.kind = session::TurnOrigin::Request{
                                                 .request = request, .attempt = attempt, .action = std::nullopt,
                                                 .recovery = std::nullopt}};
            store.note_refused(std::string{}, source, origin, item.value("reason", std::string{}),
                               ending_of_told(store.held(source, origin).standing),
                               member<std::int64_t>(item, "retry_at"), refresh_store::Owed::no);
        }
        switch (store.refusal_kept(source, request, attempt)) {
            case refresh_store::Store::Kept::saved: return true;
            case refresh_store::Store::Kept::unsaved: return false;
            case refresh_store::Store::Kept::none: return true;
        }
        return true;
    });
}

// The record in the input queue of a reply or a notice, once its post is
// final: false when the queue could not write it.
asio::awaitable<bool> record_input(framework::App& app, Json item, std::uint64_t entry) {
    auto source = source_of(item);
    if (!source) co_return true;
    const bool notice = kind_of(item) == "failed";
    co_return co_await rt::blocking(app.state<rt::Runtime>(), [&app, &source, &item, notice, entry] {
        auto& refresh = app.state<context_refresh::RefreshState>();
        if (!notice) return settle_input(refresh, *source, item);
        // The outbox's lock alone, then the queue's.
        const bool earlier = app.state<InboxState>().outbox.with([entry](const outbox::Outbox& box) {
            const auto found = std::ranges::find(box.entries, entry, &outbox::Entry::id);
            return found != box.entries.end() && found->from_earlier_run;
        });
        return settle_notice(refresh, *source, item, earlier);
    });
}

// The entry's post is final; only its record is tried again.
asio::awaitable<void> hold_answered(framework::App& app, std::uint64_t entry) {
    auto& inbox = app.state<InboxState>();
    co_await rt::blocking(app.state<rt::Runtime>(), [&inbox, entry] {
        const auto now = now_of(inbox);
        inbox.outbox.with([&](outbox::Outbox& box) { box.hold_answered(entry, now); });
    });
}

}  // namespace

Json reply_body(std::string_view machine_uid, const Json& reply) {
    Json body = Json::object();
    body["machine_uid"] = machine_uid;
    body["sid"] = reply.value("sid", std::string{});
    body["request"] = member<std::uint64_t>(reply, "request").value_or(0);
    body["text"] = reply.value("text", std::string{});
    body["stop_reason"] = reply.value("stop_reason", std::string{});
    if (auto turn = member<std::uint64_t>(reply, "turn")) body["turn"] = *turn;
    if (auto attempt = member<std::string>(reply, "attempt")) body["attempt"] = *attempt;
    if (auto supplied = member<bool>(reply, "context_supplied")) body["context_supplied"] = *supplied;
    if (auto completion = member<std::string>(reply, "completion_text")) body["completion_text"] = *completion;
    if (auto reason = member<std::string>(reply, "reason")) body["reason"] = text::first_chars(*reason, reason_chars);
    return body;
}

Json failed_body(std::string_view machine_uid, std::uint64_t request, std::string_view reason,
                 const std::optional<std::string>& attempt) {
    Json body = Json::object();
    body["machine_uid"] = machine_uid;
    body["request"] = request;
    body["reason"] = reason;
    if (attempt) body["attempt"] = *attempt;
    return body;
}

namespace {

// A post's outcome for the outbox, and whether the platform refused it with
// 409, which the outbox tries again as it tries every refusal.
struct Tried {
    AttemptOutcome outcome;
    bool conflict = false;
};

asio::awaitable<Tried> try_post(framework::App& app, Json item) {
    auto got = wire(app);
    if (!got) co_return Tried{.outcome = AttemptOutcome::retry(), .conflict = false};
    if (machine::throttled_for(app)) co_return Tried{.outcome = AttemptOutcome::retry(), .conflict = false};
    auto source = source_of(item);
    if (!source) co_return Tried{.outcome = AttemptOutcome::dropped("original sign-in is unknown"), .conflict = false};

    auto route = route_of(item, got->machine_uid);
    route.body["ownership_epoch"] = source->ownership_epoch;
    const std::string path{route.path};
    // Named first: GCC 12 mangles a temporary built inside a co_await.
    Attempt call = [&app, path, body = std::move(route.body), source] {
        return post_once(post_limit, app, path, body, source);
    };
    auto outcome = co_await with_refresh(app, std::move(call));
    note(app, route.label, outcome);
    if (outcome) co_return Tried{.outcome = AttemptOutcome::posted(), .conflict = false};
    const bool conflict = outcome.error().kind == PostErrorKind::conflict;
    if (conflict && kind_of(item) == "context")
        co_return Tried{.outcome = AttemptOutcome::dropped(outcome.error().message), .conflict = true};
    co_return Tried{.outcome = classify(outcome.error()), .conflict = conflict};
}

// Whether the queue's record of the answer still owes it while the platform
// has offered its request again under a newer attempt since.
asio::awaitable<bool> owes_replaced(framework::App& app, const Json& item) {
    auto source = source_of(item);
    if (!source) co_return false;
    co_return co_await rt::blocking(app.state<rt::Runtime>(), [&app, &source, &item] {
        return app.state<context_refresh::RefreshState>().with_store([&](const refresh_store::Store& store) {
            return store.owes_replaced(*source, request_of(item), member<std::string>(item, "attempt"));
        });
    });
}

}  // namespace

asio::awaitable<AttemptOutcome> attempt(framework::App& app, Json item) {
    auto tried = co_await try_post(app, std::move(item));
    co_return std::move(tried.outcome);
}

asio::awaitable<void> post_entry(framework::App& app, Json item, std::uint64_t entry) {
    auto tried = co_await try_post(app, item);
    auto outcome = std::move(tried.outcome);
    const auto kind = kind_of(item);

    if (outcome.kind == AttemptOutcome::Kind::posted && kind == "steering" &&
        fact_of(item).value("outcome", std::string{}) == "not_injected") {
        const auto sid = item.value("sid", std::string{});
        const auto request = request_of(item);
        app.state<SessionsState>().sessions.with([&](auto& live) {
            if (const auto found = live.find(sid); found != live.end()) found->second->release_steering(request);
        });
    }
    auto& runtime = app.state<rt::Runtime>();
    if (outcome.kind == AttemptOutcome::Kind::dropped)
        co_await rt::blocking(runtime, [&app, &item, &outcome] { dropped(app, item, outcome.reason); });

    // Posted again, the reply would reach the platform twice: the entry
    // stays only for the queue's record. The refusal a notice answers owes
    // none once the notice is final; a notice that was not posted leaves it
    // owed, and the next offer of the request sends it again.
    if (outcome.kind != AttemptOutcome::Kind::retry && (kind == "reply" || kind == "failed")) {
        const bool recorded = co_await record_input(app, item, entry);
        if (!recorded) {
            co_await hold_answered(app, entry);
            supervisor::schedule_replan(app);
            co_return;
        }
    }
    // Refused with 409 after the platform offered the request again under a
    // newer attempt: this answer is never taken. The entry is tried on until
    // its day ends, as every refused answer is, but the queue's record owes
    // it no more: it neither holds back the recovery of its session's other
    // inputs nor stays past the queue's pruning.
    if (tried.conflict && (kind == "reply" || kind == "failed")) {
        const bool replaced = co_await owes_replaced(app, item);
        if (replaced) static_cast<void>(co_await record_input(app, item, entry));
    }
    co_await settle(app, entry, outcome);
    if (outcome.kind != AttemptOutcome::Kind::retry) supervisor::schedule_replan(app);
}

asio::awaitable<void> record_reply(framework::App& app, Json item, std::uint64_t entry) {
    const bool recorded = co_await record_input(app, std::move(item), entry);
    if (!recorded) {
        co_await hold_answered(app, entry);
        co_return;
    }
    co_await settle(app, entry, AttemptOutcome::posted());
}

void expired(framework::App& app, const outbox::Entry& entry, bool owed) {
    if (!entry.answered) {
        // The input queue gives a reply it still owes back to the next
        // start, which posts it: not dropped.
        if (kind_of(entry.item) == "reply" && owed) {
            log::warn(log_target, "agents: the reply to request {} was not posted in 24 h; the input queue posts it "
                      "again at the next start", request_of(entry.item));
            return;
        }
        dropped(app, entry.item, std::string{unposted_text});
        return;
    }
    log::warn(log_target, "agents: the platform answered the reply to request {}; the input queue could not record it "
              "in 24 h", request_of(entry.item));
}

void dropped(framework::App& app, const Json& item, const std::string& reason) {
    const auto request = request_of(item);
    log::warn(log_target, "agents: reply for request {} dropped: {}", request, reason);
    if (kind_of(item) == "failed") return;
    const auto sid = item.value("sid", std::string{});
    auto& sessions = app.state<SessionsState>();
    auto live = sessions.sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        const auto found = map.find(sid);
        return found != map.end() ? found->second : nullptr;
    });
    if (live) {
        live->note_reply_dropped(request, reason);
        return;
    }
    if (auto written = journal::append_after_last(sessions.data_dir(), sid, "reply_dropped",
                                                  Json{{"request", request}, {"reason", reason}});
        !written)
        log::warn(log_target, "agents: reply_dropped line not written: {}", written.error());
}

std::optional<session::AgentProvenance> source_for_sid(framework::App& app, const std::string& sid) {
    auto summary = operation_summary(app.state<SessionsState>(), sid);
    if (!summary) return std::nullopt;
    return summary->agent_provenance;
}

}  // namespace corvane::agents::inbox
