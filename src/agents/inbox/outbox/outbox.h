#pragma once

// The durable reply outbox "agents/pending_replies.json": everything a
// session owes the platform (replies, steering receipts, context records,
// failure notices) until it is posted or dropped, with the back-off of each
// entry. It stores and schedules only; the inbox posts and settles.
//
// Every operation runs with the outbox mutex of inbox::InboxState held by
// the caller; the ones that change entries save the whole file before they
// return, so call them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "durable/file_ops.h"

namespace corvane::agents::outbox {

// One of "reply", "steering", "context" or "failed", told apart by its
// "kind" member and checked whole when the file is read (`valid_item`).
using Item = nlohmann::ordered_json;

// Whether `item` is one of the four kinds with every member it needs, of
// its type; a null optional member counts as absent.
[[nodiscard]] bool valid_item(const Item& item);

// The outbox's file, in the agents' data folder.
inline constexpr std::string_view file_name = "pending_replies.json";
inline constexpr std::uint64_t expiry_secs = 86'400;
inline constexpr std::uint64_t max_backoff_secs = 300;

// The outcome of one post attempt.
struct AttemptOutcome {
    enum class Kind : std::uint8_t { posted, retry, dropped };
    Kind kind = Kind::retry;
    std::string reason;  // dropped only
    [[nodiscard]] static AttemptOutcome posted() { return {.kind = Kind::posted, .reason = {}}; }
    [[nodiscard]] static AttemptOutcome retry() { return {.kind = Kind::retry, .reason = {}}; }
    [[nodiscard]] static AttemptOutcome dropped(std::string why) { return {.kind = Kind::dropped, .reason = std::move(why)}; }
    friend bool operator==(const AttemptOutcome&, const AttemptOutcome&) = default;
};

struct Entry {
    std::uint64_t id = 0;
    Item item;
    std::uint32_t attempts = 0;
    std::uint64_t queued_at = 0;
    std::uint64_t next_at = 0;
    // The platform has its final answer (accepted, or refused for good):
    // only the input queue's record of it is owed, never another post.
    bool answered = false;
    // When the platform answered it: an answered entry's record expires 24 h
    // after this, not after it was queued. Absent in files of earlier builds
    // until its record fails once more.
    std::optional<std::uint64_t> answered_at = std::nullopt;
    bool in_flight = false;  // memory only
    // The file holds the entry: read from it, or saved since it was added.
    // Memory only; set by a save that succeeds, which is why it is mutable.
    mutable bool on_disk = false;
    // A post of the entry was tried in this run. Memory only.
    bool post_tried = false;
    // Read from the file at start: written by an earlier run. Memory only.
    bool from_earlier_run = false;
    // An answered entry's record was tried in this run. Memory only.
    bool record_tried = false;
    // The first and the latest try of this run (a post, or an answered
    // entry's record). An entry expires only once this run has tried it for
    // a day: a start after a long stop, or a clock that jumped, gets it
    // tried again before it is given up. Memory only.
    std::optional<std::uint64_t> first_try = std::nullopt;
    std::optional<std::uint64_t> last_try = std::nullopt;
};

// Whether two reply items answer the same request attempt and turn of one
// session under one sign-in, whatever their text: an earlier build may have
// left one scrubbed where the input queue holds the other in clear.
[[nodiscard]] bool same_reply(const Item& a, const Item& b);

struct Outbox {
    std::filesystem::path path;
    std::vector<Entry> entries;
    std::uint64_t next_id = 1;
    // The file calls of its saves; the load's.
    durable::FileOps* file_ops = &durable::system_ops();
    // Absent, or read and parsed from the file itself (not from its backup).
    bool loaded_cleanly = false;

    // Never fails: empty when the file is missing or unusable. A file of a
    // later version is renamed to "pending_replies.json.v{N}" first, so no
    // save of this run replaces it.
    [[nodiscard]] static Outbox load(const std::filesystem::path& path,
                                     durable::FileOps& ops = durable::system_ops());
    // Writes the whole file (0600, pretty): nothing, or the failure's text.
    [[nodiscard]] std::expected<void, std::string> save() const;
    // Saves; a failure is logged and the entries stay in memory.
    void saved() const;
    // Whether an entry holds this reply, told as same_reply tells it.
    [[nodiscard]] bool holds_reply(const Item& reply) const;
    // Whether an entry answers the request `request` of attempt `attempt`
    // under `source` (an item's "source" member): a failure notice, or a
    // reply of any turn (one naming no attempt answers every attempt).
    [[nodiscard]] bool answers(const Item& source, std::uint64_t request,
                               const std::optional<std::string>& attempt) const;
    // Which answer of that request an entry holds, told as answers() tells
    // it; a notice first. A reply the platform has not taken and the file
    // does not hold yet (its save failed) is told apart: a stop now would
    // lose it.
    enum class Holds : std::uint8_t { nothing, notice, reply, reply_in_memory };
    [[nodiscard]] Holds answer_held(const Item& source, std::uint64_t request,
                                    const std::optional<std::string>& attempt) const;
    // Appends an entry due now with the next id, which then advances and
    // stays at the largest value once there; saves nothing.
    std::uint64_t append(Item item, std::uint64_t now);
    // Appends the item and saves the file: the new entry's id, marked in
    // flight, or the save's failure text. A failed save keeps the entry in
    // memory, due and not in flight, so the next flush still posts it.
    [[nodiscard]] std::expected<std::uint64_t, std::string> push_checked(Item item, std::uint64_t now);
    // Appends the item in flight for a post at once; a failed save is only
    // logged.
    std::uint64_t push_in_flight(Item item, std::uint64_t now);
    // Copies of every due entry not in flight, in queue order, now marked
    // in flight.
    [[nodiscard]] std::vector<Entry> take_due(std::uint64_t now);
    // Copies of the answered entries not in flight that are due or whose
    // record this run has not tried, now marked in flight and tried: their
    // tries post nothing, so they run while posts are held back.
    [[nodiscard]] std::vector<Entry> take_records(std::uint64_t now);
    // Removes the entry (posted, dropped) or schedules its next attempt
    // (retry); an unknown id changes and saves nothing.
    void settle(std::uint64_t id, const AttemptOutcome& outcome, std::uint64_t now);
    // Marks the entry answered and schedules the next try of its record
    // with a retry's back-off; an unknown id changes and saves nothing.
    void hold_answered(std::uint64_t id, std::uint64_t now);
    // Removes and returns every entry this run has tried for more than 24 h
    // (from the later of its queuing, for an answered one its answer, and
    // this run's first try, to its latest try), steering receipts and the
    // entries of ids in `kept` aside; saves only when one was removed.
    [[nodiscard]] std::vector<Entry> expire(std::uint64_t now, const std::vector<std::uint64_t>& kept = {});
    // Copies of the entries expire(now) would remove.
    [[nodiscard]] std::vector<Entry> expiring(std::uint64_t now) const;
};

[[nodiscard]] std::string serialize(const Outbox& outbox);

}  // namespace corvane::agents::outbox
