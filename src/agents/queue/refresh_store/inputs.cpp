// The queue's operations on inputs: accepting and delivering, results and
// replies, cancellation, hand-over, promotion and parking.

#include "agents/queue/refresh_store/refresh_store.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace corvane::agents::refresh_store {

namespace {

constexpr std::string_view sentence_no_durable_identity = "Input has no durable identity.";
constexpr std::string_view sentence_reused = "An input identity was reused with different content.";
constexpr std::string_view sentence_cancelled_before = "This saved input was cancelled before dispatch.";
constexpr std::string_view sentence_already_dispatched =
    "This input was already dispatched; its outcome requires reconciliation.";
constexpr std::string_view sentence_answered_before_cancel =
    "This saved input was answered before its cancellation; the cancellation changes nothing.";
constexpr std::string_view sentence_input_no_operation = "Refresh operation is missing.";
constexpr std::string_view sentence_handed_no_identity = "The handed input has no durable identity.";
constexpr std::string_view sentence_handed_no_receipt = "The handed input has no durable acceptance receipt.";
constexpr std::string_view sentence_handed_pinned = "The handed input requires its original session or outcome review.";

std::unexpected<std::string> refused(std::string_view sentence) { return std::unexpected(std::string{sentence}); }

// A reply is told by the request attempt and turn it answers, not by its
// text: an outbox written by an earlier run may hold it scrubbed where the
// queue holds it in clear.
bool answers_same(const ReplyFact& stored, const ReplyFact& posted) {
    return stored.request == posted.request && stored.attempt == posted.attempt && stored.turn == posted.turn;
}

// Whether the input holds the request this reply answers, by request and
// attempt (a session's failure report of an unstarted input names none):
// the turn is told apart where it was recorded.
bool asked_by(const Input& in, const ReplyFact& reply) {
    const auto* asked = in.origin.request();
    return asked != nullptr && asked->request == reply.request && (!reply.attempt || asked->attempt == reply.attempt);
}

// The input an element of a list of inputs, or of references to them, is.
template <typename Element>
struct Unwrapped {
    using type = Element;
};
template <typename T>
struct Unwrapped<const std::reference_wrapper<T>> {
    using type = T;
};
template <typename T>
struct Unwrapped<std::reference_wrapper<T>> {
    using type = T;
};

// The input a reply of session `sid` answers: the one awaiting this very
// reply, else the session's own input of its request, else any input of its
// request under this sign-in, first in file order each. The gate's look-up
// and the settle of the reply's post both use this rule, so the input a
// reply is judged by is the one its post settles.
// `inputs` holds inputs, or references to them.
template <typename Inputs>
auto replied_input(Inputs& inputs, const AgentProvenance& source, std::string_view sid, const ReplyFact& reply) {
    using Held = typename Unwrapped<std::remove_reference_t<decltype(*inputs.begin())>>::type;
    Held* own = nullptr;
    Held* any = nullptr;
    for (Held& in : inputs) {
        if (in.source != source || !asked_by(in, reply)) continue;
        if (in.sid == sid && in.state == InputState::awaiting_reply && in.reply && answers_same(*in.reply, reply))
            return &in;
        if (in.sid == sid && own == nullptr) own = &in;
        if (any == nullptr) any = &in;
    }
    return own != nullptr ? own : any;
}

// Whether `in` holds the ask that `origin` names (its identity text `id`):
// a platform request is told by its number and attempt, as its notices and
// replies tell it, so an offer naming an action and a notice naming none
// find the same record; a recovery continuation and a person's input by
// their identity text.
bool same_ask(const Input& in, std::string_view id, const TurnOrigin& origin) {
    const auto* asked = origin.request();
    const auto* held = in.origin.request();
    if (asked == nullptr || held == nullptr || asked->recovery || held->recovery) return in.id == id;
    return held->request == asked->request && held->attempt == asked->attempt;
}

template <typename Inputs>
auto first_ask(Inputs& inputs, std::string_view id, const TurnOrigin& origin, const AgentProvenance& source)
    -> decltype(&*inputs.begin()) {
    for (auto& in : inputs)
        if (in.source == source && same_ask(in, id, origin)) return &in;
    return nullptr;
}

Held held_of(const Input* in) {
    if (in == nullptr) return {};
    Held out{.standing = standing_of(*in), .sid = in->holder(), .refusal = in->refusal.value_or(std::string{}),
             .reply = std::nullopt, .retry_at = in->retry_at,
             .attempt = in->origin.request() != nullptr ? in->origin.request()->attempt : std::nullopt};
    if (out.standing == Standing::awaiting_reply) out.reply = in->reply;
    return out;
}

// The inputs of an operation's agent held within its custody chain.
bool in_chain(const Input& in, const Operation& op, const Sids& chain) {
    return in.source == op.source && chain.contains(in.holder());
}

}  // namespace

Result<bool> Store::accept(const std::string& sid, const AgentProvenance& source, const std::vector<Json>& blocks,
                           const TurnOrigin& origin) {
    const auto id = input_id(origin);
    if (!id) return refused(sentence_no_durable_identity);
    // Repeats are answered before the fault check, so a redelivery never
    // fails while the queue cannot be written.
    // By its identity text: each action of a request is its own input.
    if (const auto* stored = known(*id, source)) {
        if (origin.request() != nullptr) return false;
        const auto stored_digest =
            stored->digest.empty() ? fingerprint(stored->blocks, stored->origin) : stored->digest;
        if (stored_digest == fingerprint(blocks, origin)) return false;
        return refused(sentence_reused);
    }
    recheck_write_fault();
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    std::optional<Input> added{std::in_place};
    auto& in = *added;
    in.id = *id;
    in.sid = sid;
    in.custody_sid = sid;
    in.source = source;
    in.blocks = blocks;
    in.origin = origin;
    in.state = InputState::queued;
    in.digest = fingerprint(blocks, origin);
    const Input made = *added;
    // A parked copy delivered at last goes before the records made while it
    // was held, as its refusal would (note_refused()).
    if (const auto before = place_held(made)) {
        Data working = data_;
        working.inputs.insert(working.inputs.begin() + static_cast<std::ptrdiff_t>(*before), std::move(*added));
        if (auto saved = save(std::move(working)); !saved) return std::unexpected(std::move(saved.error()));
        return true;
    }
    if (auto saved = save_one(data_.inputs.size(), std::move(added)); !saved)
        return std::unexpected(std::move(saved.error()));
    return true;
}

std::optional<std::size_t> Store::place_held(const Input& in) {
    const auto* asked = in.origin.request();
    if (asked == nullptr || !asked->attempt || asked->recovery) return std::nullopt;
    const auto later = made_while_held_.find({asked->request, asked->attempt});
    if (later == made_while_held_.end()) {
        if (!claims_->holds(asked->request, asked->attempt)) note_made(in);
        return std::nullopt;
    }
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < data_.inputs.size() && !at; ++i)
        if (data_.inputs[i].source == in.source && later->second.contains(data_.inputs[i].id)) at = i;
    made_while_held_.erase(later);
    return at;
}

void Store::note_made(const Input& in) {
    const auto* asked = in.origin.request();
    if (asked == nullptr || !asked->attempt || asked->recovery) return;
    for (const auto& held : claims_->attempts_held(asked->request))
        if (held && held != asked->attempt) made_while_held_[{asked->request, held}].insert(in.id);
}

std::expected<void, session::ReceiptError> Store::receipt(const AgentProvenance& source, const TurnOrigin& origin,
                                                         std::string_view outcome, const std::string& sid) {
    using Kind = session::ReceiptError::Kind;
    const auto not_saved = [](std::string sentence) {
        return std::unexpected(session::ReceiptError{.kind = Kind::not_saved, .sentence = std::move(sentence)});
    };
    const auto id = input_id(origin);
    if (!id) return {};
    if (auto sentence = fault()) return not_saved(std::move(*sentence));
    // A receipt for no saved input still rewrites the file as it is.
    const auto* stored = find_input(data_, *id, source);
    if (stored == nullptr) {
        if (auto saved = save_one<Input>(0, std::nullopt, Room::waived); !saved) return not_saved(std::move(saved.error()));
        // A session's input was saved before it was queued, and pruning
        // takes only a settled record: a cancel that finds none was saved
        // after another path (restart recovery's settle, a notice the
        // platform took) ended the input, and that ending was its answer.
        if (outcome == "cancelled")
            return std::unexpected(session::ReceiptError{.kind = Kind::answered,
                                                         .sentence = std::string{sentence_answered_before_cancel}});
        return {};
    }
    std::optional<Input> changed = *stored;
    const auto at = static_cast<std::size_t>(stored - data_.inputs.data());
    auto* in = &*changed;
    if (outcome == "cancelled") {
        switch (cancel_finds(*in)) {
            // A record never finds a cancel unsaved: the save below does.
            case session::CancelFound::cancelled:
            case session::CancelFound::not_saved: break;
            case session::CancelFound::answered:
                return std::unexpected(session::ReceiptError{.kind = Kind::answered,
                                                             .sentence = std::string{sentence_answered_before_cancel}});
        }
        mark_cancelled(*in);
        compact(*in);
    } else if (outcome == "dispatched") {
        if (cancel_unreported(*in) || in->state == InputState::cancelled)
            return std::unexpected(session::ReceiptError{.kind = Kind::cancelled_before_dispatch,
                                                         .sentence = std::string{sentence_cancelled_before}});
        if (in->state != InputState::queued) return not_saved(std::string{sentence_already_dispatched});
        in->state = InputState::dispatched;
        in->sid = sid;
        in->custody_sid = sid;
        in->interrupted = false;
        in->rebind.reset();
    } else {
        in->state = input_state_of(outcome);
        in->sid = sid;
        in->custody_sid = sid;
        end_pending_cancel(*in);
        if (outcome == "completed") compact(*in);
    }
    if (auto saved = save_one(at, std::move(changed), Room::waived); !saved) return not_saved(std::move(saved.error()));
    return {};
}

std::optional<Input> Store::input(const AgentProvenance& source, const TurnOrigin& origin) const {
    const auto id = input_id(origin);
    if (!id) return std::nullopt;
    if (const auto* in = find_input(data_, *id, source)) return *in;
    return std::nullopt;
}

Sids Store::custody(const Operation& operation) const {
    Sids chain{operation.source_sid, operation.target_sid};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& op : data_.operations) {
            if (op.source != operation.source || !chain.contains(op.target_sid)) continue;
            if (op.phase != Phase::promoted && op.phase != Phase::complete) continue;
            if (chain.insert(op.source_sid).second) grew = true;
        }
    }
    return chain;
}

std::vector<Turn> Store::queued(const Operation& operation) const {
    const auto chain = custody(operation);
    std::vector<Turn> out;
    for (const auto& in : data_.inputs)
        if (in_chain(in, operation, chain) && in.state == InputState::queued) out.push_back(Turn{in.blocks, in.origin});
    return out;
}

bool Store::uncertain(const Operation& operation) const {
    const auto chain = custody(operation);
    return std::any_of(data_.inputs.begin(), data_.inputs.end(),
                       [&](const Input& in) { return in_chain(in, operation, chain) && turn_started(in); });
}

Result<> Store::result(const AgentProvenance& source, const std::string& sid, const TurnOrigin& origin,
                       const std::optional<ReplyFact>& reply, bool completed) {
    const auto id = input_id(origin);
    if (!id) return {};
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    // A result for no saved input still rewrites the file as it is.
    const auto* stored = find_input(data_, *id, source);
    if (stored == nullptr) return save_one<Input>(0, std::nullopt, Room::waived);
    // An input ended without its turn's reply keeps its ending: a turn
    // interrupted by the update exit ends after its input was returned, and
    // its reply would follow the notice the return sent. A cancelled one's
    // reply is still its answer, unless a refusal was noted for it since (a
    // re-offer told the cancel's notice): that refusal is the answer, told or
    // owed (owes_notice()), whatever result follows.
    if (stored->refusal || (stored->is_settled() && stored->state != InputState::cancelled))
        return save_one<Input>(0, std::nullopt, Room::waived);
    std::optional<Input> changed = *stored;
    const auto at = static_cast<std::size_t>(stored - data_.inputs.data());
    auto* in = &*changed;
    in->sid = sid;
    in->custody_sid = sid;
    in->reply = reply;
    end_pending_cancel(*in);
    if (!completed) {
        in->state = InputState::uncertain;
    } else if (reply) {
        in->state = InputState::awaiting_reply;
    } else {
        in->state = InputState::completed;
        compact(*in);
    }
    return save_one(at, std::move(changed), Room::waived);
}

Result<> Store::acknowledge(const AgentProvenance& source, const std::string& sid, const TurnOrigin& origin,
                            std::uint64_t turn) {
    return on_input(
        source, origin,
        [&](Input& in) {
            in.acknowledged_turn = turn;
            in.sid = sid;
            in.custody_sid = sid;
            in.rebind.reset();
        },
        Room::waived);
}

Result<bool> Store::settle_reply(const AgentProvenance& source, const std::string& sid, const ReplyFact& reply) {
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working = data_;
    bool settled = false;
    const auto complete = [&](Input& in) {
        in.state = InputState::completed;
        compact(in);
        settled = true;
    };
    auto* answered = replied_input(working.inputs, source, sid, reply);
    if (answered != nullptr) {
        auto& in = *answered;
        // Its result's save failed before the reply went: written later, it
        // would owe the platform this reply a second time.
        const bool unresulted = in.sid == sid && in.state == InputState::dispatched &&
                                (!in.acknowledged_turn || !reply.turn || in.acknowledged_turn == reply.turn);
        // Noted whether or not restart recovery still has the cancel to
        // settle with the platform: its settlement, read before this post was
        // taken, must find the request answered. Its post names no session,
        // only the request and attempt, so whichever session reported it (one
        // other than the session its record names, as after a handoff) the
        // platform took it as the request's answer.
        const bool ended_unstarted =
            in.state == InputState::cancelled && !in.refusal && reply.stop_reason == "failed" && !reply.turn;
        // The reply is the request's answer: a refusal noted meanwhile owes
        // no notice any more.
        if (owes_notice(in)) {
            in.notice_owed = false;
            settled = true;
        }
        if (ended_unstarted) {
            in.refusal = std::string{ended_before_start};
            settled = true;
        } else if (unresulted) {
            complete(in);
        }
    }
    // Every input of the session awaiting this very reply is answered by it.
    for (auto& in : working.inputs)
        if (in.source == source && in.sid == sid && in.state == InputState::awaiting_reply && in.reply &&
            answers_same(*in.reply, reply))
            complete(in);
    if (auto saved = save(std::move(working), Room::waived); !saved) return std::unexpected(std::move(saved.error()));
    return settled;
}

outbox::Item reply_item(const std::string& sid, const std::optional<AgentProvenance>& source, const ReplyFact& reply) {
    outbox::Item item = outbox::Item::object();
    item["kind"] = "reply";
    item["sid"] = sid;
    item["source"] = source ? session::to_json(*source) : outbox::Item(nullptr);
    const auto fields = session::to_json(reply);
    for (const auto& [key, value] : fields.items()) item[key] = value;
    return item;
}

outbox::Item notice_item(const std::optional<AgentProvenance>& source, std::uint64_t request, std::string reason,
                         const std::optional<std::string>& attempt, std::optional<std::int64_t> retry_at) {
    outbox::Item item = outbox::Item::object();
    item["kind"] = "failed";
    item["source"] = source ? session::to_json(*source) : outbox::Item(nullptr);
    item["request"] = request;
    item["reason"] = std::move(reason);
    if (attempt) item["attempt"] = *attempt;
    if (retry_at) item["retry_at"] = *retry_at;
    return item;
}

std::vector<outbox::Item> Store::owed_notices() const {
    std::vector<outbox::Item> items;
    for (const auto& in : data_.inputs) {
        const auto* asked = in.origin.request();
        if (asked == nullptr || !in.refusal || standing_of(in) != Standing::refused_owed) continue;
        items.push_back(notice_item(in.source, asked->request, *in.refusal, asked->attempt, in.retry_at));
    }
    return items;
}

std::vector<outbox::Item> Store::pending_replies() const {
    std::vector<outbox::Item> items;
    for (const auto& in : data_.inputs)
        if (in.state == InputState::awaiting_reply && in.reply) items.push_back(reply_item(in.sid, in.source, *in.reply));
    return items;
}

namespace {

// The keys of the flush's look-ups, from the typed members, without copying
// any reply's text: a sign-in; a reply by what same_reply() compares
// (request, turn, attempt, session, sign-in); a request by its number and
// sign-in.
std::string source_key(const AgentProvenance& source) {
    return fmt::format("{}\n{}\n{}", source.ownership_epoch, source.origin, source.owner);
}

std::string reply_key(std::uint64_t request, std::optional<std::uint64_t> turn,
                      const std::optional<std::string>& attempt, std::string_view sid, const AgentProvenance& source) {
    return fmt::format("{}\n{}\n{}\n{}\n{}", request, turn ? fmt::to_string(*turn) : "-",
                       attempt ? "=" + *attempt : "-", sid, source_key(source));
}

std::string request_key(std::uint64_t request, const AgentProvenance& source) {
    return fmt::format("{}\n{}", request, source_key(source));
}

std::optional<std::uint64_t> whole(const outbox::Item& item, std::string_view key) {
    const auto found = item.find(key);
    if (found == item.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::optional<std::string> word(const outbox::Item& item, std::string_view key) {
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The replies the inputs await the post of.
std::unordered_set<std::string> awaited_keys(const std::vector<Input>& inputs) {
    std::unordered_set<std::string> owed;
    for (const auto& in : inputs)
        if (in.state == InputState::awaiting_reply && in.reply)
            owed.insert(reply_key(in.reply->request, in.reply->turn, in.reply->attempt, in.sid, in.source));
    return owed;
}

// An entry's kind, and its sign-in for a reply or a notice that names one.
struct Named {
    std::string kind;
    std::optional<AgentProvenance> source;
};

Named named(const outbox::Item& item) {
    Named out{.kind = word(item, "kind").value_or(""), .source = std::nullopt};
    if (out.kind != "reply" && out.kind != "failed") return out;
    const auto found = item.find("source");
    if (found == item.end() || found->is_null()) return out;
    if (auto source = session::read_provenance(*found)) out.source = std::move(*source);
    return out;
}

}  // namespace

std::vector<std::uint64_t> Store::awaited_entries(const std::vector<outbox::Entry>& entries) const {
    std::vector<std::uint64_t> awaited;
    if (entries.empty()) return awaited;
    const auto owed = awaited_keys(data_.inputs);
    for (const auto& entry : entries) {
        const auto [kind, source] = named(entry.item);
        if (kind != "reply" || !source || entry.answered) continue;
        const auto& item = entry.item;
        if (owed.contains(reply_key(whole(item, "request").value_or(0), whole(item, "turn"), word(item, "attempt"),
                                    word(item, "sid").value_or(""), *source)))
            awaited.push_back(entry.id);
    }
    return awaited;
}

std::vector<std::uint64_t> Store::needed_entries(const std::vector<outbox::Entry>& entries) const {
    std::vector<std::uint64_t> needed;
    if (entries.empty()) return needed;
    // The file could not be read at this start: what it holds of a request
    // is unknown, and may be an input whose answer only this entry gives (a
    // reply the platform took before the record of it was written). Given
    // up, the next start that reads the file would find the input open and
    // answer it again, so every answer is kept until such a start decides.
    if (freeze_ == FreezeCause::unreadable) {
        for (const auto& entry : entries) {
            if (named(entry.item).source) needed.push_back(entry.id);
        }
        return needed;
    }
    // Every look-up of an entry is a hashed one, so the pass is linear in
    // the entries and the inputs: the awaited replies, and the inputs of
    // each request, in file order, the refusals kept in memory apart.
    using Requests = std::unordered_map<std::string, std::vector<std::reference_wrapper<const Input>>>;
    const auto by_request = [&](const std::vector<Input>& inputs) {
        Requests out;
        for (const auto& in : inputs)
            if (const auto* asked = in.origin.request()) out[request_key(asked->request, in.source)].emplace_back(in);
        return out;
    };
    const auto owed = awaited_keys(data_.inputs);
    const auto stored = by_request(data_.inputs);
    const auto unsaved = by_request(unsaved_refusals_);
    const std::vector<std::reference_wrapper<const Input>> none;
    const auto of = [&](const Requests& table, const std::string& key) -> const auto& {
        const auto found = table.find(key);
        return found != table.end() ? found->second : none;
    };
    for (const auto& entry : entries) {
        const auto& item = entry.item;
        const auto [kind, source] = named(item);
        if (!source) continue;
        const auto request = whole(item, "request").value_or(0);
        const auto attempt = word(item, "attempt");
        const auto sid = word(item, "sid").value_or("");
        const auto key = request_key(request, *source);
        if (kind == "reply") {
            // Awaited; or, while the queue holds the input the reply answers
            // (held_reply()'s rule: any input of its request attempt),
            // whatever its standing, the entry is the request's answer the
            // gate finds.
            ReplyFact reply;
            reply.request = request;
            reply.turn = whole(item, "turn");
            reply.attempt = attempt;
            const bool awaited = !entry.answered && owed.contains(reply_key(request, reply.turn, attempt, sid, *source));
            if (awaited || replied_input(of(stored, key), *source, sid, reply) != nullptr ||
                replied_input(of(unsaved, key), *source, sid, reply) != nullptr)
                needed.push_back(entry.id);
            continue;
        }
        // An accepted notice whose refusal the queue keeps in memory only;
        // one not yet posted whose notice the queue owes.
        const auto of_attempt = [&](const Input& in) { return in.origin.request()->attempt == attempt; };
        const auto refused = [&](const Input& in) { return of_attempt(in) && in.refusal.has_value(); };
        const auto owes = [&](const Input& in) { return of_attempt(in) && standing_of(in) == Standing::refused_owed; };
        const auto& kept = of(unsaved, key);
        const auto& saved = of(stored, key);
        // An earlier run's unposted notice of an attempt the queue holds no
        // record of (its refusal was lost with that run's memory) is the one
        // thing that holds its request's answer: given up, an offer of the
        // request fetched meanwhile would run it as new and answer it again,
        // though the platform may have taken the notice.
        const bool unrecorded = entry.from_earlier_run && std::none_of(kept.begin(), kept.end(), of_attempt) &&
                                std::none_of(saved.begin(), saved.end(), of_attempt);
        // A notice, taken or not, of an attempt whose record the file still
        // holds as answering on its own (its refusal unwritten when the
        // queue's writes failed, or lost with a run's memory): the outbox's
        // notice is what tells every path the request has its answer, and
        // given up, the record's turn or restart recovery would answer it
        // again, though the platform may have taken the notice. It stays
        // until the record is settled, which its post or its record's try
        // does.
        const auto answers_alone = [&](const Input& in) {
            return of_attempt(in) && answers_on_its_own(standing_of(in), in.refusal.has_value());
        };
        const bool keep = std::any_of(saved.begin(), saved.end(), answers_alone) ||
                          (entry.answered ? std::any_of(kept.begin(), kept.end(), refused)
                                          : unrecorded || std::any_of(kept.begin(), kept.end(), owes) ||
                                                std::any_of(saved.begin(), saved.end(), owes));
        if (keep) needed.push_back(entry.id);
    }
    return needed;
}

Result<> Store::settle_refused(const AgentProvenance& source, const TurnOrigin& origin, const std::string& refusal,
                               Owed owed) {
    return on_input(
        source, origin,
        [&](Input& in) {
            settle(in);
            if (owed == Owed::yes && !in.refusal) in.notice_owed = true;
            in.refusal = refusal;
        },
        Room::waived);
}

Result<> Store::settle_unconfirmed(const AgentProvenance& source, const TurnOrigin& origin) {
    return on_input(
        source, origin,
        [](Input& in) {
            settle(in);
            // Read as the reconcile ceiling's settle: no notice has told the
            // platform, so the next offer of the request gets one.
            in.refusal.reset();
            in.retry_at.reset();
            in.reconcile_attempts = reconcile_ceiling;
        },
        Room::waived);
}

Held Store::held(const AgentProvenance& source, const TurnOrigin& origin) const {
    const auto id = input_id(origin);
    if (!id) return {};
    return held_of(known_ask(*id, origin, source));
}

Held Store::held_reply(const AgentProvenance& source, const std::string& sid, const ReplyFact& reply) const {
    // A refusal kept in memory stands for the stored record of its input.
    if (const auto* stored = replied_input(data_.inputs, source, sid, reply))
        return held_of(known(stored->id, stored->source));
    return held_of(replied_input(unsaved_refusals_, source, sid, reply));
}

void Store::note_refused(const std::string& sid, const AgentProvenance& source, const TurnOrigin& origin,
                         const std::string& refusal, Ending ending, std::optional<std::int64_t> retry_at, Owed owed) {
    const auto id = input_id(origin);
    if (!id || origin.request() == nullptr) return;
    refused_this_run_.insert(*id);
    const auto* stored = known_ask(*id, origin, source);
    Input in;
    if (stored != nullptr) {
        in = *stored;
        switch (ending) {
            case Ending::stays: break;
            case Ending::settled: settle(in); break;
            case Ending::returned:
                settle(in);
                in.state = InputState::returned;
                break;
        }
    } else {
        in.id = *id;
        in.sid = sid;
        in.custody_sid = sid;
        in.source = source;
        in.origin = origin;
        in.state = InputState::completed;
        in.digest = fingerprint({}, origin);
    }
    in.refusal = refusal;
    in.retry_at = retry_at;
    in.notice_owed = owed == Owed::yes;
    const auto* saved = first_ask(data_.inputs, in.id, in.origin, source);
    auto at = saved != nullptr ? static_cast<std::size_t>(saved - data_.inputs.data()) : data_.inputs.size();
    // The records' order is the order the platform offered the attempts
    // in, which tells the current one (Attempts::newer_held()). A copy the
    // supervisor held was offered before every record made while it was
    // held: its refusal's new record goes before the first of them, not
    // last, or a 409 for its notice would not find it replaced.
    bool before = false;
    if (stored == nullptr)
        if (const auto place = place_held(in)) {
            at = *place;
            before = true;
        }
    const bool unsaved = std::any_of(unsaved_refusals_.begin(), unsaved_refusals_.end(),
                                     [&](const Input& kept) { return kept.id == in.id && kept.source == in.source; });
    if (!freeze_ && !unsaved && before) {
        Data working = data_;
        working.inputs.insert(working.inputs.begin() + static_cast<std::ptrdiff_t>(at), in);
        if (save(std::move(working), Room::waived)) return;
    }
    if (!freeze_ && !unsaved && !before && save_one(at, std::optional<Input>{in}, Room::waived)) return;
    keep_unsaved(std::move(in));
    // A frozen queue may have room again for a record this small.
    static_cast<void>(save_refusals());
}

void Store::notice_settled(const AgentProvenance& source, std::uint64_t request,
                           const std::optional<std::string>& attempt) {
    const auto owes = [&](const Input& in) {
        const auto* asked = in.origin.request();
        return owes_notice(in) && in.source == source && asked != nullptr && asked->request == request &&
               asked->attempt == attempt;
    };
    for (auto& in : unsaved_refusals_)
        if (owes(in)) in.notice_owed = false;
    for (std::size_t at = 0; at < data_.inputs.size(); ++at) {
        if (!owes(data_.inputs[at])) continue;
        std::optional<Input> changed = data_.inputs[at];
        changed->notice_owed = false;
        if (!freeze_ && save_one(at, changed, Room::waived)) continue;
        keep_unsaved(std::move(*changed));
    }
}

Store::Kept Store::refusal_kept(const AgentProvenance& source, std::uint64_t request,
                               const std::optional<std::string>& attempt) const {
    const auto refused = [&](const Input& in) {
        const auto* asked = in.origin.request();
        return in.source == source && asked != nullptr && asked->request == request && asked->attempt == attempt &&
               in.refusal.has_value();
    };
    if (std::any_of(unsaved_refusals_.begin(), unsaved_refusals_.end(), refused)) return Kept::unsaved;
    if (std::any_of(data_.inputs.begin(), data_.inputs.end(), refused)) return Kept::saved;
    return Kept::none;
}

bool Store::owes_replaced(const AgentProvenance& source, std::uint64_t request,
                          const std::optional<std::string>& attempt) const {
    const Attempts attempts{data_.inputs, unsaved_refusals_};
    return attempts.owes(source, request, attempt) && attempts.newer_held(source, request, attempt);
}

const Input* Store::known(std::string_view id, const AgentProvenance& source) const {
    for (const auto& in : unsaved_refusals_)
        if (in.id == id && in.source == source) return &in;
    return find_input(data_, id, source);
}

const Input* Store::known_ask(std::string_view id, const TurnOrigin& origin, const AgentProvenance& source) const {
    if (const auto* in = first_ask(unsaved_refusals_, id, origin, source)) return in;
    return first_ask(data_.inputs, id, origin, source);
}

void Store::keep_unsaved(Input in) {
    for (auto& kept : unsaved_refusals_)
        if (kept.id == in.id && kept.source == in.source) {
            kept = std::move(in);
            return;
        }
    unsaved_refusals_.push_back(std::move(in));
}

Result<> Store::note_reconcile_attempt(const AgentProvenance& source, const TurnOrigin& origin) {
    return on_input(
        source, origin, [](Input& in) {
            if (in.reconcile_attempts < reconcile_ceiling) ++in.reconcile_attempts;
        },
        Room::waived);
}

Result<std::uint64_t> Store::clear_exhausted() {
    const auto exhausted = [](const Input& in) {
        return in.reconcile_attempts >= reconcile_ceiling && !cancel_unreported(in) && turn_in_doubt(in);
    };
    const auto count = static_cast<std::uint64_t>(std::count_if(data_.inputs.begin(), data_.inputs.end(), exhausted));
    if (count == 0) return 0;
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working = data_;
    for (auto& in : working.inputs) {
        if (!exhausted(in)) continue;
        in.state = InputState::completed;
        in.interrupted = false;
        compact(in);
    }
    if (auto saved = save(std::move(working)); !saved) return std::unexpected(std::move(saved.error()));
    return count;
}

Result<> Store::cancel_owned(const AgentProvenance& source, const Sids& sessions) {
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working = data_;
    for (auto& in : working.inputs) {
        if (in.source != source || in.state != InputState::queued) continue;
        if (!sessions.contains(in.holder()) && !sessions.contains(in.sid)) continue;
        mark_cancelled(in);
        compact(in);
    }
    return save(std::move(working));
}

Result<> Store::cancel_queued(const Operation& operation) {
    const auto chain = custody(operation);
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working = data_;
    for (auto& in : working.inputs) {
        if (!in_chain(in, operation, chain) || in.state != InputState::queued) continue;
        mark_cancelled(in);
        compact(in);
    }
    return save(std::move(working));
}

Result<> Store::settle_cancellation(const AgentProvenance& source, const TurnOrigin& origin) {
    return on_input(source, origin, [](Input& in) { settle(in); }, Room::waived);
}

Result<std::vector<Turn>> Store::handoff_queued(const AgentProvenance& source, const std::string& target,
                                                std::vector<Turn> turns) {
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working = data_;
    std::vector<Turn> handed;
    for (auto& turn : turns) {
        const auto id = input_id(turn.origin);
        if (!id) return refused(sentence_handed_no_identity);
        auto* in = find_input(working, *id, source);
        if (in == nullptr) return refused(sentence_handed_no_receipt);
        if (cancel_unreported(*in) || in->is_settled()) continue;
        if (in->state != InputState::queued) return refused(sentence_handed_pinned);
        if (const auto* request = turn.origin.request(); request != nullptr && request->recovery)
            return refused(sentence_handed_pinned);
        in->interrupted = true;
        in->custody_sid = target;
        handed.push_back(std::move(turn));
    }
    if (auto saved = save(std::move(working)); !saved) return std::unexpected(std::move(saved.error()));
    return handed;
}

Result<> Store::promote(const Operation& operation) {
    const auto chain = custody(operation);
    if (auto sentence = fault()) return std::unexpected(std::move(*sentence));
    Data working = data_;
    auto stored = std::find_if(working.operations.begin(), working.operations.end(),
                               [&](const Operation& op) { return op.operation == operation.operation; });
    if (stored == working.operations.end()) return refused(sentence_input_no_operation);
    stored->phase = Phase::promoted;
    stored->detail.reset();
    for (auto& in : working.inputs) {
        if (!in_chain(in, operation, chain) || in.state != InputState::queued) continue;
        in.custody_sid = operation.target_sid;
        if (!in.interrupted && !in.rebind) in.sid = operation.target_sid;
    }
    return save(std::move(working));
}

Result<> Store::park(const AgentProvenance& source, const TurnOrigin& origin, const std::string& reason) {
    return on_input(
        source, origin,
        [&](Input& in) {
            in.state = InputState::parked;
            in.interrupted = false;
            in.refusal = reason;
            compact(in);
        },
        Room::waived);
}

std::vector<Input> Store::related_inputs(const Operation& operation) const {
    const auto chain = custody(operation);
    std::vector<Input> out;
    for (const auto& in : data_.inputs)
        if (in_chain(in, operation, chain)) out.push_back(in);
    return out;
}

}  // namespace corvane::agents::refresh_store
