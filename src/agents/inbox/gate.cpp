#include "agents/inbox/gate.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/capacity/usage/words.h"
#include "agents/inbox/answer_holder.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/hooks.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::inbox {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using refresh_store::Ending;
using refresh_store::Standing;
using refresh_store::notice_item;

constexpr std::string_view gate_log = "corvane::agents::inbox";

struct Queued {
    std::uint64_t entry = 0;
    Json item;
};

// What the gate decided, and the entry it added for the post.
struct Decision {
    Given given = Given::nothing;
    std::optional<Queued> queued;
};

// What an answer does when the outbox cannot save it.
enum class Unsaved : std::uint8_t {
    // Left due in memory, and posted by the flush once the file holds it: a
    // reply posted and then lost with the program's memory would be
    // followed by the next start's own answer of its request, and a notice
    // that ends an input the queue's file holds open by that input's turn.
    waits,
    // Posted at once all the same: a notice of a request that nothing the
    // program saved answers again. A stop that loses it leaves nothing to
    // answer the request on its own, and a platform that took it does not
    // offer that attempt again; on a full disk this is the only way the
    // refusal reaches the platform.
    posts,
};

Decision push_answer(outbox::Outbox& box, Json item, std::uint64_t now, Unsaved unsaved) {
    if (unsaved == Unsaved::posts) {
        const auto entry = box.push_in_flight(item, now);
        return {.given = Given::sent, .queued = Queued{.entry = entry, .item = std::move(item)}};
    }
    auto entry = box.push_checked(item, now);
    if (!entry) {
        log::warn(gate_log, "agents: outbox save failed: {}; the answer is posted once it is saved", entry.error());
        return {.given = Given::sent, .queued = std::nullopt};
    }
    return {.given = Given::sent, .queued = Queued{.entry = *entry, .item = std::move(item)}};
}

// How a notice of this request fares unsaved: it waits while the queue's
// file holds a record that answers the request again on its own (read after
// the refusal was noted, so a refusal the file took counts), and while it
// holds a record of another attempt of the request that owes its answer: a
// stop that loses this refusal leaves that record to post its answer again,
// and the platform's 409 for it, with nothing left to show the platform
// offered the request again, would leave it owed for good. Unposted, the
// notice is the platform's to ask for again: it offers the attempt again.
Unsaved notice_unsaved(const refresh_store::Store& store, const session::AgentProvenance& source,
                       const session::TurnOrigin& origin) {
    if (const auto* asked = origin.request();
        asked != nullptr && !asked->recovery &&
        refresh_store::Attempts{store.data().inputs}.other_owes(source, asked->request, asked->attempt))
        return Unsaved::waits;
    const auto saved = store.input(source, origin);
    if (!saved) return Unsaved::posts;
    const auto holder = answer_holder(RequestFacts{.standing = refresh_store::standing_of(*saved),
                                                   .refused = saved->refusal.has_value(),
                                                   .outbox = outbox::Outbox::Holds::nothing,
                                                   .parked = false});
    return answers_again(holder) ? Unsaved::waits : Unsaved::posts;
}

// The provenance an answer takes: a notice only while the session's has the
// epoch its request was issued under, a reply whatever the epoch.
std::optional<session::AgentProvenance> answer_source(framework::App& app, const Asked& asked, bool reply) {
    auto source = source_for_sid(app, asked.ask.sid);
    if (!reply && source && source->ownership_epoch != asked.ask.ownership_epoch) return std::nullopt;
    return source;
}

// A notice or a re-offer of a request the queue may hold, under the queue's
// lock and then the outbox's.
Decision decide_notice(refresh_store::Store& store, outbox::Outbox& box, std::uint64_t now, const Asked& asked,
                       const Notice* notice, const session::AgentProvenance& source,
                       const session::TurnOrigin& origin, bool parked) {
    const auto& ask = asked.ask;
    // The queue's file could not be read at this start, and stays so for
    // the run: what it holds of the request (a saved reply, a refusal the
    // platform took) is unknown, so neither a notice nor a run may answer
    // it now. The platform offers it again, and a start that reads the file
    // gives it its one answer.
    if (store.freeze() == refresh_store::FreezeCause::unreadable) {
        log::info(gate_log, "agents: request {} gets no answer while the saved input queue cannot be read", ask.id);
        return {};
    }
    const auto held = store.held(source, origin);
    const auto& row = row_of(held.standing);
    const auto holder = answer_holder(RequestFacts{
        .standing = held.standing,
        .refused = !held.refusal.empty(),
        .outbox = box.answer_held(session::to_json(source), ask.id, ask.attempt),
        .parked = parked});
    const auto push_notice = [&](std::string reason, std::optional<std::int64_t> retry_at) {
        return push_answer(box, notice_item(source, ask.id, std::move(reason), ask.attempt, retry_at), now,
                           notice_unsaved(store, source, origin));
    };
    // Recorded first: a crash before the entry is saved leaves the notice
    // owed, and the next offer sends it. Owed only where a notice is the
    // answer pushed or held: a reply the outbox's file holds is the
    // request's answer, and its post settles the record; so is one the
    // platform took. A reply held in memory alone (its save failed, so it
    // was never posted) leaves the notice owed, so a stop before the reply is posted
    // still ends with one answer; the reply's post, if it comes first,
    // settles the owed mark.
    const auto send = [&](std::string reason, std::optional<std::int64_t> retry_at, Ending ending) -> Decision {
        const auto owed = holder == AnswerHolder::outbox_reply ? refresh_store::Owed::no : refresh_store::Owed::yes;
        store.note_refused(ask.sid, source, origin, reason, ending, retry_at, owed);
        if (in_outbox(holder)) return {};
        return push_notice(std::move(reason), retry_at);
    };
    switch (row.reoffer) {
        case Reoffer::run:
            // The supervisor holds a parked copy of the request: that copy
            // is its answer, whether delivered to the agent's next session or
            // refused; an offer or a refusal met on another path sends none.
            if (holder == AnswerHolder::parked_copy) return {};
            // The queue's record may be lost while the outbox keeps the
            // answer (a refusal held in memory when the program stopped):
            // the outbox's word stands, and the request is not run.
            if (notice == nullptr) {
                if (in_outbox(holder)) return {};
                return {.given = Given::new_request, .queued = std::nullopt};
            }
            return send(notice->reason, notice->retry_at, Ending::stays);
        case Reoffer::own_turn: {
            // A caller that takes the input from its turn ends it with its
            // notice; otherwise the turn answers.
            if (notice == nullptr || asked.ends == Ends::nothing || !refresh_store::unstarted(held.standing)) return {};
            return send(notice->reason, notice->retry_at,
                        asked.ends == Ends::returned ? Ending::returned : Ending::settled);
        }
        case Reoffer::confirmed: return {};
        case Reoffer::reply_again: {
            if (!held.reply) return {};
            // A notice the platform took while the reply waited is the
            // request's answer.
            if (notice_answers(holder)) return {};
            auto item = refresh_store::reply_item(held.sid, source, *held.reply);
            if (box.holds_reply(item)) return {};
            return push_answer(box, std::move(item), now, Unsaved::waits);
        }
        case Reoffer::notice_again:
            // A parked input's notice is its ending; a refusal's goes again
            // with the retry time it was given.
            if (held.standing == Standing::parked) return send(held.refusal, held.retry_at, Ending::settled);
            if (in_outbox(holder)) return {};
            return push_notice(held.refusal, held.retry_at);
        case Reoffer::notice_now: return send(std::string{row.words}, std::nullopt, Ending::stays);
    }
    return {};
}

Decision decide_reply(refresh_store::Store& store, outbox::Outbox& box, std::uint64_t now, const std::string& sid,
                      const session::ReplyFact& reply, const std::optional<session::AgentProvenance>& source) {
    auto item = refresh_store::reply_item(sid, source, reply);
    if (source) {
        const auto held = store.held_reply(*source, sid, reply);
        if (!row_of(held.standing).reply_answers) {
            log::info(gate_log, "agents: the reply to request {} is not posted: the request was answered ({})",
                      reply.request, refresh_store::standing_words.to_word(held.standing));
            return {};
        }
        // The queue's refusal may be lost while the outbox keeps its notice
        // (a refusal held in memory when the program stopped, its notice not
        // yet taken): the notice is the request's answer, as it is to an
        // offer. A failure report of an unstarted input names no attempt: the
        // input's is the one asked about.
        const auto& attempt = reply.attempt ? reply.attempt : held.attempt;
        const auto holder = answer_holder(RequestFacts{.standing = held.standing,
                                                       .refused = !held.refusal.empty(),
                                                       .outbox = box.answer_held(session::to_json(*source),
                                                                                 reply.request, attempt),
                                                       .parked = false});
        if (notice_answers(holder)) {
            log::info(gate_log, "agents: the reply to request {} is not posted: its notice answers it",
                      reply.request);
            return {};
        }
    }
    if (box.holds_reply(item)) return {};
    return push_answer(box, std::move(item), now, Unsaved::waits);
}

}  // namespace

asio::awaitable<Given> answer(framework::App& app, Asked asked, Said said) {
    auto& runtime = app.state<rt::Runtime>();
    const auto* fact = std::get_if<session::ReplyFact>(&said);
    auto source = asked.under;
    if (!source)
        source =
            co_await rt::blocking(runtime, [&app, &asked, fact] { return answer_source(app, asked, fact != nullptr); });
    const auto origin = asked.ask.origin();
    // Asked before the queue's lock: the supervisor's is never taken under it.
    const bool parked = fact == nullptr && supervisor::holds_parked(app, asked.ask);

    // Both locks are held across their file writes: on the pool.
    auto decided = co_await rt::blocking(runtime, [&] {
        auto& inbox = app.state<InboxState>();
        const auto now = session::unix_secs(inbox.clock());
        return app.state<context_refresh::RefreshState>().with_store([&](refresh_store::Store& store) {
            return inbox.outbox.with([&](outbox::Outbox& box) -> Decision {
                if (fact != nullptr) return decide_reply(store, box, now, asked.ask.sid, *fact, source);
                const auto* notice = std::get_if<Notice>(&said);
                if (source && origin)
                    return decide_notice(store, box, now, asked, notice, *source, *origin, parked);
                // No sign-in to ask the queue under, or no identity in it: a
                // re-offer is delivered as new, and a notice without a source
                // is dropped by its post.
                if (notice == nullptr) return {.given = Given::new_request, .queued = std::nullopt};
                return push_answer(box,
                                   notice_item(source, asked.ask.id, notice->reason, asked.ask.attempt,
                                               notice->retry_at),
                                   now, Unsaved::posts);
            });
        });
    });
    if (decided.queued) co_await post_entry(app, std::move(decided.queued->item), decided.queued->entry);
    co_return decided.given;
}

asio::awaitable<void> failed(framework::App& app, Deliverable ask, std::string reason, Ends ends) {
    // Built first: GCC 12 mangles a temporary built inside a co_await.
    Asked asked{.ask = std::move(ask), .ends = ends, .under = std::nullopt};
    Said said{Notice{.reason = std::move(reason), .retry_at = std::nullopt}};
    static_cast<void>(co_await answer(app, std::move(asked), std::move(said)));
}

asio::awaitable<void> failed_admission(framework::App& app, Deliverable ask, usage::AvailabilityBlock block,
                                       Ends ends) {
    const bool timed = block.reason == usage::AdmissionReason::quota || block.reason == usage::AdmissionReason::paid_usage;
    Asked asked{.ask = std::move(ask), .ends = ends, .under = std::nullopt};
    Said said{Notice{.reason = std::string{usage::reason_word(block.reason)},
                     .retry_at = timed ? block.retry_at : std::nullopt}};
    static_cast<void>(co_await answer(app, std::move(asked), std::move(said)));
}

asio::awaitable<void> reply(framework::App& app, std::string sid, session::ReplyFact reply) {
    Asked asked{.ask = Deliverable{.sid = std::move(sid), .id = reply.request, .attempt = reply.attempt},
                .ends = Ends::nothing,
                .under = std::nullopt};
    Said said{std::move(reply)};
    static_cast<void>(co_await answer(app, std::move(asked), std::move(said)));
}

void take_owed_notices(const refresh_store::Store& store, outbox::Outbox& replies, std::uint64_t now) {
    for (auto& item : store.owed_notices()) {
        const auto attempt = item.contains("attempt") ? std::optional<std::string>{item["attempt"].get<std::string>()}
                                                      : std::nullopt;
        const auto holder = answer_holder(RequestFacts{
            .standing = Standing::refused_owed,
            .refused = true,
            .outbox = replies.answer_held(item["source"], item["request"].get<std::uint64_t>(), attempt),
            .parked = false});
        if (in_outbox(holder)) continue;
        replies.append(std::move(item), now);
        replies.saved();
    }
}

}  // namespace corvane::agents::inbox
