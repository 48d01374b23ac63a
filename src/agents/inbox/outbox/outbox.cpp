/*
 * Keeps the items still to be posted as a list of entries mirrored in a JSON file, and decides
 * which of them may be tried now. An entry joins through a push and is marked in flight while a
 * caller holds a copy of it. The caller then hands the result back by id: a final outcome erases
 * the entry, a retry puts it under a growing back-off, and an answered one stays until its record
 * is written. The in-flight and try marks live in memory alone, so a restart begins without them.
 * Nothing here takes a lock or posts.
 */
#include "agents/inbox/outbox/outbox.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "agents/session/records/session.h"
#include "durable/durable.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::outbox {

namespace {

constexpr std::string_view log_target = "corvane::agents::outbox";
constexpr std::string_view label = "agents/pending_replies.json";
constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

using Json = nlohmann::ordered_json;
using json::Presence;

// The file's members before its entries: a later version is told by these
// alone, so the entries are read only once the version is known.
struct Head {
    std::optional<std::uint64_t> version;
    std::uint64_t next_id = 0;
};
// Both members may be absent: a file without a version is read as the current format, and a
// next_id left at 0 is raised by load.
constexpr json::Fields head_fields{
    json::field<&Head::version>("version", Presence::optional),
    json::field<&Head::next_id>("next_id", Presence::optional),
};

// Checks an item while its entry is read, so an item of an unknown kind or shape fails the read
// instead of entering the list.
std::expected<Item, json::Error> checked_item(const Json& value) {
    if (!valid_item(value)) return std::unexpected(json::Error{"invalid outbox item"});
    return value;
}
Json item_json(const Item& item) { return item; }

// What survives a restart. The in-flight mark, the try times and the post_tried and record_tried
// marks are not listed, so an entry that was being posted when the program ended is free to be
// taken again.
constexpr json::Fields entry_fields{
    json::field<&Entry::id>("id"),
    json::value_field<&Entry::item, checked_item, item_json>("item"),
    json::field<&Entry::attempts>("attempts", Presence::optional),
    json::field<&Entry::queued_at>("queued_at", Presence::optional),
    json::field<&Entry::next_at>("next_at", Presence::optional),
    json::field<&Entry::answered>("answered", Presence::omit_when_empty),
    json::field<&Entry::answered_at>("answered_at", Presence::omit_when_empty),
};

// A member of an item; none when absent or null, read in place.
const Json* member(const Item& item, std::string_view key) {
    if (!item.is_object()) return nullptr;
    const auto found = item.find(key);
    return found != item.end() && !found->is_null() ? &*found : nullptr;
}

bool same_member(const Item& a, const Item& b, std::string_view key) {
    const auto* left = member(a, key);
    const auto* right = member(b, key);
    // With either side absent the pointers are compared, which is true only when both are null:
    // two absent members match, while an absent and a present one differ.
    return left == nullptr || right == nullptr ? left == right : *left == *right;
}

bool is_text(const Json* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Tests that the member is there with the right type; the value read is discarded.
template <typename T>
bool required(const json::ObjectReader& reader, std::string_view key) {
    return reader.required<T>(key).has_value();
}
template <typename T>
bool optional(const json::ObjectReader& reader, std::string_view key) {
    return reader.optional<T>(key).has_value();
}

bool valid_source(const json::ObjectReader& reader) {
    const auto* source = reader.has("source") ? &reader.value().at("source") : nullptr;
    // An absent or null source passes; one that is present has to read as a provenance.
    return source == nullptr || source->is_null() || session::read_provenance(*source).has_value();
}

bool valid_fact(const json::ObjectReader& reader, std::string_view kind) {
    if (!reader.has("fact")) return false;
    auto fact = json::ObjectReader::of(reader.value().at("fact"));
    if (!fact) return false;
    if (kind == "context")
        return required<std::uint64_t>(*fact, "request") && required<std::uint64_t>(*fact, "turn") &&
               optional<std::string>(*fact, "attempt");
    if (!required<std::uint64_t>(*fact, "request") || !required<std::uint64_t>(*fact, "steer") ||
        !required<std::string>(*fact, "claim") || !required<std::string>(*fact, "reason"))
        return false;
    auto outcome = fact->required<std::string>("outcome");
    return outcome && (*outcome == "injected" || *outcome == "not_injected" || *outcome == "uncertain");
}

// Gives none for bytes that are no outbox. A later version gives an outbox without entries, so
// load has to ask later_version before it trusts an empty list.
std::optional<Outbox> parse(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::nullopt;
    auto reader = json::ObjectReader::of(*parsed);
    if (!reader) return std::nullopt;
    Head head;
    if (!head_fields.read(*reader, head)) return std::nullopt;
    Outbox outbox;
    outbox.next_id = head.next_id;
    // A later version is recognised by its version alone; its entries are
    // not ours to read.
    if (head.version.value_or(0) > 1) return outbox;
    auto entries = reader->optional<std::vector<Json>>("entries");
    if (!entries) return std::nullopt;
    for (const auto& row : entries->value_or(std::vector<Json>{})) {
        auto entry = entry_fields.read<Entry>(row, "struct Entry");
        // One bad row fails the whole file, so load sees it as invalid rather than losing a single
        // entry unnoticed.
        if (!entry) return std::nullopt;
        outbox.entries.push_back(std::move(*entry));
    }
    return outbox;
}

std::optional<std::uint64_t> later_version(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Head head;
    if (!head_fields.read(*json::ObjectReader::of(*parsed), head) || head.version.value_or(0) <= 1) return std::nullopt;
    return *head.version;
}

// Compares against top - b because a + b could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > top - b ? top : a + b; }

// first_try is set once per run and last_try moves with each try; the expiry measures the span
// between them.
void tried(Entry& entry, std::uint64_t now) {
    if (!entry.first_try) entry.first_try = now;
    entry.last_try = now;
}

// Whether an entry still waits out its back-off. The retry time is wall
// time: a wait longer than the longest back-off means the clock went back
// since, and the entry is due now rather than after however far it went.
bool waits(const Entry& entry, std::uint64_t now) {
    // The first test keeps the subtraction from wrapping. With a longest back-off of 300 s and
    // next_at 1000, an entry waits at 900 (100 s left) but is due at 500, since 500 s is more than
    // a back-off can give.
    return entry.next_at > now && entry.next_at - now <= max_backoff_secs;
}

// 5 s doubled per earlier attempt, at most 300 s.
void back_off(Entry& entry, std::uint64_t now) {
    // Uses the count before it is raised: attempts 0 waits 5 s, 1 waits 10 s, 5 waits 160 s, and 6
    // gives 320 s, cut to 300. Capping the shift at 6 also keeps a large count from shifting the
    // bits out.
    const std::uint64_t wait = std::min<std::uint64_t>(5ULL << std::min<std::uint32_t>(entry.attempts, 6), max_backoff_secs);
    entry.next_at = saturating_add(now, wait);
    // The count stops at its maximum; wrapping to 0 would bring the wait back to 5 s.
    if (entry.attempts != std::numeric_limits<std::uint32_t>::max()) ++entry.attempts;
    entry.in_flight = false;
}

}  // namespace

bool valid_item(const Item& item) {
    auto reader = json::ObjectReader::of(item);
    if (!reader) return false;
    auto kind = reader->required<std::string>("kind");
    if (!kind || !valid_source(*reader)) return false;
    // A failure notice is judged before the sid check because it may lack a session; the other
    // kinds need one.
    if (*kind == "failed")
        return required<std::uint64_t>(*reader, "request") && required<std::string>(*reader, "reason") &&
               optional<std::string>(*reader, "attempt") && optional<std::int64_t>(*reader, "retry_at");
    if (!required<std::string>(*reader, "sid")) return false;
    // A reply item is the owed reply's own members beside kind, sid and source.
    if (*kind == "reply") return session::read_reply(item).has_value();
    if (*kind == "steering" || *kind == "context") return valid_fact(*reader, *kind);
    return false;
}

std::string serialize(const Outbox& outbox) {
    Json out = head_fields.write(Head{.version = 1, .next_id = outbox.next_id});
    out["entries"] = Json::array();
    for (const auto& entry : outbox.entries) out["entries"].push_back(entry_fields.write(entry));
    // Invalid UTF-8 in an item's text is replaced in the output; the default handler would throw
    // and the save would not happen.
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Outbox Outbox::load(const std::filesystem::path& path, durable::FileOps& ops) {
    // A file of a later version passes this test too, so it reaches the version check below
    // instead of being treated as damaged.
    const auto valid = [](std::string_view bytes) { return parse(bytes).has_value(); };
    auto loaded = durable::load_or_restore(path, label, valid, ops);
    Outbox outbox;
    outbox.path = path;
    // Only the address is kept, and save writes through it, so the file operations must outlive
    // the outbox.
    outbox.file_ops = &ops;
    const bool usable = loaded.kind == durable::Loaded::Kind::good || loaded.kind == durable::Loaded::Kind::restored;
    if (usable) {
        if (auto version = later_version(loaded.bytes)) {
            log::warn(log_target, "agents: pending_replies.json is version {}; starting empty", *version);
            // Set aside, not overwritten: a later program may still read it.
            const auto aside = durable::with_suffix(path, fmt::format(".v{}", *version));
            // If the file cannot be moved aside, saves to this path are refused, as the next one
            // would replace the later version's entries.
            if (ops.rename(path, aside) != 0) durable::refuse_saves(path);
            return outbox;
        }
        if (loaded.kind == durable::Loaded::Kind::good)
            if (auto written = durable::write_atomic(durable::with_suffix(path, ".bak"), loaded.bytes,
                                                     durable::Private::yes, ops);
                !written)
                log::warn(log_target, "agents/pending_replies.json backup could not be refreshed: {}",
                          written.error().text);
        if (auto parsed = parse(loaded.bytes)) {
            std::uint64_t largest = 0;
            for (const auto& entry : parsed->entries) largest = std::max(largest, entry.id);
            outbox.entries = std::move(parsed->entries);
            for (auto& entry : outbox.entries) {
                entry.from_earlier_run = true;
                entry.on_disk = true;
            }
            // New ids must not meet a loaded one, since settle finds entries by id. With next_id
            // absent and entries 3 and 7 the next is 8; with no entries it is 1.
            outbox.next_id = std::max({parsed->next_id, saturating_add(largest, 1), std::uint64_t{1}});
            outbox.loaded_cleanly = loaded.kind == durable::Loaded::Kind::good;
        }
        return outbox;
    }
    // No file at all is a normal first start and counts as clean; a file that could not be used
    // does not.
    outbox.loaded_cleanly = loaded.kind == durable::Loaded::Kind::missing;
    return outbox;
}

std::expected<void, std::string> Outbox::save() const {
    if (auto written = durable::save(path, serialize(*this), durable::Private::yes, *file_ops); !written)
        return std::unexpected(fmt::format("write agents/{}: {}", path.filename().string(), written.error().text));
    // Set only after the write succeeded, so an entry whose save failed still counts as held in
    // memory alone when answer_held looks at it.
    for (const auto& entry : entries) entry.on_disk = true;
    return {};
}

// For callers that go on whatever the disk does: a failure is logged, and since a save writes the
// whole list, the next good one catches up.
void Outbox::saved() const {
    if (auto written = save(); !written) log::warn(log_target, "agents: outbox save failed: {}", written.error());
}

// Compares what a reply answers, not what it says: two replies to one request and turn with
// different texts are the same reply.
bool same_reply(const Item& a, const Item& b) {
    if (!is_text(member(a, "kind"), "reply") || !is_text(member(b, "kind"), "reply")) return false;
    for (const std::string_view key : {"request", "turn", "attempt", "sid", "source"})
        if (!same_member(a, b, key)) return false;
    return true;
}

bool Outbox::holds_reply(const Item& reply) const {
    return std::ranges::any_of(entries, [&](const Entry& entry) { return same_reply(entry.item, reply); });
}

bool Outbox::answers(const Item& source, std::uint64_t request, const std::optional<std::string>& attempt) const {
    return answer_held(source, request, attempt) != Holds::nothing;
}

// Finds the strongest answer held for a request. A notice ends the search at once; after a reply
// the scan goes on, as a later entry may be a notice or a reply already on disk.
Outbox::Holds Outbox::answer_held(const Item& source, std::uint64_t request,
                                  const std::optional<std::string>& attempt) const {
    auto held = Holds::nothing;
    for (const auto& entry : entries) {
        const auto& item = entry.item;
        const auto* kind = member(item, "kind");
        const bool reply = is_text(kind, "reply");
        if (!reply && !is_text(kind, "failed")) continue;
        const auto* asked = member(item, "request");
        if (asked == nullptr || *asked != Json(request)) continue;
        // A session's failure report of an unstarted input names no attempt.
        const auto* attempt_of = member(item, "attempt");
        // An item without an attempt matches a question without one, and a reply without one
        // matches whatever attempt is asked for. An item with an attempt needs the same text: "a"
        // does not match "b" or none.
        const bool same_attempt = attempt_of == nullptr ? !attempt || reply : attempt && is_text(attempt_of, *attempt);
        const auto* from = member(item, "source");
        if (!same_attempt || from == nullptr || *from != source) continue;
        if (!reply) return Holds::notice;
        if (held != Holds::reply) held = entry.on_disk || entry.answered ? Holds::reply : Holds::reply_in_memory;
    }
    return held;
}

std::uint64_t Outbox::append(Item item, std::uint64_t now) {
    const auto id = next_id;
    // next_at equal to now makes the entry due at once; its first back-off comes with its first
    // failed try.
    entries.push_back(Entry{.id = id, .item = std::move(item), .attempts = 0, .queued_at = now, .next_at = now});
    if (next_id != top) ++next_id;
    return id;
}

std::expected<std::uint64_t, std::string> Outbox::push_checked(Item item, std::uint64_t now) {
    const auto id = append(std::move(item), now);
    // On a failed save the entry stays in memory, due and not in flight, so take_due can still
    // hand it out. The marks below are set only once it is on disk.
    if (auto written = save(); !written) return std::unexpected(std::move(written.error()));
    entries.back().in_flight = true;
    entries.back().post_tried = true;
    tried(entries.back(), now);
    return id;
}

// Unlike push_checked, goes on when the save fails: the entry is in flight either way, and the
// caller settles it by the returned id.
std::uint64_t Outbox::push_in_flight(Item item, std::uint64_t now) {
    const auto id = append(std::move(item), now);
    saved();
    entries.back().in_flight = true;
    entries.back().post_tried = true;
    tried(entries.back(), now);
    return id;
}

// Returns copies, marked in flight so that a second call does not take them again; settle or
// hold_answered frees the mark. Answered entries come out too, and for those the caller owes the
// record, not a post.
std::vector<Entry> Outbox::take_due(std::uint64_t now) {
    std::vector<Entry> due;
    for (auto& entry : entries) {
        if (entry.in_flight || waits(entry, now)) continue;
        entry.in_flight = true;
        // An answered entry's try is of its record.
        if (entry.answered) entry.record_tried = true;
        else entry.post_tried = true;
        tried(entry, now);
        due.push_back(entry);
    }
    return due;
}

void Outbox::settle(std::uint64_t id, const AttemptOutcome& outcome, std::uint64_t now) {
    const auto found = std::ranges::find(entries, id, &Entry::id);
    // The entry may have gone while its try was running, for instance by expiry; the outcome then
    // has nothing to change.
    if (found == entries.end()) return;
    if (outcome.kind == AttemptOutcome::Kind::retry)
        back_off(*found, now);
    else
        entries.erase(found);
    saved();
}

// Turns a posted entry into one that waits only for its record. Saving the answered mark lets a
// later run retry the record instead of posting again.
void Outbox::hold_answered(std::uint64_t id, std::uint64_t now) {
    const auto found = std::ranges::find(entries, id, &Entry::id);
    if (found == entries.end()) return;
    found->answered = true;
    found->record_tried = true;
    // Kept from the first answer, so repeated failures to record do not push the expiry back.
    if (!found->answered_at) found->answered_at = now;
    tried(*found, now);
    // The count carries on from the posts: after two failed posts the first wait for the record is
    // 20 s.
    back_off(*found, now);
    saved();
}

std::vector<Entry> Outbox::take_records(std::uint64_t now) {
    std::vector<Entry> taken;
    for (auto& entry : entries) {
        // record_tried is not in the file, so an answered entry from an earlier run is taken once
        // without regard to its saved next_at; after that the back-off holds.
        if (!entry.answered || entry.in_flight || (entry.record_tried && waits(entry, now))) continue;
        entry.in_flight = true;
        entry.record_tried = true;
        tried(entry, now);
        taken.push_back(entry);
    }
    return taken;
}

namespace {

// Counted from the later of the entry's start (the record of an answer: from
// the answer) and this run's first try, up to its latest try: an entry older
// than a day at start-up, or when the clock jumped a day, is tried again
// first, and a try that fails then gives it up at the next expiry.
bool expires(const Entry& entry, std::uint64_t now) {
    if (entry.item.value("kind", std::string{}) == "steering") return false;
    // An entry not yet tried in this run does not expire, however old it is.
    if (!entry.first_try || !entry.last_try) return false;
    const std::uint64_t cutoff = now > expiry_secs ? now - expiry_secs : 0;
    const auto since = entry.answered ? entry.answered_at.value_or(entry.queued_at) : entry.queued_at;
    const auto start = std::max(since, *entry.first_try);
    // With a 24 h limit, an entry queued at hour 0 and first tried in this run at hour 30 counts
    // from hour 30, so it expires only once its latest try is past hour 54.
    return since < cutoff && *entry.last_try > start + expiry_secs;
}

}  // namespace

// Changes nothing, so the caller can choose which ids to keep before it calls expire.
std::vector<Entry> Outbox::expiring(std::uint64_t now) const {
    std::vector<Entry> out;
    for (const auto& entry : entries)
        if (expires(entry, now)) out.push_back(entry);
    return out;
}

// Removes what has expired except the ids in kept, and returns the removed entries so the caller
// can still report them. The file is written only if something went.
std::vector<Entry> Outbox::expire(std::uint64_t now, const std::vector<std::uint64_t>& kept) {
    std::vector<Entry> gone;
    // Sorted once, so the pass stays linear in the entries however many are kept.
    auto held = kept;
    std::ranges::sort(held);
    std::erase_if(entries, [&](Entry& entry) {
        if (!expires(entry, now) || std::ranges::binary_search(held, entry.id)) return false;
        gone.push_back(std::move(entry));
        return true;
    });
    if (!gone.empty()) saved();
    return gone;
}

}  // namespace corvane::agents::outbox
