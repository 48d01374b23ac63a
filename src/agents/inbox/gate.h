#pragma once

// The one gate every answer to a platform request passes on its way to the
// outbox: a session's reply and every failure notice (a delivery's refusal,
// a parked ask's, an admission block's, a restart's, the update exit's, a
// never-started ask's at quit), and the platform's offer of a request again.
//
// Its rule: a request (source, id, attempt) gets one answer. The gate asks
// the input queue what the request is to it (one row of `standing_rows`),
// and a repeat gets the answer it already has: the same answer again while
// the platform may not have it, nothing once the platform confirmed one or
// while the request's own turn is still to answer it. A notice is recorded
// in the queue, owed until its post is final, before its entry joins the
// outbox; a refusal the session's reply in the outbox already answers is
// recorded owing nothing. The queue's lock and then the outbox's are held
// across both, so two answers of one request are never decided at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agents/inbox/outbox/outbox.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/runtime/state/inbox/ask_of.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/session/records/session.h"
#include "text/words.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::usage {
struct AvailabilityBlock;
}

namespace corvane::agents::inbox {

// What a re-offer of a request gets, by what the request is to the queue.
enum class Reoffer : std::uint8_t {
    run,           // the queue holds no input of it: delivered as a new request
    own_turn,      // its turn or restart recovery still answers it
    confirmed,     // the platform confirmed its answer
    reply_again,   // its reply, unless the outbox still holds it
    notice_again,  // the notice of the refusal it holds (a parked input's ends it), unless the outbox holds one
    notice_now,    // it ended without a confirmed answer: a notice in the row's words
};

struct StandingRow {
    refresh_store::Standing standing;
    Reoffer reoffer;
    // Whether a reply its session makes now is its answer.
    bool reply_answers;
    // notice_now: the notice's reason.
    std::string_view words;
};

inline constexpr std::string_view unconfirmed_text =
    "Corvane did not confirm the saved request after 10 answers; it is never sent here.";
inline constexpr std::string_view ended_before_start = refresh_store::ended_before_start;
static_assert(refresh_store::reconcile_ceiling == 10, "unconfirmed_text names the reconcile ceiling");

inline constexpr StandingRow standing_rows[] = {
    {refresh_store::Standing::unknown, Reoffer::run, true, {}},
    {refresh_store::Standing::queued, Reoffer::own_turn, true, {}},
    {refresh_store::Standing::dispatched, Reoffer::own_turn, true, {}},
    {refresh_store::Standing::awaiting_reply, Reoffer::reply_again, true, {}},
    {refresh_store::Standing::uncertain, Reoffer::own_turn, true, {}},
    {refresh_store::Standing::completed, Reoffer::confirmed, false, {}},
    {refresh_store::Standing::exhausted, Reoffer::notice_now, false, unconfirmed_text},
    {refresh_store::Standing::returned, Reoffer::notice_now, false, "app_update"},
    {refresh_store::Standing::parked, Reoffer::notice_again, false, {}},
    {refresh_store::Standing::cancelled, Reoffer::notice_now, true, ended_before_start},
    {refresh_store::Standing::cancel_pending, Reoffer::own_turn, true, {}},
    {refresh_store::Standing::refused_owed, Reoffer::notice_again, false, {}},
    {refresh_store::Standing::refused_told, Reoffer::confirmed, false, {}},
};
static_assert(text::one_row_per_value(standing_rows, &StandingRow::standing),
              "standing_rows holds one row for each standing, in their order");

[[nodiscard]] constexpr const StandingRow& row_of(refresh_store::Standing standing) {
    return standing_rows[static_cast<std::size_t>(standing)];
}

// A failure notice: its reason and, for a quota block, when to retry.
struct Notice {
    std::string reason;
    std::optional<std::int64_t> retry_at = std::nullopt;
};
// The platform offers the request again.
struct Reoffered {};
using Said = std::variant<Notice, Reoffered, session::ReplyFact>;

struct Asked {
    // The request and the session whose provenance the answer takes, under
    // the ownership epoch the request was issued with (a reply takes the
    // session's provenance whatever its epoch).
    Deliverable ask;
    Ends ends = Ends::nothing;
    // The sign-in the answer goes under, when the caller has it: an ask
    // whose session this computer has no record of takes the one it was
    // fetched under, and delivery passes what it already read. Looked up
    // from the session when none.
    std::optional<session::AgentProvenance> under = std::nullopt;
};

enum class Given : std::uint8_t {
    new_request,  // a re-offer the queue does not know: the caller delivers it
    sent,         // an answer went to the outbox and was posted once
    nothing,
};

// The gate: decides, records and posts the answer to `asked`. Never fails;
// a post that fails waits in the outbox.
[[nodiscard]] boost::asio::awaitable<Given> answer(framework::App& app, Asked asked, Said said);

// The gate's answer with a failure notice for `reason`.
[[nodiscard]] boost::asio::awaitable<void> failed(framework::App& app, Deliverable ask, std::string reason, Ends ends);
// The notice of a request an admission block kept from starting: the
// block's reason word, and its retry time for "quota" and "paid_usage".
[[nodiscard]] boost::asio::awaitable<void> failed_admission(framework::App& app, Deliverable ask,
                                                            usage::AvailabilityBlock block, Ends ends);
// A reply of session `sid`, as the session made it (scrubbed of its known
// secrets).
[[nodiscard]] boost::asio::awaitable<void> reply(framework::App& app, std::string sid, session::ReplyFact reply);

// Puts each failure notice the input queue owes, of a request no outbox
// entry answers, in the outbox, due now: a notice owed is the platform's
// to have, and the platform may offer its request no more (it ended the
// request, or took the notice while its entry was lost), so it is posted
// rather than left for an offer. Start-up's refill asks it of the notices
// an earlier run owed; restart recovery's tick asks it at each pass of
// those this run left owed since (a turn its classification settled when
// the person stopped a session or its recovery, a cancel's settlement the
// platform did not confirm). Blocking: it saves the outbox when it adds.
// The caller holds the queue's lock, then the outbox's.
void take_owed_notices(const refresh_store::Store& store, outbox::Outbox& replies, std::uint64_t now);

}  // namespace corvane::agents::inbox
