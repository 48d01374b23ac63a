#pragma once

// The session index "agents/index.json": one row per session this computer
// started. The agents state holds it under its index lock; every function
// here expects the caller to hold that lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/session/state/state.h"
#include "durable/file_ops.h"
#include "text/words.h"

namespace corvane::agents::journal {

using Json = nlohmann::ordered_json;

// A session id that may name a file: ASCII letters, digits, "-", "_" and
// ".", at most 64 of them, and neither "." nor "..". Ids reach paths only
// through this test, so no id from outside can point elsewhere.
inline constexpr std::size_t sid_limit = 64;
[[nodiscard]] bool is_plain_sid(std::string_view sid);

struct IndexEntry {
    std::string sid;
    std::string engine;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string cwd;
    std::vector<std::string> additional_dirs;
    Json anchor;
    // A word outside the table is kept as read and saved back unchanged.
    text::OpenWord<session::State> state;
    std::optional<std::string> title;
    std::uint64_t started = 0;
    std::optional<std::uint64_t> ended;
    std::optional<std::string> detail;
    std::optional<std::string> label;
    std::optional<std::string> custom_label;
    std::optional<std::string> workflow;
    std::optional<std::uint64_t> invocation;
    std::optional<std::string> profile;
    std::optional<Json> agent_provenance;
    bool pinned = false;
    bool archived = false;
    bool kept = false;
    bool journal_pruned = false;
    std::optional<std::string> acp_session_id;
    std::optional<Json> continued_from;
    std::optional<std::string> continued_in;
    std::optional<Json> stop;
    // Every other key, in the order read; written after the named ones.
    Json extra = Json::object();

    [[nodiscard]] const Json* extra_field(std::string_view key) const;
    // Replaces the value in place, or appends the key after the others.
    void set_extra(const std::string& key, Json value);

    friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

enum class IndexLoad { loaded, restored, absent, unreadable };

struct Index {
    std::vector<IndexEntry> sessions;

    struct LoadResult;
    [[nodiscard]] static LoadResult load_status(const std::filesystem::path& path,
                                                durable::FileOps& ops = durable::system_ops());
    [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path,
                                                        durable::FileOps& ops = durable::system_ops()) const;

    [[nodiscard]] const IndexEntry* get(std::string_view sid) const;
    void upsert(IndexEntry entry);
    // `now` is whole seconds since the Unix epoch.
    bool set_state(std::string_view sid, session::State state, std::optional<std::string> detail,
                   std::uint64_t now);
    // Every row neither exited nor failed becomes failed, a word outside the
    // table included.
    [[nodiscard]] std::vector<std::string> mark_lost(std::string_view detail, std::uint64_t now);
    // Paths here are already in their plain form.
    [[nodiscard]] std::size_t simplify_paths() { return 0; }

    // Conversation threads: row positions linked by `continued_from` and
    // `continued_in` (a link names the last row of its sid; links to sids
    // not in the index are ignored). Every row is in exactly one thread;
    // threads come in the order of their first row, which leads them.
    [[nodiscard]] std::vector<std::vector<std::size_t>> threads() const;
    // Archives whole threads in which every row is exited or failed, none
    // is in `live`, pinned or kept, and the newest activity (`ended`, else
    // `started`) is strictly older than `now - age` (0 when `age` exceeds
    // `now`). Answers the ids it newly archived, in thread order. Times are
    // whole seconds since the Unix epoch.
    [[nodiscard]] std::vector<std::string> auto_archive(std::uint64_t now, std::uint64_t age,
                                                        const std::set<std::string>& live);
    // The ids whose transcripts may be deleted: the rows not yet pruned of
    // the threads that qualify as above, with `live` and `held` both
    // sparing a thread. Changes nothing.
    [[nodiscard]] std::vector<std::string> prunable_journals(std::uint64_t now, std::uint64_t age,
                                                             const std::set<std::string>& live,
                                                             const std::set<std::string>& held) const;

    friend bool operator==(const Index&, const Index&) = default;
};

struct Index::LoadResult {
    Index index;
    IndexLoad status = IndexLoad::absent;
};

// The session id an entry's `continued_from` names, in either stored form.
[[nodiscard]] std::optional<std::string> predecessor_of(const IndexEntry& entry);
[[nodiscard]] Json to_json(const IndexEntry& entry);
[[nodiscard]] std::string serialize(const Index& index);

// Index files whose last save failed; the next summary refresh saves again.
class RetrySet {
public:
    void add(const std::filesystem::path& path);
    void remove(const std::filesystem::path& path);
    [[nodiscard]] bool contains(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> paths_;  // guarded by mutex_
};

[[nodiscard]] RetrySet& index_retry();

}  // namespace corvane::agents::journal
