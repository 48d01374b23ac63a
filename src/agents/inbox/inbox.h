#pragma once

// The posts of everything the agent side owes the platform: one routine
// (`post_entry`) for the four outbox kinds, and the flush that retries what
// is due. Answers to platform requests join the outbox through the gate
// (gate.h) alone.
//
// Every item goes into the durable outbox before it is posted, and leaves
// it only once its post was final (posted, or dropped with a record); a
// failed attempt waits out its back-off. The routines that queue save the
// outbox on the blocking pool; none holds a lock across a post.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/inbox/outbox/outbox.h"
#include "agents/inbox/report/report.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::inbox {

inline constexpr std::string_view unposted_text = "unposted for 24 h";
// A reply's reason is cut to this many characters.
inline constexpr std::size_t reason_chars = 120;

// {machine_uid, sid, request, text, stop_reason, turn?, attempt?,
// context_supplied?, completion_text?, reason?} of a "reply" item, the
// reason cut to 120 characters.
[[nodiscard]] nlohmann::ordered_json reply_body(std::string_view machine_uid, const outbox::Item& reply);
// {machine_uid, request, reason, attempt?}; the reason unchanged.
[[nodiscard]] nlohmann::ordered_json failed_body(std::string_view machine_uid, std::uint64_t request,
                                                 std::string_view reason, const std::optional<std::string>& attempt);

// One post attempt of `item` and its outcome; never fails otherwise.
[[nodiscard]] boost::asio::awaitable<outbox::AttemptOutcome> attempt(framework::App& app, outbox::Item item);
// Posts the outbox entry `entry` holding `item` (already in flight) and
// settles it.
[[nodiscard]] boost::asio::awaitable<void> post_entry(framework::App& app, outbox::Item item, std::uint64_t entry);
// An answered entry's reply recorded in the input queue, without a post:
// the entry goes once the record is written, else waits its back-off.
[[nodiscard]] boost::asio::awaitable<void> record_reply(framework::App& app, outbox::Item item, std::uint64_t entry);
// Records that `item` will never be posted: a warning, and for a session's
// item a "reply_dropped" line in its journal. Writes a file: blocking.
void dropped(framework::App& app, const outbox::Item& item, const std::string& reason);
// An entry that waited 24 h: one never answered is dropped, unless it is a
// reply the input queue gives back at the next start; the record of an
// answered one is given up, with a warning only. Blocking.
void expired(framework::App& app, const outbox::Entry& entry);
// The provenance of session `sid`'s summary, live or from the index.
[[nodiscard]] std::optional<session::AgentProvenance> source_for_sid(framework::App& app, const std::string& sid);

// Tries the records of answered entries (also while posts are held back),
// expires what waited 24 h, posts every due outbox entry, then the lost
// summaries of this start whose replies are settled, and of the summaries
// a sign-out held (InboxState::signed_out_summaries) only those tagged with
// the flush's own sign-in, which it then drops; the rest wait for theirs.
// One flush at a time.
[[nodiscard]] boost::asio::awaitable<void> flush(framework::App& app);

}  // namespace corvane::agents::inbox
