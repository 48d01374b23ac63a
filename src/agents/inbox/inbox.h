#pragma once

// The posts of everything the agent side owes the platform: one routine
// (`post_entry`) for the four outbox kinds, the routines that queue a new
// item and post it at once, and the flush that retries what is due.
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

namespace corvane::agents::usage {
struct AvailabilityBlock;
}

namespace corvane::agents::inbox {

inline constexpr std::string_view unposted_text = "unposted for 24 h";
inline constexpr std::string_view ended_before_start = "session ended before queued work started";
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
// An entry that waited 24 h: one never answered is dropped; the record of
// an answered one is given up, with a warning only. Blocking.
void expired(framework::App& app, const outbox::Entry& entry);
// The provenance of session `sid`'s summary, live or from the index.
[[nodiscard]] std::optional<session::AgentProvenance> source_for_sid(framework::App& app, const std::string& sid);

// Queues a reply of session `sid`, as the session made it (scrubbed of its
// known secrets), in flight: its entry id and item, for `post_entry` on a
// task of the caller's.
[[nodiscard]] boost::asio::awaitable<std::pair<std::uint64_t, outbox::Item>> enqueue_reply(framework::App& app,
                                                                                         std::string sid,
                                                                                         session::ReplyFact reply);
// Queues a failure notice for the platform request `request` of session
// `sid`, issued under `ownership_epoch`; its source only while the session's
// provenance has that epoch.
[[nodiscard]] boost::asio::awaitable<std::pair<std::uint64_t, outbox::Item>> enqueue_failed(
    framework::App& app, std::uint64_t request, std::string reason, std::string sid, std::uint64_t ownership_epoch,
    std::optional<std::string> attempt);
// enqueue_failed, then its post.
[[nodiscard]] boost::asio::awaitable<void> failed(framework::App& app, std::string sid, std::string reason,
                                                  std::uint64_t request, std::uint64_t ownership_epoch,
                                                  std::optional<std::string> attempt);
// Whether the outbox holds a failure notice of `request` under `source`,
// not yet posted.
[[nodiscard]] boost::asio::awaitable<bool> notice_waits(framework::App& app, session::AgentProvenance source,
                                                        std::uint64_t request, std::optional<std::string> attempt);
// A failure notice under an explicit source, for an ask whose session this
// computer has no record of.
[[nodiscard]] boost::asio::awaitable<void> failed_under(framework::App& app, session::AgentProvenance source,
                                                        std::uint64_t request, std::string reason,
                                                        std::optional<std::string> attempt);
// The failure notice of a request an admission block kept from starting:
// the block's reason word, and its retry time for "quota" and "paid_usage".
[[nodiscard]] boost::asio::awaitable<void> failed_admission(framework::App& app, std::string sid,
                                                            std::uint64_t request, std::uint64_t ownership_epoch,
                                                            std::optional<std::string> attempt,
                                                            usage::AvailabilityBlock block);

// Expires what waited 24 h, posts every due outbox entry, then the lost
// summaries of this start whose replies are settled, and of the summaries
// a sign-out held (InboxState::signed_out_summaries) only those tagged with
// the flush's own sign-in, which it then drops; the rest wait for theirs.
// One flush at a time.
[[nodiscard]] boost::asio::awaitable<void> flush(framework::App& app);

}  // namespace corvane::agents::inbox
