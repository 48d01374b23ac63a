/*
 * Reads and writes a watch record as JSON and keeps its queue of held messages. A row enters
 * through hold, is copied out by due, and leaves through settle once decided, through expire when
 * too old, or when newer rows push it out. Apart from save, the operations change or read only the
 * value in memory, so a change lasts only if the caller saves it. None of them takes the lock
 * itself.
 */
#include "agents/mail/watch/record.h"

#include <algorithm>
#include <utility>

#include "json/fields.h"
#include "json/reader.h"

namespace corvane::agents::watch {

namespace {

using Failure = std::unexpected<RecordReadError>;

Failure unparsable(std::string text) {
    return Failure{RecordReadError{.kind = RecordReadError::Kind::unparsable, .text = std::move(text)}};
}

constexpr json::Fields pending_fields{
    json::field<&Pending::row>("row"),
    json::field<&Pending::held>("held"),
    json::field<&Pending::tries>("tries", json::Presence::optional),
    json::field<&Pending::next_at>("next_at", json::Presence::optional),
};

// The id list and the held messages are deques: read and written beside the
// table, after it.
constexpr json::Fields record_fields{json::field<&Record::cursor>("cursor", json::Presence::optional)};

// Stops at the first error and returns no partial record. An absent or null "pending" leaves the
// queue empty, but another type that is not an array is refused, as is the whole record for one
// bad entry.
std::expected<Record, json::Error> record_of(const Json& value) {
    auto reader = json::ObjectReader::of(value, "struct Record");
    if (!reader) return std::unexpected(reader.error());
    Record record;
    if (auto fields = record_fields.read(*reader, record); !fields) return std::unexpected(fields.error());
    auto seen = reader->optional<std::vector<std::string>>("seen");
    if (!seen) return std::unexpected(seen.error());
    if (*seen) record.seen.assign(std::make_move_iterator((*seen)->begin()), std::make_move_iterator((*seen)->end()));
    if (reader->has("pending") && !value.at("pending").is_null()) {
        const auto& list = value.at("pending");
        if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
        for (const auto& entry : list) {
            auto pending = pending_fields.read<Pending>(entry, "struct Pending");
            if (!pending) return std::unexpected(pending.error());
            record.pending.push_back(std::move(*pending));
        }
    }
    return record;
}

bool listed(std::span<const std::string> ids, std::string_view id) { return std::ranges::find(ids, id) != ids.end(); }

}  // namespace

// The pointer leads into `row` and is good only while that row exists unchanged. Null means no
// object, no "id", or an "id" that is not a string.
const std::string* id_of(const Json& row) {
    if (!row.is_object()) return nullptr;
    const auto found = row.find("id");
    return found != row.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::expected<Record, RecordReadError> Record::parse(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return unparsable(std::move(value.error().message));
    auto record = record_of(*value);
    if (!record) return unparsable(std::move(record.error().message));
    return std::move(*record);
}

std::expected<Record, RecordReadError> Record::read(const std::filesystem::path& path, durable::FileOps& ops) {
    auto bytes = durable::read(path, ops);
    if (!bytes) {
        // A file that does not exist is told apart from one that could not be read, so a caller
        // can treat the two differently.
        const auto kind = bytes.error().kind == durable::ErrorKind::not_found ? RecordReadError::Kind::missing
                                                                              : RecordReadError::Kind::io;
        return Failure{RecordReadError{.kind = kind, .text = std::move(bytes.error().text)}};
    }
    return parse(*bytes);
}

std::string Record::bytes() const {
    Json out = record_fields.write(*this);
    // These two follow the table's fields because the ordered JSON type writes keys in the order
    // they were added.
    out["seen"] = Json::array();
    for (const auto& id : seen) out["seen"].push_back(id);
    out["pending"] = Json::array();
    for (const auto& entry : pending) out["pending"].push_back(pending_fields.write(entry));
    // The replace handler writes U+FFFD for invalid UTF-8 in a row; the default one would throw.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, durable::IoError> Record::save(const std::filesystem::path& path, durable::FileOps& ops) const {
    return durable::save(path, bytes(), durable::Private::yes, ops);
}

// Skips rows without an id and ids already held or repeated within `rows`. New rows are due at
// once. The trim comes after the append and takes from the front: 195 held and 10 new make 205, so
// the 5 oldest go and 5 is returned.
std::size_t Record::hold(const std::vector<Json>& rows, std::int64_t now) {
    IdSet held;
    for (const auto& entry : pending)
        if (const auto* id = id_of(entry.row)) held.insert(*id);
    for (const auto& row : rows) {
        const auto* id = id_of(row);
        if (id == nullptr || !held.insert(*id).second) continue;
        pending.push_back(Pending{.row = row, .held = now, .tries = 0, .next_at = now});
    }
    const auto dropped = pending.size() > most_held ? pending.size() - most_held : 0;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(dropped));
    return dropped;
}

// An id already known keeps its old place and is not moved to the end. The cursor is replaced even
// when `ids` is empty, and it is not compared with the old one.
void Record::remember(const std::vector<std::string>& ids, std::int64_t new_cursor) {
    IdSet known(seen.begin(), seen.end());
    for (const auto& id : ids)
        if (known.insert(id).second) seen.push_back(id);
    while (seen.size() > most_seen) seen.pop_front();
    cursor = new_cursor;
}

std::size_t Record::expire(std::int64_t now) {
    // Compared this way round, a stored time at either end of the range
    // cannot overflow the subtraction.
    const auto oldest = now - held_for_secs;
    // With `now` at 1,000,000 the limit is 740,800: a message held since then stays, one held
    // since 740,799 goes.
    return std::erase_if(pending, [oldest](const Pending& entry) { return entry.held < oldest; });
}

std::optional<std::int64_t> Record::settle(std::span<const std::string> taken, std::span<const std::string> done,
                                           std::int64_t now) {
    // Decided messages go first, so an id in both lists is removed and not scheduled again.
    std::erase_if(pending, [&](const Pending& entry) {
        const auto* id = id_of(entry.row);
        return id != nullptr && listed(done, *id);
    });
    std::optional<std::int64_t> shortest;
    for (auto& entry : pending) {
        const auto* id = id_of(entry.row);
        if (id == nullptr || !listed(taken, *id)) continue;
        // Stopping at the maximum keeps the count from wrapping to 0, which would make the index
        // below wrap as well.
        if (entry.tries < UINT32_MAX) ++entry.tries;
        // The first failure makes `tries` 1 and picks index 0, 120 seconds; from the fourth on the
        // last entry, 1,800, is used.
        const auto delay = retry_delays[std::min<std::size_t>(entry.tries - 1, std::size(retry_delays) - 1)];
        entry.next_at = now + delay;
        shortest = std::min(shortest.value_or(delay), delay);
    }
    return shortest;
}

// Changes nothing, so a row handed out is due again on the next call until settle moves it; `skip`
// is how a caller leaves out ids. A row whose time equals `now` is due, and rows passed over do
// not count towards `limit`.
std::vector<Json> Record::due(std::int64_t now, const IdSet& skip, std::size_t limit) const {
    std::vector<Json> out;
    for (const auto& entry : pending) {
        if (out.size() >= limit) break;
        const auto* id = id_of(entry.row);
        if (entry.next_at > now || id == nullptr || skip.contains(*id)) continue;
        out.push_back(entry.row);
    }
    return out;
}

RecordLock& record_lock() {
    // Created on the first call and shared by the whole process; the language makes that first
    // call safe from several threads.
    static RecordLock lock;
    return lock;
}

}  // namespace corvane::agents::watch
