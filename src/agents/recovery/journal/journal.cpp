#include "agents/recovery/journal/journal.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "durable/durable.h"
#include "durable/write_warn.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::journal {

namespace {

constexpr std::string_view log_target = "corvane::agents::journal";

constexpr std::array<std::string_view, 26> named_keys = {
    "sid",           "engine",    "model",        "effort",  "cwd",      "additional_dirs", "anchor",
    "state",         "title",     "started",      "ended",   "detail",   "label",           "custom_label",
    "workflow",      "invocation", "profile",     "agent_provenance", "pinned", "archived", "kept",
    "journal_pruned", "acp_session_id", "continued_from", "continued_in", "stop",
};

bool is_named(std::string_view key) { return std::ranges::find(named_keys, key) != named_keys.end(); }

template <typename T>
bool take_optional(const json::ObjectReader& reader, std::string_view key, std::optional<T>& out, json::Error& error) {
    auto value = reader.optional<T>(key);
    if (!value) {
        error = value.error();
        return false;
    }
    out = std::move(*value);
    return true;
}

template <typename T>
bool take_required(const json::ObjectReader& reader, std::string_view key, T& out, json::Error& error) {
    auto value = reader.required<T>(key);
    if (!value) {
        error = value.error();
        return false;
    }
    out = std::move(*value);
    return true;
}

std::optional<Json> object_or_none(const Json& row, std::string_view key) {
    auto found = row.find(key);
    if (found == row.end() || found->is_null()) return std::nullopt;
    return *found;
}

std::expected<IndexEntry, json::Error> read_entry(const Json& row) {
    auto reader = json::ObjectReader::of(row, "struct IndexEntry");
    if (!reader) return std::unexpected(reader.error());
    IndexEntry entry;
    json::Error error;
    std::optional<std::vector<std::string>> dirs;
    std::optional<bool> pinned, archived, kept, pruned;
    const bool ok = take_required(*reader, "sid", entry.sid, error) &&
                    take_required(*reader, "engine", entry.engine, error) &&
                    take_optional(*reader, "model", entry.model, error) &&
                    take_optional(*reader, "effort", entry.effort, error) &&
                    take_required(*reader, "cwd", entry.cwd, error) &&
                    take_optional(*reader, "additional_dirs", dirs, error) &&
                    take_required(*reader, "state", entry.state, error) &&
                    take_optional(*reader, "title", entry.title, error) &&
                    take_required(*reader, "started", entry.started, error) &&
                    take_optional(*reader, "ended", entry.ended, error) &&
                    take_optional(*reader, "detail", entry.detail, error) &&
                    take_optional(*reader, "label", entry.label, error) &&
                    take_optional(*reader, "custom_label", entry.custom_label, error) &&
                    take_optional(*reader, "workflow", entry.workflow, error) &&
                    take_optional(*reader, "invocation", entry.invocation, error) &&
                    take_optional(*reader, "profile", entry.profile, error) &&
                    take_optional(*reader, "pinned", pinned, error) &&
                    take_optional(*reader, "archived", archived, error) &&
                    take_optional(*reader, "kept", kept, error) &&
                    take_optional(*reader, "journal_pruned", pruned, error) &&
                    take_optional(*reader, "acp_session_id", entry.acp_session_id, error) &&
                    take_optional(*reader, "continued_in", entry.continued_in, error);
    if (!ok) return std::unexpected(error);
    if (!reader->has("anchor")) return std::unexpected(json::missing_field("anchor"));
    entry.anchor = row.at("anchor");
    entry.additional_dirs = dirs.value_or(std::vector<std::string>{});
    entry.pinned = pinned.value_or(false);
    entry.archived = archived.value_or(false);
    entry.kept = kept.value_or(false);
    entry.journal_pruned = pruned.value_or(false);
    entry.agent_provenance = object_or_none(row, "agent_provenance");
    entry.continued_from = object_or_none(row, "continued_from");
    entry.stop = object_or_none(row, "stop");
    for (const auto& [key, value] : row.items())
        if (!is_named(key)) entry.extra[key] = value;
    return entry;
}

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

template <typename T>
void put_optional(Json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

}  // namespace

bool is_plain_sid(std::string_view sid) {
    if (sid.empty() || sid.size() > sid_limit || sid == "." || sid == "..") return false;
    return std::ranges::all_of(sid, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

const Json* IndexEntry::extra_field(std::string_view key) const {
    auto found = extra.find(key);
    return found == extra.end() ? nullptr : &*found;
}

void IndexEntry::set_extra(const std::string& key, Json value) { extra[key] = std::move(value); }

Json to_json(const IndexEntry& e) {
    Json out = Json::object();
    out["sid"] = e.sid;
    out["engine"] = e.engine;
    put_optional(out, "model", e.model);
    put_optional(out, "effort", e.effort);
    out["cwd"] = e.cwd;
    if (!e.additional_dirs.empty()) out["additional_dirs"] = e.additional_dirs;
    out["anchor"] = e.anchor;
    out["state"] = e.state;
    put_optional(out, "title", e.title);
    out["started"] = e.started;
    put_optional(out, "ended", e.ended);
    put_optional(out, "detail", e.detail);
    put_optional(out, "label", e.label);
    put_optional(out, "custom_label", e.custom_label);
    put_optional(out, "workflow", e.workflow);
    put_optional(out, "invocation", e.invocation);
    put_optional(out, "profile", e.profile);
    put_optional(out, "agent_provenance", e.agent_provenance);
    out["pinned"] = e.pinned;
    out["archived"] = e.archived;
    if (e.kept) out["kept"] = true;
    if (e.journal_pruned) out["journal_pruned"] = true;
    put_optional(out, "acp_session_id", e.acp_session_id);
    put_optional(out, "continued_from", e.continued_from);
    put_optional(out, "continued_in", e.continued_in);
    put_optional(out, "stop", e.stop);
    for (const auto& [key, value] : e.extra.items())
        if (!is_named(key)) out[key] = value;
    return out;
}

std::string serialize(const Index& index) {
    Json out = Json::object();
    out["sessions"] = Json::array();
    for (const auto& entry : index.sessions) out["sessions"].push_back(to_json(entry));
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Index::LoadResult Index::load_status(const std::filesystem::path& path, durable::FileOps& ops) {
    const auto valid = [](std::string_view bytes) { return parse_index(bytes).has_value(); };
    auto loaded = durable::load_or_restore(path, "agents/index.json", valid, ops);
    switch (loaded.kind) {
        case durable::Loaded::Kind::missing: return {Index{}, IndexLoad::absent};
        case durable::Loaded::Kind::good: {
            if (auto backup = durable::write_atomic(durable::with_suffix(path, ".bak"), loaded.bytes,
                                                    durable::Private::no, ops);
                !backup)
                log::warn(log_target, "agents: index.json backup could not be refreshed: {}", backup.error().text);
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
    if (result)
        index_retry().remove(path);
    else
        index_retry().add(path);
    return result;
}

const IndexEntry* Index::get(std::string_view sid) const {
    auto found = std::ranges::find(sessions, sid, &IndexEntry::sid);
    return found == sessions.end() ? nullptr : &*found;
}

void Index::upsert(IndexEntry entry) {
    auto found = std::ranges::find(sessions, entry.sid, &IndexEntry::sid);
    if (found == sessions.end())
        sessions.push_back(std::move(entry));
    else
        *found = std::move(entry);
}

bool Index::set_state(std::string_view sid, std::string_view word, std::optional<std::string> detail,
                      std::uint64_t now) {
    auto found = std::ranges::find(sessions, sid, &IndexEntry::sid);
    if (found == sessions.end()) return false;
    found->state = std::string{word};
    if (detail) found->detail = std::move(detail);
    if ((word == "exited" || word == "failed") && !found->ended) found->ended = now;
    return true;
}

std::vector<std::string> Index::mark_lost(std::string_view detail, std::uint64_t now) {
    std::vector<std::string> marked;
    for (auto& entry : sessions) {
        if (entry.state == "exited" || entry.state == "failed") continue;
        entry.state = "failed";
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

bool is_final(const IndexEntry& entry) { return entry.state == "exited" || entry.state == "failed"; }

std::uint64_t cutoff_of(std::uint64_t now, std::uint64_t age) { return age > now ? 0 : now - age; }

// Every row final, none spared, pinned or kept, and the newest activity
// before the cutoff.
bool thread_qualifies(const std::vector<IndexEntry>& rows, const std::vector<std::size_t>& thread,
                      std::uint64_t cutoff, const std::set<std::string>& live, const std::set<std::string>* held) {
    std::uint64_t newest = 0;
    for (const auto at : thread) {
        const auto& row = rows[at];
        if (!is_final(row) || live.contains(row.sid) || (held != nullptr && held->contains(row.sid)) || row.pinned ||
            row.kept)
            return false;
        newest = std::max(newest, row.ended.value_or(row.started));
    }
    return newest < cutoff;
}

}  // namespace

std::vector<std::vector<std::size_t>> Index::threads() const {
    std::unordered_map<std::string_view, std::size_t> last_of;
    for (std::size_t i = 0; i < sessions.size(); ++i) last_of[sessions[i].sid] = i;
    std::vector<std::vector<std::size_t>> neighbours(sessions.size());
    const auto link = [&](std::size_t at, const std::optional<std::string>& sid) {
        if (!sid) return;
        const auto other = last_of.find(*sid);
        if (other == last_of.end()) return;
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
            if (row.archived) continue;
            row.archived = true;
            archived.push_back(row.sid);
        }
    }
    return archived;
}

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
    static RetrySet set;
    return set;
}

}  // namespace corvane::agents::journal
