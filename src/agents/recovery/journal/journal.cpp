/*
 * Reads, writes and edits the session index, and decides which conversations are old enough to
 * archive or prune. One field table drives both directions of the JSON, and keys it does not name
 * travel along in each row's `extra`. Loading checks the bytes by parsing them and reports where
 * the index came from; saving also records success or failure in a process-wide retry set.
 * Archiving and pruning share one path: rows are grouped into threads by their links, and a thread
 * qualifies as a whole or not at all. Edits change memory alone, so the caller must save
 * afterwards.
 */
#include "agents/recovery/journal/journal.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "durable/durable.h"
#include "durable/write_warn.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::journal {

namespace {

constexpr std::string_view log_target = "corvane::agents::journal";

using json::Presence;

// Reading, writing and the test for unknown keys all use this table. A key added here is therefore
// no longer collected in `extra`, and one removed from here is kept there instead of being lost.
constexpr json::Fields entry_fields{
    json::field<&IndexEntry::sid>("sid"),
    json::field<&IndexEntry::engine>("engine"),
    json::field<&IndexEntry::model>("model", Presence::omit_when_empty),
    json::field<&IndexEntry::effort>("effort", Presence::omit_when_empty),
    json::field<&IndexEntry::cwd>("cwd"),
    json::field<&IndexEntry::additional_dirs>("additional_dirs", Presence::omit_when_empty),
    json::field<&IndexEntry::anchor>("anchor"),
    json::word_field<&IndexEntry::state, session::state_words>("state"),
    json::field<&IndexEntry::title>("title", Presence::omit_when_empty),
    json::field<&IndexEntry::started>("started"),
    json::field<&IndexEntry::ended>("ended", Presence::omit_when_empty),
    json::field<&IndexEntry::detail>("detail", Presence::omit_when_empty),
    json::field<&IndexEntry::label>("label", Presence::omit_when_empty),
    json::field<&IndexEntry::custom_label>("custom_label", Presence::omit_when_empty),
    json::field<&IndexEntry::workflow>("workflow", Presence::omit_when_empty),
    json::field<&IndexEntry::invocation>("invocation", Presence::omit_when_empty),
    json::field<&IndexEntry::profile>("profile", Presence::omit_when_empty),
    json::field<&IndexEntry::agent_provenance>("agent_provenance", Presence::omit_when_empty),
    json::field<&IndexEntry::pinned>("pinned", Presence::optional),
    json::field<&IndexEntry::archived>("archived", Presence::optional),
    json::field<&IndexEntry::kept>("kept", Presence::omit_when_empty),
    json::field<&IndexEntry::journal_pruned>("journal_pruned", Presence::omit_when_empty),
    json::field<&IndexEntry::acp_session_id>("acp_session_id", Presence::omit_when_empty),
    json::field<&IndexEntry::continued_from>("continued_from", Presence::omit_when_empty),
    json::field<&IndexEntry::continued_in>("continued_in", Presence::omit_when_empty),
    json::field<&IndexEntry::stop>("stop", Presence::omit_when_empty),
};

// Every other key of a row is kept as read and written after these.
constexpr auto named_keys = entry_fields.names();

bool is_named(std::string_view key) { return std::ranges::find(named_keys, key) != named_keys.end(); }

// The named fields are read first, and a failure there rejects the row. What remains goes to
// `extra`, so keys this code does not know survive a load and save.
std::expected<IndexEntry, json::Error> read_entry(const Json& row) {
    auto entry = entry_fields.read<IndexEntry>(row, "struct IndexEntry");
    if (!entry) return std::unexpected(entry.error());
    for (const auto& [key, value] : row.items())
        if (!is_named(key)) entry->extra[key] = value;
    return entry;
}

// An object without "sessions" is a valid empty index, but a single unreadable row fails the whole
// parse. `load_status` uses this result as its test of whether a file is good, so a stricter rule
// here also turns more files away there.
std::expected<Index, json::Error> parse_index(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "struct Index"));
    Index index;
    auto sessions = parsed->find("sessions");
    if (sessions == parsed->end()) return index;
    if (!sessions->is_array()) return std::unexpected(json::invalid_type(*sessions, "a sequence"));
    for (const auto& row : *sessions) {
        auto entry = read_entry(row);
        if (!entry) return std::unexpected(entry.error());
        index.sessions.push_back(std::move(*entry));
    }
    return index;
}

}  // namespace

// The character ranges are spelled out so that the answer does not depend on the locale. No path
// separator passes, and since dots do, the two directory names need their own test: "a..b" is
// accepted, ".." is not.
bool is_plain_sid(std::string_view sid) {
    if (sid.empty() || sid.size() > sid_limit || sid == "." || sid == "..") return false;
    return std::ranges::all_of(sid, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// The pointer refers into `extra`, so it must not be used after that object is changed.
const Json* IndexEntry::extra_field(std::string_view key) const {
    auto found = extra.find(key);
    return found == extra.end() ? nullptr : &*found;
}

void IndexEntry::set_extra(const std::string& key, Json value) { extra[key] = std::move(value); }

Json to_json(const IndexEntry& e) {
    Json out = entry_fields.write(e);
    // A named key placed in `extra` through `set_extra` is skipped here, so it can neither
    // override the field nor reach the file.
    for (const auto& [key, value] : e.extra.items())
        if (!is_named(key)) out[key] = value;
    return out;
}

std::string serialize(const Index& index) {
    Json out = Json::object();
    out["sessions"] = Json::array();
    for (const auto& entry : index.sessions) out["sessions"].push_back(to_json(entry));
    // Invalid UTF-8 is written as the replacement character; with the strict handler, one bad
    // string would throw and stop the whole index from being saved.
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Index::LoadResult Index::load_status(const std::filesystem::path& path, durable::FileOps& ops) {
    const auto valid = [](std::string_view bytes) { return parse_index(bytes).has_value(); };
    auto loaded = durable::load_or_restore(path, "agents/index.json", valid, ops);
    switch (loaded.kind) {
        case durable::Loaded::Kind::missing: return {Index{}, IndexLoad::absent};
        case durable::Loaded::Kind::good: {
            // The backup is rewritten from bytes that have just passed the parse, and in this case
            // alone, so a damaged file does not replace it. A failed backup is logged and the load
            // still succeeds.
            if (auto backup = durable::write_atomic(durable::with_suffix(path, ".bak"), loaded.bytes,
                                                    durable::Private::no, ops);
                !backup)
                log::warn(log_target, "agents: index.json backup could not be refreshed: {}", backup.error().text);
            // The validity check kept just a yes or no, so the bytes are parsed again to get the
            // rows.
            auto index = parse_index(loaded.bytes);
            if (!index) return {Index{}, IndexLoad::unreadable};
            return {std::move(*index), IndexLoad::loaded};
        }
        case durable::Loaded::Kind::restored: {
            auto index = parse_index(loaded.bytes);
            return {index ? std::move(*index) : Index{}, IndexLoad::restored};
        }
        case durable::Loaded::Kind::started_empty:
        case durable::Loaded::Kind::left_as_is: return {Index{}, IndexLoad::unreadable};
    }
    return {Index{}, IndexLoad::unreadable};
}

std::expected<void, std::string> Index::save(const std::filesystem::path& path, durable::FileOps& ops) const {
    // The steps run inside a lambda so that each way out, early errors included, passes the retry
    // update below.
    auto result = [&]() -> std::expected<void, std::string> {
        if (ops.create_directories(path.parent_path()) != 0) {
            const auto error = durable::IoError::from_errno(errno);
            write_warn::failed(path, durable::kind_name(error.kind));
            return std::unexpected(fmt::format("create the agents directory: {}", error.text));
        }
        if (auto saved = durable::save(path, serialize(*this), durable::Private::no, ops); !saved)
            return std::unexpected(fmt::format("write agents/index.json: {}", saved.error().text));
        return {};
    }();
    // A successful save clears an earlier failure of the same path, and a failed one leaves the
    // path marked for another try.
    if (result)
        index_retry().remove(path);
    else
        index_retry().add(path);
    return result;
}

// With duplicate sids the first row is returned. The pointer is into `sessions`, so an `upsert`
// that appends may invalidate it.
const IndexEntry* Index::get(std::string_view sid) const {
    auto found = std::ranges::find(sessions, sid, &IndexEntry::sid);
    return found == sessions.end() ? nullptr : &*found;
}

// An existing row keeps its position but is replaced whole, `extra` included; the caller must
// start from the old row to keep anything of it.
void Index::upsert(IndexEntry entry) {
    auto found = std::ranges::find(sessions, entry.sid, &IndexEntry::sid);
    if (found == sessions.end())
        sessions.push_back(std::move(entry));
    else
        *found = std::move(entry);
}

bool Index::set_state(std::string_view sid, session::State state, std::optional<std::string> detail,
                      std::uint64_t now) {
    auto found = std::ranges::find(sessions, sid, &IndexEntry::sid);
    if (found == sessions.end()) return false;
    found->state = state;
    if (detail) found->detail = std::move(detail);
    // The first end time stands: a row that fails at 100 and is set final again at 200 still has
    // `ended` 100. Likewise, an absent `detail` leaves the old text in place.
    if (session::is_final(state) && !found->ended) found->ended = now;
    return true;
}

std::vector<std::string> Index::mark_lost(std::string_view detail, std::uint64_t now) {
    std::vector<std::string> marked;
    for (auto& entry : sessions) {
        // Rows already final keep their detail and end time, so a second call marks nothing and
        // returns an empty list.
        if (session::is_final(entry.state)) continue;
        entry.state = session::State::failed;
        entry.detail = std::string{detail};
        entry.ended = now;
        marked.push_back(entry.sid);
    }
    return marked;
}

std::optional<std::string> predecessor_of(const IndexEntry& entry) {
    if (!entry.continued_from) return std::nullopt;
    const Json& from = *entry.continued_from;
    if (from.is_string()) return from.get<std::string>();
    if (from.is_object()) {
        const auto sid = from.find("sid");
        if (sid != from.end() && sid->is_string()) return sid->get<std::string>();
    }
    return std::nullopt;
}

namespace {

// The subtraction is unsigned and would wrap if `age` were larger. With now 1000, age 300 gives
// 700 and age 2000 gives 0; as no time is below 0, nothing qualifies then.
std::uint64_t cutoff_of(std::uint64_t now, std::uint64_t age) { return age > now ? 0 : now - age; }

// Every row final, none spared, pinned or kept, and the newest activity
// before the cutoff.
bool thread_qualifies(const std::vector<IndexEntry>& rows, const std::vector<std::size_t>& thread,
                      std::uint64_t cutoff, const std::set<std::string>& live, const std::set<std::string>* held) {
    // One row that fails the test spares the entire thread. The comparison at the end is strict:
    // with a cutoff of 700, a newest time of 699 qualifies and 700 does not.
    std::uint64_t newest = 0;
    for (const auto at : thread) {
        const auto& row = rows[at];
        if (!session::is_final(row.state) || live.contains(row.sid) || (held != nullptr && held->contains(row.sid)) ||
            row.pinned || row.kept)
            return false;
        newest = std::max(newest, row.ended.value_or(row.started));
    }
    return newest < cutoff;
}

}  // namespace

std::vector<std::vector<std::size_t>> Index::threads() const {
    // The keys are views of the sids in `sessions`, which must not change while the map is in use.
    // A later duplicate overwrites the earlier position.
    std::unordered_map<std::string_view, std::size_t> last_of;
    for (std::size_t i = 0; i < sessions.size(); ++i) last_of[sessions[i].sid] = i;
    std::vector<std::vector<std::size_t>> neighbours(sessions.size());
    const auto link = [&](std::size_t at, const std::optional<std::string>& sid) {
        if (!sid) return;
        const auto other = last_of.find(*sid);
        if (other == last_of.end()) return;
        // Links are stored in both directions, so it is enough that one of the two rows names the
        // other. A link recorded twice does no harm, because the walk below checks `visited`.
        neighbours[at].push_back(other->second);
        neighbours[other->second].push_back(at);
    };
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        link(i, sessions[i].continued_in);
        link(i, predecessor_of(sessions[i]));
    }

    std::vector<std::vector<std::size_t>> out;
    std::vector<bool> visited(sessions.size(), false);
    std::vector<std::size_t> stack;
    // A row is marked when pushed, not when popped, so it enters the stack once even in a cycle.
    // If row 2 continues row 0 and row 1 stands alone, the result is {0, 2}, {1}.
    for (std::size_t first = 0; first < sessions.size(); ++first) {
        if (visited[first]) continue;
        std::vector<std::size_t> thread;
        visited[first] = true;
        stack.push_back(first);
        while (!stack.empty()) {
            const auto at = stack.back();
            stack.pop_back();
            thread.push_back(at);
            for (const auto next : neighbours[at]) {
                if (visited[next]) continue;
                visited[next] = true;
                stack.push_back(next);
            }
        }
        out.push_back(std::move(thread));
    }
    return out;
}

std::vector<std::string> Index::auto_archive(std::uint64_t now, std::uint64_t age, const std::set<std::string>& live) {
    const auto cutoff = cutoff_of(now, age);
    std::vector<std::string> archived;
    for (const auto& thread : threads()) {
        if (!thread_qualifies(sessions, thread, cutoff, live, nullptr)) continue;
        for (const auto at : thread) {
            auto& row = sessions[at];
            // Rows archived earlier are left out of the answer, which therefore names just the
            // rows this call changed.
            if (row.archived) continue;
            row.archived = true;
            archived.push_back(row.sid);
        }
    }
    return archived;
}

// Works like `auto_archive` but also passes `held`, and reports ids without setting
// `journal_pruned`; the caller must record that itself, or the same ids come back next time.
std::vector<std::string> Index::prunable_journals(std::uint64_t now, std::uint64_t age,
                                                  const std::set<std::string>& live,
                                                  const std::set<std::string>& held) const {
    const auto cutoff = cutoff_of(now, age);
    std::vector<std::string> prunable;
    for (const auto& thread : threads()) {
        if (!thread_qualifies(sessions, thread, cutoff, live, &held)) continue;
        for (const auto at : thread)
            if (!sessions[at].journal_pruned) prunable.push_back(sessions[at].sid);
    }
    return prunable;
}

void RetrySet::add(const std::filesystem::path& path) {
    std::lock_guard lock{mutex_};
    paths_.insert(path);
}

void RetrySet::remove(const std::filesystem::path& path) {
    std::lock_guard lock{mutex_};
    paths_.erase(path);
}

bool RetrySet::contains(const std::filesystem::path& path) const {
    std::lock_guard lock{mutex_};
    return paths_.contains(path);
}

RetrySet& index_retry() {
    // One set serves the whole process, and its first use may come from several threads at once,
    // since the language guards the initialization of a local static.
    static RetrySet set;
    return set;
}

}  // namespace corvane::agents::journal
