#pragma once

// What holds a platform request's answer now, of what this program keeps of
// the request: the one question every path that answers a request, or puts
// an answer back in the outbox, asks before it adds one. A request gets one
// answer; where something already holds it, that is the answer, and no path
// adds another.
//
// The outbox's word comes first: an entry of the request's attempt is the
// answer the platform gets, or has, whatever else holds the request (the
// queue may have lost a refusal with an earlier run's memory while the
// outbox kept its notice). Then a copy of the request parked with the
// supervisor: it is answered when it is delivered or refused, and an offer
// or a refusal met on another path adds nothing. Then the queue's record: its own turn or restart recovery, a reply it awaits the
// post of, or a refusal, which is the answer whatever state the record was
// left in. A fetch of the platform's inbox still being delivered holds no
// answer: it may carry an offer of the request, which the gate answers by
// this same question.

#include <cstdint>

#include "agents/inbox/outbox/outbox.h"
#include "agents/queue/refresh_store/refresh_store.h"

namespace corvane::agents::inbox {

enum class AnswerHolder : std::uint8_t {
    nothing,             // an answer decided now is the request's one
    outbox_notice,       // a failure notice in the outbox, saved or in memory
    outbox_reply,        // a reply the outbox's file holds, or one the platform took
    outbox_reply_unsaved,// a reply the outbox holds in memory alone: a stop now loses it
    parked_copy,         // a copy parked with the supervisor
    own_turn,            // the queue's open input: its turn or restart recovery answers it
    awaited_reply,       // the queue's record of a reply whose post it awaits
    refusal,             // the queue's record of a refusal: its notice, told or owed
    confirmed,           // the queue's record of an answer the platform confirmed
};

// What the program keeps of the request, each part read under its own lock
// (the queue's, then the outbox's) by the caller.
struct RequestFacts {
    // The queue's record of the request (a refusal kept in memory counts),
    // and whether that record keeps a refusal.
    refresh_store::Standing standing = refresh_store::Standing::unknown;
    bool refused = false;
    // The outbox's entries of the request's attempt.
    outbox::Outbox::Holds outbox = outbox::Outbox::Holds::nothing;
    // The supervisor holds a parked copy of the request.
    bool parked = false;
};

[[nodiscard]] constexpr AnswerHolder answer_holder(const RequestFacts& facts) {
    using refresh_store::Standing;
    switch (facts.outbox) {
        case outbox::Outbox::Holds::notice: return AnswerHolder::outbox_notice;
        case outbox::Outbox::Holds::reply: return AnswerHolder::outbox_reply;
        case outbox::Outbox::Holds::reply_in_memory: return AnswerHolder::outbox_reply_unsaved;
        case outbox::Outbox::Holds::nothing: break;
    }
    if (facts.parked) return AnswerHolder::parked_copy;
    // Which records answer on their own is the queue's own question, asked
    // alike by the flush that keeps a notice standing in for such a record.
    if (refresh_store::answers_on_its_own(facts.standing, facts.refused))
        return facts.standing == Standing::awaiting_reply ? AnswerHolder::awaited_reply : AnswerHolder::own_turn;
    switch (facts.standing) {
        // A notice of the request the platform took while its reply waited
        // is the request's answer: the reply, held back, never goes.
        case Standing::awaiting_reply:
        case Standing::parked:
        case Standing::refused_owed:
        case Standing::refused_told: return AnswerHolder::refusal;
        case Standing::completed: return AnswerHolder::confirmed;
        // Ended with no answer the platform confirmed: the next offer gets
        // a notice in the ending's words.
        case Standing::unknown:
        case Standing::queued:
        case Standing::dispatched:
        case Standing::uncertain:
        case Standing::cancel_pending:
        case Standing::exhausted:
        case Standing::returned:
        case Standing::cancelled: return AnswerHolder::nothing;
    }
    return AnswerHolder::nothing;
}

// Whether the holder answers the request on its own, with an answer of its
// own, at the next start if not before: an input still open in the queue,
// or a reply the queue awaits the post of. A notice that ends a request one
// of these holds in the queue's file waits for the outbox's file to hold it.
[[nodiscard]] constexpr bool answers_again(AnswerHolder holder) {
    switch (holder) {
        case AnswerHolder::own_turn:
        case AnswerHolder::awaited_reply: return true;
        case AnswerHolder::nothing:
        case AnswerHolder::outbox_notice:
        case AnswerHolder::outbox_reply:
        case AnswerHolder::outbox_reply_unsaved:
        case AnswerHolder::parked_copy:
        case AnswerHolder::refusal:
        case AnswerHolder::confirmed: return false;
    }
    return false;
}

// Whether a failure notice holds the answer: a reply of the request, held
// back behind it, is never posted.
[[nodiscard]] constexpr bool notice_answers(AnswerHolder holder) {
    return holder == AnswerHolder::outbox_notice || holder == AnswerHolder::refusal;
}

// Whether the holder is an entry of the outbox.
[[nodiscard]] constexpr bool in_outbox(AnswerHolder holder) {
    return holder == AnswerHolder::outbox_notice || holder == AnswerHolder::outbox_reply ||
           holder == AnswerHolder::outbox_reply_unsaved;
}

}  // namespace corvane::agents::inbox
